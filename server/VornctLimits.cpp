// What keeps one client from costing the others: the statement time limit
// and the client's log lines, which quote what a peer sent only escaped
// (VornctLogText).
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>

#include "Files.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "VornstStats.h"

StatementDeadline::StatementDeadline(Vornct* c) {
  const VornctEnv& env = Env(c);
  const int ms = env.limits.statementTimeoutMs;
  if (env.cancels.board) {
    cancels_ = &env.cancels;
    running_ = &env.cancels.board[env.cancels.self];
    id_ = c->id;
  }
  if (ms <= 0 && !running_) return;
  db_ = c->db;
  const long long now = ClockNowMs();
  if (ms > 0) deadlineMs_ = now + ms;
  if (running_) {
    // The key first: a cancel request reads the number, then compares the key.
    running_->stop.store(0, std::memory_order_relaxed);
    running_->key.store(c->cancelKey, std::memory_order_relaxed);
    running_->id.store(c->cancelKey ? id_ : 0, std::memory_order_release);
    nextLookMs_ = now + VORNCT_CANCEL_LOOK_MS;
  }
  sqlite3_progress_handler(db_, kSteps, &StatementDeadline::OnProgress, this);
}

StatementDeadline::~StatementDeadline() {
  if (!db_) return;
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  if (running_) {
    running_->id.store(0, std::memory_order_release);
    running_->stop.store(0, std::memory_order_relaxed);
  }
}

int StatementDeadline::OnProgress(void* self) noexcept {
  auto* d = static_cast<StatementDeadline*>(self);
  const long long now = ClockNowMs();
  if (d->running_) {
    if (now >= d->nextLookMs_) {
      d->nextLookMs_ = now + VORNCT_CANCEL_LOOK_MS;
      if (d->cancels_->look) d->cancels_->look(d->cancels_->arg);
    }
    if (d->running_->stop.load(std::memory_order_acquire) == d->id_) {
      d->cancelled_ = true;
      return 1;  // the engine abandons the statement with SQLITE_INTERRUPT
    }
  }
  if (d->deadlineMs_ == 0 || now < d->deadlineMs_) return 0;
  d->passed_ = true;
  return 1;
}

int VornctCancelRunning(const VornctCancels* cancels, int id, unsigned long long key) {
  if (!cancels || !cancels->board || id <= 0 || key == 0) return 0;
  for (int i = 0; i < cancels->count; ++i) {
    VornctRunning& r = cancels->board[i];
    if (r.id.load(std::memory_order_acquire) != id) continue;
    // Every bit is looked at whatever the first difference: the time taken
    // tells a guesser nothing about how near it came.
    const unsigned long long diff = r.key.load(std::memory_order_relaxed) ^ key;
    if (diff != 0) return -1;
    int expected = 0;
    r.stop.compare_exchange_strong(expected, id, std::memory_order_acq_rel);
    return 1;
  }
  return 0;
}

void VornctLogf(const Vornct* c, const char* fmt, ...) {
  if (!Env(c).logFn) return;
  char line[640];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  Env(c).logFn("Vornst", line, 0);
}

void VornctLogStopped(const Vornct* c, const char* text, bool passed, bool overQueue,
                      bool cancelled) {
  if (!passed && !overQueue && !cancelled) return;
  VornstCount(Env(c).stats, cancelled ? StatInterruptedCancel
                            : passed  ? StatInterruptedTimeLimit
                                      : StatInterruptedQueueCap);
  char sql[VORNCT_LOGGED_SQL_BYTES * 4 + 8];
  VornctLogText(text, VORNCT_LOGGED_SQL_BYTES, sql, sizeof sql);
  if (cancelled) {
    VornctLogf(c, "Statement of client %i from %s cancelled: %s", c->id, c->peer, sql);
  } else if (passed) {
    VornctLogf(c, "Statement of client %i from %s interrupted after %i ms: %s", c->id, c->peer,
               Env(c).limits.statementTimeoutMs, sql);
  } else {
    VornctLogf(c, "Statement of client %i from %s stopped at the queue limit of %lld bytes: %s",
               c->id, c->peer, Env(c).limits.queueLimit, sql);
  }
}
