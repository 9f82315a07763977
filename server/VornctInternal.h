// Inside Vornct: what its files share and nothing outside the module uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "Vornct.h"
#include "VornstStats.h"

struct Vornct;
struct VornctCancels;
struct VornctRunning;
struct sqlite3;
struct sqlite3_stmt;

// What c borrows from its registry; the empty environment (no limits, no log
// lines, nothing counted) for a record made by hand, whose env is null.
inline const VornctEnv& Env(const Vornct* c) {
  static constexpr VornctEnv kNone{};
  return c->env ? *c->env : kNone;
}

// What a request is: RequestSql unless it begins with ":PPRAGMA ", else the
// in-band command it names (RequestUnknown for none). The one rule that tells
// commands from SQL and one command from another, the same DoPPragma
// dispatches by. Reads no further than the first byte that differs from
// a command's name, so a request still ended by its break byte in the input
// (CR, LF, ETX or NUL, none of which a name holds) may be asked too.
VornstRequestKind VornctRequestKind(const char* request);

// The text of a request as a log line may show it: at most maxBytes of it,
// every byte below 32, DEL and the backslash written as \xHH (the backslash
// as \\), other bytes as they are, "..." when cut. Client bytes cannot then
// break a log line or send a terminal control sequence.
void VornctLogText(const char* text, size_t maxBytes, char* out, size_t outSize);

// The engine's text of a REAL ("%!.15g": 15 significant digits, trailing
// zeros dropped but one kept after the point, exponential below 1e-4 and from
// 1e15, at least two exponent digits) written from the number into out
// (room for VORNCT_REAL_TEXT bytes, no NUL). Returns its length, or 0 where
// the text cannot be had for sure without the engine: infinities, values
// from 1e100 up or 1e-100 down (in magnitude), and values so close to half-way between two
// 15-digit texts that the engine's own long-double rounding might go either
// way; the caller asks the engine for those.
enum { VORNCT_REAL_TEXT = 32 };
size_t VornctRealText(double v, char* out);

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
  // Large enough that a long result leaves in sends of 64 KiB, the most
  // loopback and most paths take in one go (a 16 KiB reply cost a tenth of a
  // bulk reply's CPU in system calls).
  enum { kBytes = 65536 };

  // With keep, the reply is held back: what would go to VornctPut is
  // appended to *keep instead, for the caller to send when it may.
  explicit VornctReply(Vornct* c, std::string* keep = nullptr);
  ~VornctReply();
  VornctReply(const VornctReply&) = delete;
  VornctReply& operator=(const VornctReply&) = delete;

  // Adds n bytes to the reply.
  void Put(const char* bytes, size_t n);
  // The free bytes behind the held ones, at least want of them (the held
  // bytes are handed on first when fewer are free): *room of them. Bytes
  // written there join the reply with Took; any other call of the reply
  // makes the room stale.
  char* Room(size_t want, size_t* room);
  void Took(size_t n);
  // Adds the text and the client's terminator.
  void Line(const char* text);
  // Hands the held bytes to VornctPut. Returns the result of the last
  // VornctPut this reply made (0 when it made none).
  int Flush();
  // Bytes held, not yet handed to VornctPut.
  size_t Held() const { return static_cast<size_t>(used_) + (keep_ ? keep_->size() : 0); }

  // Set when a row was refused because the client's queue would pass its
  // limit; the statement was abandoned then.
  bool overQueue = false;

 private:
  void Hand(const char* bytes, int n);

  Vornct* c_;
  std::string* keep_;
  int result_ = 0;
  int used_ = 0;
  char bytes_[kBytes];
};

// Runs one NUL-terminated request into out (NewQuery without the reply's
// sending), counts it and logs it when slow. Returns SQLITE_OK, or the
// failing result code of its SQL (a command gives SQLITE_OK).
int VornctRunInto(Vornct* c, char* text, VornctReply& out);

// Handles one result row while the statement stands on it. Returns SQLITE_OK
// to go on; any other result code ends the run with that code.
typedef int (*VornctRowFn)(void* ctx, sqlite3_stmt* row);

