// Vornct: one client connection, from the bytes it sends to the reply lines it
// receives. The output path never waits: whatever the socket does not take at
// once waits in the client's queue, and no new request is read while anything
// is queued, so a client that stops reading only holds up itself.
#include "Vornct.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Alloc.h"
#include "Chink.h"
#include "Chunk.h"
#include "Socket.h"
#include "Vorn.h"
#include "Vornsec.h"
#include "Vornst.h"

namespace {

constexpr char kCR = 13;
constexpr char kETX = 3;
constexpr int kReadStep = 2048;  // bytes asked of the socket per receive
constexpr int kLingerSeconds = 20;
constexpr size_t kPlainMax = 32;  // longest value sent without a length frame

// Releases what VornctInit made, leaving the socket alone.
void ReleaseParts(Vornct* c) {
  if (c->queue) ChunkDestroy(c->queue);
  if (c->input) ChinkDestroy(c->input);
  if (c->rowBuf) ChinkDestroy(c->rowBuf);
  VornFree(c);
}

bool IsBreakByte(const Chink* in, char b) { return b == 0 || b == in->break1 || b == in->break2; }

// The reply of the SQL request that NewQuery is running, held back and handed
// to VornctPut in pieces of up to kBatchBytes rather than one row at a time: a
// point query leaves in one send with its end line, and a long result in a
// few hundred sends instead of one per row. Every byte still passes through
// VornctPut, in the order it was produced, so the queue's ordering rule holds
// unchanged. One request runs at a time on the server's one thread, so one
// batch serves every client; owner is null outside NewQuery's SQL path, and
// rows handed to callback from anywhere else go to VornctPut at once.
constexpr int kBatchBytes = 16384;
struct Batch {
  Vornct* owner = nullptr;
  int used = 0;
  char bytes[kBatchBytes];
};
Batch batch;

// Hands the held bytes to VornctPut; returns its result, or 0 when none were held.
int FlushBatch() {
  if (!batch.owner || batch.used == 0) return 0;
  const int n = batch.used;
  batch.used = 0;
  return VornctPut(batch.owner, batch.bytes, n);
}

// Sends len bytes of c's reply: behind the held bytes while c's request runs,
// else straight through VornctPut. A piece too big for the batch follows the
// bytes held before it.
void Emit(Vornct* c, const char* data, int len) {
  if (batch.owner != c) {
    VornctPut(c, data, len);
    return;
  }
  if (len > kBatchBytes - batch.used) FlushBatch();
  if (len > kBatchBytes) {
    VornctPut(c, data, len);
    return;
  }
  memcpy(batch.bytes + batch.used, data, static_cast<size_t>(len));
  batch.used += len;
}

// Sends a short fixed line and the terminator as one piece.
void PutLine(Vornct* c, const char* text) {
  char line[48];
  const size_t n = strlen(text);
  if (n + 1 > sizeof line) return;
  memcpy(line, text, n);
  line[n] = c->term;
  Emit(c, line, static_cast<int>(n + 1));
}

// The peer has shut down its sending side (it may still have bytes unread by us).
bool PeerShutWrite(int sock) {
#ifdef POLLRDHUP
  pollfd p{sock, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
#else
  (void)sock;
  return false;
#endif
}

// A pending error on the socket (a reset, a timed-out connection). Reading it
// clears it, which is fine: a client reported dead is removed.
bool PendingError(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
}

// Whether the input buffer could take another read. Before the first poll the
// buffer does not exist yet; it will be made with inLimit, and a limit below
// one read step never lets it grow to take a read.
bool InputCanTakeMore(Vornct* c) {
  if (!c->input) return c->inLimit >= kReadStep;
  return ChinkBuffFor(c->input, kReadStep) >= 0;
}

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

// Formats into the caller's reply buffer of VORNCT_REPLY_BYTES. Text that
// would not fit is cut; nothing is ever written past the end.
class ReplyText {
 public:
  explicit ReplyText(char* buf) : buf_(buf) { buf_[0] = 0; }

  void Clear() {
    len_ = 0;
    buf_[0] = 0;
  }
  [[gnu::format(printf, 2, 3)]] void Add(const char* fmt, ...) {
    const int room = VORNCT_REPLY_BYTES - len_;
    if (room <= 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf_ + len_, static_cast<size_t>(room), fmt, ap);
    va_end(ap);
    if (n > 0) len_ += n < room ? n : room - 1;
  }
  int Len() const { return len_; }

 private:
  char* buf_;
  int len_ = 0;
};

bool HasKey(const char* command, const char* key) {
  return strncmp(command, key, strlen(key)) == 0;
}

// USER and PASS keep the argument up to its first byte outside 33..127, and
// of that at most VORNSEC_MAX_NAME bytes.
void CopyArgument(char* dst, const char* arg) {
  int n = 0;
  while (n < VORNSEC_MAX_NAME) {
    const unsigned char b = static_cast<unsigned char>(arg[n]);
    if (b < 33 || b > 127) break;
    dst[n] = static_cast<char>(b);
    ++n;
  }
  dst[n] = 0;
}

// Reads one integer as "%i" does: white space, a sign, a base from the prefix
// (0x hexadecimal, 0 octal, else decimal). Values beyond int are clamped.
bool ReadInt(const char*& p, int* out) {
  char* end = nullptr;
  const long long v = strtoll(p, &end, 0);
  if (end == p) return false;
  p = end;
  *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  return true;
}

// The next run of non-white-space bytes after any white space; its length is
// measured whole, however long it is.
const char* NextWord(const char*& p, size_t* len) {
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  const char* start = p;
  while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
  *len = static_cast<size_t>(p - start);
  return *len ? start : nullptr;
}

void DoExec(Vornct* c, ReplyText& r, const char* arg) {
  const char t = c->term;
  int first = 0;
  int last = 0;
  const char* p = arg;
  if (!ReadInt(p, &first) || !ReadInt(p, &last)) {
    r.Add(":Err : PPRAGMA : EXEC args invalid%c:OK%c", t, t);
    return;
  }
  // The stored statements, and the selection that finds them, run with this
  // client's rights, exactly like its own SQL.
  sqlite3_set_authorizer(c->db, xAuth, c);
  const int result = execDB(c->db, first, last);
  sqlite3_set_authorizer(c->db, nullptr, nullptr);
  // One past last in 32-bit arithmetic, as execDB counts past INT_MAX.
  if (static_cast<unsigned int>(result) == static_cast<unsigned int>(last) + 1u) {
    r.Add(":OK%c", t);
  } else {
    r.Add(":Err : PPRAGMA : EXEC Failed at %i%c:OK%c", result, t, t);
  }
}

void DoNewPass(Vornct* c, ReplyText& r, const char* arg) {
  const char t = c->term;
  const char* p = arg;
  size_t newLen = 0;
  size_t curLen = 0;
  const char* newWord = NextWord(p, &newLen);
  const char* curWord = newWord ? NextWord(p, &curLen) : nullptr;
  if (!newWord) {
    r.Add(":Err : PPRAGMA : NEWPASS arguments error (oldpass newpass)%c:OK%c", t, t);
    return;
  }
  if (newLen > VORNSEC_MAX_NAME || curLen > VORNSEC_MAX_NAME) {
    r.Add(":Err : PPRAGMA : user/pass max 32 chars%c:OK%c", t, t);
    return;
  }
  char newPass[VORNSEC_MAX_NAME + 1] = {};
  char curPass[VORNSEC_MAX_NAME + 1] = {};
  memcpy(newPass, newWord, newLen);
  if (curWord) memcpy(curPass, curWord, curLen);
  const int changed = c->sec ? VornsecNewPass(c->sec, c->user, newPass, curPass) : 0;
  if (changed == 0) {
    r.Add(":Err : PPRAGMA : NEWPASS failed%c:OK%c", t, t);
  } else {
    r.Add(":PPRAGMA NEWPASS %s%c:OK%c", c->user, t, t);
  }
}

// Hands len bytes to VornctPut in pieces that an int can count.
int PutBytes(Vornct* c, const char* p, size_t len) {
  int r = 0;
  do {
    const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    r = VornctPut(c, p, n);
    p += n;
    len -= static_cast<size_t>(n);
  } while (len > 0);
  return r;
}

// Sends the SQL error line with the engine's message whole, and the end line.
// One piece when memory allows, so the peer gets it in as few segments as
// possible; otherwise in three pieces carrying the same bytes.
int PutSqlError(Vornct* c, const char* message) {
  static const char kHead[] = ":Err : SQL error : ";
  const size_t head = sizeof kHead - 1;
  const size_t body = strlen(message);
  const char tail[5] = {c->term, ':', 'O', 'K', c->term};
  const size_t total = head + body + sizeof tail;
  char* line = total <= INT_MAX ? static_cast<char*>(VornMalloc(total)) : nullptr;
  if (line) {
    memcpy(line, kHead, head);
    memcpy(line + head, message, body);
    memcpy(line + head + body, tail, sizeof tail);
    const int r = VornctPut(c, line, static_cast<int>(total));
    VornFree(line);
    return r;
  }
  PutBytes(c, kHead, head);
  PutBytes(c, message, body);
  return PutBytes(c, tail, sizeof tail);
}

}  // namespace

Vornct* VornctInit(sqlite3* db, int id, int sock, Vornsec* sec, int netLevel, int spare,
                   int outLimit, int inLimit, int maxRecords) {
  auto* c = static_cast<Vornct*>(VornMalloc(sizeof(Vornct)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->sec = sec;
  c->id = id;
  c->sock = sock;
  c->netLevel = netLevel;
  c->spare = spare;
  c->outLimit = outLimit;
  c->inLimit = inLimit;
  c->maxRecords = maxRecords;

  const linger lg{1, kLingerSeconds};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  if (SetNonBlocking(sock) < 0) {
    ReleaseParts(c);
    return nullptr;
  }
  c->queue = MakeChunk();
  if (c->queue) c->rowBuf = ChinkMake(outLimit);
  if (!c->rowBuf) {
    ReleaseParts(c);  // the socket stays open for the caller to close
    return nullptr;
  }
  c->db = db;
  c->human = 0;
  c->level = 0;
  c->term = kCR;
  return c;
}

void VornctDestroy(Vornct* c) {
  if (!c) return;
  // With linger on, a close waits for unsent bytes to be acknowledged, which
  // would stall every client of the server behind one that stopped reading.
  CloseNow(c->sock);
  ReleaseParts(c);
}

int VornctPut(Vornct* c, const char* data, int len) {
  int taken = 0;
  if (ChunkGrossSize(c->queue) == 0) {
    if (len <= 0) return 0;
    const int r = SendNoSignal(c->sock, data, len);
    if (r == len) return len;
    // A failed send counts as nothing taken: the probe, not this path, decides
    // that the peer is gone.
    if (r > 0) taken = r;
  }
  const int rest = len - taken;
  if (rest > 0 && ChunkAdd(c->queue, data + taken, rest) != 0) {
    static const char kLost[] = "\nMemory error not yet handled\n";
    fwrite(kLost, 1, sizeof kLost - 1, stderr);
    // Going on would hand the peer the rest of the reply with these bytes
    // missing and no way to tell. Ending the connection instead leaves it a
    // reply without its end line, which it can tell; nothing sent after this
    // reaches it, and the next probe finds the client dead.
    shutdown(c->sock, SHUT_RDWR);
  }
  return TrySend(c);
}

int TrySend(Vornct* c) {
  for (;;) {
    const int n = ChunkLeadSz(c->queue);
    if (n == 0) return 0;
    const int r = SendNoSignal(c->sock, ChunkLead(c->queue), n);
    if (r <= 0) return r;  // would block or failed: the queue stays as it was
    ChunkConsume(c->queue, r);
  }
}

int VornctVer(Vornct* c) {
  char b;
  const ssize_t r = recv(c->sock, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  if (PendingError(c->sock)) return -1;
  // Closed with nothing left to read: gone, unless requests it sent before
  // closing still wait in the input buffer and its replies are getting
  // through. Those are served first, one per serve pass, and the probe after
  // the last of them reports the peer gone. A reply still queued means the
  // peer may have closed for good (sends to it fail), so it does not wait.
  if (r == 0 && (!VornctHasRequest(c) || ChunkGrossSize(c->queue) != 0)) return -1;
  // Unread bytes keep a closed peer alive only while they can still come to
  // something: a complete request to serve, or room to read more into.
  if (r > 0 && PeerShutWrite(c->sock) && !VornctHasRequest(c) && !InputCanTakeMore(c)) return -1;
  const long queued = ChunkGrossSize(c->queue);
  return queued > 0 ? static_cast<int>(queued > INT_MAX ? INT_MAX : queued) : 0;
}

int VornctHasRequest(const Vornct* c) {
  const Chink* in = c->input;
  if (!in) return 0;
  int i = 0;
  while (i < in->used && IsBreakByte(in, in->data[i])) ++i;
  for (; i < in->used; ++i) {
    if (IsBreakByte(in, in->data[i])) return 1;
  }
  return 0;
}

int VornctPoll(Vornct* c) {
  if (!c->input) {
    c->input = ChinkMake(c->inLimit);
    if (!c->input) return -2;
  }
  // While a reply is on its way nothing is read, so a client that does not
  // read its replies cannot make the server queue ever more of them.
  if (ChunkGrossSize(c->queue) != 0) {
    TrySend(c);
    return -1;
  }
  Chink* in = c->input;
  while (ChinkBuffFor(in, kReadStep) >= 0) {
    const ssize_t r = recv(c->sock, ChinkIns(in), kReadStep, 0);
    if (r <= 0) break;  // nothing more yet, closed, or failed: the probe judges
    in->used += static_cast<int>(r);
    // A short read took everything the socket held; asking again would only
    // hear "nothing more" (or bytes that the next call reads just as well).
    if (r < kReadStep) break;
  }
  const int n = ChinkBreak(in);
  if (n <= 0) return 0;
  NewQuery(c, in->data);
  // The break characters in force now judge what follows the request, so the
  // bytes behind the ETX command's own break byte already count in ETX mode.
  ChinkConsume(c->input, n);
  return 1;
}

int NewQuery(Vornct* c, char* text) {
  c->rows = 0;
  if (strncmp(text, ":PPRAGMA ", 9) == 0) {
    char reply[VORNCT_REPLY_BYTES];
    reply[0] = 0;
    DoPPragma(c, reply, text + 8);
    return VornctPut(c, reply, static_cast<int>(strlen(reply)));
  }
  // The database handle is shared: this client's rights are installed just
  // for its own request and taken away before anything else can run.
  sqlite3_set_authorizer(c->db, xAuth, c);
  char* message = nullptr;
  batch.owner = c;
  batch.used = 0;
  const int rc = sqlite3_exec(c->db, text, callback, c, &message);
  sqlite3_set_authorizer(c->db, nullptr, nullptr);
  int result;
  if (rc != SQLITE_OK) {
    // Without a message (the engine could not allocate one) the line carries
    // the engine's fixed text for the result code, so it is never empty.
    FlushBatch();
    batch.owner = nullptr;
    result = PutSqlError(c, message ? message : sqlite3_errstr(rc));
  } else {
    // The end line rides with the rows held back, so a short reply is one send.
    const char end[4] = {':', 'O', 'K', c->term};
    Emit(c, end, sizeof end);
    result = FlushBatch();
    batch.owner = nullptr;
  }
  sqlite3_free(message);
  return result;
}

int DoPPragma(Vornct* c, char* reply, char* command) {
  ReplyText r(reply);
  r.Add("%c", c->term);
  if (HasKey(command, " HUMAN")) {
    c->human = 1;
    r.Add(":PPRAGMA HUMAN MODE%c:OK%c", c->term, c->term);
  } else if (HasKey(command, " MACHINE")) {
    c->human = 0;
    r.Add(":PPRAGMA MACHINE MODE%c:OK%c", c->term, c->term);
  } else if (HasKey(command, " VER")) {
    r.Add(":PPRAGMA VER Vornhold 0.4%c:OK%c", c->term, c->term);
  } else if (HasKey(command, " ID")) {
    r.Add(":PPRAGMA ID %i%c:OK%c", c->id, c->term, c->term);
  } else if (HasKey(command, " ETX")) {
    // The opening T above went out under the old terminator.
    if (c->input) c->input->break1 = c->input->break2 = kETX;
    c->term = kETX;
    r.Add(":PPRAGMA ETX MODE %s%c:OK%c", c->user, c->term, c->term);
  } else if (HasKey(command, " USER ")) {
    CopyArgument(c->user, command + 6);
    r.Add(":PPRAGMA USER %s%c:OK%c", c->user, c->term, c->term);
  } else if (HasKey(command, " PASS ")) {
    CopyArgument(c->pass, command + 6);
    const int userLevel = c->sec ? VornsecGetUserLevel(c->sec, c->user, c->pass) : 0;
    c->level = userLevel & c->netLevel;
    r.Add(":PPRAGMA USELEVEL %i%c:OK%c", c->level, c->term, c->term);
  } else if (HasKey(command, " EXEC ")) {
    DoExec(c, r, command + 6);
  } else if (HasKey(command, " NEWPASS ")) {
    DoNewPass(c, r, command + 9);
  } else {
    r.Clear();
    r.Add(":Err : PPRAGMA : Unknown command%c:OK%c", c->term, c->term);
  }
  return r.Len();
}

int callback(void* ctx, int columns, char** values, char** names) noexcept {
  auto* c = static_cast<Vornct*>(ctx);
  // The engine passes names without values for an empty result when a client
  // has asked for that with a pragma; there is no row to send then.
  if (!values) return 0;
  Chink* buf = c->rowBuf;
  ChinkReset(buf);
  if (c->rows > c->maxRecords) {
    PutLine(c, ":Err : MAXRECORDS ");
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
    PutLine(c, ":Err : ROWSIZE ");
    return -1;
  }
  c->rows = number;
  Emit(c, buf->data, buf->used);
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

int escGet(char* buf, const unsigned int* len) {
  const unsigned int n = *len;
  unsigned int rd = 0;
  unsigned int wr = 0;
  while (rd < n) {
    if (buf[rd] != '%') {
      buf[wr++] = buf[rd++];
      continue;
    }
    // "%2X" skips white space, then reads at most two characters; only bytes
    // within the first n count. One space stands for any run of it.
    char field[4];
    int f = 0;
    unsigned int p = rd + 1;
    if (p < n && isspace(static_cast<unsigned char>(buf[p]))) {
      field[f++] = ' ';
      while (p < n && isspace(static_cast<unsigned char>(buf[p]))) ++p;
    }
    for (int k = 0; k < 2 && p < n; ++k) field[f++] = buf[p++];
    field[f] = 0;
    unsigned int value = 0;
    if (sscanf(field, "%2X", &value) != 1) return -1;
    buf[wr++] = static_cast<char>(value & 0xFF);
    rd += 3;
  }
  return 0;
}
