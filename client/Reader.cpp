// LinkReadReply: one server reply, read line by line off the non-blocking
// socket and turned into row and error callbacks.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "Link.h"
#include "LinkTls.h"
#include "Scan.h"
#include "Wire.h"

namespace {

const char kEtx = 3;

// Buffer growth: one step per cycle whenever the free room falls below the
// low-water mark. Rows phase lines are values, so it grows faster there.
const size_t kHeaderStep = 256, kHeaderLowWater = 64;
const size_t kRowStep = 512, kRowLowWater = 128;
const size_t kFirstBufferSize = 256;
// The buffer holds the header lines and the row being read (it is compacted
// after each row), so this bounds the largest row the reader takes. A peer
// that streams past it without completing a row is out of sequence, rather
// than a reason to take all the memory there is.
const size_t kMaxBufferSize = 64u << 20;
const size_t kGeometricFrom = 64u << 10;

// What handling one line asks of the cycle.
enum Next { kGoOn, kSkipRestOfCycle, kReturn };

// What the search at the line start found.
enum Found { kPartial, kComplete, kBadFrame };

// A framed value's length has at most this many decimal digits (INT_MAX).
const int kMaxFrameDigits = 10;

// The declared type a row callback sees for a column whose header had none.
char kNoDecl[] = "";

// The state of one reader call, which may read several replies one after
// another on the same buffer; the destructor releases all of it.
// Values are kept as offsets into buf (-1 for NULL) so that moving the block
// on growth or compaction never leaves a stale pointer; they become pointers
// only for the duration of a row callback.
struct Reply {
  ServerLink* link;
  intptr_t arg;
  RowCallback onRow;
  ErrorLineCallback onError;

  char* buf = nullptr;
  size_t size = 0;
  size_t end = 0;      // where the next receive writes
  size_t start = 0;    // where the next line begins
  size_t scanned = 0;  // how far the partial line at start was searched
  size_t step = kHeaderStep;
  size_t lowWater = kHeaderLowWater;
  bool breaks = true;       // CR and LF separate lines until the first ETX
  bool peerClosed = false;  // the peer's side is shut: nothing more will come
  // The line just found is a framed value: its bytes start at frameText and
  // are frameLength long (-1: not framed). frameNeed is the buffer size a
  // frame still arriving needs, so the buffer can grow ahead of it (0: none).
  long frameText = -1;
  int frameLength = 0;
  size_t frameNeed = 0;
  // What the framed line just found is: 'F' a value of the machine layout;
  // 'i', 'r', 't' or 'b' a value of the typed layout with its storage class;
  // 'E' the typed layout's error line, its message framed.
  char frameKind = 0;
  // start is the terminator of the line just handled. In ETX mode the rows
  // phase ends every value line with exactly one ETX, so one more right after
  // it is a line of its own: the empty value. (Before any ETX, CR LF may end
  // one line, so runs of separators are skipped there as everywhere else.)
  bool afterLine = false;

  // The header line just found: its name's bytes start at headerName and
  // are headerLength long (-1: the line is no header, or not yet checked);
  // headerIndex is its column number. A length outside 1..kVornMaxNameBytes
  // leaves headerName at -1 and headerTooLong set.
  long headerName = -1;
  int headerLength = 0;
  int headerIndex = 0;
  bool headerTooLong = false;
  // 'H' for a column's name; 'Y' for the typed layout's declared type of the
  // column just named, which may be empty.
  char headerKind = 'H';

  char** names = nullptr;
  char** decls = nullptr;  // per column, the typed layout's declared type (null: none)
  int columns = 0;
  int namesCap = 0;
  // The names of the result set before this one, kept until the first row of
  // this one is delivered, so that its names array can never be the same
  // block: a row callback tells a new result set by a new names pointer.
  char** retired = nullptr;
  int retiredCount = 0;

  bool rowsPhase = false;
  long* valueAt = nullptr;
  const char** values = nullptr;
  int* lengths = nullptr;
  char* kinds = nullptr;  // per column of the row being read, its value's class
  int index = 0;

  int status = kLinkOk;

  ~Reply() {
    free(buf);
    FreeColumns();
  }

  void FreeRetired() {
    for (int i = retiredCount - 1; i >= 0; i--) free(retired[i]);
    free(retired);
    retired = nullptr;
    retiredCount = 0;
  }

  void FreeRowArrays() {
    free(lengths);
    free(values);
    free(valueAt);
    free(kinds);
    lengths = nullptr;
    values = nullptr;
    valueAt = nullptr;
    kinds = nullptr;
  }

