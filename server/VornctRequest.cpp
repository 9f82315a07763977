// Serving one client: the read loop that cuts requests from its input,
// request handling (a command, or SQL under the client's authorizer), the
// reply through which every byte of a request leaves, the row encoding and
// the authorizer.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Chink.h"
#include "Chunk.h"
#include "Socket.h"
#include "Clock.h"
#include "Transport.h"
#include "Vorn.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "VornstTurn.h"
#include "Wire.h"
#include "VornctKeptRead.h"

namespace {

// Free bytes in the input block worth a receive of their own.
constexpr int kReadInPlace = 512;

// Assembles one result row. The first piece that does not fit under the row
// buffer's limit spoils the row: a row with a field missing would shift every
// later value into the wrong column at the reader. A row is written straight
// into the room it is given (the reply's free bytes) while it stays within
// both that room and the row buffer's first block, which always fits; past
// either, what is written moves to the row buffer and the rest goes there, so
// a row the buffer cannot hold fails exactly where it always has.
class RowWriter {
 public:
  RowWriter(char* at, size_t room, Chink* buf, char term)
      : at_(at),
        room_(std::min(room, static_cast<size_t>(CHINK_START_BYTES))),
        buf_(buf),
        term_(term) {}

  void Bytes(const char* p, size_t n) {
    if (!ok_ || n == 0) return;
    if (at_ && n <= room_ - used_) {
      memcpy(at_ + used_, p, n);
      used_ += n;
      return;
    }
    if (at_) Spill();
    if (n > INT_MAX || ChinkAdd(buf_, p, static_cast<int>(n)) < 0) ok_ = false;
  }
  void Text(const char* s) { Bytes(s, strlen(s)); }
  // Decimal digits as "%lld" writes them, without the cost of a format
  // string: snprintf was about 4 % of a point query's instructions.
  void Number(long long v) {
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
    Bytes(digits, static_cast<size_t>(r.ptr - digits));
  }
  void End() { Bytes(&term_, 1); }
  bool ok() const { return ok_; }
  // Whether the row stands in the room it was given, and its length.
  bool inPlace() const { return at_ != nullptr; }
  size_t size() const { return at_ ? used_ : static_cast<size_t>(buf_->used); }

 private:
  void Spill() {
    // At most a first block's worth: it fits without growing.
    if (used_ > 0 && ChinkAdd(buf_, at_, static_cast<int>(used_)) < 0) ok_ = false;
    at_ = nullptr;
  }

  char* at_;  // null once the row has moved to buf_
  size_t room_;
  size_t used_ = 0;
  Chink* buf_;
  char term_;
  bool ok_ = true;
};

// Longest piece of a request's text in a slow-request log line.
constexpr size_t kSlowTextBytes = 200;

// One line for a request that took longer than the client's slowMs, through
// the client's log function like its other lines (under its own module name,
// which the line has always carried). shown is the request as VornctLogText
// wrote it (taken before it ran).
void LogSlow(const Vornct* c, long long micros, const char* shown) {
  if (!Env(c).logFn) return;
  char line[1200];
  snprintf(line, sizeof line, "Slow request: client %d user '%s' took %lld.%03lld ms, %d rows: %s",
           c->id, c->user, micros / 1000, micros % 1000, c->rows, shown);
  Env(c).logFn("Vornct", line, 0);
}

// What a slow-request line shows of a request: the text, except that the
// commands carrying a password show their name alone.
void ShownText(const char* text, char* out, size_t outSize) {
  const VornstRequestKind kind = VornctRequestKind(text);
  if (kind == RequestPass) {
    snprintf(out, outSize, ":PPRAGMA PASS (password not shown)");
  } else if (kind == RequestNewPass) {
    snprintf(out, outSize, ":PPRAGMA NEWPASS (passwords not shown)");
  } else {
    VornctLogText(text, kSlowTextBytes, out, outSize);
  }
}

// A value's bytes as the reader is to get them: a BLOB's raw bytes, every
// other value's text form, each with its whole length, NUL bytes included.
struct Value {
  const char* bytes = "";
  size_t n = 0;
  bool null = false;
  // An INTEGER, written from its number: its text is what "%lld" writes
  // (the engine's own text of it), and never needs a frame.
  bool integer = false;
  long long number = 0;
  // A REAL whose text VornctRealText could write; it lies in text and,
  // like an integer's, never needs a frame.
  char text[VORNCT_REAL_TEXT];
  bool real = false;
};

// False when the engine could not make the bytes (out of memory).
bool ReadValue(sqlite3_stmt* row, int i, Value* v) {
  // Through the column's value itself: each sqlite3_column_* call would take
  // the connection's mutex and check it for an allocation failure again.
  // Nothing else can touch the connection while its row callback runs.
  sqlite3_value* value = sqlite3_column_value(row, i);
  // The type first: it is the stored value's, before any conversion.
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) {
    v->null = true;
    return true;
  }
  if (type == SQLITE_INTEGER) {
    v->integer = true;
    v->number = sqlite3_value_int64(value);
    return true;
  }
  if (type == SQLITE_FLOAT) {
    v->n = VornctRealText(sqlite3_value_double(value), v->text);
    if (v->n > 0) {
      v->bytes = v->text;
      v->real = true;
      return true;
    }
  }
  const void* p = type == SQLITE_BLOB ? sqlite3_value_blob(value)
                                      : static_cast<const void*>(sqlite3_value_text(value));
  const int n = sqlite3_value_bytes(value);
  if (!p) return type == SQLITE_BLOB && n == 0;  // an empty BLOB has no bytes to point to
  v->bytes = static_cast<const char*>(p);
  v->n = n > 0 ? static_cast<size_t>(n) : 0;
  return true;
}

