// Tls: the server's TLS settings over OpenSSL: its certificate chain and
// private key, and optionally the certificate authorities that client
// certificates must chain to. Loaded at start and again on request (the host
// does so on SIGHUP); sessions made before a reload keep the settings they
// began with, later ones get the new.
#pragma once

struct TlsServer;
struct ssl_ctx_st;

// Makes the settings from PEM files: certFile (the certificate, optionally
// followed by its chain), keyFile (the matching private key) and, when
// clientCaFile is not null, the authorities that every client must present
// a certificate from. TLS 1.2 is the lowest version accepted; the ciphers are
// the library's default secure list. Returns the settings, or null with a
// message for the operator in error (at most errorSize bytes, NUL-ended):
// a file that cannot be read, holds no certificate or key, or a key that does
// not belong to the certificate. Free with TlsServerDestroy.
TlsServer* TlsServerMake(const char* certFile, const char* keyFile, const char* clientCaFile,
                         char* error, int errorSize);

// Loads the same files again. 0 when they loaded: new sessions use them from
// now on. -1 with the message in error when they did not: the settings in use
// stay as they were.
int TlsServerReload(TlsServer* s, char* error, int errorSize);

// Whether clients must present a certificate.
int TlsServerVerifiesClients(const TlsServer* s);

// The OpenSSL context new sessions are made from; valid until the next
// TlsServerReload or TlsServerDestroy (a session made from it holds its own
// reference and outlives both).
ssl_ctx_st* TlsServerContext(const TlsServer* s);

// Frees the settings; sessions made from them keep working. Accepts null.
void TlsServerDestroy(TlsServer* s);