  void FreeDecls() {
    for (int i = columns - 1; i >= 0 && decls != nullptr; i--) {
      if (decls[i] != kNoDecl) free(decls[i]);
    }
    free(decls);
    decls = nullptr;
  }

  void FreeColumns() {
    FreeRowArrays();
    FreeRetired();
    FreeDecls();
    for (int i = columns - 1; i >= 0; i--) free(names[i]);
    free(names);
    names = nullptr;
    columns = namesCap = 0;
  }

  // A header line after rows: the next statement's result set begins, with
  // columns of its own.
  void StartNextResultSet() {
    FreeRowArrays();
    FreeRetired();
    FreeDecls();
    retired = names;
    retiredCount = columns;
    names = nullptr;
    columns = namesCap = 0;
    rowsPhase = false;
    step = kHeaderStep;
    lowWater = kHeaderLowWater;
  }

  // After a reply's ":OK": the bytes that came behind its line belong to the
  // next reply, which is read as a call of its own would read it.
  void StartNextReply() {
    FreeColumns();
    rowsPhase = false;
    index = 0;
    status = kLinkOk;
    step = kHeaderStep;
    lowWater = kHeaderLowWater;
    breaks = true;
    frameText = -1;
    frameLength = 0;
    frameNeed = 0;
    frameKind = 0;
    headerName = -1;
    headerTooLong = false;
    afterLine = false;
    memmove(buf, buf + start, end - start);
    end -= start;
    start = scanned = 0;
  }

  bool IsSeparator(char c) const {
    return c == '\0' || c == kEtx || (breaks && (c == '\r' || c == '\n'));
  }

  void ClearRow() {
    for (int i = 0; i < columns; i++) {
      valueAt[i] = -1;
      lengths[i] = 0;
    }
    index = 0;
  }

  // Skips separators at the line start, then looks for the end of the line
  // there. When it is complete, its separator becomes NUL and *lineEnd is
  // its offset; otherwise remembers how far it looked. A line that begins
  // ":F" is a framed value, read by its length whatever bytes it holds.
  Found FindLine(size_t* lineEnd) {
    if (afterLine) {
      if (rowsPhase && !breaks) {
        if (start + 1 >= end) return kPartial;  // the next byte tells
        if (IsSeparator(buf[start + 1])) {
          start++;
          if (buf[start] == kEtx) breaks = false;
          buf[start] = '\0';
          *lineEnd = start;
          afterLine = false;
          return kComplete;
        }
      }
      afterLine = false;
      start++;
    }
    while (start < end && IsSeparator(buf[start])) {
      if (buf[start] == kEtx) breaks = false;
      start++;
    }
    if (start < end && buf[start] == ':') {
      if (end - start < 2) return kPartial;  // a frame or not: the next byte tells
      const char kind = buf[start + 1];
      if (kind == 'F' || (link->typed && kind != 0 && strchr("irtb", kind))) {
        frameKind = kind;
        return FindFrame(start + 2, lineEnd);
      }
      if (link->typed && kind == 'E') {
        if (end - start < 3) return kPartial;
        if (buf[start + 2] >= '0' && buf[start + 2] <= '9') return FindErrorFrame(lineEnd);
      }
      if (kind == 'H' || (link->typed && kind == 'Y')) {
        headerKind = kind;
        const Found f = FindHeader(lineEnd);
        if (f != kBadFrame) return f;
        // Not a header's form: an ordinary line, found as any other.
      }
    }
    // Bytes already looked at held no separator (and no ETX, so switching
    // the break characters off since changes nothing about them).
    size_t at = scanned > start ? scanned : start;
    while (at < end && !IsSeparator(buf[at])) at++;
    if (at == end) {
      scanned = at;
      return kPartial;
    }
    if (buf[at] == kEtx) breaks = false;
    buf[at] = '\0';
    *lineEnd = at;
    return kComplete;
  }

  // The typed layout's ":E" code ":" set ":" length " " message: the two
  // numbers, then the message framed as a value is.
  Found FindErrorFrame(size_t* lineEnd) {
    size_t at = start + 2;
    for (int part = 0; part < 2; part++) {
      long long ignored;
      const int r = Number(&at, &ignored);
      if (r <= 0) return r == 0 ? kPartial : kBadFrame;
      if (buf[at] != ':') return kBadFrame;
      at++;
    }
    frameKind = 'E';
    return FindFrame(at, lineEnd);
  }

