// server/: the server itself. Vornst (this header) is the listener and the
// registry of clients, started from one VornstOptions record and run by
// VornstRun (VornstLoop.cpp); Vornct is one client connection, which borrows
// the registry's VornctEnv; Vornsec the access-control store; Chink the line
// buffer; VornstReady the registry's books of ready clients, VornstTurn who
// may run SQL next on the handle, VornstAttached the databases clients
// attached, VornstCalls what one call on the handle may cost. Nothing here names a system
// call: sockets, the clock and the poller come from platform/.
//
// Vornst: the server. It opens the access-control store and the served
// database, listens on one TCP port, admits peers by network level and client
// limit, keeps the clients in a doubly linked list (newest first) and, on each
// poll, either serves every client once or probes every client and removes the
// dead ones. Everything runs on the host's one thread; no call waits for the
// network except VornstWait, which exists to wait.
#pragma once

#include <csignal>
#include <string>

#include "Vorn.h"
#include "Vornct.h"
#include "VornstTurn.h"

struct sqlite3;
struct Vornct;
struct VornstStats;
struct Vornsec;
struct VornstReady;
struct TlsServer;
struct VornstAttached;
struct VornstCalls;

struct ClientNode {
  ClientNode* prev;  // null for the head
  Vornct* client;
  ClientNode* next;  // null for the last node
};

// Owns the list nodes and their client records, db, sec, listenSocket and ready.
// Borrows dbPath (the host's text). Invariants: the list never holds more than
// maxClients records; prev and next agree in both directions; client numbers
// (lastId) only rise.
struct Vornst {
  LogFn logFn;
  int listenSocket;  // 0 until created
  int maxClients;    // also the listen backlog, when above 1024 or the port is shared
  const char* dbPath;
  sqlite3* db;  // the served database, shared by every client
  Vornsec* sec;
  ClientNode* clients;
  int lastId;
  // Which clients have something to do (a poller and its books), so that a
  // pass visits only those; owned. Fed by MakeNewClient and RemoveClient,
  // which are the only ways onto and off the list.
  VornstReady* ready;
  // The handle's state that outlives a request: whose turn it is (borrowed
  // by every client, VornstTurn.h), the authorizer's current client and the
  // kept statements (borrowed by every client, VornctShare), which client
  // attached each database (owned, VornstAttached.h), and the server's own
  // bounded built-ins with the engine's limits (owned, VornstCalls.h).
  VornstTurn turn;
  VornctShare share;
  VornstAttached* attached;
  VornstCalls* calls;
  // An owner idle this long (ms: only its SQL counts as activity) has its
  // transaction rolled back and its connection closed; 0: never.
  int txnIdleTimeoutMs;
  // The same for a transaction open this long (ms), however busy; 0: never.
  int txnMaxMs;
  // Client numbers of a server that is one of several on the port: the n-th
  // creation attempt gets idOffset + 1 + (n - 1) * idStride, so servers with
  // one stride and distinct offsets below it never hand out the same number.
  // A lone server has stride 1 and offset 0: the number is lastId itself.
  int idStride;
  int idOffset;
  // Milliseconds a request may be held, and tried again from the event loop,
  // while another connection to the served file holds its lock
  // (VornstOptions); 0: none, the request fails at once.
  int busyWaitMs;
  // Nonzero: the served file is open read-only and no client may write
  // through the server, whatever its level (VornstOptions).
  int readOnly;
  // Where the server and its clients count (VornstStats.h), borrowed; null
  // counts nothing.
  VornstStats* stats;
  // TLS for every client admitted: borrowed settings (the host's, outliving
  // the server), or null for plain bytes. With tlsRequired nonzero a peer that
  // does not open TLS is ended; without it such a peer stays plain. A
  // handshake not done within tlsHandshakeMs milliseconds ends the peer.
  TlsServer* tls;
  int tlsRequired;
  int tlsHandshakeMs;
  // What every client record borrows (Vornct.h): the handle, the store, the
  // sizes, the limits (VornstSetLimits changes them), the log, the counters,
  // read-only and the share, filled once at the start.
  VornctEnv clientEnv;
  // Accepting stopped because the process ran out of descriptors; it
  // resumes when a client is removed.
  int outOfDescriptors;
  // Nonzero: group commit. The autocommit writes of clients ready in the same
  // pass share one transaction and one commit (VornctServeGroup), at most
  // VORNST_GROUP_MOST of them (on by VornstOptions' default); 0: one commit per write.
  int groupCommit;
  // Where this server publishes its running request when no board is shared
  // (VornstOptions.cancelBoard); clientEnv.cancels points to the board.
  VornctRunning ownRunning;
  // Connections accepted while a request ran (VornstLookForCancels), in the
  // order they came; admitted by the next poll. looked: nothing more to look
  // for in them. On a server with TLS each has begun on its transport (its
  // session: started nonzero), and the first request bytes taken from it
  // wait in bytes for the client it becomes.
  struct Early {
    int sock;
    int looked;
    int started;
    Transport transport;
    int have;
    char bytes[128];
  };
  Early early[64];
  int earlyCount;
};

