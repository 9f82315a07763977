// The typed layout: framed requests with bound parameters, and replies whose
// values carry their storage class and whose headers carry declared types,
// each ending with the facts of the request (changes, last insert rowid,
// whether a transaction is open) and, on failure, SQLite's extended result
// code. The README's "Typed requests and replies" is the reference a driver
// follows; this file is its one implementation on the server.
#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Chink.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "VornctKeptRead.h"

namespace {

constexpr int kMaxDigits = 10;  // of a length in a header: up to INT_MAX

// Room the read loop needs beyond a request: it reads only while the input
// can take VORNCT_READ_STEP more bytes, and a request may share the buffer
// with the line pipelined before it.
constexpr int kSlack = 2 * VORNCT_READ_STEP;

bool IsSeparator(char b) { return b == '\r' || b == '\n' || b == 3; }

// Decimal digits at p (at most kMaxDigits, value up to INT_MAX) ended by one
// of the bytes of stops. Returns the digits' count; 0 when there are none or
// they are not ended so; -1 when the avail bytes end first (more may come).
int ReadLength(const char* p, int avail, const char* stops, long long* value) {
  long long v = 0;
  int i = 0;
  for (; i < avail && p[i] >= '0' && p[i] <= '9'; ++i) {
    if (i == kMaxDigits) return 0;
    v = v * 10 + (p[i] - '0');
  }
  if (i == avail) return -1;
  if (i == 0 || p[i] == 0 || !strchr(stops, p[i]) || v > INT_MAX) return 0;
  *value = v;
  return i;
}

constexpr char kSpace[] = " ";
constexpr char kSeparators[] = "\r\n\003";

// One field of a framed request's body: "!" T (NULL) or ":" kind length " "
// bytes T, kind one of i r t b, or n for the name of the value that follows.
struct Field {
  char kind = 0;  // 0 for NULL
  const char* bytes = "";
  size_t n = 0;
};

// Reads the body's fields in order; any malformation stops it for good.
class BodyReader {
 public:
  BodyReader(const char* p, const char* end) : p_(p), end_(end) {}

  bool Next(Field* f) {
    if (p_ >= end_) return false;
    if (*p_ == '!') {
      if (end_ - p_ < 2 || !IsSeparator(p_[1])) return false;
      *f = Field();
      p_ += 2;
      return true;
    }
    if (end_ - p_ < 4 || p_[0] != ':') return false;
    const char kind = p_[1];
    if (kind == 0 || !strchr("irtbn", kind)) return false;
    long long n = 0;
    const int digits = ReadLength(p_ + 2, static_cast<int>(end_ - p_ - 2), kSpace, &n);
    if (digits <= 0) return false;
    const char* bytes = p_ + 2 + digits + 1;
    if (end_ - bytes < n + 1 || !IsSeparator(bytes[n])) return false;
    f->kind = kind;
    f->bytes = bytes;
    f->n = static_cast<size_t>(n);
    p_ = bytes + n + 1;
    return true;
  }

  // ":P" count ":" sets T: how many values each set has, and how many sets.
  bool Sets(long long* count, long long* sets) {
    if (end_ - p_ < 3 || p_[0] != ':' || p_[1] != 'P') return false;
    const char* q = p_ + 2;
    int d = ReadLength(q, static_cast<int>(end_ - q), ":", count);
    if (d <= 0) return false;
    q += d + 1;
    d = ReadLength(q, static_cast<int>(end_ - q), kSeparators, sets);
    if (d <= 0) return false;
    p_ = q + d + 1;
    return true;
  }

  bool AtEnd() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
};

// One value to bind, with the name it was given (null: by position).
struct Param {
  Field name;
  bool named = false;
  Field value;
};

// The failure of a request as its error line tells it.
struct Failure {
  int code = SQLITE_OK;  // extended result code
  long long set = 0;     // the parameter set it happened in (0 without sets)
  std::string message;
};

void Fail(Failure* f, int code, long long set, std::string message) {
  f->code = code;
  f->set = set;
  f->message = std::move(message);
}

// The engine's failure, with the reason the rights gave for a refusal when
// the engine's own text ("not authorized") would not say why.
void FailFromEngine(Failure* f, const Vornct* c, long long set) {
  const int code = sqlite3_extended_errcode(c->db);
  Fail(f, code == SQLITE_OK ? SQLITE_ERROR : code, set,
       c->refusal ? c->refusal : sqlite3_errmsg(c->db));
}

// Writes "<head><a>:<b>..." style lines to the reply.
class Lines {
 public:
  explicit Lines(Vornct* c) : c_(c), out_(c->reply) {}

