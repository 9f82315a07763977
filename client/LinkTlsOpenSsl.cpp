// The link's transfers over TLS with OpenSSL, or plain where the link has no
// session. The socket stays non-blocking: a transfer the session cannot do
// now reports kNetWouldBlock and remembers which way the session must wait,
// which LinkWaitReady then waits for. The session's bytes move through
// NetSend and NetRecv, like a plain link's, so a server that has gone makes a
// send fail rather than end the program with SIGPIPE.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "LinkTls.h"

struct LinkTls {
  SSL_CTX* ctx;
  SSL* ssl;
  BIO_METHOD* net;  // the BIO over NetSend and NetRecv; outlives ssl
  NetSocket sock;
  int waitsForRoom;  // the last transfer that could not go on needs room to send
  int failed;        // a fatal error ended the session
};

namespace {

void Say(char* error, int size, const char* text) {
  if (error != nullptr && size > 0) snprintf(error, static_cast<size_t>(size), "%s", text);
}

// The library's newest reason, or the certificate check's when that failed.
void Reason(SSL* ssl, char* error, int size) {
  const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  if (verify != X509_V_OK) {
    Say(error, size, X509_verify_cert_error_string(verify));
  } else {
    Say(error, size, reason ? reason : "the connection ended during the TLS handshake");
  }
  ERR_clear_error();
}

bool IsIPv4(const char* host) {
  unsigned char bytes[4];
  return host != nullptr && inet_pton(AF_INET, host, bytes) == 1;
}

// Maps a session call's result r (<= 0) to a transfer result, noting the way
// to wait.
int AfterCall(LinkTls* t, int r) {
  switch (SSL_get_error(t->ssl, r)) {
    case SSL_ERROR_WANT_READ:
      t->waitsForRoom = 0;
      return kNetWouldBlock;
    case SSL_ERROR_WANT_WRITE:
      t->waitsForRoom = 1;
      return kNetWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return kNetClosed;
    default:
      ERR_clear_error();
      t->failed = 1;
      return kNetFailed;
  }
}

// The session's BIO: its data is the LinkTls.
int NetBioWrite(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  const int r = NetSend(static_cast<LinkTls*>(BIO_get_data(b))->sock, data, n);
  if (r > 0) return r;
  if (r == kNetWouldBlock) BIO_set_retry_write(b);
  return -1;
}

int NetBioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  const int r = NetRecv(static_cast<LinkTls*>(BIO_get_data(b))->sock, data, n);
  if (r > 0) return r;
  if (r == kNetClosed) return 0;
  if (r == kNetWouldBlock) BIO_set_retry_read(b);
  return -1;
}

long NetBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// A BIO over the link's socket, or null.
BIO* NetBio(LinkTls* t) {
  t->net = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn link");
  if (t->net == nullptr || BIO_meth_set_write(t->net, NetBioWrite) != 1 ||
      BIO_meth_set_read(t->net, NetBioRead) != 1 || BIO_meth_set_ctrl(t->net, NetBioCtrl) != 1) {
    return nullptr;
  }
  BIO* b = BIO_new(t->net);
  if (b == nullptr) return nullptr;
  BIO_set_data(b, t);
  BIO_set_init(b, 1);
  return b;
}

void Free(LinkTls* t) {
  SSL_free(t->ssl);
  BIO_meth_free(t->net);
  SSL_CTX_free(t->ctx);
  free(t);
  ERR_clear_error();
}

}  // namespace

int LinkTlsAvailable(void) { return 1; }