// Told of each statement just prepared, before it runs: a new result set
// begins. Returns SQLITE_OK to run it; any other result code ends the run
// with that code, the statement unrun.
typedef int (*VornctBeginFn)(void* ctx, sqlite3_stmt* stmt);

// Runs the statements of the NUL-terminated SQL text in order on db, as
// sqlite3_exec does: each is prepared just before it runs (so the authorizer
// installed on db judges it at that moment), then handed to begin (null:
// none), every result row goes to row (null: rows are dropped), and the first
// failure ends the run; what ran before it keeps its effect. Returns
// SQLITE_OK, or the failing code: the engine's, or begin's or the row
// handler's. *message (when message is not null) is then the engine's error
// text (for a code of begin or the row handler, the engine's text for that
// code, "query aborted" for SQLITE_ABORT), to be released with sqlite3_free;
// null on success. When that text cannot be made the result is SQLITE_NOMEM
// and *message is null. info (may be null) asks and tells more: see
// VornctRunInfo.
struct VornctRunInfo {
  // Asked, with yieldCtx, when a statement has ended the transaction the
  // handle was in and more statements follow; nonzero ends the run there
  // with VORNCT_RUN_YIELDED (and no message).
  int (*yield)(void* ctx) = nullptr;
  void* yieldCtx = nullptr;
  // Set on a failure: where the failing statement's text begins, and
  // whether it had handed rows to row before it failed.
  const char* failedAt = nullptr;
  bool failedRows = false;
  // Set when a statement ended the transaction the handle was in.
  bool ended = false;
};
enum { VORNCT_RUN_YIELDED = -1 };
int VornctRun(sqlite3* db, const char* sql, VornctBeginFn begin, VornctRowFn row, void* ctx,
              char** message, VornctRunInfo* info = nullptr);

// The begin hook of a client's statements (ctx: the client record): the
// statement's rows are a result set of their own (stmtRows starts at 0), and
// a client without the delete bit whose statement writes a table (xAuth marks
// it in judgeWrites) may run it only when its program deletes no row
// (VornctProgramDeletes). In the machine layout a statement whose result has
// a column name outside 1..kVornMaxNameBytes (Wire.h) does not run either.
// SQLITE_OK, or SQLITE_AUTH or SQLITE_ERROR with the message in the client's
// refusal. Costs nothing more for a statement that writes nothing.
int VornctBegin(void* ctx, sqlite3_stmt* stmt) noexcept;

// Whether the program of the prepared statement stmt on db, trigger programs
// included, may delete a row: a deletion that is not half of an UPDATE (as
// REPLACE conflict handling compiles, whether written in the statement or
// declared on the table), or any write to a virtual table. 1 when it may, or
// when the program cannot be listed; 0 when it deletes nothing. Prepares the
// statement's EXPLAIN listing under whatever authorizer db has.
int VornctProgramDeletes(sqlite3* db, sqlite3_stmt* stmt);

// Whether a pragma only reports: the ones that take a table or index name,
// and the ones that report when they have no argument (arg null). Every
// other pragma sets something on the shared handle or the file.
bool VornctReportingPragma(const char* name, const char* arg);

// Whether c may attach the file that ATTACH names: never the access-control
// file, whatever the spelling (links, "..", a file: URI), judged by the
// file's identity; never a name the engine does not pass (null: an
// expression). 1 allowed, 0 refused.
int AttachAllowed(const Vornct* c, const char* file);
// What surrounds the SQL of one request of c (its own SQL, or the stored
// statements of EXEC) on the shared handle, for as long as it lives: c's
// authorizer; a progress handler that interrupts whatever statement runs once
// the statement time limit has passed since it was made, or as soon as the
// host's stop flag is set, so the statement fails with the engine's
// "interrupted"; and a rollback hook that tells a transaction the engine
// ended on its own (a statement failed: interrupted, out of memory, disk
// full) from one that a ROLLBACK of the client ended. The same handler stops
// the statement once a cancel request from another connection has told this
// client's published request to stop (VornctRunning), and at most every
// VORNCT_CANCEL_LOOK_MS it looks for cancel requests that arrived meanwhile
// (VornctCancels::look); the request (client number and key) is published for
// as long as the guard lives. The clock is looked at once per kSteps virtual
// machine steps, which costs nothing a point query can measure. The
// authorizer is the handle's one (VornctRunAs says whose rights it judges).
// db is shared by every client, so one lives at a time.
class RequestGuard {
 public:
  enum { kSteps = 1000 };