  void Bytes(const char* p, size_t n) { out_->Put(p, n); }
  void Text(const char* s) { Bytes(s, strlen(s)); }
  void Number(long long v) {
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
    Bytes(digits, static_cast<size_t>(r.ptr - digits));
  }
  void End() { Bytes(&c_->term, 1); }

  // A line of a column: ":"+letter, its number, ":" and the framed text.
  void Column(char letter, int i, const char* text) {
    const char head[2] = {':', letter};
    Bytes(head, 2);
    Number(i);
    Text(":");
    Number(static_cast<long long>(strlen(text)));
    Text(" ");
    Text(text);
    End();
  }

 private:
  Vornct* c_;
  VornctReply* out_;
};

// The header of a result set: each column's name and declared type, then ":R".
void SendHeader(Vornct* c, sqlite3_stmt* stmt) {
  Lines w(c);
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    const char* type = sqlite3_column_decltype(stmt, i);
    w.Column('H', i + 1, name ? name : "");
    w.Column('Y', i + 1, type ? type : "");
  }
  w.Text(":R");
  w.End();
}

// An INTEGER parameter: optional '-', decimal digits, within 64 bits.
bool ParseInteger(const Field& v, sqlite3_int64* out) {
  const char* end = v.bytes + v.n;
  const std::from_chars_result r = std::from_chars(v.bytes, end, *out, 10);
  return v.n > 0 && r.ec == std::errc() && r.ptr == end && v.bytes[0] != '+';
}

// A REAL parameter: the text of a double as strtod reads it, whole.
bool ParseReal(const Field& v, double* out) {
  char text[64];
  if (v.n == 0 || v.n >= sizeof text) return false;
  memcpy(text, v.bytes, v.n);
  text[v.n] = 0;
  if (memchr(text, 0, v.n)) return false;
  char* end = nullptr;
  *out = strtod(text, &end);
  return end == text + v.n;
}

// Binds one value at index i. SQLITE_OK, or a failure told in *f.
int BindValue(sqlite3_stmt* stmt, int i, const Field& v, long long set, Failure* f) {
  int rc = SQLITE_OK;
  // The request's bytes outlive the binding: it is cleared before the
  // request ends.
  switch (v.kind) {
    case 0:
      rc = sqlite3_bind_null(stmt, i);
      break;
    case 'i': {
      sqlite3_int64 n = 0;
      if (!ParseInteger(v, &n)) {
        Fail(f, SQLITE_MISMATCH, set, "parameter " + std::to_string(i) + ": not a 64-bit integer");
        return f->code;
      }
      rc = sqlite3_bind_int64(stmt, i, n);
      break;
    }
    case 'r': {
      double d = 0;
      if (!ParseReal(v, &d)) {
        Fail(f, SQLITE_MISMATCH, set, "parameter " + std::to_string(i) + ": not a real number");
        return f->code;
      }
      rc = sqlite3_bind_double(stmt, i, d);
      break;
    }
    case 't':
      rc = sqlite3_bind_text64(stmt, i, v.bytes, v.n, SQLITE_STATIC, SQLITE_UTF8);
      break;
    case 'b':
      // An empty BLOB is a BLOB, not NULL: the engine needs a pointer for it.
      rc = v.n == 0 ? sqlite3_bind_zeroblob(stmt, i, 0)
                    : sqlite3_bind_blob64(stmt, i, v.bytes, v.n, SQLITE_STATIC);
      break;
    default:
      Fail(f, SQLITE_MISUSE, set, "parameter " + std::to_string(i) + ": a name without a value");
      return f->code;
  }
  if (rc != SQLITE_OK) {
    Fail(f, rc, set, sqlite3_errstr(rc));
    return rc;
  }
  return SQLITE_OK;
}