// The look for cancel requests while one of server's requests runs (the
// cancels' look; arg is the server). It accepts the pending connections (as
// many as early holds) and reads, without waiting, whether one's first
// request is ":PPRAGMA CANCEL": that one is carried out and answered right
// there. Every connection it accepts is admitted as usual by the next poll,
// which serves the rest of its bytes, except one whose cancel request was
// answered: that one ends there. Plain bytes are only peeked at; on a
// server with TLS the connection's session (handshake included) begins here
// and moves, with the bytes it has taken, to the client it becomes.
void VornstLookForCancels(void* server);

// Everything a server is started with, each default here. VornstInit is
// VornstStart with port, maxClients, spare, outLimit, inLimit and maxRecords
// given and the rest as below. Not kept: the server copies what it needs.
// The server program's option table gives the same defaults but for the
// limits (a login timeout and a queue limit), which a server started by hand
// goes without.
struct VornstOptions {
  // The IPv4 address to listen on, as dotted-quad text; "0.0.0.0": every
  // address. One that no interface of this machine has fails the bind
  // ("Could not bind socket: ADDRESS:PORT: " and why).
  std::string address = "0.0.0.0";
  int port = 3002;  // low 16 bits; 0 picks a free one
  // Most clients at once; also the listen backlog when above 1024 or when
  // the port is shared.
  int maxClients = 64;
  int spare = 0;                 // handed to every client record, unused
  int outLimit = 1 << 20;        // largest encoded result row
  int inLimit = 1 << 20;         // most unserved request bytes of one client
  int maxRecords = 1000000;      // row limit of one request
  int txnIdleTimeoutMs = 30000;  // see Vornst.txnIdleTimeoutMs; 0: never
  int txnMaxMs = 60000;          // see Vornst.txnMaxMs; 0: never
  bool groupCommit = true;       // see Vornst.groupCommit
  // A request that takes longer is logged; 0 logs none.
  int slowMs = 0;
  // What each client may cost; all zero: no limit (VornstSetLimits changes it).
  VornctLimits limits{};
  // Open the served file read-only (it must exist) and let no client write:
  // the network level of every peer loses the update, insert and delete
  // bits, and the authorizer refuses every other action that writes or
  // changes the schema (Vornct.h, VornctEnv.readOnly).
  bool readOnly = false;
  // Where the server and its clients count (borrowed); null counts nothing.
  VornstStats* stats = nullptr;
  // TLS for every client (borrowed, outliving the server); null: plain bytes.
  // See Vornst.tls.
  TlsServer* tls = nullptr;
  bool tlsRequired = false;
  int tlsHandshakeMs = 0;

  // How one of several servers sharing a port and a database file differs
  // from a lone one. reusePort: the listener is bound with SO_REUSEPORT, so
  // every server of the same user bound to the port gets a share of its
  // connections.
  bool reusePort = false;
  int idStride = 1;  // at least 1 (see Vornst.idStride)
  int idOffset = 0;  // 0 .. idStride - 1
  // Client numbers already handed out (Vornst.lastId starts there), so that
  // a restarted server goes on from its predecessor's.
  int firstId = 0;
  // The running requests of every server of the port, in memory they share
  // (borrowed, outliving the server): this server publishes its own in
  // cancelBoard[cancelSelf] of cancelBoardSize entries, and a cancel request
  // it gets looks through all of them, so any worker stops a request
  // wherever it runs. Null: a board of the server's own.
  VornctRunning* cancelBoard = nullptr;
  int cancelBoardSize = 0;
  int cancelSelf = 0;
  // Longest a request waits, in milliseconds, for a lock that another
  // connection to the file holds (a write of another server, a checkpoint)
  // before it fails with the engine's "database is locked". It waits held,
  // tried again from the event loop, while the server's other clients are
  // served. 0: no wait at all.
  int busyWaitMs = 0;
  // In WAL mode, a commit that leaves the WAL at least this many pages long
  // checkpoints it, passively (the engine's automatic checkpoint, which never
  // truncates or restarts the WAL); 0: the server never checkpoints and
  // leaves that to a WAL follower.
  int walAutocheckpoint = 1000;
};

// Sets the limits of every client, those admitted already included (they read
// them afresh at each use), and the engine's limits on the handle from them
// (VornstCalls.h: maxValueBytes, and inLimit for the SQL length). limits is
// copied.
void VornstSetLimits(Vornst* server, const VornctLimits* limits);