  // ":F" (or a typed value's ":i", ":r", ":t", ":b") length " ", then exactly
  // length bytes (separators and NUL bytes included), then a separator; the
  // length's digits begin at lengthAt. The length is decimal digits, as the
  // server writes it; anything else there is a malformed reply.
  Found FindFrame(size_t lengthAt, size_t* lineEnd) {
    size_t at = lengthAt;
    long long length = 0;
    int digits = 0;
    while (at < end && buf[at] >= '0' && buf[at] <= '9') {
      if (++digits > kMaxFrameDigits) return kBadFrame;
      length = length * 10 + (buf[at] - '0');
      at++;
    }
    if (at == end) return kPartial;
    if (digits == 0 || buf[at] != ' ' || length > INT_MAX) return kBadFrame;
    size_t text = at + 1;
    size_t close = text + static_cast<size_t>(length);
    if (close >= end) {
      frameNeed = close + 2;  // the bytes, the separator, the unfilled last byte
      return kPartial;
    }
    if (!IsSeparator(buf[close])) return kBadFrame;
    if (buf[close] == kEtx) breaks = false;
    buf[close] = '\0';
    frameNeed = 0;
    frameText = static_cast<long>(text);
    frameLength = static_cast<int>(length);
    *lineEnd = close;
    return kComplete;
  }

  // Reads a decimal number of at most kMaxFrameDigits digits at *at. 1 when
  // one was read and a byte follows it, 0 when more bytes are needed, -1 when
  // there is no number.
  int Number(size_t* at, long long* value) const {
    int digits = 0;
    *value = 0;
    while (*at < end && buf[*at] >= '0' && buf[*at] <= '9') {
      if (++digits > kMaxFrameDigits) return -1;
      *value = *value * 10 + (buf[*at] - '0');
      (*at)++;
    }
    if (*at == end) return 0;
    return digits == 0 ? -1 : 1;
  }

  // ":H" column ":" length " ", then exactly length bytes of the name
  // (separators included: a name may hold any byte but NUL), then a
  // separator. kBadFrame when the line does not have this form up to the
  // name; a name whose bytes are not followed by a separator is
  // kComplete with headerName -1, which the header check refuses.
  Found FindHeader(size_t* lineEnd) {
    size_t at = start + 2;
    long long index = 0, length = 0;
    int r = Number(&at, &index);
    if (r <= 0) return r == 0 ? kPartial : kBadFrame;
    if (buf[at] != ':' || index > INT_MAX) return kBadFrame;
    at++;
    if (at == end) return kPartial;
    // A negative length, or none before the line ends, announces no name a
    // header can have.
    const bool negative = buf[at] == '-';
    if (negative) at++;
    r = Number(&at, &length);
    if (r <= 0) return r == 0 ? kPartial : kBadFrame;
    if (buf[at] != ' ' && !IsSeparator(buf[at])) return kBadFrame;
    headerIndex = static_cast<int>(index);
    headerName = -1;
    // A declared type may be empty; a name never is.
    const long long least = headerKind == 'Y' ? 0 : 1;
    headerTooLong = negative || buf[at] != ' ' || length < least || length > kVornMaxNameBytes;
    if (headerTooLong) {
      // Nothing more of the line is needed: reading ends at this header.
      buf[at] = '\0';
      *lineEnd = at;
      return kComplete;
    }
    size_t text = at + 1;
    size_t close = text + static_cast<size_t>(length);
    if (close >= end) return kPartial;
    if (!IsSeparator(buf[close])) {
      headerTooLong = true;  // the name is not the length announced
      buf[close] = '\0';
      *lineEnd = close;
      return kComplete;
    }
    if (buf[close] == kEtx) breaks = false;
    buf[close] = '\0';
    headerName = static_cast<long>(text);
    headerLength = static_cast<int>(length);
    *lineEnd = close;
    return kComplete;
  }

  // A copy of the header line's text at name (headerLength bytes), NUL
  // ended; null when memory runs out.
  char* HeaderText(long name) const {
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(headerLength) + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, buf + name, static_cast<size_t>(headerLength));
    copy[headerLength] = '\0';
    return copy;
  }

  Next Header();
  Next Control(const char* line);
  Next Value(size_t lineStart, size_t lineEnd);
  Next TypedError(const char* line);
  Next Handle(size_t lineEnd);
};

// Reads "%lld" at *p (optional '-', digits) and the byte after it.
bool ReadWide(const char*& p, long long* out, char after) {
  char* stop = nullptr;
  *out = strtoll(p, &stop, 10);
  if (stop == p || *stop != after) return false;
  p = stop + 1;
  return true;
}

