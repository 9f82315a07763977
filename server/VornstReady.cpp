/*
 * Keeps the set of connected clients by descriptor number and gathers, from the poller's reports,
 * which of them are due for serving or probing. A client enters through ReadyAdd, and ReadyGather
 * then puts reported clients on the serve and probe lists, which the take functions empty into one
 * shared work array. A slot's flags mirror membership of the two lists, so a client stands at most
 * once in each and a list never needs more room than there are slots.
 */
#include "VornstReady.h"

#include <algorithm>
#include <cstring>

#include "Alloc.h"
#include "Vornct.h"

namespace {

// Slots made at the start; the usual descriptor numbers fit without growing.
constexpr int kFirstSlots = 256;
// Reports taken from the poller per gather; more wait for the next one.
constexpr int kReportsPerGather = 256;

// The slot of c, or null when c is not in the set.
ReadySlot* SlotOf(VornstReady* r, const Vornct* c) {
  // A slot counts only if it still names this very client, since a descriptor number can be used
  // again by another one.
  if (!c || c->sock <= 0 || c->sock >= r->slotCount) return nullptr;
  ReadySlot* s = &r->slots[c->sock];
  return s->client == c ? s : nullptr;
}

// Makes room for descriptor number fd in the slots and the three lists.
bool Grow(VornstReady* r, int fd) {
  if (fd < r->slotCount) return true;
  int count = r->slotCount;
  while (count <= fd) count *= 2;
  const size_t list = sizeof(Vornct*) * static_cast<size_t>(count);
  auto* slots = static_cast<ReadySlot*>(VornRealloc(r->slots, sizeof(ReadySlot) * count));
  if (!slots) return false;
  r->slots = slots;
  // A null client marks a free slot, so the new ones must be zeroed before anything looks them up.
  memset(slots + r->slotCount, 0, sizeof(ReadySlot) * static_cast<size_t>(count - r->slotCount));
  // The lists only ever hold up to the old count, so a failure below leaves
  // the set consistent with the slots it has: the caller gives it up anyway.
  Vornct** lists[3] = {r->serveList, r->probeList, r->work};
  for (int i = 0; i < 3; ++i) {
    auto* grown = static_cast<Vornct**>(VornRealloc(lists[i], list));
    if (!grown) return false;
    lists[i] = grown;
    if (i == 0) r->serveList = grown;
    if (i == 1) r->probeList = grown;
    if (i == 2) r->work = grown;
  }
  r->slotCount = count;
  return true;
}

void Unlist(Vornct** list, int* count, const Vornct* c) {
  for (int i = 0; i < *count; ++i) {
    if (list[i] == c) {
      // The last entry fills the gap. This breaks the list's order, which does no harm because
      // Take sorts.
      list[i] = list[--*count];
      return;
    }
  }
}

// Moves a list into r->work and empties it. The flags are cleared here, so a client can be listed
// again while the caller is still walking the result. Both lists share r->work: the result holds
// until the next take or a ReadyAdd that grows the set, and ReadyRemove does not strike a client
// from it.
Vornct** Take(VornstReady* r, Vornct** list, int* listCount, bool ReadySlot::*flag, int* count) {
  const int n = *listCount;
  for (int i = 0; i < n; ++i) {
    r->work[i] = list[i];
    r->slots[list[i]->sock].*flag = false;
  }
  *listCount = 0;
  // Newest first, the order of the client list.
  std::sort(r->work, r->work + n, [r](const Vornct* a, const Vornct* b) {
    return r->slots[a->sock].seq > r->slots[b->sock].seq;
  });
  *count = n;
  return r->work;
}

}  // namespace

int ReadyPauseListener(VornstReady* r, bool paused) {
  if (paused == r->listenerPaused) return 0;
  if (paused) {
    PollerRemove(r->poller, r->listenSocket);
    // A report gathered before the pause is dropped with it. When resuming fails, listenerPaused
    // stays true, so a later call tries again.
    r->listener = false;
  } else if (PollerAdd(r->poller, r->listenSocket, PollForInput) != 0) {
    return -1;
  }
  r->listenerPaused = paused;
  return 0;
}

