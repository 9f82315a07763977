// Opening a file an operator names (a configuration file, a certificate) for
// reading, only when it is a regular file of bounded size: a FIFO, a device
// (/dev/zero) or a directory could block the open or never end. Header only;
// POSIX.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Returns the descriptor, blocking as usual; -1 when it cannot be opened
// (errno tells why); -2 when it is not a regular file of at most maxBytes,
// with *why the reason ("is a directory", "is a FIFO", "is a device", "is a
// socket", "is not a regular file", "is too large").
inline int FileOpenRegular(const char* path, long long maxBytes, const char** why) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  const char* wrong = nullptr;
  if (S_ISDIR(st.st_mode)) {
    wrong = "is a directory";
  } else if (S_ISFIFO(st.st_mode)) {
    wrong = "is a FIFO";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    wrong = "is a device";
  } else if (S_ISSOCK(st.st_mode)) {
    wrong = "is a socket";
  } else if (!S_ISREG(st.st_mode)) {
    wrong = "is not a regular file";
  } else if (st.st_size > maxBytes) {
    wrong = "is too large";
  }
  if (wrong) {
    close(fd);
    *why = wrong;
    return -2;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