bool SameName(const char* statementName, const Field& given) {
  const std::string_view wanted(statementName);
  const std::string_view name(given.bytes, given.n);
  // A name may be given with its prefix (":x", "@x", "$x") or without it.
  return name == wanted || (!wanted.empty() && name == wanted.substr(1));
}

// Binds one parameter set: by position (every value unnamed, as many as the
// statement has parameters) or by name (every value named; each parameter of
// the statement must find its value, further values are ignored).
int BindSet(sqlite3_stmt* stmt, const std::vector<Param>& set, long long index, Failure* f) {
  const int wanted = sqlite3_bind_parameter_count(stmt);
  const bool named = !set.empty() && set[0].named;
  for (const Param& p : set) {
    if (p.named != named) {
      Fail(f, SQLITE_RANGE, index, "a parameter set mixes named and unnamed values");
      return f->code;
    }
  }
  if (!named) {
    if (static_cast<long long>(set.size()) != wanted) {
      Fail(f, SQLITE_RANGE, index,
           "wrong number of parameters: the statement takes " + std::to_string(wanted) + ", " +
               std::to_string(set.size()) + " given");
      return f->code;
    }
    for (int i = 0; i < wanted; ++i) {
      if (BindValue(stmt, i + 1, set[static_cast<size_t>(i)].value, index, f) != SQLITE_OK) {
        return f->code;
      }
    }
    return SQLITE_OK;
  }
  for (int i = 1; i <= wanted; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (!name || name[0] == '?') {
      Fail(f, SQLITE_RANGE, index,
           "parameter " + std::to_string(i) + " has no name, and the values are named");
      return f->code;
    }
    const Param* found = nullptr;
    for (const Param& p : set) {
      if (SameName(name, p.name)) {
        found = &p;
        break;
      }
    }
    if (!found) {
      Fail(f, SQLITE_RANGE, index, std::string("no value for parameter ") + name);
      return f->code;
    }
    if (BindValue(stmt, i, found->value, index, f) != SQLITE_OK) return f->code;
  }
  return SQLITE_OK;
}

// Reads the next parameter set of count values into *set.
bool ReadSet(BodyReader* body, long long count, std::vector<Param>* set) {
  set->clear();
  for (long long k = 0; k < count; ++k) {
    Param p;
    if (!body->Next(&p.value)) return false;
    if (p.value.kind == 'n') {
      p.name = p.value;
      p.named = true;
      if (!body->Next(&p.value) || p.value.kind == 'n') return false;
    }
    set->push_back(p);
  }
  return true;
}

// The server's own statement on the handle (the batch's savepoint), run
// without the client's rights: it is the server's bracket, not the client's
// SQL, and it never outlives the request.
int OwnStatement(Vornct* c, const char* sql) {
  if (c->share) VornctKeptReadLetGo(c->share);
  VornctRunAs server(c, nullptr);
  return sqlite3_exec(c->db, sql, nullptr, nullptr, nullptr);
}

// What the run of a request adds up.
struct Tally {
  long long changes = 0;
  bool ran = false;    // a statement ran to its end
  bool wrote = false;  // a header or a row was written to the reply
};

// Steps a prepared statement to its end: the header first (when it has
// columns and header is set), its rows through callback. Adds its changes.
// SQLITE_OK, or the failure in *f.
int StepAll(Vornct* c, sqlite3_stmt* stmt, bool header, long long set, Tally* t, Failure* f) {
  // Judged as every statement of a client is before it first runs.
  if (header) {
    const int judged = VornctBegin(c, stmt);
    if (judged != SQLITE_OK) {
      Fail(f, judged, set, c->refusal ? c->refusal : sqlite3_errstr(judged));
      return judged;
    }
  }
  const long long before = sqlite3_total_changes64(c->db);
  bool first = true;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW || (first && rc == SQLITE_DONE)) {
    if (first && header && sqlite3_column_count(stmt) > 0) {
      SendHeader(c, stmt);
      t->wrote = true;
    }
    first = false;
    if (rc == SQLITE_DONE) break;
    t->wrote = true;
    const int r = callback(c, stmt);
    if (r != SQLITE_OK) {
      sqlite3_reset(stmt);
      Fail(f, r, set, sqlite3_errstr(r));
      return r;
    }
  }
  if (rc != SQLITE_DONE) {
    FailFromEngine(f, c, set);
    sqlite3_reset(stmt);
    return f->code;
  }
  // The engine keeps sqlite3_changes64 from the last INSERT, UPDATE or
  // DELETE; only a statement that changed rows (the total moved) is one.
  if (sqlite3_total_changes64(c->db) != before) t->changes += sqlite3_changes64(c->db);
  sqlite3_reset(stmt);
  t->ran = true;
  return SQLITE_OK;
}