const char* ColumnName(sqlite3_stmt* row, int i) {
  const char* name = sqlite3_column_name(row, i);
  return name ? name : "";
}

}  // namespace

void VornctLogText(const char* text, size_t maxBytes, char* out, size_t outSize) {
  if (outSize == 0) return;
  size_t o = 0;
  size_t i = 0;
  const size_t room = outSize - 4;  // "..." and the NUL always fit
  if (outSize < 8) {
    out[0] = 0;
    return;
  }
  for (; text[i] && i < maxBytes; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const bool plain = b >= 32 && b != 127 && b != '\\';
    const size_t need = plain ? 1 : (b == '\\' ? 2 : 4);
    if (o + need > room) break;
    if (plain) {
      out[o++] = static_cast<char>(b);
    } else if (b == '\\') {
      out[o++] = '\\';
      out[o++] = '\\';
    } else {
      snprintf(out + o, 5, "\\x%02X", b);
      o += 4;
    }
  }
  if (text[i]) {
    memcpy(out + o, "...", 3);
    o += 3;
  }
  out[o] = 0;
}

size_t VornctRealText(double v, char* out) {
  if (!std::isfinite(v)) return 0;
  if (v == 0) {  // -0.0 too: the engine writes no sign for it
    memcpy(out, "0.0", 3);
    return 3;
  }
  // Seventeen significant digits, correctly rounded: "-d.dddddddddddddddde-XXX".
  char sci[40];
  const std::to_chars_result r =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 16);
  if (r.ec != std::errc()) return 0;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char d[17];
  d[0] = p[0];
  memcpy(d + 1, p + 2, 16);  // past "d."
  // Past "e": the sign, then the digits.
  int exp = 0;
  for (const char* e = p + 20; e < r.ptr; ++e) exp = exp * 10 + (*e - '0');
  if (p[19] == '-') exp = -exp;
  // From 1e100 up the engine scales by the double 1e100, which is inexact:
  // its last digit is then not to be foreseen.
  if (exp >= 100 || exp <= -100) return 0;
  // Rounded to fifteen digits by the two behind them, unless those lie within
  // the error of the engine's digit arithmetic of half-way.
  const int tail = (d[15] - '0') * 10 + (d[16] - '0');
  if (tail >= 48 && tail <= 52) return 0;
  if (tail > 50) {
    int i = 14;
    while (i >= 0 && d[i] == '9') d[i--] = '0';
    if (i >= 0) {
      ++d[i];
    } else {  // 9.99...9 became 10.0
      d[0] = '1';
      ++exp;
    }
  }
  int digits = 15;  // the significant ones, trailing zeros dropped
  while (digits > 1 && d[digits - 1] == '0') --digits;
  char* o = out;
  if (negative) *o++ = '-';
  if (exp < -4 || exp > 14) {
    *o++ = d[0];
    *o++ = '.';
    if (digits > 1) {
      memcpy(o, d + 1, static_cast<size_t>(digits - 1));
      o += digits - 1;
    } else {
      *o++ = '0';
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    const int e = exp < 0 ? -exp : exp;
    if (e >= 100) *o++ = static_cast<char>('0' + e / 100);
    *o++ = static_cast<char>('0' + e / 10 % 10);
    *o++ = static_cast<char>('0' + e % 10);
  } else if (exp < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int z = -1; z > exp; --z) *o++ = '0';
    memcpy(o, d, static_cast<size_t>(digits));
    o += digits;
  } else {
    const int whole = exp + 1;  // digits before the point, at most 15
    for (int k = 0; k < whole; ++k) *o++ = k < digits ? d[k] : '0';
    *o++ = '.';
    if (digits > whole) {
      memcpy(o, d + whole, static_cast<size_t>(digits - whole));
      o += digits - whole;
    } else {
      *o++ = '0';
    }
  }
  return static_cast<size_t>(o - out);
}

