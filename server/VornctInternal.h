// Inside Vornct: what its files share and nothing outside the module uses.
#pragma once

#include <cstddef>

struct Vornct;
struct sqlite3;

// Bytes asked of the socket per receive, and so the room the input buffer
// must be able to make before a read: while it cannot, the input can take no
// more.
enum { VORNCT_READ_STEP = 2048 };

// The reply of one request: the one way its bytes leave. Made by NewQuery for
// the length of the request, it is what the row callback, the row-limit and
// error lines, the end line and a command's reply all write to. Bytes are held
// and handed to VornctPut in pieces of up to kBytes, in the order they were
// written, so a point query leaves in one send with its end line and a long
// result in a few hundred sends instead of one per row; a piece larger than
// what is left follows the held bytes at once. Every byte still passes through
// VornctPut, so the queue's ordering rule holds unchanged.
// Borrows the client; while it lives the client's reply field points to it,
// and its destructor hands on what is held and clears that field.
class VornctReply {
 public:
  enum { kBytes = 16384 };

  explicit VornctReply(Vornct* c);
  ~VornctReply();
  VornctReply(const VornctReply&) = delete;
  VornctReply& operator=(const VornctReply&) = delete;

  // Adds n bytes to the reply.
  void Put(const char* bytes, size_t n);
  // Adds the text and the client's terminator.
  void Line(const char* text);
  // Hands the held bytes to VornctPut. Returns the result of the last
  // VornctPut this reply made (0 when it made none).
  int Flush();
  // Bytes held, not yet handed to VornctPut.
  size_t Held() const { return static_cast<size_t>(used_); }

  // Set when a row was refused because the client's queue would pass its
  // limit; the statement was abandoned then.
  bool overQueue = false;

 private:
  Vornct* c_;
  int result_ = 0;
  int used_ = 0;
  char bytes_[kBytes];
};

// The time limit of one request's statements. While it lives, a progress
// handler on db interrupts whatever statement runs on db once ms have passed
// since it was made, so the statement fails with the engine's "interrupted".
// It looks at a monotonic clock once per kSteps virtual machine steps, which
// costs nothing a point query can measure. Statements stepped one at a time
// or run in bulk (sqlite3_exec, stored statements) are covered alike: the
// handler belongs to the connection. ms <= 0 installs nothing. db is shared by
// every client, so one lives at a time, for the length of one request.
class StatementDeadline {
 public:
  enum { kSteps = 1000 };

  StatementDeadline(sqlite3* db, int ms);
  ~StatementDeadline();
  StatementDeadline(const StatementDeadline&) = delete;
  StatementDeadline& operator=(const StatementDeadline&) = delete;

  // Whether the handler has interrupted a statement.
  bool Passed() const { return passed_; }

 private:
  static int OnProgress(void* self) noexcept;

  sqlite3* db_;
  long long deadlineMs_ = 0;
  bool passed_ = false;
};

// Writes at most maxIn bytes of text (stopping at its NUL) into out as one
// printable line: a control byte, DEL or a backslash becomes \xNN or \\,
// and "..." marks text that was cut. out always ends with a NUL.
void VornEscape(char* out, size_t outSize, const char* text, size_t maxIn);

// The first bytes of a request's text that a log line quotes.
enum { VORNCT_LOGGED_SQL_BYTES = 100 };

// One log line of c's (module "Vornst"), formatted like printf; nothing when c
// has no log channel. Arguments that carry a client's bytes must be escaped
// with VornEscape first.
[[gnu::format(printf, 2, 3)]] void VornctLogf(const Vornct* c, const char* fmt, ...);

// Logs that the request text of c was stopped by the statement time limit
// (passed) or by the queue limit (overQueue), quoting its first
// VORNCT_LOGGED_SQL_BYTES bytes escaped. Nothing when neither is set.
void VornctLogStopped(const Vornct* c, const char* text, bool passed, bool overQueue);