// The header line FindHeader just found.
Next Reply::Header() {
  const long name = headerName;
  headerName = -1;
  if (headerTooLong) {
    headerTooLong = false;
    status = kLinkHeaderLength;
    return kReturn;
  }
  if (headerKind == 'Y') {
    // The declared type of the column just named.
    if (rowsPhase || columns == 0 || headerIndex != columns) {
      status = kLinkOutOfSequence;
      return kReturn;
    }
    char* copy = HeaderText(name);
    if (copy == nullptr) {
      status = kLinkNoMemory;
      return kReturn;
    }
    if (decls[columns - 1] != kNoDecl) free(decls[columns - 1]);
    decls[columns - 1] = copy;
    return kGoOn;
  }
  // Column 1 after rows opens the next statement's result set; after a
  // whole row only, and never in the middle of a set's header lines.
  if (rowsPhase && headerIndex == 1 && index == 0) StartNextResultSet();
  if (headerIndex != columns + 1 || rowsPhase) {
    status = kLinkOutOfSequence;
    return kReturn;
  }
  if (columns == namesCap) {
    int cap = namesCap == 0 ? 8 : namesCap * 2;
    char** grown = static_cast<char**>(realloc(names, sizeof(char*) * cap));
    if (grown == nullptr) {
      status = kLinkNoMemory;
      return kReturn;
    }
    names = grown;
    char** grownDecls = static_cast<char**>(realloc(decls, sizeof(char*) * cap));
    if (grownDecls == nullptr) {
      status = kLinkNoMemory;
      return kReturn;
    }
    decls = grownDecls;
    namesCap = cap;
  }
  char* copy = HeaderText(name);
  if (copy == nullptr) {
    status = kLinkNoMemory;
    return kReturn;
  }
  decls[columns] = kNoDecl;
  names[columns++] = copy;
  return kGoOn;
}

Next Reply::Control(const char* line) {
  if (headerName >= 0 || headerTooLong) return Header();
  if (strncmp(line, ":Err", 4) == 0) {
    if (onError != nullptr) onError(arg, line);
    status = kLinkServerError;
  } else if (strncmp(line, ":R", 2) == 0) {
    if (columns == 0) {
      status = kLinkOutOfSequence;
      return kReturn;
    }
    rowsPhase = true;
    step = kRowStep;
    lowWater = kRowLowWater;
    if (valueAt == nullptr) {
      valueAt = static_cast<long*>(malloc(sizeof(long) * columns));
      values = static_cast<const char**>(malloc(sizeof(char*) * columns));
      lengths = static_cast<int*>(malloc(sizeof(int) * columns));
      kinds = static_cast<char*>(malloc(static_cast<size_t>(columns)));
      if (valueAt == nullptr || values == nullptr || lengths == nullptr || kinds == nullptr) {
        status = kLinkNoMemory;
        return kReturn;
      }
    }
    ClearRow();  // a repeated ":R" starts the row under construction afresh
  } else if (strncmp(line, ":OK", 3) == 0) {
    return kReturn;
  } else if (link->typed && line[1] == 'C') {
    // The facts: changes, last insert rowid, whether a transaction is open.
    const char* p = line + 2;
    long long changes, rowid, txn;
    if (!ReadWide(p, &changes, ':') || !ReadWide(p, &rowid, ':') || !ReadWide(p, &txn, '\0')) {
      status = kLinkOutOfSequence;
      return kReturn;
    }
    link->changes = changes;
    link->lastRowid = rowid;
    link->inTransaction = txn != 0;
  } else {
    int v;
    if (ScanPattern(line, ":PPRAGMA USELEVEL %i", &v) == 1) {
      link->level = v;
    } else if (ScanPattern(line, ":PPRAGMA TYPED MODE %i", &v) == 1) {
      link->typed = 1;
      link->maxRequest = v;
    } else if (ScanPattern(line, ":PPRAGMA ID %i", &v) == 1) {
      link->id = v;
    }
  }
  return kGoOn;
}

