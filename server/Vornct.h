// Vornct: one client connection. The record holds the socket, the client's
// permission levels, its user name and password, the reply layout and
// terminator, the input and row line buffers and the output queue. This module
// also serves the client: it cuts requests from the input, runs them as
// in-band commands or as SQL under the client's authorizer, encodes result
// rows and sends replies without ever waiting for the network, and it tells
// the registry what the connection waits for.
//
// Files: Vornct.cpp the record, the output path, the probe and the readiness;
// VornctRequest.cpp the read loop, request handling, the reply of a request
// and the row encoding; VornctRights.cpp the authorizer and the judging of a
// prepared statement; VornctRun.cpp the statement runner that hands the row
// encoding each value whole; VornctCommands.cpp the in-band
// commands; VornctEsc.cpp the percent-escape decoder; VornctLimits.cpp the
// statement time limit and the client's log lines; VornctKeptRead.cpp the
// read transaction kept open between requests on a WAL file.
#pragma once

#include <atomic>
#include <csignal>

#include "Transport.h"
#include "Vorn.h"

struct sqlite3;
struct sqlite3_stmt;
struct Chink;

// Bytes asked of the socket per receive, and so the room the input buffer
// must be able to make before a read: while it cannot, the input can take no
// more. An input limit below one step would never let a byte in.
enum { VORNCT_READ_STEP = 2048, VORNCT_MIN_IN_LIMIT = VORNCT_READ_STEP };

// The linger time of the listener and of every client socket: a close waits
// at most this long for unsent bytes to be acknowledged.
enum { VORNCT_LINGER_SECONDS = 20 };
struct Chunk;
struct Vornsec;
struct VornstStats;
struct VornstAttached;
class VornctReply;
struct Vornct;
struct VornctStatements;
struct VornctKeptRead;

struct VornstTurn;
// What the clients of one database handle share besides the handle itself
// and its turns (VornstTurn.h): the client whose SQL runs now, the statements
// kept between requests and which client attached each database. Owned by
// the registry, borrowed by every client of the handle.
struct VornctShare {
  // The authorizer is installed once on the handle (VornctShareOpen) and
  // judges by this: the client whose SQL runs now, set only for the length of
  // its statements; null while the server runs its own fixed statements. An
  // authorizer installed per request would expire every prepared statement.
  Vornct* running;
  int authorizing;  // nonzero once VornctShareOpen has installed the authorizer
  // Prepared statements kept between requests, owned; null before
  // VornctShareOpen or when it could not be made (nothing is kept then).
  VornctStatements* statements;
  // Which client attached each database on the handle (the registry's books,
  // VornstAttachedBy asks them); null: a handle with one client.
  const VornstAttached* attached;
  // The read transaction kept open between requests (VornctKeptRead.h),
  // owned; null when none can be kept.
  VornctKeptRead* kept;
};

// Installs the handle's one authorizer (judging share->running) and makes
// its statement cache and its kept read. The registry calls it once, right
// after opening db.
void VornctShareOpen(VornctShare* share, sqlite3* db);
// Lets the kept read go and finalizes the kept statements; before the
// handle is closed.
void VornctShareClose(VornctShare* share);

// What one client may cost the server. Every field 0 means no limit. The
// registry keeps one for all its clients; records borrow it.
struct VornctLimits {
  int statementTimeoutMs;  // longest a request's SQL may run before it is interrupted
  long long queueLimit;    // most reply bytes queued for the client before its statement stops
  int loginTimeoutMs;      // longest a connection may stay without a login above level 0
  int sendTimeoutMs;       // longest a queued reply may go without the socket taking a byte
  // Largest text or BLOB the engine may build for a request (its
  // SQLITE_LIMIT_LENGTH); 0: the engine's own limit.
  long long maxValueBytes;
};

// The request a server is running now, published so that a cancel request
// can stop it: read by every server of the port (it may stand in memory they
// share), written only by its own. id is 0 while none runs; stop is set to
// id by a cancel request whose key matched, and the running request's
// progress check then interrupts it.
struct VornctRunning {
  std::atomic<int> id{0};
  std::atomic<unsigned long long> key{0};
  std::atomic<int> stop{0};
};

// Where a client's requests are published for cancelling, and the look for
// cancel requests while one runs. Owned by the registry, borrowed by every
// client; null in a record made on its own (nothing can cancel it then).
struct VornctCancels {
  VornctRunning* board;  // one entry per server sharing the port
  int count;             // entries in board, at least 1
  int self;              // this server's entry
  // Looks (without waiting) for cancel requests among connections that
  // arrived while a request runs; called at most every VORNCT_CANCEL_LOOK_MS
  // from inside the running statement. Null: nothing is looked for.
  void (*look)(void* arg);
  void* arg;
};
enum { VORNCT_CANCEL_LOOK_MS = 10 };