// Connections accepted per poll at most, admitted or turned away busy, so a
// flood cannot starve the clients already admitted.
enum { VORNST_ACCEPTS_PER_POLL = 256 };

// Requests already held in one client's input served in one pass at most
// (VornctServe): a pipelining client's batch is answered in one send, and the
// other clients still get their turn after this many.
enum { VORNST_REQUESTS_PER_PASS = 16 };

// Clients whose writes one group commit takes at most.
enum { VORNST_GROUP_MOST = 64 };

// Opens the store at secPath, then the served database at dbPath, then a
// non-blocking socket listening on port (low 16 bits; 0 picks a free one) on
// every local IPv4 address. Returns the server, or null after releasing what
// was made (the failure is logged through logFn, or by the store via Log).
Vornst* VornstInit(LogFn logFn, const char* dbPath, const char* secPath, int port, int maxClients,
                   int spare, int outLimit, int inLimit, int maxRecords);

// Opens and listens as VornstInit does, with everything options gives
// (address, sharing, limits, TLS, counters); null also for options out of
// their range (idStride, idOffset).
Vornst* VornstStart(LogFn logFn, const char* dbPath, const char* secPath,
                    const VornstOptions& options);

// Rolls back a transaction a client left open (and logs it), closes the
// store, the database and the listening socket, then removes every client.
// Accepts half-built records and null.
void VornstDestroy(Vornst* server);

// Accepts the pending connections (up to VORNST_ACCEPTS_PER_POLL; out of
// descriptors, it stops watching the listener until a client is removed),
// then walks the clients newest first: serve nonzero first lets the
// autocommit writes of the listed clients share one commit (when groupCommit
// is set; those clients are then done for the pass), then serves each other
// client's requests that came together (VornctServe, at most
// VORNST_REQUESTS_PER_PASS); serve 0 probes each with VornctVer and removes
// those found dead or past their login or send timeout, logging why.
void VornstPoll(Vornst* server, int serve);

// Blocks in the poller (platform/Poller.h) for at most timeoutMs (negative:
// no limit; shortened while a request is held by a locked file, so that its
// retry is on time) until the listening socket or a client socket
// is ready: readable, or writable while that client has queued output. Returns
// at once (1) while a client already holds a complete request. Returns 0 on
// time-out, -1 when the wait failed (EINTR included), 1 when something is
// ready, 2 when a client socket also reported a hang-up or error (VornstRun
// then probes at once). What it found is kept for the next VornstPoll, which
// then visits only the clients with something to do.
int VornstWait(Vornst* server, int timeoutMs);

// What VornstRun asks of its host. stop is read after every wait: nonzero
// ends the loop (a signal handler's flag); while it is set every statement
// running is interrupted too, so a stop signal ends a long request at once
// (its transaction is rolled back when the server is destroyed). afterWait runs after every wait
// that did not stop it (say, to carry out a reload a signal asked for);
// afterPoll after every pass, with the monotonic time (ClockNowMs) the pass
// began or ended at (say, to publish signs of life). Either may be null.
struct VornstRunHooks {
  const volatile sig_atomic_t* stop;
  void (*afterWait)(void* arg);
  void (*afterPoll)(void* arg, const Vornst* server, long long nowMs);
  void* arg;
};

// Serves until *hooks.stop: waits (VornstWait), serves every client with
// something to do, probes every client at least every 200 ms and at once
// after a hang-up, and refreshes the gauges (VornstRefreshStats) every
// second. Returns with the server as it stands; the caller destroys it.
void VornstRun(Vornst* server, const VornstRunHooks& hooks);

// Sets the gauges of server->stats that need a walk over the clients (the
// reply bytes queued, all together and the most of one client). The host
// calls it now and then; it costs one step per client.
void VornstRefreshStats(Vornst* server);

// Admits a just-accepted socket: refuses network level 0 silently, sends the
// busy reply over the client limit, else makes a client record at the head of
// the list. Closes sock exactly once on every refusal or failure.
void MakeNewClient(Vornst* server, int sock);

// Unlinks and destroys client; does nothing when it is not in the list. What
// the client left on the shared handle goes first: its open transaction is
// rolled back (and logged), and what it attached is detached.
void RemoveClient(Vornst* server, Vornct* client);

// Runs the stored statements of Vorn_P whose Idx lies in [first, last], in the
// order the database returns them, without a transaction and without
// installing an authorizer (the caller installs one). With a client record c,
// each statement is judged as c's own SQL is (VornctBegin) before it runs.
// Returns the last row's Idx + 1 when every statement ran, the failing row's
// Idx, or 0 when no row was selected or the selection failed.
int execDB(sqlite3* db, int first, int last, Vornct* c = nullptr);
