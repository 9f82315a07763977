#include "Transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "Alloc.h"
#include "Clock.h"
#include "Tls.h"

struct TlsSession {
  enum State {
    kSniffing,     // nothing read yet: the first byte tells TLS from plain
    kHandshaking,  // the peer opened TLS; the handshake is under way
    kOpen,         // the handshake is done: application bytes flow
    kPlain,        // the peer did not open TLS and may stay plain
    kFailed,       // the connection is over; failure says why
  };
  State state;
  int required;
  int handshakeMs;
  long long deadlineMs;  // monotonic: the handshake must be done by then
  SSL* ssl;              // null in kPlain
  BIO* out;              // owned by ssl: encrypted bytes for the socket
  long sent;             // bytes at the front of out already on the socket
  char failure[192];
};

namespace {

// The first byte of a TLS record carrying a handshake message.
constexpr unsigned char kHandshakeRecord = 0x16;
// Plain bytes encrypted per send: one record.
constexpr int kRecordBytes = 16384;

long Unsent(const TlsSession* s) {
  if (!s->out) return 0;
  char* data = nullptr;
  return BIO_get_mem_data(s->out, &data) - s->sent;
}

IoResult Flush(TlsSession* s, int fd) {
  if (!s->out) return {IoTook, 0};
  char* data = nullptr;
  const long total = BIO_get_mem_data(s->out, &data);
  while (s->sent < total) {
    const long left = total - s->sent;
    const IoResult r = SocketSend(fd, data + s->sent, left > INT_MAX ? INT_MAX : int(left));
    if (r.status != IoTook) return r;
    s->sent += r.n;
  }
  // All sent: the buffer starts afresh, keeping its memory for the next record.
  (void)BIO_reset(s->out);
  s->sent = 0;
  return {IoTook, 0};
}

// Ends the connection: what the session still has to say (an alert naming
// the reason, for one) goes out if the socket takes it now, then the socket
// is shut, so the peer sees the end and the poller reports a hang-up.
IoResult Fail(Transport* t, const char* why) {
  TlsSession* s = t->tls;
  if (s->state != TlsSession::kFailed) {
    snprintf(s->failure, sizeof s->failure, "%s", why);
    (void)Flush(s, t->fd);
    s->state = TlsSession::kFailed;
    SocketShutdown(t->fd);
  }
  ERR_clear_error();
  return {IoFailed, 0};
}

// Why the library gave up on the session, in words for the log.
void LibraryFailure(Transport* t, const char* what) {
  char why[192];
  const long verify = SSL_get_verify_result(t->tls->ssl);
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  if (verify != X509_V_OK) {
    snprintf(why, sizeof why, "%s: client certificate refused: %s", what,
             X509_verify_cert_error_string(verify));
  } else {
    snprintf(why, sizeof why, "%s: %s", what, reason ? reason : "protocol error");
  }
  Fail(t, why);
}

// Classifies the result r of a session call. IoTook is never returned.
IoResult AfterCall(Transport* t, int r, const char* what) {
  switch (SSL_get_error(t->tls->ssl, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:  // the buffer of out never refuses; kept for safety
      ERR_clear_error();
      return {IoWouldBlock, 0};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {IoEnded, 0};
    case SSL_ERROR_SYSCALL:
      // The socket itself failed (a reset) or ended: the probe tells which.
      if (ERR_peek_error() == 0) {
        return {r == 0 ? IoEnded : IoFailed, 0};
      }
      [[fallthrough]];
    default:
      LibraryFailure(t, what);
      return {IoFailed, 0};
  }
}

// Moves the session on until application bytes may flow: IoTook once they
// may, else what stands in the way.
IoResult Open(Transport* t) {
  TlsSession* s = t->tls;
  if (s->state == TlsSession::kSniffing) {
    unsigned char first = 0;
    const IoResult p = SocketPeekByte(t->fd, &first);
    if (p.status != IoTook) return p;
    if (first == kHandshakeRecord) {
      s->state = TlsSession::kHandshaking;
    } else if (s->required) {
      return Fail(t, "a plain client, and TLS is required");
    } else {
      SSL_free(s->ssl);
      s->ssl = nullptr;
      s->out = nullptr;
      s->state = TlsSession::kPlain;
      return {IoTook, 0};
    }
  }
  if (s->state == TlsSession::kHandshaking) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s->ssl);
    (void)Flush(s, t->fd);  // what it did not take waits in TransportUnsent
    if (r != 1) {
      const IoResult e = AfterCall(t, r, "TLS handshake failed");
      // An end during the handshake is a failure worth a line in the log.
      if (e.status == IoEnded) return Fail(t, "the peer left during the TLS handshake");
      return e;
    }
    s->state = TlsSession::kOpen;
  }
  if (s->state == TlsSession::kFailed) return {IoFailed, 0};
  return {IoTook, 0};
}

}  // namespace

