// The poller over Linux epoll: the kernel keeps the interest set, so a wait
// costs what is ready, not what is watched.
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

#include "Alloc.h"
#include "Poller.h"

struct Poller {
  int ep;
};

namespace {

// Reports taken from the kernel per wait at most, whatever max asks.
constexpr int kReportsPerWait = 256;

unsigned EventsFor(PollInterest interest) {
  switch (interest) {
    case PollForRoom:
      return EPOLLOUT | EPOLLRDHUP;
    case PollForHangUp:
      return EPOLLRDHUP;
    case PollForReset:
      return 0;  // EPOLLHUP and EPOLLERR are always reported
    case PollForRoomOnly:
      return EPOLLOUT;  // EPOLLHUP and EPOLLERR come unasked
    case PollForInput:
    default:
      return EPOLLIN | EPOLLRDHUP;
  }
}

int Control(Poller* p, int op, int fd, PollInterest interest) {
  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EventsFor(interest);
  ev.data.fd = fd;
  return epoll_ctl(p->ep, op, fd, &ev) == 0 ? 0 : -1;
}

}  // namespace

Poller* PollerMake() {
  auto* p = static_cast<Poller*>(VornMalloc(sizeof(Poller)));
  if (!p) return nullptr;
  p->ep = epoll_create1(EPOLL_CLOEXEC);
  if (p->ep < 0) {
    VornFree(p);
    return nullptr;
  }
  return p;
}

void PollerDestroy(Poller* p) {
  if (!p) return;
  close(p->ep);
  VornFree(p);
}

int PollerAdd(Poller* p, int fd, PollInterest interest) {
  if (fd <= 0) return -1;
  return Control(p, EPOLL_CTL_ADD, fd, interest);
}

int PollerSet(Poller* p, int fd, PollInterest interest) {
  if (fd <= 0) return -1;
  return Control(p, EPOLL_CTL_MOD, fd, interest);
}

void PollerRemove(Poller* p, int fd) {
  if (fd > 0) epoll_ctl(p->ep, EPOLL_CTL_DEL, fd, nullptr);
}

int PollerWait(Poller* p, int timeoutMs, PollEvent* out, int max) {
  epoll_event reports[kReportsPerWait];
  if (max > kReportsPerWait) max = kReportsPerWait;
  if (max <= 0) return 0;
  const int n = epoll_wait(p->ep, reports, max, timeoutMs);
  for (int i = 0; i < n; ++i) {
    const unsigned e = reports[i].events;
    unsigned what = 0;
    if (e & EPOLLIN) what |= PollReadable;
    if (e & EPOLLOUT) what |= PollWritable;
    if (e & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) what |= PollHangUp;
    out[i].fd = reports[i].data.fd;
    out[i].what = what;
  }
  return n < 0 ? -1 : n;
}
