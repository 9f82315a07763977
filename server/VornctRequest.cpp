// Serving one client: the read loop that cuts requests from its input,
// request handling (a command, or SQL under the client's authorizer), the
// reply through which every byte of a request leaves, the row encoding and
// the authorizer.
#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Chink.h"
#include "Chunk.h"
#include "Clock.h"
#include "Transport.h"
#include "Vorn.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "Wire.h"

namespace {

// Assembles one result row in the row buffer. The first piece that does not
// fit under the buffer's limit spoils the row: a row with a field missing would
// shift every later value into the wrong column at the reader.
class RowWriter {
 public:
  RowWriter(Chink* buf, char term) : buf_(buf), term_(term) {}

  void Bytes(const char* p, size_t n) {
    if (!ok_ || n == 0) return;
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

 private:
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
};

// False when the engine could not make the bytes (out of memory).
bool ReadValue(sqlite3_stmt* row, int i, Value* v) {
  // The type first: it is the stored value's, before any conversion.
  const int type = sqlite3_column_type(row, i);
  if (type == SQLITE_NULL) {
    v->null = true;
    return true;
  }
  const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(row, i)
                                      : static_cast<const void*>(sqlite3_column_text(row, i));
  const int n = sqlite3_column_bytes(row, i);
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

VornctReply::VornctReply(Vornct* c) : c_(c) { c_->reply = this; }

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
    result_ = VornctPut(c_, bytes, piece);
    bytes += piece;
    n -= static_cast<size_t>(piece);
  } while (n > 0);
}

void VornctReply::Line(const char* text) {
  Put(text, strlen(text));
  Put(&c_->term, 1);
}

int VornctReply::Flush() {
  if (used_ > 0) {
    const int n = used_;
    used_ = 0;
    result_ = VornctPut(c_, bytes_, n);
  }
  return result_;
}

namespace {
int Serve(Vornct* c, char* text, int len, int framed);
}  // namespace

int VornctPoll(Vornct* c) {
  if (!c->input) {
    c->input = ChinkMake(c->inLimit);
    if (!c->input) return -2;
  }
  // While a reply is on its way nothing is read, so a client that does not
  // read its replies cannot make the server queue ever more of them.
  const VornctWant want = VornctInterest(c);
  if (want == VornctWantsRoom || want == VornctWantsRoomOnly) {
    TrySend(c);
    return -1;
  }
  if (c->closing) return 0;
  Chink* in = c->input;
  while (ChinkBuffFor(in, VORNCT_READ_STEP) >= 0) {
    const IoResult r = TransportReceive(&c->transport, ChinkIns(in), VORNCT_READ_STEP);
    if (r.status != IoTook) {  // nothing more yet, closed, or failed: the probe judges
      if (r.status == IoEnded) c->peerShut = 1;
      break;
    }
    in->used += r.n;
    VornstCount(Env(c).stats, StatBytesIn, static_cast<uint64_t>(r.n));
    ChinkCheck(in);
    // A short read took everything the socket held; asking again would only
    // hear "nothing more" (or bytes that the next call reads just as well).
    if (r.n < VORNCT_READ_STEP) break;
  }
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
    if (!c->waiting) {
      // Joins the end of the line of clients waiting for the handle.
      VornctShare* s = c->share;
      if (s->lastWaiting) {
        s->lastWaiting->waitNext = c;
      } else {
        s->firstWaiting = c;
      }
      s->lastWaiting = c;
      c->waiting = 1;
    }
    VornctCheck(c);
    return -3;
  }
  // Its turn has come: the next client in line, if any, is next.
  VornctStopWaiting(c);
  Serve(c, in->data, n, framed);
  // The break characters in force now judge what follows the request, so the
  // bytes behind the ETX command's own break byte already count in ETX mode.
  ChinkConsume(c->input, n);
  VornctCheck(c);
  return 1;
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

// Runs one request and sends its whole reply; the kind it was is left in
// *kind.
int RunRequest(Vornct* c, char* text, int len, int framed, VornstRequestKind* kind) {
  c->rows = 0;
  c->stmtRows = 0;
  c->refusal = nullptr;
  c->judgeWrites = 0;
  VornctReply out(c);
  if (framed) {
    *kind = RequestSql;
    if (VornctRunTyped(c, text, len, 1) != SQLITE_OK) VornstCount(Env(c).stats, StatSqlErrors);
    const int result = out.Flush();
    VornctCheck(c);
    return result;
  }
  *kind = VornctRequestKind(text);
  if (*kind != RequestSql) {
    char reply[VORNCT_REPLY_BYTES];
    reply[0] = 0;
    DoPPragma(c, reply, text + 8);
    out.Put(reply, strlen(reply));
    const int result = out.Flush();
    VornctCheck(c);
    return result;
  }
  if (c->typed) {
    if (VornctRunTyped(c, text, len, 0) != SQLITE_OK) VornstCount(Env(c).stats, StatSqlErrors);
    const int result = out.Flush();
    VornctCheck(c);
    return result;
  }
  char* message = nullptr;
  int rc;
  bool passed;
  {
    VornctRequestRights rights(c);
    rc = VornctRun(c->db, text, VornctBegin, callback, c, &message);
    passed = rights.Passed() && rc == SQLITE_INTERRUPT;
  }
  VornctLogStopped(c, text, passed, out.overQueue);
  if (rc != SQLITE_OK) {
    VornstCount(Env(c).stats, StatSqlErrors);
    // Without a message (the engine could not allocate one) the line carries
    // the engine's fixed text for the result code, so it is never empty.
    static const char kHead[] = ":Err : SQL error : ";
    const char* body = message ? message : sqlite3_errstr(rc);
    const char tail[5] = {c->term, ':', 'O', 'K', c->term};
    out.Put(kHead, sizeof kHead - 1);
    // The engine's own text ("not authorized") would not say why.
    if (c->refusal) body = c->refusal;
    PutMessage(&out, body);
    out.Put(tail, sizeof tail);
  } else {
    // The end line rides with the rows held back, so a short reply is one send.
    const char end[4] = {':', 'O', 'K', c->term};
    out.Put(end, sizeof end);
  }
  sqlite3_free(message);
  const int result = out.Flush();
  VornctCheck(c);
  return result;
}

}  // namespace