  explicit RequestGuard(Vornct* c);
  ~RequestGuard();
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // Whether the time limit, or the stop flag, has interrupted a statement
  // (through the progress handler, or through the gate of VornstCalls.h).
  bool Passed() const;
  bool Stopped() const;
  // Whether a cancel request has interrupted a statement.
  bool Cancelled() const { return cancelled_; }
  // Whether the engine rolled back an open transaction that no ROLLBACK of
  // the client asked for.
  bool TxnLost() const { return lost_; }

 private:
  static int OnProgress(void* self) noexcept;
  static void OnRollback(void* self) noexcept;

  Vornct* c_;
  // The transaction the handle may be in is c's own (it owns it, or none is
  // open yet), not one the server opened around several clients' requests
  // (a group commit), whose fate is the server's.
  bool own_ = true;
  const VornctCancels* cancels_ = nullptr;
  VornctRunning* running_ = nullptr;  // this server's entry of the board
  long long deadlineMs_ = 0;          // 0: no time limit
  long long nextLookMs_ = 0;
  bool passed_ = false;
  bool stopped_ = false;
  bool cancelled_ = false;
  bool lost_ = false;
};

// Whether a statement's failure rc, when the request's stop has come
// (Passed or Stopped), was the stop's doing: past it the gates of
// VornstCalls.h fail a large allocation as out of memory and a read of the
// file as an I/O error, and the failure is then reported as "interrupted".
bool VornctStopFailure(int rc);

// The line that tells a client the server's stop ended its transaction; it
// answers every later SQL request of that client too, until a ROLLBACK.
constexpr char kTxnLostLine[] = ":Err : transaction rolled back";

// Marks that the engine ended c's transaction on its own (why: the failing
// statement's error), so that its SQL is refused with kTxnLostLine until it
// sends ROLLBACK, and logs it.
void VornctLoseTxn(Vornct* c, const char* why);

// For a client whose transaction the engine ended (txnLost): whether text is
// the ROLLBACK it must send, one ROLLBACK statement and nothing else (blanks
// and comments aside) as the engine reads it. When it is, the client goes on
// as a new session (txnLost cleared); nothing of text runs either way.
// Prepared under c's rights on the handle's one authorizer, which notes a
// ROLLBACK.
bool VornctTakeRollback(Vornct* c, const char* text);

// Holds c's request, which found the file locked at the statement starting at
// failedAt (within its text), to be tried again from there from the event
// loop; false once its lock budget is spent (or it has none), when the lock
// fails the request. The request stays in c's input meanwhile.
bool VornctHoldForLock(Vornct* c, const char* text, const char* failedAt);
// After the request has run (or failed for good): no longer held.
void VornctReleaseLock(Vornct* c);

// The first bytes of a request's text that a log line quotes.
enum { VORNCT_LOGGED_SQL_BYTES = 100 };

// One log line of c's (module "Vornst"), formatted like printf; nothing when c
// has no log channel. Arguments that carry a client's bytes must be escaped
// with VornctLogText first.
[[gnu::format(printf, 2, 3)]] void VornctLogf(const Vornct* c, const char* fmt, ...);

// Logs and counts that the request text of c was stopped by the statement
// time limit (passed), by the queue limit (overQueue) or by a cancel request
// (cancelled), quoting its first VORNCT_LOGGED_SQL_BYTES bytes escaped.
// Nothing when none is set.
void VornctLogStopped(const Vornct* c, const char* text, bool passed, bool overQueue,
                      bool cancelled = false);

