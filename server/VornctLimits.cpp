// What keeps one client from costing the others: the statement time limit
// and the client's log lines, which quote what a peer sent only escaped.
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Files.h"
#include "Vornct.h"
#include "VornctInternal.h"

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

void VornEscape(char* out, size_t outSize, const char* text, size_t maxIn) {
  if (outSize == 0) return;
  static const char kHex[] = "0123456789abcdef";
  size_t o = 0;
  size_t i = 0;
  // Room kept for the widest piece (4 bytes), the mark of a cut and the NUL.
  const size_t room = outSize > 8 ? outSize - 8 : 0;
  for (; text && text[i] && i < maxIn && o < room; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[b >> 4];
      out[o++] = kHex[b & 15];
    } else if (b == '\\') {
      out[o++] = '\\';
      out[o++] = '\\';
    } else {
      out[o++] = static_cast<char>(b);
    }
  }
  if (text && text[i] && o + 3 < outSize) {
    memcpy(out + o, "...", 3);
    o += 3;
  }
  out[o] = 0;
}

void VornctLogf(const Vornct* c, const char* fmt, ...) {
  if (!c->logFn) return;
  char line[640];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  c->logFn("Vornst", line, 0);
}

void VornctLogStopped(const Vornct* c, const char* text, bool passed, bool overQueue) {
  if (!passed && !overQueue) return;
  char sql[VORNCT_LOGGED_SQL_BYTES * 4 + 8];
  VornEscape(sql, sizeof sql, text, VORNCT_LOGGED_SQL_BYTES);
  if (passed) {
    VornctLogf(c, "Statement of client %i from %s interrupted after %i ms: %s", c->id, c->peer,
               c->limits ? c->limits->statementTimeoutMs : 0, sql);
  } else {
    VornctLogf(c, "Statement of client %i from %s stopped at the queue limit of %lld bytes: %s",
               c->id, c->peer, c->limits ? c->limits->queueLimit : 0LL, sql);
  }
}
