#include "Socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return 0;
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

void CloseNow(int fd) {
  if (fd <= 0) return;
  // Linger off: close returns at once and the kernel still delivers what is
  // queued, rather than waiting up to the linger time set at admission.
  linger off{0, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  close(fd);
}
