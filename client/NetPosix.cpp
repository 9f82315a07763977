// The POSIX side of the client's platform layer.
#ifndef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "Clock.h"
#include "Net.h"

namespace {

// POSIX lets the two codes differ, so both are tested.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A negative ms is raised to 0 because poll would take it as no time limit. Errors and hang-ups
// also make poll return a positive count, so they read as ready; a failed or interrupted poll
// reads as 0.
int WaitFor(NetSocket sock, short events, int ms) {
  if (ms < 0) ms = 0;
  struct pollfd p;
  p.fd = sock;
  p.events = events;
  p.revents = 0;
  return poll(&p, 1, ms) > 0 ? 1 : 0;
}

}  // namespace

int NetStartup(void) { return 0; }

NetSocket NetTcpSocket(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  if (fd == 0) {
    // A process started with standard input closed gets descriptor 0, which
    // the link reads as "no socket": move it up.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // Closed only after the duplicate exists, and also when duplicating failed, so descriptor 0 is
    // never left open here.
    close(fd);
    return moved > 0 ? moved : 0;
  }
  return fd;
}

int NetResolveName(const char* host, uint32_t* address) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 1;
  int rc = 1;
  // Only the first result is looked at, and its size is checked before the copy below reads a
  // whole sockaddr_in.
  if (found->ai_family == AF_INET && found->ai_addrlen >= sizeof(struct sockaddr_in)) {
    struct sockaddr_in a;
    memcpy(&a, found->ai_addr, sizeof a);
    *address = a.sin_addr.s_addr;
    rc = 0;
  }
  freeaddrinfo(found);
  return rc;
}

int NetConnect(NetSocket sock, const struct sockaddr_in* address) {
  int r;
  do {
    r = connect(sock, reinterpret_cast<const struct sockaddr*>(address), sizeof *address);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int NetConnectWithin(NetSocket sock, const struct sockaddr_in* address, int ms) {
  NetSetNonBlocking(sock);
  if (connect(sock, reinterpret_cast<const struct sockaddr*>(address), sizeof *address) == 0) {
    return kNetConnected;
  }
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for below.
  if (errno != EINPROGRESS && errno != EINTR) return kNetConnectFailed;
  // A fixed deadline keeps interruptions from stretching the wait: with ms 500 and a signal after
  // 200, the next poll gets about 300.
  const int64_t deadline = NetNowMs() + (ms < 0 ? 0 : ms);
  for (;;) {
    int64_t left = deadline - NetNowMs();
    if (left < 0) left = 0;
    struct pollfd p;
    p.fd = sock;
    p.events = POLLOUT;
    p.revents = 0;
    int r = poll(&p, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return kNetConnectFailed;
    if (r == 0 || left == 0) return kNetConnectTimedOut;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    return kNetConnectFailed;
  }
  return kNetConnected;
}

void NetSetNonBlocking(NetSocket sock) {
  int flags = fcntl(sock, F_GETFL, 0);
  // The flags are read first so that the others stay set.
  if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

void NetSetLingerOff(NetSocket sock) {
  struct linger l;
  l.l_onoff = 0;
  l.l_linger = 0;
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int NetSend(NetSocket sock, const char* bytes, int count) {
  // With MSG_NOSIGNAL a vanished peer gives EPIPE, returned as kNetFailed, instead of a SIGPIPE
  // that would by default end the process.
  ssize_t r = send(sock, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
  if (r > 0) return static_cast<int>(r);
  if (r < 0 && (WouldBlock(errno) || errno == EINTR)) return kNetWouldBlock;
  return r == 0 ? kNetWouldBlock : kNetFailed;
}

int NetRecv(NetSocket sock, char* buffer, int count) {
  ssize_t r = recv(sock, buffer, static_cast<size_t>(count), 0);
  if (r > 0) return static_cast<int>(r);
  // Zero means an orderly close only because count is above 0.
  if (r == 0) return kNetClosed;
  if (WouldBlock(errno) || errno == EINTR) return kNetWouldBlock;
  return kNetFailed;
}

int NetWaitReadable(NetSocket sock, int ms) { return WaitFor(sock, POLLIN, ms); }

int NetWaitWritable(NetSocket sock, int ms) { return WaitFor(sock, POLLOUT, ms); }

void NetSleepMs(int ms) {
  if (ms <= 0) return;
  struct timespec t;
  t.tv_sec = ms / 1000;
  // For ms 1500 this gives 1 second and 500000000 nanoseconds.
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep stores the time left in t, so the next round sleeps only the
  // remainder.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

int64_t NetNowMs(void) { return ClockNowMs(); }

void NetClose(NetSocket sock) {
  if (sock > 0) close(sock);
}

#endif  // !_WIN32
