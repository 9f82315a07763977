/*
 * Counts the entries of /proc/self/fd, skipping "." and "..".
 */
#include "Descriptors.h"

#include <dirent.h>

int OpenDescriptorCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
