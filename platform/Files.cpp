#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int FileSameAs(const char* path, const char* known) {
  struct stat k;
  if (!known || stat(known, &k) != 0) return -1;
  struct stat p;
  if (!path || stat(path, &p) != 0) return 0;
  return p.st_dev == k.st_dev && p.st_ino == k.st_ino ? 1 : 0;
}

int FileOpenRegular(const char* path, long long maxBytes, const char** why) {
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
  // Reads wait for the disk as usual from here on.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
