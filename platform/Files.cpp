/*
 * Answers each question from fresh system calls, keeping no state.
 */
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int FileSameAs(const char* path, const char* known) {
  struct stat k;
  // Checked first: -1 wins even when path is missing too.
  if (!known || stat(known, &k) != 0) return -1;
  struct stat p;
  if (!path || stat(path, &p) != 0) return 0;
  return p.st_dev == k.st_dev && p.st_ino == k.st_ino ? 1 : 0;
}

int FileExists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 ? 1 : 0;
}

int FileCreatePrivate(const char* path) {
  if (!path) return -1;
  // O_EXCL joins check and creation in one step, so an existing file is never opened.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  close(fd);
  return 1;
}

void FileRemoveIfEmpty(const char* path) {
  struct stat st;
  if (path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(path);
}