using StmtPtr = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// A statement from the handle's cache, given back when the request is done:
// kept for the next request only once Keep says its text was one statement.
class Statement {
 public:
  Statement(Vornct* c, const char* sql, int len, sqlite3_stmt* stmt)
      : c_(c), sql_(sql), len_(len), stmt_(stmt) {}
  ~Statement() { VornctGiveBack(c_, sql_, len_, stmt_, keep_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  void Keep() { keep_ = true; }

 private:
  Vornct* c_;
  const char* sql_;
  int len_;
  sqlite3_stmt* stmt_;
  bool keep_ = false;
};

// A line request: every statement of the text in order, each prepared when
// the one before has finished.
int RunScript(Vornct* c, const char* sql, const char* end, Tally* t, Failure* f) {
  while (sql < end && *sql) {
    sqlite3_stmt* raw = nullptr;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(c->db, sql, static_cast<int>(end - sql), &raw, &rest) != SQLITE_OK) {
      FailFromEngine(f, c, 0);
      return f->code;
    }
    StmtPtr stmt(raw, &sqlite3_finalize);
    sql = rest;
    if (!stmt) continue;  // only white space or a comment
    // A placeholder without a value would run as NULL: a request that binds
    // nothing may not have one.
    if (const int wanted = sqlite3_bind_parameter_count(stmt.get()); wanted > 0) {
      Fail(f, SQLITE_RANGE, 0,
           "wrong number of parameters: the statement takes " + std::to_string(wanted) +
               ", 0 given");
      return f->code;
    }
    if (StepAll(c, stmt.get(), true, 0, t, f) != SQLITE_OK) return f->code;
  }
  return SQLITE_OK;
}

// One statement run once per parameter set. With more than one set the sets
// run inside a savepoint: a failing set undoes the sets before it.
int RunSets(Vornct* c, const char* sql, const char* end, BodyReader* body, long long count,
            long long sets, Tally* t, Failure* f) {
  const int len = static_cast<int>(end - sql);
  bool fresh = true;
  const char* rest = nullptr;
  int prepared = SQLITE_OK;
  Statement stmt(c, sql, len, VornctTakeStatement(c, sql, len, &fresh, &rest, &prepared));
  if (prepared != SQLITE_OK) {
    FailFromEngine(f, c, 0);
    return f->code;
  }
  if (!stmt.get()) {
    Fail(f, SQLITE_MISUSE, 0, "a framed request holds no statement");
    return f->code;
  }
  // Whatever follows the statement must be nothing but white space and
  // comments: a framed request is one statement. A kept one was judged so.
  sqlite3_stmt* more = nullptr;
  if (fresh && rest && rest < end &&
      (sqlite3_prepare_v2(c->db, rest, static_cast<int>(end - rest), &more, nullptr) != SQLITE_OK ||
       more)) {
    sqlite3_finalize(more);
    Fail(f, SQLITE_MISUSE, 0, "a framed request holds one statement only");
    return f->code;
  }
  stmt.Keep();
  std::vector<Param> set;
  // The whole body is read once before anything runs, so a malformed set or
  // a stray value behind the last set refuses the request untouched.
  BodyReader probe = *body;
  for (long long i = 0; i < sets; ++i) {
    if (!ReadSet(&probe, count, &set)) {
      Fail(f, SQLITE_MISUSE, i, "malformed parameter set");
      return f->code;
    }
  }
  if (!probe.AtEnd()) {
    Fail(f, SQLITE_MISUSE, sets, "more values than the parameter sets hold");
    return f->code;
  }
  const bool bracket = sets > 1;
  if (bracket && OwnStatement(c, "SAVEPOINT vornhold_batch") != SQLITE_OK) {
    FailFromEngine(f, c, 0);
    return f->code;
  }
  int rc = SQLITE_OK;
  const long long changesBefore = t->changes;
  const sqlite3_int64 rowidBefore = sqlite3_last_insert_rowid(c->db);
  for (long long i = 0; i < sets && rc == SQLITE_OK; ++i) {
    ReadSet(body, count, &set);  // read whole above: it succeeds
    rc = BindSet(stmt.get(), set, i, f);
    if (rc == SQLITE_OK) rc = StepAll(c, stmt.get(), i == 0, i, t, f);
    sqlite3_clear_bindings(stmt.get());
  }
  if (bracket) {
    if (rc == SQLITE_OK && OwnStatement(c, "RELEASE vornhold_batch") != SQLITE_OK) {
      FailFromEngine(f, c, sets);
      rc = f->code;
    }
    if (rc != SQLITE_OK) {
      // A failure that ended the transaction took the savepoint with it.
      if (!sqlite3_get_autocommit(c->db)) {
        OwnStatement(c, "ROLLBACK TO vornhold_batch");
        OwnStatement(c, "RELEASE vornhold_batch");
      }
      t->changes = changesBefore;
      sqlite3_set_last_insert_rowid(c->db, rowidBefore);
    }
  }
  return rc;
}

// What became of a request beyond its failure (if any).
enum class Outcome {
  kRan,        // it ran; its reply follows
  kHeld,       // it found the file locked before anything of it ran: held, no reply yet
  kRefused,    // the client's transaction was lost and this is no ROLLBACK
  kRolledBack  // the ROLLBACK that lost transaction asks for: nothing left to run
};

// What follows the run of a request's SQL (sql, within the request's text)
// under rights. One that met another connection's lock before anything of it
// ran or was written is held, to be tried again from the event loop as the
// line layout's are, until the lock budget is spent. Otherwise a failure the
// request's stop caused is reported as the stop, a stop is logged, and *lost
// tells whether the engine ended the client's transaction.
Outcome Finish(Vornct* c, const char* text, const char* sql, const Tally& t, Failure* f,
               const VornctRequestRights& rights, bool* lost) {
  if ((f->code & 0xff) == SQLITE_BUSY && !t.ran && !t.wrote && !rights.TxnLost() &&
      VornctHoldForLock(c, text, text)) {
    return Outcome::kHeld;
  }
  if ((rights.Passed() || rights.Stopped()) && VornctStopFailure(f->code)) {
    f->code = SQLITE_INTERRUPT;
    f->message = sqlite3_errstr(SQLITE_INTERRUPT);
  }
  VornctLogStopped(c, sql, rights.Passed() && f->code == SQLITE_INTERRUPT, c->reply->overQueue,
                   rights.Cancelled() && f->code == SQLITE_INTERRUPT);
  *lost = rights.TxnLost();
  return Outcome::kRan;
}

// Parses a framed request's body and runs it.
Outcome RunFramed(Vornct* c, char* text, int len, Tally* t, Failure* f, bool* lost) {
  int header = 0;
  if (ChinkFramedLength(text, len, &header) != len) {
    Fail(f, SQLITE_MISUSE, 0, "malformed request: the frame's length");
    return Outcome::kRan;
  }
  char* const end = text + len;
  BodyReader body(text + header, end);
  Field sql;
  long long count = 0;
  long long sets = 0;
  if (!body.Next(&sql) || sql.kind != 't' || !body.Sets(&count, &sets)) {
    Fail(f, SQLITE_MISUSE, 0, "malformed request: the SQL text and the parameter counts");
    return Outcome::kRan;
  }
  // The SQL is ended by its separator; a NUL there makes it a C string for
  // the write guard and the authorizer's books. The separator is put back
  // afterwards: a held request is read again.
  char* sqlText = const_cast<char*>(sql.bytes);
  const char separator = sqlText[sql.n];
  sqlText[sql.n] = 0;
  char* sqlEnd = sqlText + sql.n;
  Outcome outcome = Outcome::kRan;
  if (c->txnLost) {
    // As in the line layouts: nothing runs until the client's ROLLBACK.
    outcome = VornctTakeRollback(c, sqlText) ? Outcome::kRolledBack : Outcome::kRefused;
  } else {
    VornctRequestRights rights(c);
    RunSets(c, sqlText, sqlEnd, &body, count, sets, t, f);
    outcome = Finish(c, text, sqlText, *t, f, rights, lost);
  }
  sqlText[sql.n] = separator;
  return outcome;
}

// A number's text in v's own digits.
template <class Number>
bool Digits(VornctTypedValue* v, char kind, Number n) {
  const std::to_chars_result r = std::to_chars(v->digits, v->digits + sizeof v->digits, n);
  v->kind = kind;
  v->bytes = v->digits;
  v->n = static_cast<size_t>(r.ptr - v->digits);
  return true;
}

}  // namespace

