/*
 * Forks a child that repeatedly takes a SQLite write lock on the database and reports each step as
 * one byte through a pipe. Poll drains that pipe without blocking and turns the bytes into lock
 * state and totals, timed by the caller's clock. Start comes first, and Stop ends and reaps the
 * child.
 */
#include "Locker.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Proc.h"

namespace {

void Say(int fd, char c) {
  if (write(fd, &c, 1) != 1) _exit(1);
}

void Hold(const std::string& path, int everyS, int holdMs, int seconds, int out) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(1);
  sqlite3_busy_timeout(db, 5000);
  const double stopAt = Now() + seconds;
  usleep(everyS * 500000);
  for (int k = 0; Now() < stopAt; ++k) {
    // Sent before BEGIN, which may wait up to 5 s, so the parent counts the wait as asking too.
    Say(out, 'W');
    if (sqlite3_exec(db, k % 2 ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE", nullptr, nullptr,
                     nullptr) == SQLITE_OK) {
      Say(out, 'L');
      usleep(holdMs * 1000);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      Say(out, 'U');
    } else {
      Say(out, 'F');
    }
    usleep(everyS * 1000000);
  }
  sqlite3_close(db);
}

}  // namespace

bool Locker::Start(const std::string& db, int everyS, int holdMs, int seconds) {
  if (everyS <= 0) return true;
  int p[2];
  if (pipe(p) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    close(p[0]);
    Hold(db, everyS, holdMs, seconds, p[1]);
    // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
    // buffers.
    _exit(0);
  }
  close(p[1]);
  fd_ = p[0];
  fcntl(fd_, F_SETFL, O_NONBLOCK);
  return true;
}

void Locker::Poll(double now) {
  char buf[64];
  ssize_t n;
  while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'W') {
        asking_ = true;
      } else if (buf[i] == 'L') {
        ++periods;
        heldSince_ = now;
      } else if (buf[i] == 'U' || buf[i] == 'F') {
        // L read at 10.0 and U at 11.5 add 1.5 s; both read in one call add 0.
        if (buf[i] == 'U') held += now - heldSince_;
        asking_ = false;
        lastFree_ = now;
      }
    }
  }
}

void Locker::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}
