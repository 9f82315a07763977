/*
 * Formats log entries on the stack and writes them straight to descriptor 2, so redirecting that
 * descriptor moves the log without the writer noticing. PointStderrAt does this with dup2, and Say
 * goes through LogToStderr. The one state they share is logWorker, which picks the process tag and
 * must be set before the process logs.
 */
#include "LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// This process's worker number (1-based), 0 for a lone server or the
// supervisor, -1 for the process answering the metrics side.
int logWorker = 0;

}  // namespace

void LogAsProcess(int worker) { logWorker = worker; }

void LogToStderr(const char* module, const char* message, int) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);

  const char* text = message ? message : "";
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;

  char worker[24] = "";
  if (logWorker > 0) snprintf(worker, sizeof worker, "worker %d ", logWorker);
  if (logWorker < 0) snprintf(worker, sizeof worker, "metrics ");
  char line[1024];
  int n = snprintf(line, sizeof line, "%s.%03ld %s%s: %.*s\n", stamp, ts.tv_nsec / 1000000L, worker,
                   module ? module : "", static_cast<int>(len), text);
  if (n < 0) return;
  // snprintf returns the length it wanted: at 1500, the buffer holds 1023 bytes, and the last of
  // them becomes the line break.
  if (n >= static_cast<int>(sizeof line)) {
    n = sizeof line - 1;
    line[n - 1] = '\n';
  }
  // One write per line, so lines from one process never interleave.
  ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n));
  (void)ignored;
}

void Say(const std::string& message) { LogToStderr("vornhold", message.c_str(), 0); }

int PointStderrAt(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = "cannot open log file '" + path + "': " + strerror(errno);
    return -1;
  }
  int rc = 0;
  // Until dup2 succeeds the old standard error stays in place, so either failure leaves the log
  // going where it went.
  if (fd != STDERR_FILENO && dup2(fd, STDERR_FILENO) < 0) {
    *error = "cannot put log file '" + path + "' in place of standard error: " + strerror(errno);
    rc = -1;
  }
  if (fd != STDERR_FILENO) close(fd);
  return rc;
}