// Whose rights judge the statements prepared on c's handle while this lives:
// whose is c (c's request), or null (the server's own fixed statement inside
// c's request, such as the savepoint around a batch, which no client's
// rights judge). On a handle whose authorizer is installed once
// (share->authorizing) it points share->running at whose; for a record alone
// on its handle it installs xAuth with whose, or none. The destructor puts
// back what was there before: scopes nest.
class VornctRunAs {
 public:
  VornctRunAs(Vornct* c, Vornct* whose);
  ~VornctRunAs();
  VornctRunAs(const VornctRunAs&) = delete;
  VornctRunAs& operator=(const VornctRunAs&) = delete;

 private:
  void Judge(Vornct* whose);
  Vornct* c_;
  Vornct* before_;
};

// What a request's SQL runs under, for as long as this lives: the client's
// rights on the shared handle (VornctRunAs) and its guard (RequestGuard).
// The destructor takes the rights away again, so no client's rights stay
// after its request.
class VornctRequestRights {
 public:
  explicit VornctRequestRights(Vornct* c);
  ~VornctRequestRights();
  VornctRequestRights(const VornctRequestRights&) = delete;
  VornctRequestRights& operator=(const VornctRequestRights&) = delete;

  // What stopped a statement, and what became of the transaction
  // (RequestGuard).
  bool Passed() const { return guard_.Passed(); }
  bool Stopped() const { return guard_.Stopped(); }
  bool Cancelled() const { return guard_.Cancelled(); }
  bool TxnLost() const { return guard_.TxnLost(); }

 private:
  VornctRunAs rights_;
  RequestGuard guard_;
};

// The typed layout, which the TYPED command turns on for a connection.
//
// The longest framed request (header and body) that c's input buffer can
// always take in whole, whatever pieces the socket delivers it in; the TYPED
// reply tells it to the peer.
int VornctLargestRequest(const Vornct* c);

// One value of a result row as the typed layout sends it: its storage class
// and its bytes (an INTEGER's decimal digits; a REAL's shortest text that
// reads back as the same double; TEXT's and BLOB's bytes).
struct VornctTypedValue {
  char kind;           // 'i', 'r', 't' or 'b'; 0 for NULL
  const char* bytes;   // the engine's (TEXT, BLOB), or digits; valid until the next step
  size_t n;
  char digits[32];
};
// Reads column i of row. False when the engine could not make the bytes.
bool VornctReadTyped(sqlite3_stmt* row, int i, VornctTypedValue* v);

// Runs one SQL request of c in the typed layout and writes its reply to
// c->reply: a result set per statement that has columns (headers even without
// rows), the error lines of a failure, the facts line and the end line. text
// is a line request's NUL-terminated SQL (framed 0), or a framed request's
// header and body, len bytes (framed 1), parsed here. text may be written
// into. Returns SQLITE_OK, or the code of the failure the reply reports.
int VornctRunTyped(Vornct* c, char* text, int len, int framed);

// A statement for the len bytes of SQL at sql, prepared under c's rights (a
// VornctRunAs of c must be in force), from the handle's cache when it holds one
// for the same text prepared for the same level and read-only mode, so a
// statement prepared for one level never runs for another. *fresh tells
// whether it was prepared now; *tail is then where the text after the first
// statement begins (null for a cached one, whose text was one statement).
// Null on failure, with the engine's error on the handle (or no statement in
// the text: *rc SQLITE_OK). The caller gives it back with VornctGiveBack.
sqlite3_stmt* VornctTakeStatement(Vornct* c, const char* sql, int len, bool* fresh,
                                  const char** tail, int* rc);
// Resets stmt, clears its bindings and keeps it for the next request with the
// same text (sql and len as given to VornctTakeStatement), level and mode;
// the least recently used go when the cache is over its bounds. keep false
// (or no cache) finalizes it.
void VornctGiveBack(Vornct* c, const char* sql, int len, sqlite3_stmt* stmt, bool keep);