VornctRequestRights::VornctRequestRights(Vornct* c)
    : rights_(c, c), deadline_(c->db, Env(c).limits.statementTimeoutMs) {}

VornctRequestRights::~VornctRequestRights() = default;

namespace {

// Serves one request of len bytes at text: a line (NUL-terminated at len) or
// a framed request (framed 1; the NUL at len ends it, not the first NUL), counted
// and, when slow, logged.
int Serve(Vornct* c, char* text, int len, int framed) {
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
  const int result = RunRequest(c, text, len, framed, &kind);
  if (c->failedLogins >= VORNCT_MAX_FAILED_LOGINS) {
    VornctCloseWith(c, ":Err : PPRAGMA : too many failed logins");
  }
  const long long took = ClockNowUs() - start;
  VornstCountRequest(Env(c).stats, kind, took);
  if (Env(c).slowMs > 0 && took > static_cast<long long>(Env(c).slowMs) * 1000)
    LogSlow(c, took, shown);
  return result;
}

}  // namespace

int NewQuery(Vornct* c, char* text) { return Serve(c, text, static_cast<int>(strlen(text)), 0); }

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
  RowWriter w(buf, c->term);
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
      } else {
        w.Bytes(v.bytes, v.n);
      }
    } else if (v.null) {
      w.Text("!");
    } else {
      if (VornNeedsFrame(v.bytes, v.n)) {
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
                                static_cast<long long>(out->Held()) + buf->used >
                            queueLimit) {
    ChinkReset(buf);
    out->overQueue = true;
    out->Line(":Err : QUEUELIMIT ");
    return SQLITE_ABORT;
  }
  c->rows = number;
  c->stmtRows++;
  out->Put(buf->data, static_cast<size_t>(buf->used));
  return SQLITE_OK;
}
