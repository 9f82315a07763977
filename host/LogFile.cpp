/*
 * Opens the log file first and only then lays it over descriptor 2 with dup2, so a failed open
 * never touches standard error; the spare descriptor is then closed.
 */
#include "LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int PointStderrAt(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = "cannot open log file '" + path + "': " + strerror(errno);
    return -1;
  }
  int rc = 0;
  if (fd != STDERR_FILENO && dup2(fd, STDERR_FILENO) < 0) {
    *error = "cannot put log file '" + path + "' in place of standard error: " + strerror(errno);
    rc = -1;
  }
  if (fd != STDERR_FILENO) close(fd);
  return rc;
}