// Stops the request of client id on any server of cancels' board (null:
// none) whose key matches:
// 1 when one was running and is now told to stop, -1 when one runs but the
// key differs (compared whole, in constant time), 0 when none runs.
int VornctCancelRunning(const VornctCancels* cancels, int id, unsigned long long key);

// What the registry hands every client it admits, the same for all of them.
// Owned by the registry and borrowed by each record for its life, so a
// change (VornstSetLimits) reaches the clients admitted already. A record
// made by VornctInit has none: no limits, no log lines, nothing counted, not
// read-only, alone on its handle.
struct VornctEnv {
  // What each record copies at its start (see the fields of Vornct).
  sqlite3* db;
  Vornsec* sec;
  int spare;
  int outLimit;
  int inLimit;
  int maxRecords;
  // What each record reads at each use.
  VornctLimits limits;
  LogFn logFn;         // the client's log lines; null logs none
  VornstStats* stats;  // where requests and bytes are counted; null counts nothing
  int slowMs;          // a request that takes longer is logged through Log; 0 logs none
  // Nonzero: the server is read-only. The authorizer then refuses, whatever
  // the level, every action but reading, functions, recursive queries,
  // transactions and savepoints (which write nothing by themselves) and the
  // pragmas that only report.
  int readOnly;
  // Who may run SQL next on the handle (VornstTurn.h), shared by every
  // client of it; null for a record that is alone on its handle.
  VornstTurn* turn;
  // The host's stop flag, which a stop signal sets; while it is set every
  // statement is interrupted. Null: none.
  const volatile sig_atomic_t* stopFlag;
  // Milliseconds a request may be held, tried again from the event loop,
  // while another connection holds the file's lock; 0: it fails at once.
  int lockWaitMs;
  // What the clients of the handle share besides its turns; null for a
  // record that is alone on its handle.
  VornctShare* share;
  // Where the clients' running requests are published for cancelling, and
  // the look for cancel requests while one runs.
  VornctCancels cancels;
};