int VornctLargestRequest(const Vornct* c) {
  return c->inLimit > kSlack ? c->inLimit - kSlack : 0;
}

bool VornctReadTyped(sqlite3_stmt* row, int i, VornctTypedValue* v) {
  switch (sqlite3_column_type(row, i)) {
    case SQLITE_NULL:
      v->kind = 0;
      v->bytes = "";
      v->n = 0;
      return true;
    case SQLITE_INTEGER:
      return Digits(v, 'i', sqlite3_column_int64(row, i));
    case SQLITE_FLOAT:
      // The shortest text that reads back as the same double, so every REAL
      // survives the trip exactly.
      return Digits(v, 'r', sqlite3_column_double(row, i));
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(row, i);
      const int n = sqlite3_column_bytes(row, i);
      v->kind = 'b';
      v->bytes = p ? static_cast<const char*>(p) : "";
      v->n = n > 0 ? static_cast<size_t>(n) : 0;
      return p != nullptr || n == 0;
    }
    default: {
      const unsigned char* p = sqlite3_column_text(row, i);
      const int n = sqlite3_column_bytes(row, i);
      v->kind = 't';
      v->bytes = p ? reinterpret_cast<const char*>(p) : "";
      v->n = n > 0 ? static_cast<size_t>(n) : 0;
      return p != nullptr;
    }
  }
}