Next Reply::Value(size_t lineStart, size_t lineEnd) {
  long text = frameText;
  const char kind = frameKind;
  frameText = -1;
  frameKind = 0;
  if (!rowsPhase) return kSkipRestOfCycle;
  const char* line = buf + lineStart;
  if (text >= 0 && kind != 'F') {
    // A typed value: ":t0 " is the empty text, not NULL.
    valueAt[index] = text;
    lengths[index] = frameLength;
    kinds[index] = kind;
  } else if (text >= 0) {
    // A frame of length 0 stands for NULL, as the server has always read it.
    valueAt[index] = frameLength == 0 ? -1 : text;
    lengths[index] = frameLength;
    kinds[index] = frameLength == 0 ? 0 : 't';
  } else if (line[0] == '!') {
    valueAt[index] = -1;
    lengths[index] = 0;
    kinds[index] = 0;
  } else {
    size_t n = lineEnd - lineStart;
    valueAt[index] = static_cast<long>(lineStart);
    lengths[index] = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    kinds[index] = 't';
  }
  if (++index < columns) return kGoOn;

  if (onRow != nullptr) {
    for (int i = 0; i < columns; i++) values[i] = valueAt[i] < 0 ? nullptr : buf + valueAt[i];
    link->kinds = link->typed ? kinds : nullptr;
    link->decltypes = link->typed ? decls : nullptr;
    const int more = onRow(arg, columns, values, names, lengths);
    link->kinds = nullptr;
    link->decltypes = nullptr;
    if (more == 0) onRow = nullptr;
  }
  if (retired != nullptr) FreeRetired();
  ClearRow();
  // Compact: keep from the row's last terminating NUL on, at the buffer start.
  memmove(buf, buf + lineEnd, end - lineEnd);
  end -= lineEnd;
  start = 0;
  return kGoOn;
}

// Handles the complete line from start to lineEnd (its NUL). The next line
// begins at that NUL, or at the buffer start once a row was delivered.
Next Reply::Handle(size_t lineEnd) {
  size_t lineStart = start;
  const char* line = buf + lineStart;
  start = lineEnd;
  afterLine = true;
  if (frameKind == 'E') return TypedError(line);
  if (frameText >= 0) return Value(lineStart, lineEnd);
  return line[0] == ':' ? Control(line) : Value(lineStart, lineEnd);
}

// The typed layout's error line: the callback gets it in the machine
// layout's form, and the link keeps its extended result code.
Next Reply::TypedError(const char* line) {
  const char* message = buf + frameText;
  const int length = frameLength;
  frameText = -1;
  frameKind = 0;
  link->errorCode = atoi(line + 2);
  status = kLinkServerError;
  if (onError != nullptr) {
    static const char kHead[] = ":Err : SQL error : ";
    char* text = static_cast<char*>(malloc(sizeof kHead + static_cast<size_t>(length)));
    if (text == nullptr) {
      status = kLinkNoMemory;
      return kReturn;
    }
    memcpy(text, kHead, sizeof kHead - 1);
    memcpy(text + sizeof kHead - 1, message, static_cast<size_t>(length));
    text[sizeof kHead - 1 + length] = '\0';
    onError(arg, text);
    free(text);
  }
  return kGoOn;
}

}  // namespace

namespace {

// LinkReadReply's callbacks, carried through the reader's one argument.
struct PlainCallbacks {
  intptr_t arg;
  RowCallback row;
  ErrorCallback error;
};

int ReadReplies(ServerLink* link, int count, intptr_t arg, RowCallback rowCallback,
                ErrorLineCallback errorCallback, ReceiveTap tap, int* which, bool closedEnds);

int PlainRow(intptr_t a, int columns, const char* const* values, const char* const* names,
             const int* lengths) {
  const PlainCallbacks* p = reinterpret_cast<const PlainCallbacks*>(a);
  return p->row(p->arg, columns, values, names, lengths);
}

void PlainError(intptr_t a, const char* line) {
  const PlainCallbacks* p = reinterpret_cast<const PlainCallbacks*>(a);
  if (p->error != nullptr) p->error(line);
}

}  // namespace

int LinkReadReply(ServerLink* link, intptr_t arg, RowCallback rowCallback,
                  ErrorCallback errorCallback) {
  int which;
  return LinkReadReplies(link, 1, arg, rowCallback, errorCallback, &which);
}

int LinkReadReplies(ServerLink* link, int count, intptr_t arg, RowCallback rowCallback,
                    ErrorCallback errorCallback, int* which) {
  PlainCallbacks plain{arg, rowCallback, errorCallback};
  int status =
      ReadReplies(link, count, reinterpret_cast<intptr_t>(&plain),
                  rowCallback != nullptr ? PlainRow : nullptr, PlainError, nullptr, which, false);
  // The gateway's contract: a reset connection ends the program, keeping
  // what it had written.
  if (status == kLinkConnectionLost) exit(0);
  return status;
}

