// The client's platform layer: the few socket, clock and sleep calls the link
// needs, behind one header. NetPosix.cpp supplies them on POSIX systems and
// NetWin.cpp (Winsock) on Windows; CMake compiles the one that fits. Nothing
// above this header names a platform call, errno or a platform error code.
#pragma once

#include <stdint.h>

#ifdef _WIN32
#include <winsock2.h>
typedef SOCKET NetSocket;
#else
#include <netinet/in.h>
typedef int NetSocket;
#endif

// Outcomes of NetSend and NetRecv besides a positive byte count.
enum NetResult : int {
  kNetWouldBlock = 0,  // nothing could be moved now; the socket is fine
  kNetFailed = -1,     // the call failed (reset, not connected, ...)
  kNetClosed = -2,     // NetRecv only: the peer closed its side in order
};

// Makes the platform's sockets usable for this process. Returns 0 when they
// are, anything else when the program cannot use the network at all.
int NetStartup(void);

// A new blocking IPv4 TCP socket, always greater than 0 (a link holding 0
// holds none), or 0 when none can be made.
NetSocket NetTcpSocket(void);

// Looks a host name up for an IPv4 address. Returns 0 and stores the first
// address, in network byte order, in *address; returns 1 when the lookup finds
// no IPv4 address, leaving *address as it was.
int NetResolveName(const char* host, uint32_t* address);

// Connects the still blocking socket, waiting for the outcome. 0 or -1.
int NetConnect(NetSocket sock, const struct sockaddr_in* address);

// Outcomes of NetConnectWithin.
enum NetConnectResult : int {
  kNetConnected = 0,
  kNetConnectFailed = -1,    // refused, unreachable, ...
  kNetConnectTimedOut = -2,  // no outcome within the time given
};

// Connects the socket, waiting at most ms milliseconds for the outcome. The
// socket is non-blocking afterwards, whatever the outcome.
int NetConnectWithin(NetSocket sock, const struct sockaddr_in* address, int ms);

// Switch the socket to non-blocking mode / switch lingering off so that a
// close returns at once. Failures are not reported: the link goes on.
void NetSetNonBlocking(NetSocket sock);
void NetSetLingerOff(NetSocket sock);

// One non-blocking send of count (> 0) bytes, never raising a signal for a
// peer that has gone. Returns the bytes taken (> 0), kNetWouldBlock or
// kNetFailed.
int NetSend(NetSocket sock, const char* bytes, int count);

// One non-blocking receive of at most count (> 0) bytes. Returns the bytes
// received (> 0), kNetWouldBlock, kNetClosed or kNetFailed.
int NetRecv(NetSocket sock, char* buffer, int count);

// Wait until the socket is readable (writable) or has an error pending, for
// at most ms milliseconds (0: only look). Returns 1 when it is ready, 0 when
// the time passed or the wait was interrupted; the caller checks its clock.
int NetWaitReadable(NetSocket sock, int ms);
int NetWaitWritable(NetSocket sock, int ms);

// Sleeps ms milliseconds (nothing for ms <= 0).
void NetSleepMs(int ms);

// ClockNowMs (Clock.h), the clock every program reads. A seam of its own so
// that a stand-in platform layer (the reply reader's fuzz target) can run the
// reader on a clock that moves only when it waits.
int64_t NetNowMs(void);

// Closes the socket at once; ignores sock <= 0.
void NetClose(NetSocket sock);