VornctReply::VornctReply(Vornct* c, std::string* keep) : c_(c), keep_(keep) { c_->reply = this; }

VornctReply::~VornctReply() {
  Flush();
  c_->reply = nullptr;
}

void VornctReply::Put(const char* bytes, size_t n) {
  if (n == 0) return;
  if (n > static_cast<size_t>(kBytes - used_)) Flush();
  if (n <= static_cast<size_t>(kBytes)) {
    memcpy(bytes_ + used_, bytes, n);
    used_ += static_cast<int>(n);
    return;
  }
  // Too big to hold: it follows the bytes just handed on, in pieces an int
  // can count.
  do {
    const int piece = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    Hand(bytes, piece);
    bytes += piece;
    n -= static_cast<size_t>(piece);
  } while (n > 0);
}

char* VornctReply::Room(size_t want, size_t* room) {
  if (static_cast<size_t>(kBytes - used_) < want) Flush();
  *room = static_cast<size_t>(kBytes - used_);
  return bytes_ + used_;
}

void VornctReply::Took(size_t n) { used_ += static_cast<int>(n); }

void VornctReply::Line(const char* text) {
  Put(text, strlen(text));
  Put(&c_->term, 1);
}

int VornctReply::Flush() {
  if (used_ > 0) {
    const int n = used_;
    used_ = 0;
    Hand(bytes_, n);
  }
  return result_;
}

void VornctReply::Hand(const char* bytes, int n) {
  if (keep_) {
    keep_->append(bytes, static_cast<size_t>(n));
  } else {
    result_ = VornctPut(c_, bytes, n);
  }
}

