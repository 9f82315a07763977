// Transport: what carries one client connection's bytes, a plain socket or a
// TLS session over it, behind the transfers of Socket.h: every send, receive
// and peek is one IoResult (took n, would block, ended, failed), whichever
// carries them.
//
// A TLS session never waits either. What it encrypts goes to a buffer of its
// own that is handed to the socket as the socket takes it; while that buffer
// holds bytes (TransportUnsent) the session takes no more, so it holds at most
// one record beyond what the caller queues. Reading never needs to send: what
// the session must say meanwhile (handshake messages, alerts) goes into the
// same buffer. So a connection waits on exactly one of three things: room on
// the socket (TransportUnsent > 0), bytes from the peer, or nothing at all
// because decrypted bytes already wait (TransportBuffered > 0).
#pragma once

#include "Socket.h"

struct TlsServer;
struct TlsSession;

// Owns tls (freed by TransportEnd); borrows fd, which the caller closes.
// Invariant: tls is null exactly while the bytes go plain over fd.
struct Transport {
  int fd;
  TlsSession* tls;
};

// Plain bytes over fd.
inline Transport TransportPlain(int fd) { return Transport{fd, nullptr}; }

// Makes t expect the peer to open TLS with settings from server. The peer's
// first byte decides: a TLS handshake record starts the session; anything
// else fails the connection when required is nonzero, and otherwise leaves it
// plain. A handshake not done within handshakeMs milliseconds of this call
// fails the connection when the probe next looks (TransportPeek). Returns 0,
// or -1 when memory runs out (t is unchanged then).
int TransportStartTls(Transport* t, TlsServer* server, int required, int handshakeMs);

// Frees the session, if any; fd stays open. Nothing more is sent: a closing
// connection gets no close_notify, which peers take as an ordinary end.
void TransportEnd(Transport* t);

// Sends up to count bytes (IoTook, IoWouldBlock or IoFailed). Over TLS the
// bytes count as taken once encrypted; they reach the socket with
// TransportFlush and the later sends.
IoResult TransportSend(Transport* t, const char* bytes, int count);

// Receives up to count bytes. Over TLS this also moves the handshake on;
// until it is done the result is IoWouldBlock (or IoFailed, IoEnded).
IoResult TransportReceive(Transport* t, char* bytes, int count);

// Whether a byte waits to be read, reading, sending and allocating nothing:
// as SocketPeek, where a TLS session counts its decrypted bytes and the
// peer's close_notify, and fails once its handshake has run out of time.
IoResult TransportPeek(Transport* t);

// Hands encrypted bytes the socket did not take yet to it: IoTook when none
// are left (also for plain bytes, which wait nowhere), IoWouldBlock when some
// still wait, IoFailed.
IoResult TransportFlush(Transport* t);

// Encrypted bytes waiting for room on the socket; 0 for plain bytes.
int TransportUnsent(const Transport* t);

// Decrypted bytes a receive would return without the socket; 0 for plain.
int TransportBuffered(const Transport* t);

// Nonzero while a TLS handshake is expected or under way: the connection has
// a deadline that only TransportPeek enforces, so it must be peeked at in
// time even when the socket has nothing to report.
int TransportHandshaking(const Transport* t);

// Why the connection failed, for the log ("a plain client, and TLS is
// required"), or null while it has not. Static text or the session's own,
// valid until TransportEnd.
const char* TransportFailure(const Transport* t);
