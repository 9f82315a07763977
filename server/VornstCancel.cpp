// Cancelling a running request from another connection. A request runs to
// its end inside one poll, so a cancel request sent while it runs would wait
// behind it: the statement's progress check therefore calls
// VornstLookForCancels now and then, which takes new connections off the
// listener and carries out a cancel request that stands first in one. Those
// connections are admitted as usual once the request has ended.
#include <cstdio>
#include <cstring>

#include "Socket.h"
#include "Transport.h"
#include "Vornct.h"
#include "Vornsec.h"
#include "Vornst.h"
#include "VornstStats.h"

namespace {

// The bytes looked at: a cancel request is about 45.
constexpr int kLookBytes = static_cast<int>(sizeof(Vornst::Early::bytes));
constexpr char kCancel[] = ":PPRAGMA CANCEL ";

// The bytes that end a request on a connection still in line mode.
bool IsBreak(char b) { return b == '\r' || b == '\n' || b == 0; }

// Where the first request of bytes[0, n) stands: a cancel request from
// *start to *end (its break byte at *end): 1; not one, or too long to be
// one: 0; not known yet: -1.
int FindCancel(const char* bytes, int n, int* start, int* end) {
  int a = 0;
  while (a < n && IsBreak(bytes[a])) ++a;
  int b = a;
  while (b < n && !IsBreak(bytes[b])) ++b;
  const int have = b - a;
  const bool complete = b < n;
  const int keyLen = static_cast<int>(sizeof kCancel - 1);
  const int compared = have < keyLen ? have : keyLen;
  if (strncmp(bytes + a, kCancel, static_cast<size_t>(compared)) != 0 ||
      (complete && have < keyLen)) {
    return 0;  // some other request: the admitted client serves it
  }
  if (!complete) return n >= kLookBytes ? 0 : -1;
  *start = a;
  *end = b;
  return 1;
}

// Carries out the cancel request at request (NUL-ended) from peer: the reply
// in reply (VORNCT_REPLY_BYTES); its length, or 0 when the peer's network is
// refused (its admission then refuses it too).
int RunCancel(Vornst* server, int sock, char* request, char* reply) {
  char peer[SOCKET_PEER_TEXT_BYTES];
  if (SocketPeerText(sock, peer, sizeof peer) != 0) return 0;
  const int netLevel = VornsecGetNetLevel(server->sec, peer);
  if (netLevel == 0) return 0;
  // The one dispatch of the in-band commands runs it, on a record that holds
  // just what a command needs: it is a cancel request, and nothing else runs.
  Vornct asker;
  memset(&asker, 0, sizeof asker);
  asker.term = '\r';
  asker.netLevel = netLevel;
  asker.env = &server->clientEnv;
  snprintf(asker.peer, sizeof asker.peer, "%s", peer);
  VornstCountRequest(server->stats, RequestCancel, 0);
  return DoPPragma(&asker, reply, request + 8);
}

// Plain bytes: peeked at, and only a cancel request is taken off the socket.
// True when one was answered: the connection has done its part.
bool LookAtPlain(Vornst* server, Vornst::Early* e) {
  char bytes[kLookBytes + 1];
  const IoResult got = SocketPeekBytes(e->sock, bytes, kLookBytes);
  if (got.status == IoWouldBlock) return false;
  if (got.status != IoTook) {
    e->looked = 1;  // closed or reset: the admission finds out
    return false;
  }
  int start = 0, end = 0;
  const int found = FindCancel(bytes, got.n, &start, &end);
  if (found < 0) return false;
  e->looked = 1;
  if (found == 0) return false;
  // Taken off the socket, so that the admitted client does not run it again.
  char sink[kLookBytes];
  if (SocketReceive(e->sock, sink, end + 1).n != end + 1) return false;
  bytes[end] = 0;
  char reply[VORNCT_REPLY_BYTES];
  const int n = RunCancel(server, e->sock, bytes + start, reply);
  if (n == 0) return false;
  (void)SendNoSignal(e->sock, reply, n);
  return true;
}

// Over the connection's transport (a TLS session, or plain bytes when the
// server lets a peer stay plain): what it takes stays in e for the client.
// True when a cancel request was answered.
bool LookAtTransport(Vornst* server, Vornst::Early* e) {
  while (e->have < kLookBytes) {
    const IoResult r = TransportReceive(&e->transport, e->bytes + e->have, kLookBytes - e->have);
    TransportFlush(&e->transport);  // the handshake's own messages
    if (r.status == IoWouldBlock) break;
    if (r.status != IoTook) {
      e->looked = 1;  // failed or ended: the admission and the probe find out
      return false;
    }
    e->have += r.n;
  }
  int start = 0, end = 0;
  const int found = FindCancel(e->bytes, e->have, &start, &end);
  if (found < 0) return false;
  e->looked = 1;
  if (found == 0) return false;
  char request[kLookBytes + 1];
  memcpy(request, e->bytes + start, static_cast<size_t>(end - start));
  request[end - start] = 0;
  // What came behind the cancel request stays for the client.
  e->have -= end + 1;
  memmove(e->bytes, e->bytes + end + 1, static_cast<size_t>(e->have));
  char reply[VORNCT_REPLY_BYTES];
  const int n = RunCancel(server, e->sock, request, reply);
  if (n == 0) return false;
  if (TransportSend(&e->transport, reply, n).status == IoTook) TransportFlush(&e->transport);
  return true;
}

}  // namespace

void VornstLookForCancels(void* arg) {
  auto* server = static_cast<Vornst*>(arg);
  const int room = static_cast<int>(sizeof server->early / sizeof server->early[0]);
  while (server->earlyCount < room && !server->outOfDescriptors) {
    const int sock = SocketAccept(server->listenSocket);
    if (sock <= 0) break;
    Vornst::Early& e = server->early[server->earlyCount++];
    e.sock = sock;
    e.looked = 0;
    e.have = 0;
    e.transport = TransportPlain(sock);
    e.started = 0;
    if (server->tls) {
      if (SetNonBlocking(sock) == 0 &&
          TransportStartTls(&e.transport, server->tls, server->tlsRequired,
                            server->tlsHandshakeMs) == 0) {
        e.started = 1;
      } else {
        e.looked = 1;  // the admission starts it, or gives it up
      }
    }
  }
  // A connection whose cancel request was answered has done its part and
  // ends here, so that a client that asks again and again cannot fill the
  // room; the others keep their order for the admission.
  int kept = 0;
  for (int i = 0; i < server->earlyCount; ++i) {
    Vornst::Early& e = server->early[i];
    bool answered = false;
    if (!e.looked) answered = e.started ? LookAtTransport(server, &e) : LookAtPlain(server, &e);
    if (answered) {
      if (e.started) TransportEnd(&e.transport);
      CloseNow(e.sock);
      continue;
    }
    if (kept != i) server->early[kept] = e;
    kept++;
  }
  server->earlyCount = kept;
}
