#include "Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "RegularFile.h"

struct TlsServer {
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;  // empty: clients are not asked for a certificate
  SSL_CTX* ctx = nullptr;
};

namespace {

void Say(char* error, int size, const std::string& text) {
  if (error && size > 0) snprintf(error, static_cast<size_t>(size), "%s", text.c_str());
}

// The reason of the newest error OpenSSL queued, without its codes.
std::string LibraryReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "unknown error";
}

// A PEM file of certificates or a key is a few KiB; anything larger than this
// is not one.
constexpr long long kMostPemBytes = 1 << 20;

// A file OpenSSL cannot open gives a vague reason; the system's is clearer.
// OpenSSL would also read a FIFO or a device (/dev/zero) without end.
bool Readable(const std::string& path, const char* what, char* error, int size) {
  const char* why = nullptr;
  const int fd = FileOpenRegular(path.c_str(), kMostPemBytes, &why);
  if (fd < 0) {
    Say(error, size,
        std::string("cannot read the ") + what + " " + path + ": " +
            (fd == -2 ? std::string(why) + " (a PEM file of at most 1 MiB is expected)"
                      : std::string(strerror(errno))));
    return false;
  }
  close(fd);
  return true;
}

SSL_CTX* Load(const TlsServer* s, char* error, int size) {
  if (!Readable(s->certFile, "certificate", error, size) ||
      !Readable(s->keyFile, "private key", error, size) ||
      (!s->clientCaFile.empty() && !Readable(s->clientCaFile, "client CA file", error, size))) {
    return nullptr;
  }
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    Say(error, size, "cannot make a TLS context: " + LibraryReason());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Renegotiation lets a client make the server redo the costly part of a
  // handshake at will; a peer closing without close_notify is an end of
  // stream like any other, not an error.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // An idle connection holds no read or write buffer of the library.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  std::string why;
  if (SSL_CTX_use_certificate_chain_file(ctx, s->certFile.c_str()) != 1) {
    why = "cannot load the certificate " + s->certFile + ": " + LibraryReason();
  } else if (SSL_CTX_use_PrivateKey_file(ctx, s->keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH ||
        ERR_peek_last_error() == 0) {
      ERR_clear_error();
      why = "the private key " + s->keyFile + " does not belong to the certificate " + s->certFile;
    } else {
      why = "cannot load the private key " + s->keyFile + ": " + LibraryReason();
    }
  } else if (!s->clientCaFile.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s->clientCaFile.c_str());
    if (!names || SSL_CTX_load_verify_locations(ctx, s->clientCaFile.c_str(), nullptr) != 1) {
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      why = "cannot load client CA certificates from " + s->clientCaFile + ": " + LibraryReason();
    } else {
      SSL_CTX_set_client_CA_list(ctx, names);  // takes names
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  if (!why.empty()) {
    Say(error, size, why);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

TlsServer* TlsServerMake(const char* certFile, const char* keyFile, const char* clientCaFile,
                         char* error, int errorSize) {
  if (!certFile || !keyFile) {
    Say(error, errorSize, "a certificate and a private key are both needed");
    return nullptr;
  }
  auto* s = new (std::nothrow) TlsServer;
  if (!s) {
    Say(error, errorSize, "out of memory");
    return nullptr;
  }
  s->certFile = certFile;
  s->keyFile = keyFile;
  if (clientCaFile) s->clientCaFile = clientCaFile;
  s->ctx = Load(s, error, errorSize);
  if (!s->ctx) {
    delete s;
    return nullptr;
  }
  return s;
}

int TlsServerReload(TlsServer* s, char* error, int errorSize) {
  SSL_CTX* fresh = Load(s, error, errorSize);
  if (!fresh) return -1;
  SSL_CTX_free(s->ctx);  // sessions made from it hold their own reference
  s->ctx = fresh;
  return 0;
}

int TlsServerVerifiesClients(const TlsServer* s) { return !s->clientCaFile.empty(); }

ssl_ctx_st* TlsServerContext(const TlsServer* s) { return s->ctx; }

void TlsServerDestroy(TlsServer* s) {
  if (!s) return;
  SSL_CTX_free(s->ctx);
  delete s;
}
