// Vornst: the server. It opens the access-control store and the served
// database, listens on one TCP port, admits peers by network level and client
// limit, keeps the clients in a doubly linked list (newest first) and, on each
// poll, either serves every client once or probes every client and removes the
// dead ones. Everything runs on the host's one thread; no call waits for the
// network except VornstWait, which exists to wait.
#pragma once

#include "Poller.h"
#include "Vorn.h"
#include "Vornct.h"

struct sqlite3;
struct Vornct;
struct VornstStats;
struct Vornsec;
struct VornstReady;
struct TlsServer;
struct VornstAttached;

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
  int spare;
  int outLimit;
  int inLimit;
  int maxRecords;
  int lastId;
  // Which clients have something to do (a poller and its books), so that a
  // pass visits only those; owned. Fed by MakeNewClient and RemoveClient,
  // which are the only ways onto and off the list.
  VornstReady* ready;
  // The handle's state that outlives a request: the owner of its open
  // transaction (borrowed by every client), when that owner's last request
  // ended (ClockNowMs), and which client attached each database (owned).
  VornctShare share;
  long long ownerLastMs;
  VornstAttached* attached;
  // An owner idle this long (ms) has its transaction rolled back and its
  // connection closed; 0: never. 30000 from VornstInit; the host may change it.
  int txnIdleTimeoutMs;
  // Client numbers of a server that is one of several on the port: the n-th
  // creation attempt gets idOffset + 1 + (n - 1) * idStride, so servers with
  // one stride and distinct offsets below it never hand out the same number.
  // A lone server has stride 1 and offset 0: the number is lastId itself.
  int idStride;
  int idOffset;
  // Milliseconds a request may wait for a lock held by another connection to
  // the served file (VornstShare); 0 for a lone server, which never waits.
  int busyWaitMs;
  // Nonzero: the served file is open read-only and no client may write
  // through the server, whatever its level (VornstShare).
  int readOnly;
  // Borrowed from the host, which may set these after VornstInit and before
  // the first poll; every client admitted afterwards gets them. stats: where
  // the server and its clients count (VornstStats.h); null counts nothing.
  // slowMs: a request that takes longer is logged; 0 logs none.
  VornstStats* stats;
  int slowMs;
  // TLS for every client admitted from now on: borrowed settings (the host's,
  // outliving the server), or null for plain bytes. With tlsRequired nonzero a
  // peer that does not open TLS is ended; without it such a peer stays plain.
  // A handshake not done within tlsHandshakeMs milliseconds ends the peer.
  TlsServer* tls;
  int tlsRequired;
  int tlsHandshakeMs;
  // What each client may cost; every client record borrows it. All zero (no
  // limit) until VornstSetLimits.
  VornctLimits limits;
  // Accepting stopped because the process ran out of descriptors; it
  // resumes when a client is removed.
  int outOfDescriptors;
  // Cancelling: where this server publishes its running request (its own
  // one-entry board, or the board the servers of a port share, see
  // VornstShareCancels), borrowed by every client.
  VornctRunning ownRunning;
  VornctCancels cancels;
  // Connections accepted while a request ran (VornstLookForCancels), in the
  // order they came; admitted by the next poll. looked: nothing more to look
  // for in them.
  struct Early {
    int sock;
    int looked;
  };
  Early early[16];
  int earlyCount;
};

// Makes server publish its running requests in board[self] of count entries
// (memory every server of the port shares, outliving them) and cancel
// requests look through all of them, so that a cancel request that reaches
// any worker stops the request wherever it runs. 0, or -1 when self is not
// below count (nothing changed then).
int VornstShareCancels(Vornst* server, VornctRunning* board, int count, int self);

// The look for cancel requests while one of server's requests runs (the
// cancels' look; arg is the server). It accepts the pending connections (as
// many as early holds) and reads, without waiting and without taking
// anything else, whether one's first request is ":PPRAGMA CANCEL": that one
// is carried out and answered right there. Every connection it accepts is
// admitted as usual by the next poll, which serves the rest of its bytes. A
// TLS connection cannot be read there, so a server that requires TLS looks
// for nothing; its cancel requests are served once the running request ends.
void VornstLookForCancels(void* server);

