#include "Files.h"

#include <sys/stat.h>

int FileSameAs(const char* path, const char* known) {
  struct stat k;
  if (!known || stat(known, &k) != 0) return -1;
  struct stat p;
  if (!path || stat(path, &p) != 0) return 0;
  return p.st_dev == k.st_dev && p.st_ino == k.st_ino ? 1 : 0;
}