namespace {

// A closing client whose last line has left: the sending side is shut once,
// and what the peer still sends is read and dropped (a bounded amount per
// visit), so that closing later ends the connection without a reset.
void Linger(Vornct* c) {
  if (!c->finSent) {
    SocketShutdownSending(c->sock);
    c->finSent = 1;
    c->closeByMs = ClockNowMs() + VORNCT_CLOSE_GRACE_MS;
  }
  char sink[VORNCT_READ_STEP];
  for (int i = 0; i < 16 && !c->peerShut; ++i) {
    const IoResult r = TransportReceive(&c->transport, sink, sizeof sink);
    if (r.status == IoEnded || r.status == IoFailed) c->peerShut = 1;
    if (r.status != IoTook) break;
  }
}
int ServeText(Vornct* c, char* text, int len, int framed);

// Takes what the socket holds into the input, as far as the input can take
// it. False when the input cannot be made, or when nothing may be read now:
// a reply is still queued (after trying to send it), or the connection is
// closing.
bool TakeInput(Vornct* c, bool read, int* result) {
  if (!c->input) {
    c->input = ChinkMake(c->inLimit);
    if (!c->input) {
      *result = -2;
      return false;
    }
  }
  // While a reply is on its way nothing is read, so a client that does not
  // read its replies cannot make the server queue ever more of them.
  const VornctWant want = VornctInterest(c);
  if (want == VornctWantsRoom || want == VornctWantsRoomOnly) {
    TrySend(c);
    *result = -1;
    return false;
  }
  if (c->closing) {
    Linger(c);
    *result = 0;
    return false;
  }
  Chink* in = c->input;
  while (read && ChinkCanTake(in, VORNCT_READ_STEP)) {
    // The block's free bytes take a short request as they are: growing it
    // for a full step and giving that back at ChinkConsume would cost two
    // reallocations per request.
    int step = in->size - in->used;
    if (step < kReadInPlace) {
      if (ChinkBuffFor(in, VORNCT_READ_STEP) < 0) break;
      step = VORNCT_READ_STEP;
    }
    const IoResult r = TransportReceive(&c->transport, ChinkIns(in), step);
    if (r.status != IoTook) {  // nothing more yet, closed, or failed: the probe judges
      if (r.status == IoEnded) c->peerShut = 1;
      break;
    }
    in->used += r.n;
    VornstCount(Env(c).stats, StatBytesIn, static_cast<uint64_t>(r.n));
    ChinkCheck(in);
    // A short read took everything the socket held; asking again would only
    // hear "nothing more" (or bytes that the next call reads just as well).
    if (r.n < step) break;
  }
  return true;
}

// Serves the first complete request of the input, reading the socket first
// when read is set; VornctPoll's results.
int ServeOne(Vornct* c, bool read) {
  int result = 0;
  if (!TakeInput(c, read, &result)) return result;
  Chink* in = c->input;
  const int n = ChinkBreak(in);
  if (n <= 0) {
    VornctCheck(c);
    return 0;
  }
  // In the typed layout a request may be framed: its header told its length.
  const int framed = in->framed && ChinkFramedLength(in->data, n, nullptr) == n;
  // A held request stays where it is: cutting it again finds the same text,
  // ended by the NUL just written.
  if (VornctHeld(c)) {
    if (!c->lockHeld) TurnJoin(c->turn, c);
    VornctCheck(c);
    return -3;
  }
  // Its turn has come: the next client in line, if any, is next.
  TurnLeave(c->turn, c);
  ServeText(c, in->data, n, framed);
  // A request held by a locked file stays in the input, to go on from
  // resumeAt when it is tried again.
  if (c->lockHeld) {
    VornctCheck(c);
    return 1;
  }
  // The break characters in force now judge what follows the request, so the
  // bytes behind the ETX command's own break byte already count in ETX mode.
  ChinkConsume(c->input, n);
  VornctCheck(c);
  return 1;
}

}  // namespace

int VornctPoll(Vornct* c) { return ServeOne(c, true); }

void VornctTakeInput(Vornct* c) {
  int ignored = 0;
  TakeInput(c, true, &ignored);
}

int VornctServe(Vornct* c, int most, VornctAfterFn after, void* arg) {
  // One reply for the pass: the replies of requests that came together leave
  // together, in one send when they fit.
  VornctReply together(c);
  int served = 0;
  int last = 1;
  while (served < most && last == 1) {
    // Only the first request reads, and only when the input holds none yet
    // (the group commit may have read for it): the rest are already in.
    last = ServeOne(c, served == 0 && !VornctHasRequest(c));
    if (last != 1) break;
    ++served;
    if (after) after(arg, c);
    // Whatever keeps the next request from being served now (a queued
    // reply, a turn to wait for, the end of the connection) is judged by
    // the next pass, as if it had come in a read of its own.
    if (VornctInterest(c) != VornctHoldsRequest) break;
  }
  return served > 0 ? served : last;
}

namespace {

// The engine's message on one error line. It may quote names from the schema
// (a column in "NOT NULL constraint failed: t.c", a constraint's name) or a
// trigger's RAISE text, which whoever made them chose: a byte that ends a
// line in either terminator mode (CR, LF, ETX) or a C string goes as \xHH,
// so stored text can never end the line and forge the rest of the reply.
void PutMessage(VornctReply* out, const char* text) {
  const char* run = text;
  for (const char* p = text;; ++p) {
    const char b = *p;
    if (b != 0 && b != '\r' && b != '\n' && b != 3) continue;
    out->Put(run, static_cast<size_t>(p - run));
    if (b == 0) return;
    char esc[5];
    snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(b));
    out->Put(esc, 4);
    run = p + 1;
  }
}

}  // namespace

