/*
 * Sends a state message over a short-lived Unix datagram socket, giving up silently at whichever
 * step fails.
 */
#include "ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

void NotifyServiceManager(const char* state) {
  const char* name = getenv("NOTIFY_SOCKET");
  if (!name || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t len = strlen(name);
  if (len >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, name, len);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // The length leaves out a terminating null, since in an abstract name every counted byte
  // matters: "@ab" is sent as three bytes, the first zero.
  socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ssize_t sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), addrLen);
  (void)sent;
  close(fd);
}
