#include "Vornst.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "Alloc.h"
#include "Chunk.h"
#include "Engine.h"
#include "Files.h"
#include "Socket.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "Vornsec.h"
#include "VornsecInternal.h"
#include "VornstAttached.h"
#include "VornstCalls.h"
#include "VornstReady.h"
#include "VornstStats.h"
#include "VornctKeptRead.h"

namespace {

// Written raw in one send to a peer turned away for the client limit: an HTTP
// status line, an empty line and an error line ending in a lone CR. 47 bytes,
// no terminator byte.
constexpr char kBusyReply[] = "HTTP/1.1 503 Unavailable\r\n\r\n:Err: Server Busy \r";
constexpr int kBusyReplyBytes = sizeof kBusyReply - 1;
static_assert(kBusyReplyBytes == 47, "the busy reply is 47 bytes on the wire");

// The least listen backlog; the kernel may cap it lower (somaxconn).
constexpr int kBacklog = 1024;

void LogLine(const Vornst* server, const char* module, const char* message) {
  if (server->logFn) server->logFn(module, message, 0);
}

// The served and access-control files that did not exist before a start:
// a start that fails takes back the ones it made, while they are still empty
// (the store and the engine write nothing to a file they merely open).
class FilesMadeAtStart {
 public:
  FilesMadeAtStart(const char* dbPath, const char* secPath)
      : db_(dbPath && !FileExists(dbPath) ? dbPath : nullptr),
        sec_(secPath && !FileExists(secPath) ? secPath : nullptr) {}
  ~FilesMadeAtStart() {
    if (kept_) return;
    FileRemoveIfEmpty(db_);
    FileRemoveIfEmpty(sec_);
  }
  void Keep() { kept_ = true; }

 private:
  const char* db_;
  const char* sec_;
  bool kept_ = false;
};

// Discards what a refused peer already sent, so that closing the socket ends
// the connection with a FIN behind the busy reply rather than a reset that can
// make the peer drop it. Bounded: a peer that keeps sending is cut off anyway.
void DiscardPendingInput(int sock) {
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    if (SocketReceive(sock, sink, sizeof sink).status != IoTook) return;
  }
}

// The number of the lastId-th creation attempt (see idStride); a record made
// by hand with a zero stride counts as a lone server. Unsigned arithmetic:
// past INT_MAX it wraps rather than overflowing.
int ClientNumber(const Vornst* server) {
  const unsigned stride = server->idStride > 1 ? static_cast<unsigned>(server->idStride) : 1u;
  const unsigned offset = server->idStride > 1 ? static_cast<unsigned>(server->idOffset) : 0u;
  const unsigned n = static_cast<unsigned>(server->lastId) - 1u;
  return static_cast<int>(offset + 1u + n * stride);
}

// Every pending connection up to the bound: each one left in the backlog
// would wait a whole poll, and a flood of them minutes. Those beyond the
// client limit get the busy reply at once from MakeNewClient.
void AcceptPending(Vornst* server) {
  for (int i = 0; i < VORNST_ACCEPTS_PER_POLL; ++i) {
    const int sock = SocketAccept(server->listenSocket);
    if (sock == -2) {
      // The listener would stay ready and every wait return at once: it is
      // not watched until a client leaves and frees a descriptor.
      if (ReadyPauseListener(server->ready, true) == 0 && !server->outOfDescriptors) {
        server->outOfDescriptors = 1;
        LogLine(server, "Vornst",
                "Out of file descriptors: not accepting connections until a client leaves");
      }
      return;
    }
    if (sock <= 0) return;
    MakeNewClient(server, sock);
  }
}

void Remove(Vornst* server, Vornct* client, const char* format) {
  char line[128];
  snprintf(line, sizeof line, format, client->peer);
  LogLine(server, "Vornst", line);
  RemoveClient(server, client);
}