// Replacing the authorizer, even for a moment, would leave the handle judging
// nobody afterwards: the handle's one notes the ROLLBACK (xAuth,
// rollbackAsked).
bool VornctTakeRollback(Vornct* c, const char* text) {
  VornctRunAs rights(c, c);
  c->rollbackAsked = 0;
  sqlite3_stmt* st = nullptr;
  const char* rest = nullptr;
  bool only = sqlite3_prepare_v2(c->db, text, -1, &st, &rest) == SQLITE_OK && st;
  sqlite3_finalize(st);
  while (only && rest && *rest) {
    st = nullptr;
    only = sqlite3_prepare_v2(c->db, rest, -1, &st, &rest) == SQLITE_OK && !st;
    sqlite3_finalize(st);
  }
  const bool rollback = only && c->rollbackAsked != 0;
  c->rollbackAsked = 0;
  if (rollback) c->txnLost = 0;
  return rollback;
}

namespace {

// Told to a client whose request ended its transaction while other clients
// waited: the statements behind that point did not run.
constexpr char kYieldedLine[] =
    ":Err : transaction ended while other clients wait: the rest of the request was not run";

// The yield of VornctRun: a request that ends its transaction lets the
// clients waiting in line go first, so that "COMMIT; BEGIN" cannot keep the
// handle for ever.
int OthersWait(void* ctx) {
  const auto* c = static_cast<const Vornct*>(ctx);
  if (!c->turn) return 0;
  for (const Vornct* w = c->turn->firstWaiting; w; w = w->waitNext) {
    if (w != c && VornctCanTakeTurn(w)) return 1;
  }
  return 0;
}

}  // namespace

bool VornctHoldForLock(Vornct* c, const char* text, const char* failedAt) {
  if (Env(c).lockWaitMs <= 0 || !failedAt) return false;
  const long long now = ClockNowMs();
  if (!c->lockHeld) {
    c->lockHeld = 1;
    c->lockSinceMs = now;
    if (c->turn) ++c->turn->lockHeld;
  }
  if (now - c->lockSinceMs >= Env(c).lockWaitMs) return false;
  c->lockTryMs = now;
  c->resumeAt = static_cast<int>(failedAt - text);
  return true;
}

void VornctReleaseLock(Vornct* c) {
  if (!c->lockHeld) return;
  c->lockHeld = 0;
  c->resumeAt = 0;
  if (c->turn) --c->turn->lockHeld;
}