VornstReady* ReadyMake(int listenSocket) {
  auto* r = static_cast<VornstReady*>(VornMalloc(sizeof(VornstReady)));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  const size_t list = sizeof(Vornct*) * kFirstSlots;
  r->slots = static_cast<ReadySlot*>(VornMalloc(sizeof(ReadySlot) * kFirstSlots));
  r->serveList = static_cast<Vornct**>(VornMalloc(list));
  r->probeList = static_cast<Vornct**>(VornMalloc(list));
  r->work = static_cast<Vornct**>(VornMalloc(list));
  if (r->slots) memset(r->slots, 0, sizeof(ReadySlot) * kFirstSlots);
  r->slotCount = kFirstSlots;
  r->listenSocket = listenSocket;
  // The poller stays null if an allocation failed, so the one test below covers both cases.
  if (r->slots && r->serveList && r->probeList && r->work) r->poller = PollerMake();
  if (!r->poller || PollerAdd(r->poller, listenSocket, PollForInput) != 0) {
    ReadyDestroy(r);
    return nullptr;
  }
  return r;
}

void ReadyDestroy(VornstReady* r) {
  if (!r) return;
  PollerDestroy(r->poller);
  VornFree(r->slots);
  VornFree(r->serveList);
  VornFree(r->probeList);
  VornFree(r->work);
  VornFree(r);
}

int ReadyAdd(VornstReady* r, Vornct* c) {
  if (c->sock <= 0 || !Grow(r, c->sock)) return -1;
  ReadySlot* s = &r->slots[c->sock];
  if (s->client) return -1;  // a descriptor the books still hold: refuse, change nothing
  if (PollerAdd(r->poller, c->sock, PollForInput) != 0) return -1;
  s->client = c;
  s->seq = ++r->seq;
  s->interest = PollForInput;
  s->serve = false;
  s->probe = false;
  // Listed at once, so the client gets its first turn without waiting for a report.
  ReadyListServe(r, c);
  return 0;
}

// c->sock must still hold the number it was added under; otherwise the slot is not found and stays
// taken.
void ReadyRemove(VornstReady* r, Vornct* c) {
  ReadySlot* s = SlotOf(r, c);
  if (!s) return;
  PollerRemove(r->poller, c->sock);
  if (s->serve) Unlist(r->serveList, &r->serveCount, c);
  if (s->probe) Unlist(r->probeList, &r->probeCount, c);
  memset(s, 0, sizeof *s);
}

int ReadyWatch(VornstReady* r, Vornct* c, PollInterest interest) {
  ReadySlot* s = SlotOf(r, c);
  if (!s) return -1;
  if (interest == s->interest) return 0;
  if (PollerSet(r->poller, c->sock, interest) != 0) return -1;
  // Recorded only after the poller accepted it, so a failed change is tried again on the next
  // call.
  s->interest = interest;
  return 0;
}

void ReadyListServe(VornstReady* r, Vornct* c) {
  ReadySlot* s = SlotOf(r, c);
  if (!s || s->serve) return;
  s->serve = true;
  r->serveList[r->serveCount++] = c;
}

void ReadyListProbe(VornstReady* r, Vornct* c) {
  ReadySlot* s = SlotOf(r, c);
  if (!s || s->probe) return;
  s->probe = true;
  r->probeList[r->probeCount++] = c;
}

int ReadyGather(VornstReady* r, int timeoutMs, bool* hangUp) {
  PollEvent reports[kReportsPerGather];
  const int n = PollerWait(r->poller, timeoutMs, reports, kReportsPerGather);
  for (int i = 0; i < n; ++i) {
    const int fd = reports[i].fd;
    if (fd == r->listenSocket) {
      r->listener = true;
      continue;
    }
    // A report for a number without a client is passed over.
    if (fd <= 0 || fd >= r->slotCount || !r->slots[fd].client) continue;
    Vornct* c = r->slots[fd].client;
    ReadyListServe(r, c);
    // hangUp is raised only when the client is newly listed for the probe, and is never cleared
    // here; the caller does that.
    if ((reports[i].what & PollHangUp) && !r->slots[fd].probe) {
      ReadyListProbe(r, c);
      *hangUp = true;
    }
  }
  return n;
}

Vornct** ReadyTakeServe(VornstReady* r, int* count) {
  return Take(r, r->serveList, &r->serveCount, &ReadySlot::serve, count);
}

Vornct** ReadyTakeProbe(VornstReady* r, int* count) {
  return Take(r, r->probeList, &r->probeCount, &ReadySlot::probe, count);
}