int TransportStartTls(Transport* t, TlsServer* server, int required, int handshakeMs) {
  auto* s = static_cast<TlsSession*>(VornMalloc(sizeof(TlsSession)));
  if (!s) return -1;
  memset(s, 0, sizeof *s);
  s->ssl = SSL_new(TlsServerContext(server));
  BIO* in = s->ssl ? BIO_new_socket(t->fd, BIO_NOCLOSE) : nullptr;
  s->out = in ? BIO_new(BIO_s_mem()) : nullptr;
  if (!s->out) {
    if (in) BIO_free(in);
    SSL_free(s->ssl);
    VornFree(s);
    ERR_clear_error();
    return -1;
  }
  // The library reads the socket itself; what it writes collects in out.
  SSL_set_bio(s->ssl, in, s->out);
  SSL_set_accept_state(s->ssl);
  s->state = TlsSession::kSniffing;
  s->required = required;
  s->handshakeMs = handshakeMs;
  s->deadlineMs = ClockNowMs() + handshakeMs;
  t->tls = s;
  return 0;
}

void TransportEnd(Transport* t) {
  if (!t->tls) return;
  SSL_free(t->tls->ssl);  // frees both BIOs
  VornFree(t->tls);
  t->tls = nullptr;
  ERR_clear_error();
}

IoResult TransportSend(Transport* t, const char* bytes, int count) {
  TlsSession* s = t->tls;
  if (!s || s->state == TlsSession::kPlain) return SocketSend(t->fd, bytes, count);
  if (s->state == TlsSession::kFailed || count < 0) return {IoFailed, 0};
  if (s->state != TlsSession::kOpen || count == 0) return {IoWouldBlock, 0};
  const IoResult f = Flush(s, t->fd);
  if (f.status != IoTook || Unsent(s) > 0) return f;
  ERR_clear_error();
  const int r = SSL_write(s->ssl, bytes, count > kRecordBytes ? kRecordBytes : count);
  if (r <= 0) return AfterCall(t, r, "TLS error");
  // The bytes are taken; what the socket does not take now waits in out and
  // holds back the next send.
  if (Flush(s, t->fd).status == IoFailed) return {IoFailed, 0};
  return {IoTook, r};
}

IoResult TransportReceive(Transport* t, char* bytes, int count) {
  TlsSession* s = t->tls;
  if (!s || s->state == TlsSession::kPlain) return SocketReceive(t->fd, bytes, count);
  if (count <= 0) return {IoWouldBlock, 0};
  const IoResult o = Open(t);
  if (o.status != IoTook) return o;
  if (s->state == TlsSession::kPlain) return SocketReceive(t->fd, bytes, count);
  ERR_clear_error();
  const int r = SSL_read(s->ssl, bytes, count);
  // Reading may have made the session answer (a key update, an alert).
  (void)Flush(s, t->fd);
  if (r > 0) return {IoTook, r};
  return AfterCall(t, r, "TLS error");
}

IoResult TransportPeek(Transport* t) {
  TlsSession* s = t->tls;
  if (!s || s->state == TlsSession::kPlain) return SocketPeek(t->fd);
  switch (s->state) {
    case TlsSession::kFailed:
      return {IoFailed, 0};
    case TlsSession::kSniffing:
    case TlsSession::kHandshaking:
      if (ClockNowMs() >= s->deadlineMs) {
        char why[96];
        snprintf(why, sizeof why, "TLS handshake not done within %d ms", s->handshakeMs);
        return Fail(t, why);
      }
      return SocketPeek(t->fd);
    default:
      if (SSL_pending(s->ssl) > 0) return {IoTook, 1};
      if (SSL_get_shutdown(s->ssl) & SSL_RECEIVED_SHUTDOWN) return {IoEnded, 0};
      return SocketPeek(t->fd);
  }
}

IoResult TransportFlush(Transport* t) {
  if (!t->tls) return {IoTook, 0};
  if (t->tls->state == TlsSession::kFailed) return {IoFailed, 0};
  const IoResult r = Flush(t->tls, t->fd);
  return r.status == IoTook ? IoResult{IoTook, 0} : r;
}

int TransportUnsent(const Transport* t) {
  if (!t->tls || t->tls->state == TlsSession::kFailed) return 0;
  const long n = Unsent(t->tls);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int TransportBuffered(const Transport* t) {
  if (!t->tls || t->tls->state != TlsSession::kOpen) return 0;
  return SSL_pending(t->tls->ssl);
}

int TransportHandshaking(const Transport* t) {
  return t->tls &&
         (t->tls->state == TlsSession::kSniffing || t->tls->state == TlsSession::kHandshaking);
}

const char* TransportFailure(const Transport* t) {
  if (!t->tls || t->tls->state != TlsSession::kFailed) return nullptr;
  return t->tls->failure;
}