namespace {

// Runs one request into out, the reply it is written to; the kind it was is
// left in *kind. Returns SQLITE_OK, or the failing result code of its SQL.
int RunRequestInto(Vornct* c, char* text, int len, int framed, VornstRequestKind* kind,
                   VornctReply& out) {
  // A request that goes on after a locked file counts its rows on.
  if (!c->lockHeld) c->rows = 0;
  c->stmtRows = 0;
  c->refusal = nullptr;
  c->judgeWrites = 0;
  c->txnEnded = 0;
  out.overQueue = false;
  if (framed) {
    *kind = RequestSql;
    c->ranSql = 1;
    const int rc = VornctRunTyped(c, text, len, 1);
    if (rc != SQLITE_OK && !c->lockHeld) VornstCount(Env(c).stats, StatSqlErrors);
    VornctCheck(c);
    return rc;
  }
  *kind = VornctRequestKind(text);
  if (*kind != RequestSql) {
    c->ranSql = *kind == RequestExec;
    char reply[VORNCT_REPLY_BYTES];
    reply[0] = 0;
    DoPPragma(c, reply, text + 8);
    out.Put(reply, strlen(reply));
    VornctCheck(c);
    return SQLITE_OK;
  }
  c->ranSql = 1;
  if (c->txnLost) {
    // Nothing of this client runs until it has heard what became of its
    // transaction: its ROLLBACK (which the engine has done already) is the
    // sign, and it goes on as a new session.
    const bool rollback = VornctTakeRollback(c, text);
    out.Line(rollback ? ":OK" : kTxnLostLine);
    if (!rollback) out.Line(":OK");
    VornctCheck(c);
    return rollback ? SQLITE_OK : SQLITE_ERROR;
  }
  // The typed layout runs its own requests, under the same guard.
  if (c->typed) {
    const int typedRc = VornctRunTyped(c, text, len, 0);
    if (typedRc != SQLITE_OK && !c->lockHeld) VornstCount(Env(c).stats, StatSqlErrors);
    VornctCheck(c);
    return typedRc;
  }
  // The database handle is shared: this client's rights are judged just for
  // its own request (VornctRequestRights) and taken away before anything
  // else can run.
  char* message = nullptr;
  int rc;
  bool passed;
  bool cancelled;
  bool lost;
  VornctRunInfo info;
  info.yield = OthersWait;
  info.yieldCtx = c;
  {
    VornctRequestRights guard(c);
    rc = VornctRun(c->db, text + (c->lockHeld ? c->resumeAt : 0), VornctBegin, callback, c,
                   &message, &info);
    if ((guard.Passed() || guard.Stopped()) && VornctStopFailure(rc)) {
      rc = SQLITE_INTERRUPT;
      sqlite3_free(message);
      message = nullptr;
    }
    passed = guard.Passed() && rc == SQLITE_INTERRUPT;
    cancelled = guard.Cancelled() && rc == SQLITE_INTERRUPT;
    if (guard.Stopped())
      VornctLogf(c, "Statement of client %i interrupted: the server is stopping", c->id);
    lost = guard.TxnLost();
  }
  if (rc == SQLITE_BUSY && !info.failedRows && !lost && VornctHoldForLock(c, text, info.failedAt)) {
    // Tried again from the event loop; the reply so far goes out now, its
    // end line when the request has run.
    sqlite3_free(message);
    VornctCheck(c);
    return rc;
  }
  VornctReleaseLock(c);
  c->txnEnded = info.ended;
  VornctLogStopped(c, text, passed, out.overQueue, cancelled);
  if (rc == VORNCT_RUN_YIELDED) {
    out.Line(kYieldedLine);
    rc = SQLITE_ERROR;
  } else if (rc != SQLITE_OK) {
    VornstCount(Env(c).stats, StatSqlErrors);
    // Without a message (the engine could not allocate one) the line carries
    // the engine's fixed text for the result code, so it is never empty.
    static const char kHead[] = ":Err : SQL error : ";
    const char* body = message ? message : sqlite3_errstr(rc);
    out.Put(kHead, sizeof kHead - 1);
    // The engine's own text ("not authorized") would not say why.
    if (c->refusal) body = c->refusal;
    PutMessage(&out, body);
    out.Put(&c->term, 1);
  }
  if (lost) {
    VornctLoseTxn(c, rc != SQLITE_OK && message ? message : sqlite3_errstr(rc));
    out.Line(kTxnLostLine);
  }
  // The end line rides with the rows held back, so a short reply is one send.
  const char end[4] = {':', 'O', 'K', c->term};
  out.Put(end, sizeof end);
  sqlite3_free(message);
  VornctCheck(c);
  return rc;
}

}  // namespace

VornctRequestRights::VornctRequestRights(Vornct* c) : rights_(c, c), guard_(c) {}

VornctRequestRights::~VornctRequestRights() = default;

namespace {

// Runs one request of len bytes at text into out: a line (NUL-terminated at
// len) or a framed request (framed 1; the NUL at len ends it, not the first
// NUL), counted and, when slow, logged.
int RunInto(Vornct* c, char* text, int len, int framed, VornctReply& out) {
  // The text as a slow line would show it, taken before the request runs
  // (a command may write into it); only when such a line may be written.
  char shown[kSlowTextBytes * 4 + 8];
  shown[0] = 0;
  if (Env(c).slowMs > 0) {
    // One byte more than is shown, so a longer text is shown cut ("...").
    char head[kSlowTextBytes + 2];
    const int most = static_cast<int>(kSlowTextBytes) + 1;
    const int n = len < most ? len : most;
    memcpy(head, text, static_cast<size_t>(n));
    head[n] = 0;
    ShownText(head, shown, sizeof shown);
  }
  const long long start = ClockNowUs();
  VornstRequestKind kind = RequestSql;
  // The request's bytes are in: whatever committed before they came is seen.
  if (c->share) VornctKeptReadLook(c->share);
  const int rc = RunRequestInto(c, text, len, framed, &kind, out);
  if (c->failedLogins >= VORNCT_MAX_FAILED_LOGINS) {
    VornctCloseWith(c, ":Err : PPRAGMA : too many failed logins");
  }
  const long long took = ClockNowUs() - start;
  VornstCountRequest(Env(c).stats, kind, took);
  if (Env(c).slowMs > 0 && took > static_cast<long long>(Env(c).slowMs) * 1000)
    LogSlow(c, took, shown);
  return rc;
}

int ServeText(Vornct* c, char* text, int len, int framed) {
  // Inside VornctServe the pass's reply carries this one too and hands it on
  // when the pass ends.
  if (c->reply) {
    RunInto(c, text, len, framed, *c->reply);
    return 0;
  }
  VornctReply own(c);
  RunInto(c, text, len, framed, own);
  return own.Flush();
}

}  // namespace

