// Cancelling a running request from another connection. A request runs to
// its end inside one poll, so a cancel request sent while it runs would wait
// behind it: the statement's progress check therefore calls
// VornstLookForCancels now and then, which takes new connections off the
// listener and carries out a cancel request that stands first in one. Those
// connections are admitted as usual once the request has ended.
#include <cstdio>
#include <cstring>

#include "Socket.h"
#include "Vornct.h"
#include "Vornsec.h"
#include "Vornst.h"
#include "VornstStats.h"

namespace {

// The bytes looked at: a cancel request is about 45.
constexpr int kPeekBytes = 128;
constexpr char kCancel[] = ":PPRAGMA CANCEL ";

// The bytes that end a request on a connection still in line mode.
bool IsBreak(char b) { return b == '\r' || b == '\n' || b == 0; }

// Looks at the first request of the early connection e; carries out and
// answers a cancel request standing there. Marks e looked once nothing more
// can come of it.
void LookAt(Vornst* server, Vornst::Early* e) {
  char bytes[kPeekBytes + 1];
  const IoResult got = SocketPeekBytes(e->sock, bytes, kPeekBytes);
  if (got.status == IoWouldBlock) return;
  if (got.status != IoTook) {
    e->looked = 1;  // closed or reset: the admission finds out
    return;
  }
  int start = 0;
  while (start < got.n && IsBreak(bytes[start])) ++start;
  int end = start;
  while (end < got.n && !IsBreak(bytes[end])) ++end;
  const int have = end - start;
  const bool complete = end < got.n;
  const int keyLen = static_cast<int>(sizeof kCancel - 1);
  const int compared = have < keyLen ? have : keyLen;
  if (strncmp(bytes + start, kCancel, static_cast<size_t>(compared)) != 0 ||
      (complete && have < keyLen)) {
    e->looked = 1;  // some other request: the admitted client serves it
    return;
  }
  if (!complete) {
    if (got.n == kPeekBytes) e->looked = 1;  // too long to be a cancel request
    return;  // the rest is still to come
  }
  e->looked = 1;
  char peer[SOCKET_PEER_TEXT_BYTES];
  if (SocketPeerText(e->sock, peer, sizeof peer) != 0) return;
  const int netLevel = VornsecGetNetLevel(server->sec, peer);
  if (netLevel == 0) return;  // the admission refuses it
  // Taken off the socket, so that the admitted client does not run it again.
  char sink[kPeekBytes];
  if (SocketReceive(e->sock, sink, end + 1).n != end + 1) return;
  bytes[end] = 0;
  // The one dispatch of the in-band commands runs it, on a record that holds
  // just what a command needs: it is a cancel request, and nothing else runs.
  Vornct asker;
  memset(&asker, 0, sizeof asker);
  asker.term = '\r';
  asker.netLevel = netLevel;
  asker.env = &server->clientEnv;
  snprintf(asker.peer, sizeof asker.peer, "%s", peer);
  char reply[VORNCT_REPLY_BYTES];
  const int n = DoPPragma(&asker, reply, bytes + start + 8);
  VornstCountRequest(server->stats, RequestCancel, 0);
  (void)SendNoSignal(e->sock, reply, n);
}

}  // namespace

void VornstLookForCancels(void* arg) {
  auto* server = static_cast<Vornst*>(arg);
  if (server->tls && server->tlsRequired) return;
  const int room = static_cast<int>(sizeof server->early / sizeof server->early[0]);
  while (server->earlyCount < room && !server->outOfDescriptors) {
    const int sock = SocketAccept(server->listenSocket);
    if (sock <= 0) break;
    server->early[server->earlyCount++] = {sock, 0};
  }
  for (int i = 0; i < server->earlyCount; ++i) {
    if (!server->early[i].looked) LookAt(server, &server->early[i]);
  }
}