// Owns sock, queue, input, rowBuf and transport's session. Borrows db and sec:
// the server's, outliving every client.
// Invariants: user and pass always hold a NUL within their 33 bytes; term is
// 13 (CR) or 3 (ETX), and once 3 stays 3; while queue holds bytes, VornctPut
// appends behind them and never writes straight to the socket, so the peer
// sees bytes in call order (bytes a TLS session encrypted but the socket has
// not taken count as queued); reply is set exactly while NewQuery runs;
// transport.fd is sock.
struct Vornct {
  Vornsec* sec;
  int level;      // effective LevelBits: user level AND netLevel; 0 until PASS
  char peer[32];  // dotted-quad text of the peer; empty for a record made by VornctInit
  sqlite3* db;
  Chunk* queue;   // reply bytes the socket has not taken yet, oldest first
  int netLevel;   // granted to the peer's network at admission
  char user[33];  // from USER; empty at start
  char pass[33];  // from PASS; empty at start
  int human;      // nonzero: human layout of result rows
  int rows;       // rows handed out for the current request
  int stmtRows;   // of those, the running statement's: its header goes before its first
  int sock;
  int spare;       // handed through from the server; read by nothing
  int outLimit;    // size limit of rowBuf
  int inLimit;     // size limit of input
  int maxRecords;  // row limit of one request (limit N delivers N+1 rows)
  Chink* input;    // null until the first VornctPoll
  Chink* rowBuf;
  char term;  // the terminator T
  int id;     // client number, reported by the ID command
  // Borrowed: the reply of the request NewQuery is running, through which
  // every byte of it leaves; null outside NewQuery.
  VornctReply* reply;
  // Borrowed: what the registry hands every client alike (VornctEnv); null
  // in a record made by VornctInit or by hand, which then has none of it.
  // turn and share are env->turn and env->share, kept here for the code
  // that reaches them on every request.
  const VornctEnv* env;
  VornstTurn* turn;
  VornctShare* share;
  // Set by xAuth while a statement of a client without the delete bit is
  // prepared and writes a table: its program is then judged for deletions
  // (VornctBegin) before it runs, which clears it.
  int judgeWrites;
  // The message of a refusal the engine's own text would not explain (a
  // static text the error line carries in its place), or null; cleared at the
  // start of every request.
  const char* refusal;
  // Nonzero once the connection is to end: nothing more is served. Once the
  // queue is empty the sending side is shut (finSent) and what the peer
  // still sends is read and dropped, until the peer ends its side or
  // closeByMs passes: a close over unread bytes would reset the connection
  // and could take the last line from the peer before it read it.
  int closing;
  int finSent;
  long long closeByMs;
  // What carries the bytes over sock: plain, or a TLS session started by
  // VornctStartTls. Every transfer of the connection goes through it.
  Transport transport;
  long long bornMs;   // monotonic milliseconds at VornctInit
  long long stallMs;  // when queued output last moved, or began to wait
  int loggedIn;       // a PASS has given a level above 0 at least once
  int failedLogins;   // PASS commands that gave level 0 (VORNCT_MAX_FAILED_LOGINS)
  int sendFailed;     // a send failed (reset, broken pipe): the peer takes no more
  int peerShut;       // the peer has shut its sending side (a receive saw the end)
  // In turn's line of clients waiting to run SQL.
  int waiting;
  Vornct* waitNext;
  // Held by a file that another connection has locked: the request in input
  // goes on from byte resumeAt of its text when it is tried again (its reply
  // so far has gone out), no earlier than TURN_LOCK_RETRY_MS after lockTryMs,
  // and fails with "database is locked" once env->lockWaitMs have passed
  // since lockSinceMs.
  int lockHeld;
  int resumeAt;
  long long lockSinceMs;
  long long lockTryMs;
  // Nonzero once a failed statement made the engine roll back the
  // transaction the client had open (interrupted by the time limit or the
  // stop flag, out of memory, a full disk): every later SQL request of the
  // client is answered with ":Err : transaction rolled back" and runs
  // nothing, until it sends ROLLBACK, which is answered ":OK" and clears it.
  int txnLost;
  int rollbackAsked;  // the running request has prepared a ROLLBACK (xAuth)
  int ranSql;         // the request just served was SQL (or EXEC)
  int txnEnded;       // and ended a transaction (another may have begun behind it)
  // Nonzero after the TYPED command: results in the typed layout (values
  // with their storage class, headers with declared types, each reply ending
  // with the request's facts), and framed requests with bound parameters
  // accepted. HUMAN and MACHINE turn it off again.
  int typed;
  // The last insert rowid of this client's own requests: the handle's is
  // shared, so it is put back before each typed request and read after it.
  long long lastRowid;
  // The secret that stops this connection's running request from another
  // connection (":PPRAGMA CANCEL id key"), handed only to this connection,
  // and only once it has logged in (CANCELKEY). Random at VornctInit; 0 when
  // no randomness could be had, and then nothing can cancel it.
  unsigned long long cancelKey;
};

// A new record over the connected socket sock (made non-blocking, SO_LINGER
// on with 20 s), or null when memory runs out or sock's status flags cannot be
// read. On failure everything made is released and sock stays open: the
// caller closes it.
Vornct* VornctInit(sqlite3* db, int id, int sock, Vornsec* sec, int netLevel, int spare,
                   int outLimit, int inLimit, int maxRecords);

// VornctInit for a peer the registry admits: the database, the store and the
// sizes come from env, which the record borrows for its life; peer (the
// dotted-quad text) is copied. Fails as VornctInit does.
Vornct* VornctAdmit(const VornctEnv* env, int id, int sock, int netLevel, const char* peer);

// Makes the connection expect TLS from the peer (see TransportStartTls), before
// any byte has moved. Returns 0, or -1 when memory runs out (the connection
// stays plain then; the caller gives it up).
int VornctStartTls(Vornct* c, TlsServer* tls, int required, int handshakeMs);

// Gives c the transport a connection began on before it was admitted (its
// TLS session, handshake and all; its fd is c's socket) and the n request
// bytes already taken from it, which are served first. Returns 0, or -1 when
// memory runs out (c then holds the transport, and the caller gives it up).
int VornctAdopt(Vornct* c, Transport transport, const char* bytes, int n);

// Releases the queue, both buffers and the record and closes the socket so
// that the close returns at once. Accepts half-built records and null.
void VornctDestroy(Vornct* c);

// Sends len bytes in call order: straight to the socket when nothing is
// queued, the rest (or everything, when bytes are already queued) behind the
// queue. Returns len when the socket took everything at once, else the result
// of TrySend. A queue that refuses bytes writes "\nMemory error not yet
// handled\n" to stderr, those bytes are lost and the socket is shut down, so
// the peer sees a reply without its end line and the next probe reports the
// client dead.
int VornctPut(Vornct* c, const char* data, int len);