void Probe(Vornst* server, Vornct* client) {
  if (VornctVer(client) >= 0) return;
  if (const char* why = TransportFailure(&client->transport)) {
    char line[288];
    snprintf(line, sizeof line, "Closing client from %s: %s", client->peer, why);
    LogLine(server, "Vornst", line);
  }
  Remove(server, client, "Removing dead client from %s");
}

// The time limits need no news from a socket, so every client is looked at.
void RemoveOverdue(Vornst* server) {
  const long long now = ClockNowMs();
  ClientNode* node = server->clients;
  while (node) {
    ClientNode* next = node->next;
    switch (VornctOverdue(node->client, now)) {
      case VornctInTime:
        break;
      case VornctLoginOverdue:
        Remove(server, node->client,
               "Closing connection from %s: no login within the login timeout");
        break;
      case VornctSendStalled:
        Remove(server, node->client,
               "Closing connection from %s: its reply made no progress within the send timeout");
        break;
      case VornctCloseDone:
        Remove(server, node->client, "Removing dead client from %s");
        break;
    }
    node = next;
  }
}

// After a serve visit: watch the client's socket for what the client now
// waits for, and list it for the next pass at once when it can be served
// without news from the socket.
void Rearm(VornstReady* r, Vornct* c) {
  const VornctWant want = VornctInterest(c);
  PollInterest interest = PollForInput;
  switch (want) {
    case VornctWantsInput:
      interest = PollForInput;
      break;
    case VornctWantsRoom:
      interest = PollForRoom;
      break;
    case VornctWantsRoomOnly:
      interest = PollForRoomOnly;
      break;
    case VornctHeldReading:  // read within the input limit while it waits
      interest = PollForInput;
      break;
    case VornctWantsHangUp:
    case VornctHoldsRequest:  // served whatever the socket says
    case VornctHoldsInput:
    case VornctIsDone:  // the probe ends it
      interest = PollForHangUp;
      break;
    case VornctHeldWaiting:  // listed again when its turn may have come
      interest = PollForReset;
      break;
  }
  if ((want == VornctHeldReading || want == VornctHeldWaiting) && c->turn) {
    c->turn->anyHeld = 1;
  }
  if (ReadyWatch(r, c, interest) != 0) {
    // The poller could not follow the client (out of kernel memory). It
    // would wait on the wrong news for ever, so it is ended: the peer sees
    // the end of the stream and the next probe removes the client.
    SocketShutdown(c->sock);
    ReadyListProbe(r, c);
    return;
  }
  if (want == VornctHoldsRequest || want == VornctHoldsInput) ReadyListServe(r, c);
  if (want == VornctIsDone) ReadyListProbe(r, c);
}

// An owner past its idle time or its transaction time limit loses its
// transaction and its connection, so that one forgotten or greedy session
// cannot hold every other client (and every other process) off the database.
void EndOverdueOwner(Vornst* server) {
  if (!server->turn.owner) return;  // the clock is read only when there is an owner
  if (Vornct* owner = TurnEndOverdue(server, ClockNowMs())) Rearm(server->ready, owner);
}

// sqlite3_open reads nothing of the file, so one that is not a database
// would open fine and fail every request later. One small read of the schema
// tells now. A lock that another process holds at this moment is no reason
// not to start: requests meet it, or not, when they run.
bool Readable(sqlite3* db) {
  const int rc = sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// After each request a client's serve call ran: whose turn it is now, and
// what it attached.
void AfterRequest(void* arg, Vornct* c) {
  auto* server = static_cast<Vornst*>(arg);
  TurnAfterRequest(server, c);
  AttachedAfterRequest(server, c);
}

// Group commit: the listed clients whose next request is an autocommit
// write share one transaction. Only while no transaction is owned and
// nobody waits in line, so an owner is never grouped and the line keeps its
// order. Moves the members to the front of list and returns how many were
// served; 0 when no group happened, and then every request is left to be
// served alone by the pass.
int ServeGroup(Vornst* server, Vornct** list, int count) {
  if (!server->db || server->readOnly || server->turn.owner || server->turn.firstWaiting ||
      !sqlite3_get_autocommit(server->db)) {
    return 0;
  }
  int members = 0;
  for (int i = 0; i < count && members < VORNST_GROUP_MOST; ++i) {
    VornctTakeInput(list[i]);
    if (VornctGroupable(list[i]) && !VornctHeld(list[i])) std::swap(list[i], list[members++]);
  }
  if (members < 2 || VornctServeGroup(server->db, list, members) == 0) return 0;
  VornstCount(server->stats, StatGroupCommits);
  VornstCount(server->stats, StatGroupedWrites, static_cast<uint64_t>(members));
  for (int i = 0; i < members; ++i) AfterRequest(server, list[i]);
  return members;
}

}  // namespace