int LinkReadReplyNoExit(ServerLink* link, intptr_t arg, RowCallback rowCallback,
                        ErrorLineCallback errorCallback, ReceiveTap tap) {
  int which;
  return LinkReadRepliesNoExit(link, 1, arg, rowCallback, errorCallback, tap, &which);
}

namespace {

// Reads one reply into r, within its own budget of the link's time-out.
// closedEnds: a peer that has closed with no complete line left ends the
// reply at once with kLinkPeerClosed, rather than after the budget.
int ReadOneReply(Reply& r, ReceiveTap tap, bool closedEnds) {
  ServerLink* link = r.link;
  link->errorCode = 0;
  link->changes = 0;
  const int64_t deadline = NetNowMs() + link->timeout;
  for (;;) {
    if (r.size - r.end < r.lowWater) {
      // A long framed value on its way grows the block by up to its size at
      // a time, so a value of n bytes costs a few reallocations, not n / step.
      size_t step = r.step;
      if (r.frameNeed > r.size) step = std::max(step, std::min(r.frameNeed - r.size, r.size));
      // A row past 64 KiB grows the block by half its size at a time, so a
      // long row costs a few reallocations, not one per step.
      if (r.size >= kGeometricFrom) step = std::max(step, r.size / 2);
      if (r.size >= kMaxBufferSize) return kLinkOutOfSequence;
      step = std::min(step, kMaxBufferSize - r.size);
      char* grown = static_cast<char*>(realloc(r.buf, r.size + step));
      if (grown == nullptr) return kLinkNoMemory;
      r.buf = grown;
      r.size += step;
    }

    // Receive only when no complete line is waiting: lines that arrived
    // together are still handled one per cycle, without a system call each.
    size_t lineEnd;
    Found found = r.FindLine(&lineEnd);
    if (found == kPartial) {
      // The last byte of the block is never filled by a receive.
      size_t room = r.size - r.end - 1;
      int got = LinkRecv(link, r.buf + r.end, room > INT_MAX ? INT_MAX : static_cast<int>(room));
      if (got > 0) {
        if (tap != nullptr) tap(r.arg, r.buf + r.end, got);
        r.end += static_cast<size_t>(got);
      } else if (got == kNetClosed) {
        r.peerClosed = true;
      } else if (got == kNetFailed) {
        return kLinkConnectionLost;
      }
      found = r.FindLine(&lineEnd);
    }
    if (found == kBadFrame) return kLinkOutOfSequence;
    bool complete = found == kComplete;
    if (complete) {
      r.scanned = 0;
      Next next = r.Handle(lineEnd);
      if (next == kReturn) return r.status;
      if (next == kSkipRestOfCycle) continue;
    }

    if (!complete && r.peerClosed && closedEnds) return kLinkPeerClosed;
    int64_t remaining = deadline - NetNowMs();
    if (remaining <= 0) return kLinkTimeout;
    if (!complete) {
      // Nothing to handle until more bytes come: wait for them, but never
      // past the budget. A closed peer sends nothing more and its socket
      // reads as ready for ever, so then the rest of the budget is slept.
      int wait = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
      if (r.peerClosed) {
        NetSleepMs(wait);
      } else {
        LinkWaitReady(link, 0, wait);
      }
    }
  }
}

int ReadReplies(ServerLink* link, int count, intptr_t arg, RowCallback rowCallback,
                ErrorLineCallback errorCallback, ReceiveTap tap, int* which, bool closedEnds) {
  *which = 0;
  Reply r;
  r.link = link;
  r.arg = arg;
  r.buf = static_cast<char*>(malloc(kFirstBufferSize));
  if (r.buf == nullptr) return kLinkNoMemory;
  r.size = kFirstBufferSize;
  int status = kLinkOk;
  for (int k = 0; k < count; k++) {
    *which = k;
    const bool last = k == count - 1;
    r.onRow = last ? rowCallback : nullptr;
    r.onError = last ? errorCallback : nullptr;
    if (k > 0) r.StartNextReply();
    status = ReadOneReply(r, tap, closedEnds);
    if (status != kLinkOk) break;
  }
  return status;
}

}  // namespace

int LinkReadRepliesNoExit(ServerLink* link, int count, intptr_t arg, RowCallback rowCallback,
                          ErrorLineCallback errorCallback, ReceiveTap tap, int* which) {
  return ReadReplies(link, count, arg, rowCallback, errorCallback, tap, which, true);
}
