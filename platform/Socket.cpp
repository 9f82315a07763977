/*
 * Wraps the POSIX socket calls for IPv4 TCP so that callers deal in descriptors, small result
 * codes and IoResult values. A listener is opened, given its reuse options, bound and put to
 * listening in that order; accepted descriptors then go through the option setters and the
 * transfers. The IoResult transfers and peeks sort a call's return value and errno into took,
 * would block, ended or failed. No state is kept here between calls: it all lives in the kernel,
 * behind the descriptor.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// EINTR counts too: a signal interrupted the call before any byte moved, so the connection is
// intact and the caller may simply try again.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A descriptor 0 is real but counts as none here; it is closed, not leaked.
int Valid(int fd) {
  if (fd == 0) close(fd);
  return fd > 0 ? fd : -1;
}

}  // namespace

int SocketOpenTcp() { return Valid(socket(AF_INET, SOCK_STREAM, 0)); }

int SocketBindAny(int fd, int port) { return SocketBindAt(fd, "0.0.0.0", port); }

int SocketBindAt(int fd, const char* address, int port) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  // Bad text returns before the switch below, because inet_pton leaves errno unset when it merely
  // rejects the text; the -1 equals SocketBindFailed.
  if (!address || inet_pton(AF_INET, address, &addr.sin_addr) != 1) return -1;
  // The mask wraps larger numbers: 65616 becomes 80, and 65536 becomes 0, which lets the kernel
  // choose.
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return SocketBound;
  switch (errno) {
    case EADDRINUSE:
      return SocketBindInUse;
    case EADDRNOTAVAIL:
      return SocketBindNotLocal;
    case EACCES:
    case EPERM:
      return SocketBindNoPermission;
    default:
      return SocketBindFailed;
  }
}

const char* SocketBindWhy(int result) {
  switch (result) {
    case SocketBound:
      return "";
    case SocketBindInUse:
      return "the port is in use by another program";
    case SocketBindNotLocal:
      return "the address is not one of this machine's";
    case SocketBindNoPermission:
      return "no permission to bind the port (ports below 1024 need privileges)";
    default:
      return "the address cannot be bound";
  }
}

int SocketIsIPv4Text(const char* text) {
  in_addr a;
  return text && inet_pton(AF_INET, text, &a) == 1;
}

// Takes effect only when set before the bind, and on every socket that is to share the port.
int SocketSetReusePort(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 ? 0 : -1;
}

int SocketSetReuseAddress(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : -1;
}

int SocketListen(int fd, int backlog) { return listen(fd, backlog) == 0 ? 0 : -1; }

int SocketLocalPort(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  // After a bind to port 0 this is the port the kernel picked.
  return ntohs(addr.sin_port);
}

int SocketAccept(int listenFd) {
  if (listenFd <= 0) return -1;
  const int fd = accept(listenFd, nullptr, nullptr);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return -2;
  return Valid(fd);
}

int SocketPeerText(int fd, char* text, int size) {
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  memset(&addr, 0, sizeof addr);
  // getpeername also succeeds for other address families, so the family is checked before sin_addr
  // is read.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET || size < SOCKET_PEER_TEXT_BYTES) {
    return -1;
  }
  return inet_ntop(AF_INET, &addr.sin_addr, text, static_cast<socklen_t>(size)) ? 0 : -1;
}

int SetNonBlocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return 0;
}

void SocketSetLinger(int fd, int seconds) {
  const linger lg{1, seconds};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void SocketSetNoDelay(int fd) {
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int SendNoSignal(int fd, const char* bytes, int count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  // MSG_NOSIGNAL: a peer that has gone makes send fail with EPIPE instead of
  // ending the process; the liveness probe then finds the connection dead.
  return static_cast<int>(send(fd, bytes, static_cast<size_t>(count), MSG_NOSIGNAL));
}

// Relies on fd being non-blocking, since send is given no MSG_DONTWAIT here, unlike the receives.
// A short send is a success: if the kernel takes 400 of 1000 bytes, the result is IoTook with n
// 400 and the caller keeps the other 600.
IoResult SocketSend(int fd, const char* bytes, int count) {
  if (count <= 0) return {count == 0 ? IoWouldBlock : IoFailed, 0};
  const int r = SendNoSignal(fd, bytes, count);
  if (r > 0) return {IoTook, r};
  return {r < 0 && !WouldBlock(errno) ? IoFailed : IoWouldBlock, 0};
}

IoResult SocketReceive(int fd, char* bytes, int count) {
  // Must come before recv, which returns 0 for an empty request and would make a live connection
  // look ended.
  if (count <= 0) return {IoWouldBlock, 0};
  const ssize_t r = recv(fd, bytes, static_cast<size_t>(count), MSG_DONTWAIT);
  if (r > 0) return {IoTook, static_cast<int>(r)};
  if (r == 0) return {IoEnded, 0};
  return {WouldBlock(errno) ? IoWouldBlock : IoFailed, 0};
}

IoResult SocketPeek(int fd) {
  unsigned char b;
  return SocketPeekByte(fd, &b);
}

IoResult SocketPeekByte(int fd, unsigned char* byte) {
  const ssize_t r = recv(fd, byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return {IoTook, 1};
  if (r == 0) return {IoEnded, 0};
  return {WouldBlock(errno) ? IoWouldBlock : IoFailed, 0};
}

IoResult SocketPeekBytes(int fd, char* bytes, int count) {
  const ssize_t r = recv(fd, bytes, static_cast<size_t>(count), MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return {IoTook, static_cast<int>(r)};
  if (r == 0) return {IoEnded, 0};
  return {WouldBlock(errno) ? IoWouldBlock : IoFailed, 0};
}

int SocketPendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
}

int SocketPeerShutSending(int fd) {
#ifdef POLLRDHUP
  pollfd p{fd, POLLRDHUP, 0};
  // The zero timeout makes poll only look. POLLHUP is reported without being asked for, and covers
  // a connection closed in both directions.
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
#else
  (void)fd;
  return 0;
#endif
}

void SocketShutdown(int fd) { (void)shutdown(fd, SHUT_RDWR); }

void SocketShutdownSending(int fd) { (void)shutdown(fd, SHUT_WR); }

void CloseNow(int fd) {
  if (fd <= 0) return;
  // Linger off: close returns at once and the kernel still delivers what is
  // queued, rather than waiting up to the linger time set at admission.
  linger off{0, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  close(fd);
}
