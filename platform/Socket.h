// platform/: what the server and the programs take from outside themselves,
// each behind a header of its own: the socket calls (this header), the
// output queue (Chunk.h), SHA-224 (Sha224.h), file identity and the clock
// (Files.h), the poller (Poller.h), the transport of a connection and its TLS
// (Transport.h, Tls.h), and the allocation seam (Alloc.h).
//
// The server's socket calls (POSIX): the listener, admission, the options it
// sets, and the transfers of a client connection. Nothing in server/ names a
// socket call, errno or a socket header; it asks here.
//
// Transfers report what they did as one IoResult, the shape any carrier of a
// connection's bytes has (a plain socket now, a secure session over it later):
// took n bytes, would block, the peer ended its stream, or failed.
#pragma once

enum IoStatus {
  IoTook,        // n bytes moved, n >= 1
  IoWouldBlock,  // nothing can move now; the connection is fine
  IoEnded,       // receive and peek only: the peer closed its sending side in order
  IoFailed,      // reset, not connected, or any other failure
};

struct IoResult {
  IoStatus status;
  int n;  // bytes moved; 0 unless status is IoTook
};

// Longest dotted-quad text with its NUL ("255.255.255.255").
enum { SOCKET_PEER_TEXT_BYTES = 16 };

// A new IPv4 stream socket, always greater than 0, or -1 when none can be
// made (a descriptor 0 is closed rather than handed out).
int SocketOpenTcp();

// Results of a bind: 0 bound, or why not.
enum SocketBindResult {
  SocketBound = 0,
  SocketBindFailed = -1,        // any other reason, or an address that is no IPv4 text
  SocketBindInUse = -2,         // another socket listens on the port (or holds it)
  SocketBindNotLocal = -3,      // no interface of this machine has the address
  SocketBindNoPermission = -4,  // a port below 1024 without the right to bind it
};

// Binds fd to port (low 16 bits; 0 picks a free one) on every local IPv4
// address. A SocketBindResult.
int SocketBindAny(int fd, int port);

// As SocketBindAny, on the one IPv4 address given as dotted-quad text
// ("0.0.0.0" is every address).
int SocketBindAt(int fd, const char* address, int port);

// A bind result in words for the log: "the port is in use", ...; "" for 0.
const char* SocketBindWhy(int result);

// Nonzero when text is an IPv4 address in dotted-quad form.
int SocketIsIPv4Text(const char* text);

// Lets later sockets of this user bind the same port (SO_REUSEPORT), so the
// kernel spreads connections over several listening servers. 0, or -1.
int SocketSetReusePort(int fd);

// Lets this socket bind a port that connections of an earlier listener
// still hold in TIME_WAIT (SO_REUSEADDR); a port that is listened on still
// fails. 0, or -1.
int SocketSetReuseAddress(int fd);

// Listens with the given backlog. 0 or -1.
int SocketListen(int fd, int backlog);

// The local port fd is bound to, or -1.
int SocketLocalPort(int fd);

// Accepts one pending connection on the non-blocking listener: its descriptor
// (> 0), -1 when none is pending or the accept failed, -2 when the process or
// the system is out of descriptors (the connection stays pending).
int SocketAccept(int listenFd);

// Writes the peer's IPv4 address as dotted-quad text into text (at least
// SOCKET_PEER_TEXT_BYTES). 0, or -1 when fd has no IPv4 peer.
int SocketPeerText(int fd, char* text, int size);

// Adds O_NONBLOCK to fd's status flags. Returns -1 when the flags cannot be
// read, else 0 (a failing write of the flags is ignored).
int SetNonBlocking(int fd);

// SO_LINGER on with the given seconds; the result is ignored.
void SocketSetLinger(int fd, int seconds);

// TCP_NODELAY on, so a reply's last segment never waits for the peer's
// delayed acknowledgement; the result is ignored.
void SocketSetNoDelay(int fd);

// send() that never raises SIGPIPE on a peer that has gone; same result as send.
int SendNoSignal(int fd, const char* bytes, int count);

// Sends up to count bytes without waiting and without SIGPIPE.
IoResult SocketSend(int fd, const char* bytes, int count);

// Receives up to count bytes without waiting.
IoResult SocketReceive(int fd, char* bytes, int count);

// Looks whether a byte waits to be read, without taking it or waiting: IoTook
// (n 1) when one does, IoEnded when the peer closed its side and nothing is
// left, IoWouldBlock when nothing has arrived, IoFailed on a reset.
IoResult SocketPeek(int fd);

// As SocketPeek, also writing the waiting byte to *byte when there is one.
IoResult SocketPeekByte(int fd, unsigned char* byte);

// As SocketPeek, copying up to count waiting bytes into bytes (n of them)
// without taking them.
IoResult SocketPeekBytes(int fd, char* bytes, int count);

// Nonzero when an error is pending on fd (a reset, a timed-out connection).
// Reading it clears it.
int SocketPendingError(int fd);

// Nonzero when the peer has shut its sending side (bytes it sent before may
// still wait unread). Always 0 where the system cannot tell.
int SocketPeerShutSending(int fd);

// Shuts both directions of fd: the peer sees the end of the stream, and
// nothing more is sent or received on it. The descriptor stays open.
void SocketShutdown(int fd);
// Shuts only the sending side: the peer sees the end of the stream after
// everything sent before, and fd can still receive.
void SocketShutdownSending(int fd);

// Switches SO_LINGER off, then closes fd, so the close returns at once and the
// kernel finishes delivering unsent bytes in the background. Ignores fd <= 0.
void CloseNow(int fd);