Vornst* VornstInit(LogFn logFn, const char* dbPath, const char* secPath, int port, int maxClients,
                   int spare, int outLimit, int inLimit, int maxRecords) {
  VornstOptions options;
  options.port = port;
  options.maxClients = maxClients;
  options.spare = spare;
  options.outLimit = outLimit;
  options.inLimit = inLimit;
  options.maxRecords = maxRecords;
  return VornstStart(logFn, dbPath, secPath, options);
}

Vornst* VornstStart(LogFn logFn, const char* dbPath, const char* secPath,
                    const VornstOptions& options) {
  if (options.idStride < 1 || options.idOffset < 0 || options.idOffset >= options.idStride) {
    return nullptr;
  }
  auto* server = static_cast<Vornst*>(VornMalloc(sizeof(Vornst)));
  if (!server) return nullptr;
  server->logFn = logFn;
  server->listenSocket = 0;
  server->maxClients = options.maxClients;
  server->dbPath = nullptr;
  server->db = nullptr;
  server->sec = nullptr;
  server->clients = nullptr;
  server->lastId = options.firstId;
  server->ready = nullptr;
  server->turn = VornstTurn{};
  server->share = VornctShare{};
  server->attached = nullptr;
  server->calls = nullptr;
  server->txnIdleTimeoutMs = options.txnIdleTimeoutMs;
  server->idStride = options.idStride;
  server->idOffset = options.idOffset;
  server->busyWaitMs = options.busyWaitMs;
  server->readOnly = options.readOnly ? 1 : 0;
  server->stats = options.stats;
  server->tls = options.tls;
  server->tlsRequired = options.tlsRequired ? 1 : 0;
  server->tlsHandshakeMs = options.tlsHandshakeMs;
  server->txnMaxMs = options.txnMaxMs;
  server->outOfDescriptors = 0;
  server->groupCommit = options.groupCommit ? 1 : 0;
  server->clientEnv = VornctEnv{};
  VornctEnv& env = server->clientEnv;
  env.spare = options.spare;
  env.outLimit = options.outLimit;
  env.inLimit = options.inLimit;
  env.maxRecords = options.maxRecords;
  env.limits = options.limits;
  env.logFn = logFn;
  env.stats = options.stats;
  env.slowMs = options.slowMs;
  env.readOnly = server->readOnly;
  env.turn = &server->turn;
  env.lockWaitMs = server->busyWaitMs;
  env.share = &server->share;
  new (&server->ownRunning) VornctRunning{};
  if (options.cancelBoard && options.cancelSelf >= 0 &&
      options.cancelSelf < options.cancelBoardSize) {
    env.cancels = VornctCancels{options.cancelBoard, options.cancelBoardSize, options.cancelSelf,
                                VornstLookForCancels, server};
  } else {
    env.cancels = VornctCancels{&server->ownRunning, 1, 0, VornstLookForCancels, server};
  }
  server->earlyCount = 0;

  // Every return below destroys the server first, so the files are closed
  // before one is taken back.
  FilesMadeAtStart made(dbPath, secPath);
  // The store logs its own line ("Sec db opened" / "Sec db open error").
  server->sec = VornsecOpen(secPath);
  if (!server->sec) {
    VornstDestroy(server);
    return nullptr;
  }

  server->dbPath = dbPath;
  // Read-only: the engine itself refuses to write the file, beneath the
  // authorizer's refusals; a missing file is an error rather than created.
  // No mutex on the handle: only the thread that runs this server's polls
  // ever uses it, and with a mutex every value read from a result row took
  // and released a lock of its own.
  const int openFlags =
      (server->readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
      SQLITE_OPEN_NOMUTEX;
  // Through the read gate (VornstCalls.h), so that no statement reads on for
  // long past its request's time limit.
  if (sqlite3_open_v2(dbPath, &server->db, openFlags, CallsGateReads()) != SQLITE_OK ||
      EngineHarden(server->db) != 0 || !Readable(server->db)) {
    // A failed open may still hand back a connection; VornstDestroy closes it.
    char line[1024];
    const int why = server->db ? sqlite3_system_errno(server->db) : 0;
    snprintf(line, sizeof line, "Open db failed: %s: %s%s%s%s", dbPath,
             server->db ? sqlite3_errmsg(server->db) : "out of memory", why ? " (" : "",
             why ? strerror(why) : "", why ? ")" : "");
    LogLine(server, "Vornst", line);
    VornstDestroy(server);
    return nullptr;
  }
  LogLine(server, "Vornst", "db opened");
  server->clientEnv.db = server->db;
  server->clientEnv.sec = server->sec;
  // No busy handler: a request that meets another connection's lock is held
  // and tried again from the event loop (VornstTurn.h), never waited for
  // inside the engine while other clients wait.
  server->calls = CallsMake(server->db, options.limits.maxValueBytes, options.inLimit);
  if (!server->calls) {
    LogLine(server, "Vornst", "Open db failed");
    VornstDestroy(server);
    return nullptr;
  }
  // The engine's own checkpoints: in WAL mode a follower's open read keeps
  // the engine from starting the WAL over until the follower has shipped it.
  sqlite3_wal_autocheckpoint(server->db, options.walAutocheckpoint);
  VornctShareOpen(&server->share, server->db);

  const int fd = SocketOpenTcp();
  if (fd <= 0) {
    LogLine(server, "Vornst", "Failed to open server socket");
    VornstDestroy(server);
    return nullptr;
  }
  server->listenSocket = fd;

  // SO_REUSEADDR: a restart binds the port that the connections of the
  // server before it still hold in TIME_WAIT; a port that another socket
  // listens on still fails. SO_REUSEPORT only where the port is meant to be
  // shared by several servers of this user.
  SocketSetReuseAddress(fd);
  const int bound = options.reusePort && SocketSetReusePort(fd) != 0
                        ? SocketBindFailed
                        : SocketBindAt(fd, options.address.c_str(), options.port);
  if (bound != SocketBound) {
    char line[256];
    snprintf(line, sizeof line, "Could not bind socket: %s:%d: %s", options.address.c_str(),
             options.port & 0xffff, SocketBindWhy(bound));
    LogLine(server, "Vornst", line);
    VornstDestroy(server);
    return nullptr;
  }
  if (SetNonBlocking(fd) != 0) {
    VornstDestroy(server);
    return nullptr;
  }
  SocketSetLinger(fd, VORNCT_LINGER_SECONDS);
  // A burst of peers beyond the client limit must reach accept, to get the
  // busy reply at once: a backlog of only maxClients would drop their
  // handshakes, and each would wait for its retransmission (1 s, 3 s, 7 s...).
  // Servers that share the port keep a backlog of their share: with more,
  // the kernel was seen to spread connections over them unevenly, past one
  // server's share of the client limit.
  const int backlog =
      options.reusePort || options.maxClients > kBacklog ? options.maxClients : kBacklog;
  if (SocketListen(fd, backlog) != 0) {
    VornstDestroy(server);
    return nullptr;
  }
  server->ready = ReadyMake(fd);
  if (!server->ready || AttachedMake(server) != 0) {
    VornstDestroy(server);
    return nullptr;
  }
  made.Keep();
  return server;
}

void VornstDestroy(Vornst* server) {
  if (!server) return;
  // What an owner left open never reaches the file: it is rolled back while
  // the handle is still there to do it.
  TurnRollBack(server, "the server is stopping");
  // Destroying a client record touches neither database, so both may go first.
  if (server->sec) {
    VornsecDestroy(server->sec);
    server->sec = nullptr;
  }
  if (server->db) {
    VornctShareClose(&server->share);
    sqlite3_close_v2(server->db);
    server->db = nullptr;
  }
  CallsDestroy(server->calls);
  server->calls = nullptr;
  if (server->listenSocket > 0) {
    CloseNow(server->listenSocket);
    server->listenSocket = 0;
  }
  for (int i = 0; i < server->earlyCount; ++i) {
    if (server->early[i].started) TransportEnd(&server->early[i].transport);
    CloseNow(server->early[i].sock);
  }
  server->earlyCount = 0;
  while (server->clients) RemoveClient(server, server->clients->client);
  ReadyDestroy(server->ready);
  AttachedDestroy(server);
  VornFree(server);
}

namespace {
void Admit(Vornst* server, int sock, Vornst::Early* early);
}  // namespace

void VornstPoll(Vornst* server, int serve) {
  if (!server || !server->ready) return;
  VornstReady* r = server->ready;
  // Reports that VornstWait gathered serve this pass; a pass without a wait
  // before it looks for itself.
  if (!r->fresh) {
    bool hangUp = false;
    ReadyGather(r, 0, &hangUp);
  }
  r->fresh = false;
  EndOverdueOwner(server);
  // Connections taken while a request ran come first, in the order they came.
  if (server->earlyCount > 0) {
    const int n = server->earlyCount;
    server->earlyCount = 0;
    for (int i = 0; i < n; ++i) Admit(server, server->early[i].sock, &server->early[i]);
  }
  if (r->listener) {
    r->listener = false;
    AcceptPending(server);
  }
  int count = 0;
  if (serve) {
    TurnRetryLocked(server, ClockNowMs());
    Vornct** list = ReadyTakeServe(r, &count);
    // The members of a group commit are done for this pass: their next
    // requests wait for the next one, where they may form a group again.
    const int grouped = server->groupCommit && count >= 2 ? ServeGroup(server, list, count) : 0;
    for (int i = 0; i < grouped; ++i) Rearm(r, list[i]);
    for (int i = grouped; i < count; ++i) {
      VornctServe(list[i], VORNST_REQUESTS_PER_PASS, AfterRequest, server);
      Rearm(r, list[i]);
    }
  } else {
    // A handshake's time runs out without a word from the socket.
    if (server->tls) {
      for (ClientNode* n = server->clients; n; n = n->next) {
        if (VornctAwaitsTls(n->client)) ReadyListProbe(r, n->client);
      }
    }
    Vornct** list = ReadyTakeProbe(r, &count);
    for (int i = 0; i < count; ++i) Probe(server, list[i]);
    RemoveOverdue(server);
    TurnWakeHeld(server);
  }
}

void VornstSetLimits(Vornst* server, const VornctLimits* limits) {
  if (!server || !limits) return;
  server->clientEnv.limits = *limits;
  if (server->db) {
    CallsSetLimits(server->calls, server->db, limits->maxValueBytes, server->clientEnv.inLimit);
  }
}

int VornstWait(Vornst* server, int timeoutMs) {
  if (!server || !server->ready) return -1;
  VornstReady* r = server->ready;
  const long long now = ClockNowMs();
  // A request held by a locked file is listed when its retry is due.
  const int retry = TurnRetryLocked(server, now);
  // A kept read that nothing uses is let go when its time is up.
  const int kept = VornctKeptReadIdle(&server->share, now);
  if (server->earlyCount > 0) return 1;  // connections wait to be admitted
  // Only a client listed for serving can hold a complete request: any other
  // one was left by its last VornctPoll without one and has read nothing since.
  for (int i = 0; i < r->serveCount; ++i) {
    const VornctWant want = VornctInterest(r->serveList[i]);
    if (want == VornctHoldsRequest || want == VornctHoldsInput) return 1;
  }
  if (retry >= 0 && (timeoutMs < 0 || retry < timeoutMs)) timeoutMs = retry;
  if (kept >= 0 && (timeoutMs < 0 || kept < timeoutMs)) timeoutMs = kept;
  bool hangUp = false;
  const int n = ReadyGather(r, timeoutMs, &hangUp);
  r->fresh = true;
  if (n <= 0) return n < 0 ? -1 : 0;
  return hangUp ? 2 : 1;
}

namespace {

// MakeNewClient for a socket that may have begun on a transport of its own
// while a request ran (early, or null): the client takes it over, with the
// bytes already taken from it.
void Admit(Vornst* server, int sock, Vornst::Early* early) {
  // Every refusal below ends the session begun early, then closes.
  auto drop = [early](int fd) {
    if (early && early->started) TransportEnd(&early->transport);
    CloseNow(fd);
  };
  char peer[SOCKET_PEER_TEXT_BYTES];
  if (SocketPeerText(sock, peer, sizeof peer) != 0) {
    drop(sock);
    return;
  }

  int netLevel = VornsecGetNetLevel(server->sec, peer);
  if (netLevel == 0) {
    // A peer refused for its network stays unlogged (a scanner must not
    // flood the log), but a store that could not be read refuses everyone,
    // and the operator must be able to see why.
    const char* trouble = VornsecFailureText(server->sec->failure);
    if (trouble) {
      char line[96];
      snprintf(line, sizeof line, "Access-control file %s: refusing %s", trouble, peer);
      LogLine(server, "Vornst", line);
    }
    VornstCount(server->stats, StatRefusedNetwork);
    drop(sock);
    return;
  }
  // On a read-only server no peer keeps a bit that writes rows; what else
  // would write is refused by the authorizer (Vornct.h, readOnly).
  if (server->readOnly) netLevel &= ~(LevelUpdate | LevelInsert | LevelDelete);

  int count = 0;
  for (ClientNode* n = server->clients; n; n = n->next) ++count;
  // A connection the server is closing keeps its place only until its peer
  // has gone: a peer that was told its connection ends and comes straight
  // back must not find its own old connection taking the last place.
  for (ClientNode* n = server->clients; n && count >= server->maxClients;) {
    Vornct* c = n->client;
    n = n->next;
    if (c->closing && VornctVer(c) < 0) {
      Remove(server, c, "Removing dead client from %s");
      --count;
    }
  }
  if (count >= server->maxClients) {
    LogLine(server, "Vornhold", "Too many clients\n");
    VornstCount(server->stats, StatBusy);
    (void)SendNoSignal(sock, kBusyReply, kBusyReplyBytes);
    DiscardPendingInput(sock);
    // The socket inherited the listener's linger; CloseNow never waits on it.
    drop(sock);
    return;
  }

  char line[64];
  snprintf(line, sizeof line, "New connection from %s", peer);
  LogLine(server, "Vornst", line);

  auto* node = static_cast<ClientNode*>(VornMalloc(sizeof(ClientNode)));
  if (!node) {
    drop(sock);
    return;
  }

  // A reply is several sends (rows, then the end line); without this each
  // request would wait on the peer's delayed acknowledgement. No byte changes.
  SocketSetNoDelay(sock);

  ++server->lastId;
  Vornct* client = VornctAdmit(&server->clientEnv, ClientNumber(server), sock, netLevel, peer);
  if (!client) {
    // VornctInit leaves the socket open on failure; this is its one close.
    drop(sock);
    VornFree(node);
    return;
  }
  const bool begun = early && early->started;
  if (begun ? VornctAdopt(client, early->transport, early->bytes, early->have) != 0
            : server->tls && VornctStartTls(client, server->tls, server->tlsRequired,
                                            server->tlsHandshakeMs) != 0) {
    VornctDestroy(client);  // closes the socket, once
    VornFree(node);
    return;
  }
  // Unwatched, the client would never be served: as good as not made.
  if (!server->ready || ReadyAdd(server->ready, client) != 0) {
    VornctDestroy(client);  // closes the socket, once
    VornFree(node);
    return;
  }

  node->prev = nullptr;
  node->client = client;
  node->next = server->clients;
  if (server->clients) server->clients->prev = node;
  server->clients = node;
  VornstCount(server->stats, StatAdmitted);
  if (server->stats) server->stats->clients.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void MakeNewClient(Vornst* server, int sock) { Admit(server, sock, nullptr); }

void RemoveClient(Vornst* server, Vornct* client) {
  if (!server) return;
  ClientNode* node = server->clients;
  while (node && node->client != client) node = node->next;
  if (!node) return;

  if (node->prev) {
    node->prev->next = node->next;
  } else {
    server->clients = node->next;
  }
  if (node->next) node->next->prev = node->prev;
  TurnClientLeaves(server, client);
  AttachedClientLeaves(server, client);
  if (server->ready) ReadyRemove(server->ready, client);

  // Closes the client's socket without waiting for unsent bytes.
  VornctDestroy(node->client);
  VornFree(node);
  // A descriptor is free again: connections waiting in the backlog can be
  // taken (the listener is reported again at once if any are).
  if (server->outOfDescriptors && server->ready && server->listenSocket > 0 &&
      ReadyPauseListener(server->ready, false) == 0) {
    server->outOfDescriptors = 0;
    LogLine(server, "Vornst", "Accepting connections again");
  }
  if (server->stats) server->stats->clients.fetch_sub(1, std::memory_order_relaxed);
}

void VornstRefreshStats(Vornst* server) {
  if (!server || !server->stats) return;
  long long sum = 0;
  long long largest = 0;
  for (const ClientNode* n = server->clients; n; n = n->next) {
    const long q = n->client->queue ? ChunkGrossSize(n->client->queue) : 0;
    sum += q;
    if (q > largest) largest = q;
  }
  server->stats->queuedBytes.store(sum, std::memory_order_relaxed);
  server->stats->queuedBytesLargest.store(largest, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Stored statements: the numbered SQL texts of Vorn_P that the EXEC command
// runs. The selection is collected whole before the first statement runs, so
// statements that change Vorn_P do not change what this call runs. Nothing is
// logged and no error text is collected; the result alone tells how far the
// run got.
// ---------------------------------------------------------------------------

int execDB(sqlite3* db, int first, int last, Vornct* c) {
  if (!db) return 0;
  char sql[128];
  snprintf(sql, sizeof sql, "Select Idx,Query from Vorn_P where Idx between %i and %i", first,
           last);
  char** table = nullptr;
  int rows = 0;
  int columns = 0;
  if (sqlite3_get_table(db, sql, &table, &rows, &columns, nullptr) != SQLITE_OK || rows == 0 ||
      columns != 2) {
    sqlite3_free_table(table);
    return 0;
  }
  int result = 0;
  bool failed = false;
  for (int i = 1; i <= rows && !failed; ++i) {  // row 0 holds the headings
    result = VornsecReadDecimal(table[i * 2]);
    const char* query = table[i * 2 + 1];
    failed = VornctRun(db, query, c ? VornctBegin : nullptr, nullptr, c, nullptr) != SQLITE_OK;
  }
  sqlite3_free_table(table);
  // After a full run the result is one past the last Idx; Idx may be INT_MAX,
  // so the step wraps (to INT_MIN) instead of overflowing.
  return failed ? result : static_cast<int>(static_cast<unsigned int>(result) + 1u);
}
