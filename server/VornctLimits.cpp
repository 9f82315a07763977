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
  const int ms = Env(c).limits.statementTimeoutMs;
  own_ = sqlite3_get_autocommit(c->db) || !c->turn || c->turn->owner == c;
  if (ms > 0) deadlineMs_ = ClockNowMs() + ms;
  c->rollbackAsked = 0;
  sqlite3_set_authorizer(c->db, xAuth, c);
  if (deadlineMs_ > 0 || Env(c).stopFlag) {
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
  sqlite3_set_authorizer(c_->db, nullptr, nullptr);
}

int RequestGuard::OnProgress(void* self) noexcept {
  auto* g = static_cast<RequestGuard*>(self);
  if (Env(g->c_).stopFlag && *Env(g->c_).stopFlag) {
    g->stopped_ = true;
    return 1;  // the engine abandons the statement with SQLITE_INTERRUPT
  }
  if (g->deadlineMs_ == 0 || ClockNowMs() < g->deadlineMs_) return 0;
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

void VornctLoseTxn(Vornct* c, const char* why) {
  c->txnLost = 1;
  VornctLogf(c, "Transaction of client %i from %s rolled back by the server: %s", c->id, c->peer,
             why);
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

void VornctLogStopped(const Vornct* c, const char* text, bool passed, bool overQueue) {
  if (!passed && !overQueue) return;
  VornstCount(Env(c).stats, passed ? StatInterruptedTimeLimit : StatInterruptedQueueCap);
  char sql[VORNCT_LOGGED_SQL_BYTES * 4 + 8];
  VornctLogText(text, VORNCT_LOGGED_SQL_BYTES, sql, sizeof sql);
  if (passed) {
    VornctLogf(c, "Statement of client %i from %s interrupted after %i ms: %s", c->id, c->peer,
               Env(c).limits.statementTimeoutMs, sql);
  } else {
    VornctLogf(c, "Statement of client %i from %s stopped at the queue limit of %lld bytes: %s",
               c->id, c->peer, Env(c).limits.queueLimit, sql);
  }
}