// Sends the queue front first until everything has gone to the socket
// (returns 0) or a send takes nothing or fails (returns -1; the queue keeps
// every unsent byte).
int TrySend(Vornct* c);

// Liveness probe; reads, sends and allocates nothing. -1 when the peer has
// gone, or when the client is closing, its last reply has gone out and the
// peer has ended its side (see closing): reset (a pending socket error),
// closed with nothing left to read and no complete request held, or closed
// while the input buffer holds no complete request and can take no more
// bytes. Else the number of bytes still queued (0 when none).
int VornctVer(Vornct* c);

// Nonzero while the connection waits for its TLS handshake, which has a time
// limit that only the probe enforces: probe such a client on every probe
// pass, whatever its socket reports.
int VornctAwaitsTls(const Vornct* c);

// Why a client has overstayed its limits at monotonic time nowMs (ClockNowMs).
enum VornctOverstay {
  VornctInTime,
  VornctLoginOverdue,  // no login above level 0 within loginTimeoutMs
  VornctSendStalled,   // a queued reply took no byte for sendTimeoutMs
  VornctCloseDone,     // closing, and the peer had VORNCT_CLOSE_GRACE_MS to read the last line
};
// Milliseconds a closing connection waits for its peer to end its side.
enum { VORNCT_CLOSE_GRACE_MS = 1000 };
// Reads c only; the registry closes a client that has overstayed and logs why.
VornctOverstay VornctOverdue(const Vornct* c, long long nowMs);

// Nonzero when the input buffer already holds a complete request, so the
// next VornctPoll would serve without reading from the socket.
int VornctHasRequest(const Vornct* c);

// Nonzero when the next complete request runs SQL (plain SQL, or EXEC) and
// may not run yet (TurnMayRun), or is held by a locked file and its retry is
// not due: it waits, unread requests behind it too, until its turn.
int VornctHeld(const Vornct* c);

// Nonzero when c could run SQL at once if its turn came: nothing of its last
// reply is queued and it is not closing.
int VornctCanTakeTurn(const Vornct* c);

// Ends the connection with one last reply: line and the terminator, then
// ":OK" and the terminator. Nothing more is read or served; the probe
// reports the client gone once that reply has left the queue.
void VornctCloseWith(Vornct* c, const char* line);

// What the connection waits for, from its own buffers; the registry watches
// the socket for it.
enum VornctWant {
  VornctWantsInput,     // bytes from the peer are news
  VornctWantsRoom,      // a reply is queued: only room to send it is news
  VornctWantsRoomOnly,  // the same for a peer known to have shut its sending
                        // side: that news is old, only a hang-up or error is new
  VornctWantsHangUp,    // the input can take no more: only the peer leaving is news
  VornctHoldsRequest,   // nothing queued and a complete request held: serve it now
  VornctIsDone,         // closing with nothing queued: only the probe has work
  VornctHeldReading,    // the next request is held (VornctHeld); bytes from the peer are news
  VornctHeldWaiting,    // held, and nothing more can be taken in: only a reset is news
  VornctHoldsInput,     // bytes taken off the socket wait in the TLS session: read them now
};
// Reads c only. A peer's hang-up or error is news in every state. A held
// client is served again when the registry lists it, once the transaction
// that holds it has ended.
VornctWant VornctInterest(const Vornct* c);

// Checks the record's invariants (and those of its buffers and queue) and
// aborts when one does not hold. Every call of this module that changes a
// record ends with it in builds with assertions; with NDEBUG it is nothing.
#ifndef NDEBUG
void VornctCheck(const Vornct* c);
#else
inline void VornctCheck(const Vornct*) {}
#endif

// Serves at most one request. Returns 1 when a request was served; 0 when no
// complete request was waiting; -1 when reply bytes were still queued (then
// only TrySend ran, nothing was read); -2 when the input buffer could not be
// made (the next call tries again); -3 when the next request is held
// (VornctHeld: input was read, nothing served).
int VornctPoll(Vornct* c);

// VornctPoll for up to most requests that came together: after the first
// (which reads the socket as VornctPoll does), every further one already held
// in the input is served in the same call, until one cannot be served at once
// (a reply queued, a turn to wait for, the connection closing) or most were
// served. Their replies are held together and handed to VornctPut at the end
// (and whenever they fill VornctReply's room), so a pipelined batch leaves in
// one send. after(arg, c), when not null, runs after each request. Returns the
// number served, or VornctPoll's result when none was.
typedef void (*VornctAfterFn)(void* arg, Vornct* c);
int VornctServe(Vornct* c, int most, VornctAfterFn after, void* arg);

