// Vornct: the client record, its output path, the liveness probe and what the
// connection waits for. The output path never waits: whatever the socket does
// not take at once waits in the client's queue, and no new request is read
// while anything is queued, so a client that stops reading only holds up
// itself.
#include "Vornct.h"

#include <sys/random.h>

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Alloc.h"
#include "Chink.h"
#include "Chunk.h"
#include "Files.h"
#include "Socket.h"
#include "VornctInternal.h"
#include "VornstStats.h"
#include "VornstTurn.h"

namespace {

constexpr char kCR = 13;
constexpr char kETX = 3;

// Releases what VornctInit made, leaving the socket alone.
void ReleaseParts(Vornct* c) {
  TransportEnd(&c->transport);
  if (c->queue) ChunkDestroy(c->queue);
  if (c->input) ChinkDestroy(c->input);
  if (c->rowBuf) ChinkDestroy(c->rowBuf);
  VornFree(c);
}

bool Queued(const Vornct* c) {
  return (c->queue && ChunkGrossSize(c->queue) != 0) || TransportUnsent(&c->transport) > 0;
}

// Whether the read loop could take another read step. Before the first poll
// the buffer does not exist yet; it will be made empty with inLimit, so it
// can take one exactly when such a buffer could.
bool InputCanTakeMore(const Vornct* c) {
  if (c->input) return ChinkCanTake(c->input, VORNCT_READ_STEP);
  return ChinkFreshCanTake(c->inLimit, VORNCT_READ_STEP);
}

// The first complete request in the input, still ended by its break byte;
// null when there is none.
const char* NextRequest(const Vornct* c) {
  if (!c->input) return nullptr;
  int start = 0;
  if (ChinkFindRequest(c->input, &start) == 0) return nullptr;
  return c->input->data + start;
}

// Whether a request runs SQL on the shared handle: plain SQL, or the EXEC
// command (the one in-band command that does). The request is still ended by
// its break byte in the input.
bool RunsSql(const char* request) {
  const VornstRequestKind kind = VornctRequestKind(request);
  return kind == RequestSql || kind == RequestExec;
}

Vornct* Make(const VornctEnv* env, sqlite3* db, int id, int sock, Vornsec* sec, int netLevel,
             int spare, int outLimit, int inLimit, int maxRecords) {
  auto* c = static_cast<Vornct*>(VornMalloc(sizeof(Vornct)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->env = env;
  c->turn = env ? env->turn : nullptr;
  c->share = env ? env->share : nullptr;
  c->sec = sec;
  c->id = id;
  c->sock = sock;
  c->netLevel = netLevel;
  c->spare = spare;
  c->outLimit = outLimit;
  c->inLimit = inLimit;
  c->maxRecords = maxRecords;
  c->transport = TransportPlain(sock);

  SocketSetLinger(sock, VORNCT_LINGER_SECONDS);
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
  c->bornMs = ClockNowMs();
  // Without randomness the key stays 0, which cancels nothing.
  unsigned long long key = 0;
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) {
    c->cancelKey = key;
  }
  VornctCheck(c);
  return c;
}

}  // namespace

Vornct* VornctInit(sqlite3* db, int id, int sock, Vornsec* sec, int netLevel, int spare,
                   int outLimit, int inLimit, int maxRecords) {
  return Make(nullptr, db, id, sock, sec, netLevel, spare, outLimit, inLimit, maxRecords);
}

Vornct* VornctAdmit(const VornctEnv* env, int id, int sock, int netLevel, const char* peer) {
  Vornct* c = Make(env, env->db, id, sock, env->sec, netLevel, env->spare, env->outLimit,
                   env->inLimit, env->maxRecords);
  if (c) snprintf(c->peer, sizeof c->peer, "%s", peer);
  return c;
}

int VornctStartTls(Vornct* c, TlsServer* tls, int required, int handshakeMs) {
  return TransportStartTls(&c->transport, tls, required, handshakeMs);
}

int VornctAdopt(Vornct* c, Transport transport, const char* bytes, int n) {
  c->transport = transport;
  if (n <= 0) return 0;
  c->input = ChinkMake(c->inLimit);
  return c->input && ChinkAdd(c->input, bytes, n) >= 0 ? 0 : -1;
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
  if (!Queued(c)) {
    if (len <= 0) return 0;
    // A TLS session takes a record per send, so a long piece takes a few.
    // A failed send counts as nothing taken here; it marks the peer gone for
    // the probe, which removes it.
    while (taken < len && !Queued(c)) {
      const IoResult r = TransportSend(&c->transport, data + taken, len - taken);
      if (r.status != IoTook) {
        if (r.status == IoFailed) c->sendFailed = 1;
        break;
      }
      VornstCount(Env(c).stats, StatBytesOut, static_cast<uint64_t>(r.n));
      taken += r.n;
    }
    if (taken == len) {
      VornctCheck(c);
      return len;
    }
    // The send timeout counts from the moment the reply begins to wait.
    c->stallMs = ClockNowMs();
  }
  const int rest = len - taken;
  if (rest > 0 && ChunkAdd(c->queue, data + taken, rest) != 0) {
    static const char kLost[] = "\nMemory error not yet handled\n";
    fwrite(kLost, 1, sizeof kLost - 1, stderr);
    // Going on would hand the peer the rest of the reply with these bytes
    // missing and no way to tell. Ending the connection instead leaves it a
    // reply without its end line, which it can tell; nothing sent after this
    // reaches it, and the next probe finds the client dead.
    SocketShutdown(c->sock);
  }
  return TrySend(c);
}

int TrySend(Vornct* c) {
  // Bytes the session encrypted go first: they stand before the whole queue.
  const IoResult flushed = TransportFlush(&c->transport);
  if (flushed.status == IoFailed) c->sendFailed = 1;
  bool blocked = flushed.status != IoTook;
  bool moved = false;
  while (!blocked) {
    const int n = ChunkLeadSz(c->queue);
    if (n == 0) break;
    const IoResult r = TransportSend(&c->transport, ChunkLead(c->queue), n);
    if (r.status != IoTook) {  // would block or failed: the queue stays as it was
      // A failure (reset, broken pipe) is final: the probe removes the client.
      if (r.status == IoFailed) c->sendFailed = 1;
      break;
    }
    ChunkConsume(c->queue, r.n);  // exactly what the transport took
    VornstCount(Env(c).stats, StatBytesOut, static_cast<uint64_t>(r.n));
    moved = true;
  }
  if (moved) c->stallMs = ClockNowMs();
  VornctCheck(c);
  return Queued(c) ? -1 : 0;
}

int VornctVer(Vornct* c) {
  if (c->sendFailed) return -1;
  // A closing client is gone once its last line has left and the peer has
  // ended its side (or its grace has run out, VornctOverdue).
  if (c->closing && !Queued(c) && c->finSent && c->peerShut) return -1;
  const IoResult r = TransportPeek(&c->transport);
  if (r.status == IoFailed || SocketPendingError(c->sock)) return -1;
  // Closed with nothing left to read: gone once nothing is left to serve or
  // send. A peer that only shut its sending side (as many one-shot clients
  // do) still reads: the requests it sent before are served, one per serve
  // pass, and their replies sent in full. One that closed for good makes the
  // sends fail (or stall, for the send timeout), and that removes it.
  if (r.status == IoEnded) {
    c->peerShut = 1;
    if (!VornctHasRequest(c) && !Queued(c)) return -1;
  }
  // Unread bytes keep a closed peer alive only while they can still come to
  // something: a complete request to serve, or room to read more into.
  if (r.status == IoTook && SocketPeerShutSending(c->sock) && !VornctHasRequest(c) &&
      !InputCanTakeMore(c)) {
    return -1;
  }
  const long queued = c->queue ? ChunkGrossSize(c->queue) : 0;
  return queued > 0 ? static_cast<int>(queued > INT_MAX ? INT_MAX : queued) : 0;
}

int VornctAwaitsTls(const Vornct* c) { return TransportHandshaking(&c->transport); }

int VornctHasRequest(const Vornct* c) { return c->input && ChinkHoldsRequest(c->input); }

int VornctHeld(const Vornct* c) {
  if (!c->turn) return 0;
  if (c->lockHeld && ClockNowMs() - c->lockTryMs < TURN_LOCK_RETRY_MS) return 1;
  if (TurnMayRun(c->turn, c)) return 0;
  const char* request = NextRequest(c);
  return request && RunsSql(request) ? 1 : 0;
}

int VornctCanTakeTurn(const Vornct* c) { return !Queued(c) && !c->closing; }

void VornctCloseWith(Vornct* c, const char* line) {
  if (c->closing) return;
  if (c->reply) {
    // Inside a request (or a pass of them): the last reply follows what is
    // held, through the same reply, so the bytes keep their order.
    c->reply->Line(line);
    c->reply->Line(":OK");
  } else {
    VornctReply out(c);
    out.Line(line);
    out.Line(":OK");
  }
  c->closing = 1;
  VornctCheck(c);
}

VornctWant VornctInterest(const Vornct* c) {
  if (Queued(c)) return c->peerShut ? VornctWantsRoomOnly : VornctWantsRoom;
  if (c->closing) {
    if (!c->finSent) return VornctHoldsInput;  // serve now: shut the sending side
    return c->peerShut ? VornctIsDone : VornctWantsInput;
  }
  if (VornctHeld(c)) {
    // A peer that shut its sending side stays readable (the end of the
    // stream) for as long as it waits.
    return InputCanTakeMore(c) && !SocketPeerShutSending(c->sock) ? VornctHeldReading
                                                                  : VornctHeldWaiting;
  }
  if (VornctHasRequest(c)) return VornctHoldsRequest;
  // Such a client's socket may stay readable for ever, yet nothing can be
  // taken in until the peer goes.
  if (!InputCanTakeMore(c)) return VornctWantsHangUp;
  // The socket may have nothing more to say about bytes the session holds.
  if (TransportBuffered(&c->transport) > 0) return VornctHoldsInput;
  return VornctWantsInput;
}

VornctOverstay VornctOverdue(const Vornct* c, long long nowMs) {
  if (c->closing && c->finSent && nowMs >= c->closeByMs) return VornctCloseDone;
  const VornctLimits* l = &Env(c).limits;
  if (l->loginTimeoutMs > 0 && !c->loggedIn && nowMs - c->bornMs >= l->loginTimeoutMs) {
    return VornctLoginOverdue;
  }
  if (l->sendTimeoutMs > 0 && Queued(c) && nowMs - c->stallMs >= l->sendTimeoutMs) {
    return VornctSendStalled;
  }
  return VornctInTime;
}

#ifndef NDEBUG
void VornctCheck(const Vornct* c) {
  assert(c);
  assert(memchr(c->user, 0, sizeof c->user) && memchr(c->pass, 0, sizeof c->pass));
  assert(c->term == kCR || c->term == kETX);
  assert(c->rows >= 0);
  if (c->input) {
    ChinkCheck(c->input);
    // The input breaks requests at the terminator in force.
    assert(c->term == kETX ? c->input->break1 == kETX && c->input->break2 == kETX
                           : c->input->break1 == kCR && c->input->break2 == '\n');
  }
  if (c->rowBuf) ChinkCheck(c->rowBuf);
  if (c->queue) ChunkCheck(c->queue);
  assert(c->transport.fd == c->sock);
}
#endif
