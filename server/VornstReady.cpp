#include "VornstReady.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Alloc.h"
#include "Vornct.h"

namespace {

// Slots made at the start; the usual descriptor numbers fit without growing.
constexpr int kFirstSlots = 256;
// Reports taken from the kernel per epoll_wait; more wait for the next call.
constexpr int kReportsPerGather = 256;

unsigned EventsFor(ReadyWant want) {
  switch (want) {
    case ReadyForRoom:
      return EPOLLOUT | EPOLLRDHUP;
    case ReadyForHangUp:
      return EPOLLRDHUP;
    case ReadyForInput:
    default:
      return EPOLLIN | EPOLLRDHUP;
  }
}

// The slot of c, or null when c is not in the set.
ReadySlot* SlotOf(VornstReady* r, const Vornct* c) {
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
      list[i] = list[--*count];
      return;
    }
  }
}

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

VornstReady* ReadyMake(int listenSocket) {
  auto* r = static_cast<VornstReady*>(VornMalloc(sizeof(VornstReady)));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  r->ep = -1;
  const size_t list = sizeof(Vornct*) * kFirstSlots;
  r->slots = static_cast<ReadySlot*>(VornMalloc(sizeof(ReadySlot) * kFirstSlots));
  r->serveList = static_cast<Vornct**>(VornMalloc(list));
  r->probeList = static_cast<Vornct**>(VornMalloc(list));
  r->work = static_cast<Vornct**>(VornMalloc(list));
  if (!r->slots || !r->serveList || !r->probeList || !r->work) {
    ReadyDestroy(r);
    return nullptr;
  }
  memset(r->slots, 0, sizeof(ReadySlot) * kFirstSlots);
  r->slotCount = kFirstSlots;
  r->listenSocket = listenSocket;
  r->ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.fd = listenSocket;
  if (r->ep < 0 || epoll_ctl(r->ep, EPOLL_CTL_ADD, listenSocket, &ev) != 0) {
    ReadyDestroy(r);
    return nullptr;
  }
  return r;
}

void ReadyDestroy(VornstReady* r) {
  if (!r) return;
  if (r->ep >= 0) close(r->ep);
  VornFree(r->slots);
  VornFree(r->serveList);
  VornFree(r->probeList);
  VornFree(r->work);
  VornFree(r);
}

int ReadyAdd(VornstReady* r, Vornct* c) {
  if (c->sock <= 0 || !Grow(r, c->sock)) return -1;
  ReadySlot* s = &r->slots[c->sock];
  if (s->client) return -1;  // a descriptor the set still holds: the books are off
  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EventsFor(ReadyForInput);
  ev.data.fd = c->sock;
  if (epoll_ctl(r->ep, EPOLL_CTL_ADD, c->sock, &ev) != 0) return -1;
  s->client = c;
  s->seq = ++r->seq;
  s->events = ev.events;
  s->serve = false;
  s->probe = false;
  ReadyListServe(r, c);
  return 0;
}

void ReadyRemove(VornstReady* r, Vornct* c) {
  ReadySlot* s = SlotOf(r, c);
  if (!s) return;
  // The socket is about to close, which would drop it from the set as well;
  // saying so keeps the set right even if the descriptor lives on elsewhere.
  epoll_ctl(r->ep, EPOLL_CTL_DEL, c->sock, nullptr);
  if (s->serve) Unlist(r->serveList, &r->serveCount, c);
  if (s->probe) Unlist(r->probeList, &r->probeCount, c);
  memset(s, 0, sizeof *s);
}

int ReadyWatch(VornstReady* r, Vornct* c, ReadyWant want) {
  ReadySlot* s = SlotOf(r, c);
  if (!s) return -1;
  const unsigned events = EventsFor(want);
  if (events == s->events) return 0;
  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = events;
  ev.data.fd = c->sock;
  if (epoll_ctl(r->ep, EPOLL_CTL_MOD, c->sock, &ev) != 0) return -1;
  s->events = events;
  return 0;
}

void ReadyListServe(VornstReady* r, Vornct* c) {
  ReadySlot* s = SlotOf(r, c);
  if (!s || s->serve) return;
  s->serve = true;
  r->serveList[r->serveCount++] = c;
}

int ReadyGather(VornstReady* r, int timeoutMs, bool* hangUp) {
  epoll_event reports[kReportsPerGather];
  const int n = epoll_wait(r->ep, reports, kReportsPerGather, timeoutMs);
  for (int i = 0; i < n; ++i) {
    const int fd = reports[i].data.fd;
    if (fd == r->listenSocket) {
      r->listener = true;
      continue;
    }
    if (fd <= 0 || fd >= r->slotCount || !r->slots[fd].client) continue;
    ReadySlot* s = &r->slots[fd];
    ReadyListServe(r, s->client);
    if ((reports[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) && !s->probe) {
      s->probe = true;
      r->probeList[r->probeCount++] = s->client;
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