// How one of several servers sharing a port and a database file differs from
// a lone one, and where it listens. VornstInit is VornstInitShared with
// {0, 1, 0, 0}.
struct VornstShare {
  // Nonzero: the listener is bound with SO_REUSEPORT, so every server of the
  // same user bound to the port gets a share of its connections.
  int reusePort;
  int idStride;  // at least 1
  int idOffset;  // 0 .. idStride - 1
  // Longest a request waits, in milliseconds, for a lock that another
  // connection to the file holds (a write of another server, a checkpoint)
  // before it fails with the engine's "database is locked". The server's other
  // clients wait as long. 0: no wait at all.
  int busyWaitMs;
  // Nonzero: open the served file read-only (it must exist) and let no client
  // write: the network level of every peer loses the update, insert and
  // delete bits, and the authorizer refuses every other action that writes or
  // changes the schema (Vornct.h, readOnly). Not about sharing: a lone server
  // may be read-only too.
  int readOnly = 0;
  // The IPv4 address to listen on, as dotted-quad text; null or "0.0.0.0":
  // every address. One that no interface of this machine has fails the bind
  // ("Could not bind socket").
  const char* address = nullptr;
};

// Sets the limits of every client, those admitted already included (they read
// them afresh at each use). limits is copied.
void VornstSetLimits(Vornst* server, const VornctLimits* limits);

// Connections accepted per poll at most, admitted or turned away busy, so a
// flood cannot starve the clients already admitted.
enum { VORNST_ACCEPTS_PER_POLL = 256 };

// Opens the store at secPath, then the served database at dbPath, then a
// non-blocking socket listening on port (low 16 bits; 0 picks a free one) on
// every local IPv4 address. Returns the server, or null after releasing what
// was made (the failure is logged through logFn, or by the store via Log).
Vornst* VornstInit(LogFn logFn, const char* dbPath, const char* secPath, int port, int maxClients,
                   int spare, int outLimit, int inLimit, int maxRecords);

// VornstInit for one of several servers on one port and one file, or for a
// read-only server; share (not kept) says how. A null share is a lone server.
Vornst* VornstInitShared(LogFn logFn, const char* dbPath, const char* secPath, int port,
                         int maxClients, int spare, int outLimit, int inLimit, int maxRecords,
                         const VornstShare* share);

// Rolls back a transaction a client left open (and logs it), closes the
// store, the database and the listening socket, then removes every client.
// Accepts half-built records and null.
void VornstDestroy(Vornst* server);

// Accepts the pending connections (up to VORNST_ACCEPTS_PER_POLL; out of
// descriptors, it stops watching the listener until a client is removed),
// then walks the clients newest first: serve nonzero calls VornctPoll on each;
// serve 0 probes each with VornctVer and removes those found dead or past
// their login or send timeout, logging why.
void VornstPoll(Vornst* server, int serve);

// Blocks in the poller (platform/Poller.h) for at most timeoutMs (negative:
// no limit) until the listening socket or a client socket
// is ready: readable, or writable while that client has queued output. Returns
// at once (1) while a client already holds a complete request. Returns 0 on
// time-out, -1 when the wait failed (EINTR included), 1 when something is
// ready, 2 when a client socket also reported a hang-up or error (the host
// should probe). What it found is kept for the next VornstPoll, which then
// visits only the clients with something to do.
int VornstWait(Vornst* server, int timeoutMs);

// A descriptor of the host's (say, its own small HTTP side) that the server's
// poller watches beside the server's sockets, so that one VornstWait sleeps
// for both. When fd is reported, fn(arg, fd, what) runs inside VornstWait or
// VornstPoll, with what the PollReport bits; fn may call VornstWatch and
// VornstUnwatch itself. At most READY_HOST_FDS (VornstReady.h) at once.
typedef void (*VornstHostFn)(void* arg, int fd, unsigned what);
// Starts watching fd, or changes its interest, callback and arg. 0, or -1
// when the table is full or the poller refused (nothing changed then).
int VornstWatch(Vornst* server, int fd, PollInterest interest, VornstHostFn fn, void* arg);
// Stops watching fd; nothing when it is not watched. Call it before closing fd.
void VornstUnwatch(Vornst* server, int fd);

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
// installing an authorizer (the caller installs one). Returns the last row's
// Idx + 1 when every statement ran, the failing row's Idx, or 0 when no row
// was selected or the selection failed.
int execDB(sqlite3* db, int first, int last);
