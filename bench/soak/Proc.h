// The soak's side of the server process: the two database files it serves,
// starting and stopping the real vornhold binary, and the figures read from
// /proc about it.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_set>

// Writes the served database (table t(id, k, v) with rows keys p1..pN and a
// stored statement 1 in Vorn_P) and the access-control database (loopback
// admitted at level 31; user "soak" with the empty password at level 31).
// Returns false with a message on stderr when SQLite refuses.
bool MakeDatabases(const std::string& db, const std::string& acl, int rows);

// Every k of table t, read straight from the file; false when it cannot be read.
bool ReadKeys(const std::string& db, std::unordered_set<std::string>* keys);

struct ServerProc {
  pid_t pid = -1;
  int port = 0;
  std::string log;  // the server's stdout and stderr
};

// Starts bin with args after "--port 0", its output going to log, and waits
// (at most timeoutMs) for its "listening on port N" line.
bool StartServer(const std::string& bin, const std::string& args, const std::string& log,
                 int timeoutMs, ServerProc* out);

// SIGTERM, then waits at most timeoutMs (SIGKILL after that). Returns a text
// telling how the process ended.
std::string StopServer(ServerProc* s, int timeoutMs);

// Figures from /proc/PID: resident and peak resident memory in KiB, and the
// number of open descriptors; -1 when they cannot be read.
long ProcStatusKb(pid_t pid, const char* field);  // "VmRSS", "VmHWM"
int ProcFdCount(pid_t pid);

// A monotonic clock in seconds from an arbitrary origin.
double Now();

// Lines of the server log that a sanitizer or a crash would write.
std::string ScanLog(const std::string& log);