int VornctRunInto(Vornct* c, char* text, VornctReply& out) {
  return RunInto(c, text, static_cast<int>(strlen(text)), 0, out);
}

int NewQuery(Vornct* c, char* text) {
  return ServeText(c, text, static_cast<int>(strlen(text)), 0);
}

int callback(void* ctx, sqlite3_stmt* row) noexcept {
  auto* c = static_cast<Vornct*>(ctx);
  VornctReply* out = c->reply;
  if (!out) return SQLITE_ABORT;
  const int columns = sqlite3_column_count(row);
  Chink* buf = c->rowBuf;
  ChinkReset(buf);
  if (c->rows > c->maxRecords) {
    out->Line(":Err : MAXRECORDS ");
    return SQLITE_ABORT;
  }
  size_t room = 0;
  char* at = out->Room(CHINK_START_BYTES, &room);
  RowWriter w(at, room, buf, c->term);
  const int number = c->rows + 1;
  if (c->human) {
    w.Text("====( ");
    w.Number(number);
    w.Text(" )====");
    w.End();
  } else if (c->stmtRows == 0 && !c->typed) {
    // Each statement's rows come under their own header, so a reader can
    // tell where one result ends and what the next one's columns are; a
    // request of one statement reads as it always has.
    for (int i = 0; i < columns; ++i) {
      const char* name = ColumnName(row, i);
      w.Text(":H");
      w.Number(i + 1);
      w.Text(":");
      w.Number(static_cast<long long>(strlen(name)));
      w.Text(" ");
      w.Text(name);
      w.End();
    }
    w.Text(":R");
    w.End();
  }
  for (int i = 0; c->typed && i < columns; ++i) {
    // The typed layout frames every value with its storage class.
    VornctTypedValue v;
    if (!VornctReadTyped(row, i, &v)) {
      ChinkReset(buf);
      return SQLITE_NOMEM;
    }
    if (v.kind == 0) {
      w.Text("!");
    } else {
      const char head[2] = {':', v.kind};
      w.Bytes(head, 2);
      w.Number(static_cast<long long>(v.n));
      w.Text(" ");
      w.Bytes(v.bytes, v.n);
    }
    w.End();
  }
  for (int i = 0; !c->typed && i < columns; ++i) {
    Value v;
    if (!ReadValue(row, i, &v)) {
      // The engine could not make the value's text: no row goes out, and the
      // request ends as the engine ends a run it has no memory for.
      ChinkReset(buf);
      return SQLITE_NOMEM;
    }
    if (c->human) {
      w.Text(ColumnName(row, i));
      w.Text(" = ");
      if (v.null) {
        w.Text("NULL");
      } else if (v.integer) {
        w.Number(v.number);
      } else {
        w.Bytes(v.bytes, v.n);
      }
    } else if (v.null) {
      w.Text("!");
    } else if (v.integer) {
      w.Number(v.number);
    } else {
      if (!v.real && VornNeedsFrame(v.bytes, v.n)) {
        w.Text(":F");
        w.Number(static_cast<long long>(v.n));
        w.Text(" ");
      }
      w.Bytes(v.bytes, v.n);
    }
    w.End();
  }
  if (!w.ok()) {
    ChinkReset(buf);
    out->Line(":Err : ROWSIZE ");
    return SQLITE_ABORT;
  }
  // A client that does not read would otherwise make the server hold its
  // whole result; the statement stops as the row limit stops it.
  const long long queueLimit = Env(c).limits.queueLimit;
  if (queueLimit > 0 && static_cast<long long>(ChunkGrossSize(c->queue)) +
                                static_cast<long long>(out->Held()) +
                                static_cast<long long>(w.size()) >
                            queueLimit) {
    ChinkReset(buf);
    out->overQueue = true;
    out->Line(":Err : QUEUELIMIT ");
    return SQLITE_ABORT;
  }
  c->rows = number;
  c->stmtRows++;
  if (w.inPlace()) {
    out->Took(w.size());
  } else {
    out->Put(buf->data, static_cast<size_t>(buf->used));
  }
  return SQLITE_OK;
}
