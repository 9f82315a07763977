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

StatementDeadline::StatementDeadline(sqlite3* db, int ms) : db_(ms > 0 ? db : nullptr) {
  if (!db_) return;
  deadlineMs_ = ClockNowMs() + ms;
  sqlite3_progress_handler(db_, kSteps, &StatementDeadline::OnProgress, this);
}

StatementDeadline::~StatementDeadline() {
  if (db_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

int StatementDeadline::OnProgress(void* self) noexcept {
  auto* d = static_cast<StatementDeadline*>(self);
  if (ClockNowMs() < d->deadlineMs_) return 0;
  d->passed_ = true;
  return 1;  // the engine abandons the statement with SQLITE_INTERRUPT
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
