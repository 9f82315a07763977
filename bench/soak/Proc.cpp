/*
 * Builds the two SQLite files, runs the server as a child process and gathers evidence about it
 * from its log, /proc and the served file. MakeDatabases has to come before StartServer, which
 * learns the port by polling the log the child writes and leaves pid and port in a ServerProc.
 * StopServer reaps that child and resets pid to -1, so the /proc figures must be taken before it.
 * Waits on the child run against the monotonic clock and poll with WNOHANG.
 */
#include "Proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// SQLite allocates the message itself, so it goes back through sqlite3_free; it may be null even
// on failure.
bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  fprintf(stderr, "soak: sqlite: %s: %s\n", sql, err ? err : "?");
  sqlite3_free(err);
  return false;
}

// Removes an old file first, because CREATE TABLE would fail on tables left in it. The first
// failing statement ends the loop, and the handle is closed on either outcome.
bool Make(const std::string& path, const std::vector<std::string>& sql) {
  unlink(path.c_str());
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
  for (size_t i = 0; ok && i < sql.size(); ++i) ok = Exec(db, sql[i].c_str());
  sqlite3_close(db);
  return ok;
}

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

double Now() { return NowMs() / 1e3; }

// For row i the length is 10 + (i * 37) % 191: row 1 gets 47 letters, row 191 gets 10. The source
// text has 400 letters, so substr never runs short.
bool MakeDatabases(const std::string& db, const std::string& acl, int rows) {
  // Values of 10 to 200 letters, so that rows mix plain and framed fields.
  std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO t(k, v) SELECT 'p' || i, substr(replace(hex(zeroblob(100)), '0', 'ab'), 1, "
      "10 + (i * 37) % 191) FROM n";
  return Make(db, {"CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE NOT NULL, v TEXT)", fill,
                   "CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT)",
                   "INSERT INTO Vorn_P VALUES(1, 'SELECT count(*) FROM t')"}) &&
         Make(acl, {"CREATE TABLE Networks(Address TEXT, Mask TEXT, Level INTEGER)",
                    "INSERT INTO Networks VALUES('127.0.0.0', '255.0.0.0', 31)",
                    "CREATE TABLE Users(UserName TEXT, Password TEXT, Level INTEGER)",
                    "INSERT INTO Users VALUES('soak', '', 31)"}) &&
         chmod(acl.c_str(), 0600) == 0;  // private, as vornhold-acl makes it
}

bool ReadKeys(const std::string& path, std::unordered_set<std::string>* keys) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite normally hands out a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return false;
  }
  // Another connection may hold a lock; wait up to 5 s instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, "SELECT k FROM t", -1, &st, nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW)
    keys->insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  // The loop stops on anything but a row, and only SQLITE_DONE means the whole table was read.
  // After a false return keys may hold a part of it.
  ok = ok && rc == SQLITE_DONE;
  // Finalize comes before close: sqlite3_close refuses a connection that still has statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

bool StartServer(const std::string& bin, const std::string& args, const std::string& log,
                 int timeoutMs, ServerProc* out) {
  // Port 0 lets the system pick a free port, which is why the log has to be read for the number.
  std::vector<std::string> argv = {bin, "--port", "0"};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  out->log = log;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    // Both descriptors share one file offset, so stdout and stderr do not overwrite each other.
    dup2(fd, 2);
    close(fd);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(bin.c_str(), cargv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  out->pid = pid;
  const double until = NowMs() + timeoutMs;
  while (NowMs() < until) {
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) {
      size_t at = line.find("listening on port ");
      if (at != std::string::npos) {
        // 18 is the length of the searched text: "listening on port 4021" yields 4021. A result of
        // 0 keeps the search going.
        out->port = atoi(line.c_str() + at + 18);
        if (out->port > 0) return true;
      }
    }
    int status;
    // The child ended early, for instance with 127 when execv failed. It is reaped here, so its
    // pid must not be signalled again.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      out->pid = -1;
      return false;
    }
    usleep(20 * 1000);
  }
  StopServer(out, 1000);
  return false;
}

std::string StopServer(ServerProc* s, int timeoutMs) {
  // Also keeps kill away from pid -1, which would signal every process the caller may signal.
  if (s->pid <= 0) return "not running";
  kill(s->pid, SIGTERM);
  const double until = NowMs() + timeoutMs;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(s->pid, &status, WNOHANG);
    if (r == s->pid) break;
    if (NowMs() >= until) {
      kill(s->pid, SIGKILL);
      // This wait may block, since SIGKILL cannot be caught or ignored.
      waitpid(s->pid, &status, 0);
      s->pid = -1;
      return "did not end within " + std::to_string(timeoutMs) + " ms of SIGTERM; killed";
    }
    usleep(10 * 1000);
  }
  s->pid = -1;
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return std::string("killed by signal ") + strsignal(WTERMSIG(status));
}

long ProcStatusKb(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon makes the whole name match; "VmRSS:   5120 kB" then gives 5120, as atol skips blanks
  // and stops at the unit.
  const std::string lead = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.compare(0, lead.size(), lead) == 0) return atol(line.c_str() + lead.size());
  return -1;
}

int ProcFdCount(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

std::string ScanLog(const std::string& log) {
  std::ifstream f(log);
  std::string line, found;
  while (std::getline(f, line)) {
    if (line.find("Sanitizer") != std::string::npos ||
        line.find("runtime error") != std::string::npos ||
        line.find("Memory error not yet handled") != std::string::npos ||
        line.find("Segmentation") != std::string::npos) {
      // The cap is tested before appending, so the text can pass 2000 bytes by one line.
      if (found.size() < 2000) found += "  " + line + "\n";
    }
  }
  return found;
}