int VornctRunTyped(Vornct* c, char* text, int len, int framed) {
  // The handle's last insert rowid is every client's; each sees its own.
  sqlite3_set_last_insert_rowid(c->db, c->lastRowid);
  Tally t;
  Failure f;
  bool lost = false;
  Outcome outcome = Outcome::kRan;
  if (framed) {
    outcome = RunFramed(c, text, len, &t, &f, &lost);
  } else {
    VornctRequestRights rights(c);
    RunScript(c, text, text + len, &t, &f);
    outcome = Finish(c, text, text, t, &f, rights, &lost);
  }
  if (outcome == Outcome::kHeld) return SQLITE_BUSY;  // its reply comes when it has run
  VornctReleaseLock(c);
  if (outcome == Outcome::kRefused) {  // answered as in the line layouts
    c->reply->Line(kTxnLostLine);
    c->reply->Line(":OK");
    return SQLITE_ERROR;
  }
  Lines w(c);
  c->lastRowid = sqlite3_last_insert_rowid(c->db);
  if (f.code != SQLITE_OK) {
    w.Text(":E");
    w.Number(f.code);
    w.Text(":");
    w.Number(f.set);
    w.Text(":");
    w.Number(static_cast<long long>(f.message.size()));
    w.Text(" ");
    w.Bytes(f.message.data(), f.message.size());
    w.End();
  }
  if (lost) {
    VornctLoseTxn(c, f.code != SQLITE_OK ? f.message.c_str() : sqlite3_errstr(SQLITE_ABORT));
    w.Text(kTxnLostLine);
    w.End();
  }
  w.Text(":C");
  w.Number(t.changes);
  w.Text(":");
  w.Number(c->lastRowid);
  w.Text(":");
  w.Number(sqlite3_get_autocommit(c->db) ? 0 : 1);
  w.End();
  w.Text(":OK");
  w.End();
  return f.code;
}
