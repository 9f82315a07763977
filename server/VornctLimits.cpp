// What keeps one client from costing the others: the statement time limit
// and the client's log lines, which quote what a peer sent only escaped
// (VornctLogText).
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>

#include "Files.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "VornstCalls.h"
#include "VornstTurn.h"
#include "VornstStats.h"

RequestGuard::RequestGuard(Vornct* c) : c_(c) {
  const VornctEnv& env = Env(c);
  const int ms = env.limits.statementTimeoutMs;
  own_ = sqlite3_get_autocommit(c->db) || !c->turn || c->turn->owner == c;
  const long long now = ClockNowMs();
  if (ms > 0) deadlineMs_ = now + ms;
  c->rollbackAsked = 0;
  if (env.cancels.board) {
    cancels_ = &env.cancels;
    running_ = &env.cancels.board[env.cancels.self];
    // The key first: a cancel request reads the number, then compares the key.
    running_->stop.store(0, std::memory_order_relaxed);
    running_->key.store(c->cancelKey, std::memory_order_relaxed);
    running_->id.store(c->cancelKey ? c->id : 0, std::memory_order_release);
    nextLookMs_ = now + VORNCT_CANCEL_LOOK_MS;
  }
  if (deadlineMs_ > 0 || env.stopFlag || running_) {
    sqlite3_progress_handler(c->db, kSteps, &RequestGuard::OnProgress, this);
  }
  sqlite3_rollback_hook(c->db, &RequestGuard::OnRollback, this);
  CallsStopAt(deadlineMs_, Env(c).stopFlag);
}

bool RequestGuard::Passed() const {
  // The gate refused a call or an allocation: the stop flag, else the time.
  if (CallsStopped() && !(Env(c_).stopFlag && *Env(c_).stopFlag)) return true;
  return passed_;
}

bool RequestGuard::Stopped() const {
  return stopped_ || (CallsStopped() && Env(c_).stopFlag && *Env(c_).stopFlag);
}

RequestGuard::~RequestGuard() {
  CallsStopAt(0, nullptr);
  sqlite3_rollback_hook(c_->db, nullptr, nullptr);
  sqlite3_progress_handler(c_->db, 0, nullptr, nullptr);
  if (running_) {
    running_->id.store(0, std::memory_order_release);
    running_->stop.store(0, std::memory_order_relaxed);
  }
}

int RequestGuard::OnProgress(void* self) noexcept {
  auto* g = static_cast<RequestGuard*>(self);
  if (Env(g->c_).stopFlag && *Env(g->c_).stopFlag) {
    g->stopped_ = true;
    return 1;  // the engine abandons the statement with SQLITE_INTERRUPT
  }
  const long long now = ClockNowMs();
  if (g->running_) {
    if (now >= g->nextLookMs_) {
      g->nextLookMs_ = now + VORNCT_CANCEL_LOOK_MS;
      if (g->cancels_->look) g->cancels_->look(g->cancels_->arg);
    }
    if (g->running_->stop.load(std::memory_order_acquire) == g->c_->id) {
      g->cancelled_ = true;
      return 1;
    }
  }
  if (g->deadlineMs_ == 0 || now < g->deadlineMs_) return 0;
  g->passed_ = true;
  return 1;
}

void RequestGuard::OnRollback(void* self) noexcept {
  auto* g = static_cast<RequestGuard*>(self);
  // The hook also runs when a write outside any transaction fails; only a
  // transaction the client had opened is news. While the hook runs the
  // handle still counts as inside it.
  if (sqlite3_get_autocommit(g->c_->db) || !g->own_) return;
  if (g->c_->rollbackAsked) {
    g->c_->rollbackAsked = 0;
    return;
  }
  g->lost_ = true;
}

bool VornctStopFailure(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOMEM || primary == SQLITE_IOERR;
}

void VornctLoseTxn(Vornct* c, const char* why) {
  c->txnLost = 1;
  VornctLogf(c, "Transaction of client %i from %s rolled back by the server: %s", c->id, c->peer,
             why);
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
