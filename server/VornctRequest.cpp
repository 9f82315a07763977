// Serving one client: the read loop that cuts requests from its input,
// request handling (a command, or SQL under the client's authorizer), the
// reply through which every byte of a request leaves, the row encoding and
// the authorizer.
#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "Chink.h"
#include "Chunk.h"
#include "Socket.h"
#include "Vorn.h"
#include "Vornct.h"
#include "VornctInternal.h"

namespace {

constexpr size_t kPlainMax = 32;  // longest value sent without a length frame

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
  void Number(long long v) {
    char digits[24];
    const int n = snprintf(digits, sizeof digits, "%lld", v);
    Bytes(digits, static_cast<size_t>(n));
  }
  void End() { Bytes(&term_, 1); }
  bool ok() const { return ok_; }

 private:
  Chink* buf_;
  char term_;
  bool ok_ = true;
};

}  // namespace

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
  Chink* in = c->input;
  while (ChinkBuffFor(in, VORNCT_READ_STEP) >= 0) {
    const IoResult r = SocketReceive(c->sock, ChinkIns(in), VORNCT_READ_STEP);
    if (r.status != IoTook) {  // nothing more yet, closed, or failed: the probe judges
      if (r.status == IoEnded) c->peerShut = 1;
      break;
    }
    in->used += r.n;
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
  NewQuery(c, in->data);
  // The break characters in force now judge what follows the request, so the
  // bytes behind the ETX command's own break byte already count in ETX mode.
  ChinkConsume(c->input, n);
  VornctCheck(c);
  return 1;
}

int NewQuery(Vornct* c, char* text) {
  c->rows = 0;
  VornctReply out(c);
  if (strncmp(text, ":PPRAGMA ", 9) == 0) {
    char reply[VORNCT_REPLY_BYTES];
    reply[0] = 0;
    DoPPragma(c, reply, text + 8);
    out.Put(reply, strlen(reply));
    const int result = out.Flush();
    VornctCheck(c);
    return result;
  }
  // The database handle is shared: this client's rights are installed just
  // for its own request and taken away before anything else can run.
  sqlite3_set_authorizer(c->db, xAuth, c);
  char* message = nullptr;
  int rc;
  bool passed;
  {
    StatementDeadline deadline(c->db, c->limits ? c->limits->statementTimeoutMs : 0);
    rc = sqlite3_exec(c->db, text, callback, c, &message);
    passed = deadline.Passed() && rc == SQLITE_INTERRUPT;
  }
  sqlite3_set_authorizer(c->db, nullptr, nullptr);
  VornctLogStopped(c, text, passed, out.overQueue);
  if (rc != SQLITE_OK) {
    // Without a message (the engine could not allocate one) the line carries
    // the engine's fixed text for the result code, so it is never empty.
    static const char kHead[] = ":Err : SQL error : ";
    const char* body = message ? message : sqlite3_errstr(rc);
    const char tail[5] = {c->term, ':', 'O', 'K', c->term};
    out.Put(kHead, sizeof kHead - 1);
    out.Put(body, strlen(body));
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

int callback(void* ctx, int columns, char** values, char** names) noexcept {
  auto* c = static_cast<Vornct*>(ctx);
  VornctReply* out = c->reply;
  if (!out) return 1;
  // The engine passes names without values for an empty result when a client
  // has asked for that with a pragma; there is no row to send then.
  if (!values) return 0;
  Chink* buf = c->rowBuf;
  ChinkReset(buf);
  if (c->rows > c->maxRecords) {
    out->Line(":Err : MAXRECORDS ");
    return -1;
  }
  RowWriter w(buf, c->term);
  const int number = c->rows + 1;
  if (c->human) {
    w.Text("====( ");
    w.Number(number);
    w.Text(" )====");
    w.End();
  } else if (c->rows == 0) {
    for (int i = 0; i < columns; ++i) {
      const char* name = names && names[i] ? names[i] : "";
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
  for (int i = 0; i < columns; ++i) {
    const char* value = values[i];
    if (c->human) {
      w.Text(names && names[i] ? names[i] : "");
      w.Text(" = ");
      w.Text(value ? value : "NULL");
    } else if (!value) {
      w.Text("!");
    } else {
      const size_t n = strlen(value);
      if (n > kPlainMax || value[0] == ':' || value[0] == '!') {
        w.Text(":F");
        w.Number(static_cast<long long>(n));
        w.Text(" ");
      }
      w.Bytes(value, n);
    }
    w.End();
  }
  if (!w.ok()) {
    ChinkReset(buf);
    out->Line(":Err : ROWSIZE ");
    return -1;
  }
  // A client that does not read would otherwise make the server hold its
  // whole result; the statement stops as the row limit stops it.
  const long long queueLimit = c->limits ? c->limits->queueLimit : 0;
  if (queueLimit > 0 && static_cast<long long>(ChunkGrossSize(c->queue)) +
                                static_cast<long long>(out->Held()) + buf->used >
                            queueLimit) {
    ChinkReset(buf);
    out->overQueue = true;
    out->Line(":Err : QUEUELIMIT ");
    return -1;
  }
  c->rows = number;
  out->Put(buf->data, static_cast<size_t>(buf->used));
  return 0;
}

int xAuth(void* ctx, int action, const char*, const char*, const char*, const char*) noexcept {
  const auto* c = static_cast<const Vornct*>(ctx);
  if (!c) return SQLITE_DENY;
  int bit;
  switch (action) {
    case SQLITE_DELETE:
      bit = LevelDelete;
      break;
    case SQLITE_INSERT:
      bit = LevelInsert;
      break;
    case SQLITE_READ:
    case SQLITE_SELECT:
      bit = LevelRead;
      break;
    case SQLITE_UPDATE:
      bit = LevelUpdate;
      break;
    default:  // schema, pragmas, transactions, functions, attach, and codes yet to come
      bit = LevelOther;
      break;
  }
  return (c->level & bit) ? SQLITE_OK : SQLITE_DENY;
}
