// The link's transfers, plain or over TLS: every send, receive and wait of
// the link and its reader goes through here, so the reply reader and the
// timed send are the same code for both. LinkTlsOpenSsl.cpp speaks TLS with
// OpenSSL (POSIX builds); LinkTlsNone.cpp, in builds without it (Windows),
// moves plain bytes only and refuses LinkStartTls.
#pragma once

#include "Link.h"

// How a link speaks TLS.
struct LinkTlsOptions {
  const char* caFile;    // PEM authorities to trust; null: the system's store
  int insecure;          // nonzero: the server's certificate is not checked at all
  const char* certFile;  // a client certificate (PEM, with its chain), or null
  const char* keyFile;   // its private key
};

// Nonzero when this build can speak TLS.
int LinkTlsAvailable(void);

// Runs a TLS handshake over the connected, non-blocking link within the
// link's timeout, checking the server's certificate against the authorities
// and against host (a name, or an IPv4 address in dotted-quad form) unless
// options->insecure. Returns kLinkOk, from when on every transfer of the link
// goes through the session; else kLinkHandshake (kLinkTimeout when out of
// time) with a reason for a person in error (errorSize bytes, NUL-ended):
// "certificate has expired", "Hostname mismatch", ...
int LinkStartTls(ServerLink* link, const char* host, const LinkTlsOptions* options, char* error,
                 int errorSize);

// As NetSend and NetRecv on the link's socket, through its session if any.
int LinkSendSome(ServerLink* link, const char* bytes, int count);
int LinkRecv(ServerLink* link, char* buffer, int count);

// After a transfer that could not go on: waits up to ms milliseconds for what
// it waits for (a send: room, a receive: bytes; over TLS either may need the
// other). 1 when ready, 0 when the time passed.
int LinkWaitReady(ServerLink* link, int forSend, int ms);

// Nonzero once the link's TLS session has failed (a fatal alert, a broken
// connection): no transfer over it can succeed again. 0 for a plain link.
int LinkTlsFailed(const ServerLink* link);

// Frees the link's session, if any; the socket stays for LinkClose.
void LinkEndTls(ServerLink* link);