// Group commit (VornctGroup.cpp): the autocommit writes of several clients
// ready in the same pass share one transaction and one commit.
// Reads what c's socket holds into its input, as VornctPoll does before it
// serves, so that the next request can be looked at.
void VornctTakeInput(Vornct* c);
// Nonzero when c's next request may share a transaction with other clients':
// it is to be served now (VornctHoldsRequest: nothing queued, not held, not
// closing) and it is plain SQL of exactly one INSERT, REPLACE, UPDATE or
// DELETE statement.
int VornctGroupable(const Vornct* c);
// Serves the next request of each of the count clients (each VornctGroupable,
// at least two, all on db) in one transaction: BEGIN IMMEDIATE, each request
// in a savepoint of its own (a failing one is rolled back to it, alone, and
// answers with its own error), then COMMIT. The replies are held back and
// sent only once COMMIT has returned. Returns count; or 0 when the group did
// not happen (the transaction could not begin, a failure took the whole
// transaction with it, or COMMIT failed): then all of it was rolled back, no
// reply was sent and every request still waits in its client's input, to be
// served alone.
int VornctServeGroup(sqlite3* db, Vornct* const* clients, int count);

// Failed logins one connection may make: the reply to the last of them is
// followed by the closing line ":Err : PPRAGMA : too many failed logins",
// ":OK", and the connection ends (VornctCloseWith), so guessing a password
// costs a new connection every few tries.
enum { VORNCT_MAX_FAILED_LOGINS = 5 };

// Runs one NUL-terminated request (a ":PPRAGMA " command or SQL text) and
// sends its whole reply, ending with the end line. text may be written into.
// Returns the result of the final VornctPut; inside VornctServe the reply
// waits for the pass's end instead, and the result is 0.
int NewQuery(Vornct* c, char* text);

// Carries out one in-band command. command is the request from the space after
// ":PPRAGMA" on (" VER", " USER bob", ...); it may be written into. reply
// receives the whole NUL-terminated reply text and must hold at least
// VORNCT_REPLY_BYTES. Returns the reply's length.
enum { VORNCT_REPLY_BYTES = 128 };
int DoPPragma(Vornct* c, char* reply, char* command);

// Row callback of the request's statements; ctx is the client record whose
// request NewQuery is running, row the statement standing on a result row.
// Encodes the row in the client's layout into rowBuf, every value whole (a
// BLOB as its raw bytes, any other value as its text, NUL bytes included), and
// hands it to the request's reply, which passes rows on to VornctPut together
// (up to 64 KiB at a time, and with the end line), in the order produced.
// Returns SQLITE_OK to go on; SQLITE_ABORT to abandon the request (row limit,
// a row that does not fit under outLimit, or no request running: a row has no
// way out then); SQLITE_NOMEM when the engine could not make a value's text.
int callback(void* ctx, sqlite3_stmt* row) noexcept;

// sqlite3 authorizer; ctx is the client record. SQLITE_OK when the action's
// bit is set in the client's level, SQLITE_DENY otherwise (and for any action
// code it does not know), and on a read-only server every action it does not
// allow (see readOnly). Beyond the bit of the action: writing Vorn_P needs
// LevelOther too; creating a trigger, setting a pragma (any but those that
// only report), VACUUM and reading sqlite_stmt or dbstat need every right
// (LevelFull); creating a
// temporary object, calling fts3_tokenizer or load_extension, and any action
// on a database another client attached are refused at every level; ATTACH
// is refused for the access-control file under any name, and for a file name
// the engine does not pass (an expression). An INSERT or UPDATE of a client
// without LevelDelete marks judgeWrites, so that VornctBegin refuses it when
// its program deletes rows. PRAGMA
// case_sensitive_like is refused to every level (it would replace the
// server's bounded LIKE for every client). A ROLLBACK it is asked about is
// noted in rollbackAsked.
int xAuth(void* ctx, int action, const char* a, const char* b, const char* c,
          const char* d) noexcept;

// Decodes %XX escapes in place within the first *len bytes of buf ('+' is not
// translated); *len is not changed and no terminator is written. Returns 0,
// or -1 at the first '%' not followed by a readable hexadecimal number.
int escGet(char* buf, const unsigned int* len);
