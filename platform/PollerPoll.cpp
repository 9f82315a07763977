// The poller over poll(): the interest set lives here, one pollfd per watched
// descriptor, and every wait hands the whole set to the kernel.
#include <poll.h>

#include <cstring>

#include "Alloc.h"
#include "Poller.h"

// Owns fds and where. Invariants: fds[0..count) are the watched descriptors,
// each once; where[fd] is fd's index in fds, or -1, for every fd below
// whereCount.
struct Poller {
  pollfd* fds;
  int count;
  int room;  // entries fds can hold
  int* where;
  int whereCount;
  int next;  // where the next wait starts handing out reports
};

namespace {

constexpr int kFirstEntries = 64;

#ifdef POLLRDHUP
constexpr short kShutSending = POLLRDHUP;
#else
constexpr short kShutSending = 0;  // the hang-up alone tells
#endif

short EventsFor(PollInterest interest) {
  switch (interest) {
    case PollForRoom:
      return POLLOUT | kShutSending;
    case PollForHangUp:
      return kShutSending;
    case PollForReset:
      return 0;  // POLLHUP and POLLERR are always reported
    case PollForRoomOnly:
      return POLLOUT;  // POLLHUP and POLLERR come unasked
    case PollForInput:
    default:
      return POLLIN | kShutSending;
  }
}

int IndexOf(const Poller* p, int fd) { return fd > 0 && fd < p->whereCount ? p->where[fd] : -1; }

// Makes room for one more entry and for descriptor number fd in where.
bool Grow(Poller* p, int fd) {
  if (p->count == p->room) {
    const int room = p->room * 2;
    auto* fds = static_cast<pollfd*>(VornRealloc(p->fds, sizeof(pollfd) * room));
    if (!fds) return false;
    p->fds = fds;
    p->room = room;
  }
  if (fd >= p->whereCount) {
    int count = p->whereCount;
    while (count <= fd) count *= 2;
    auto* where = static_cast<int*>(VornRealloc(p->where, sizeof(int) * count));
    if (!where) return false;
    for (int i = p->whereCount; i < count; ++i) where[i] = -1;
    p->where = where;
    p->whereCount = count;
  }
  return true;
}

}  // namespace

Poller* PollerMake() {
  auto* p = static_cast<Poller*>(VornMalloc(sizeof(Poller)));
  if (!p) return nullptr;
  memset(p, 0, sizeof *p);
  p->fds = static_cast<pollfd*>(VornMalloc(sizeof(pollfd) * kFirstEntries));
  p->where = static_cast<int*>(VornMalloc(sizeof(int) * kFirstEntries));
  if (!p->fds || !p->where) {
    PollerDestroy(p);
    return nullptr;
  }
  p->room = kFirstEntries;
  p->whereCount = kFirstEntries;
  for (int i = 0; i < kFirstEntries; ++i) p->where[i] = -1;
  return p;
}

void PollerDestroy(Poller* p) {
  if (!p) return;
  VornFree(p->fds);
  VornFree(p->where);
  VornFree(p);
}

int PollerAdd(Poller* p, int fd, PollInterest interest) {
  if (fd <= 0 || IndexOf(p, fd) >= 0 || !Grow(p, fd)) return -1;
  pollfd& e = p->fds[p->count];
  e.fd = fd;
  e.events = EventsFor(interest);
  e.revents = 0;
  p->where[fd] = p->count++;
  return 0;
}

int PollerSet(Poller* p, int fd, PollInterest interest) {
  const int i = IndexOf(p, fd);
  if (i < 0) return -1;
  p->fds[i].events = EventsFor(interest);
  return 0;
}

void PollerRemove(Poller* p, int fd) {
  const int i = IndexOf(p, fd);
  if (i < 0) return;
  const int last = --p->count;
  if (i != last) {
    p->fds[i] = p->fds[last];
    p->where[p->fds[i].fd] = i;
  }
  p->where[fd] = -1;
}

int PollerWait(Poller* p, int timeoutMs, PollEvent* out, int max) {
  if (max <= 0) return 0;
  const int ready = poll(p->fds, static_cast<nfds_t>(p->count), timeoutMs);
  if (ready <= 0) return ready < 0 ? -1 : 0;
  // Hand reports out from where the last wait stopped, so that with more
  // ready descriptors than max none waits for ever behind the others.
  int n = 0;
  const int count = p->count;
  int start = p->next < count ? p->next : 0;
  for (int k = 0; k < count && n < max; ++k) {
    const int i = (start + k) % count;
    const short e = p->fds[i].revents;
    if (e == 0) continue;
    unsigned what = 0;
    if (e & POLLIN) what |= PollReadable;
    if (e & POLLOUT) what |= PollWritable;
    if (e & (POLLHUP | POLLERR | POLLNVAL | kShutSending)) what |= PollHangUp;
    if (what == 0) continue;
    out[n].fd = p->fds[i].fd;
    out[n].what = what;
    ++n;
    p->next = i + 1;
  }
  return n;
}