int LinkStartTls(ServerLink* link, const char* host, const LinkTlsOptions* o, char* error,
                 int errorSize) {
  LinkTls* t = static_cast<LinkTls*>(calloc(1, sizeof(LinkTls)));
  if (t == nullptr) {
    Say(error, errorSize, "out of memory");
    return kLinkNoMemory;
  }
  ERR_clear_error();
  t->ctx = SSL_CTX_new(TLS_client_method());
  if (t->ctx == nullptr) {
    Reason(nullptr, error, errorSize);
    Free(t);
    return kLinkHandshake;
  }
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(t->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  char why[256];
  if (!o->insecure) {
    const int loaded = o->caFile != nullptr
                           ? SSL_CTX_load_verify_locations(t->ctx, o->caFile, nullptr)
                           : SSL_CTX_set_default_verify_paths(t->ctx);
    if (loaded != 1) {
      Reason(nullptr, why, sizeof why);
      snprintf(error, static_cast<size_t>(errorSize), "cannot load the CA file %s: %s",
               o->caFile ? o->caFile : "(system)", why);
      Free(t);
      return kLinkHandshake;
    }
    SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (o->certFile != nullptr &&
      (SSL_CTX_use_certificate_chain_file(t->ctx, o->certFile) != 1 ||
       SSL_CTX_use_PrivateKey_file(t->ctx, o->keyFile ? o->keyFile : o->certFile,
                                   SSL_FILETYPE_PEM) != 1)) {
    Reason(nullptr, why, sizeof why);
    snprintf(error, static_cast<size_t>(errorSize), "cannot load the client certificate %s: %s",
             o->certFile, why);
    Free(t);
    return kLinkHandshake;
  }
  t->sock = link->sock;
  t->ssl = SSL_new(t->ctx);
  BIO* bio = t->ssl != nullptr ? NetBio(t) : nullptr;
  if (bio == nullptr) {
    Reason(nullptr, error, errorSize);
    Free(t);
    return kLinkHandshake;
  }
  SSL_set_bio(t->ssl, bio, bio);  // the session owns the BIO
  const bool ip = IsIPv4(host);
  if (!ip) SSL_set_tlsext_host_name(t->ssl, host);  // names only: never an address
  if (!o->insecure) {
    X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl);
    const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                         : X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (named != 1) {
      Say(error, errorSize, "the host name cannot be checked");
      Free(t);
      return kLinkHandshake;
    }
  }
  const int64_t deadline = NetNowMs() + link->timeout;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(t->ssl);
    if (r == 1) break;
    const int e = SSL_get_error(t->ssl, r);
    const int64_t left = deadline - NetNowMs();
    if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || left <= 0) {
      if (left <= 0) {
        Say(error, errorSize, "no TLS handshake within the time-out");
      } else {
        Reason(t->ssl, error, errorSize);
      }
      Free(t);
      return left <= 0 ? kLinkTimeout : kLinkHandshake;
    }
    const int wait = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
    if (e == SSL_ERROR_WANT_WRITE) {
      NetWaitWritable(link->sock, wait);
    } else {
      NetWaitReadable(link->sock, wait);
    }
  }
  link->tls = t;
  return kLinkOk;
}

int LinkSendSome(ServerLink* link, const char* bytes, int count) {
  LinkTls* t = link->tls;
  if (t == nullptr) return NetSend(link->sock, bytes, count);
  ERR_clear_error();
  const int r = SSL_write(t->ssl, bytes, count);
  if (r > 0) return r;
  const int e = AfterCall(t, r);
  return e == kNetClosed ? kNetFailed : e;
}

int LinkRecv(ServerLink* link, char* buffer, int count) {
  LinkTls* t = link->tls;
  if (t == nullptr) return NetRecv(link->sock, buffer, count);
  ERR_clear_error();
  const int r = SSL_read(t->ssl, buffer, count);
  if (r > 0) return r;
  return AfterCall(t, r);
}

int LinkWaitReady(ServerLink* link, int forSend, int ms) {
  LinkTls* t = link->tls;
  if (t != nullptr) {
    if (!forSend && SSL_pending(t->ssl) > 0) return 1;
    forSend = t->waitsForRoom;
  }
  return forSend ? NetWaitWritable(link->sock, ms) : NetWaitReadable(link->sock, ms);
}

int LinkTlsFailed(const ServerLink* link) { return link->tls != nullptr && link->tls->failed; }

void LinkEndTls(ServerLink* link) {
  if (link->tls == nullptr) return;
  // One close_notify if the socket takes it now; the close follows anyway.
  (void)SSL_shutdown(link->tls->ssl);
  Free(link->tls);
  link->tls = nullptr;
}
