// Poller: tells which of a set of descriptors are ready, so a single-threaded
// server can sleep until one of them is. One backend per build, chosen by
// CMake: epoll on Linux (PollerEpoll.cpp), poll() elsewhere and on request
// (PollerPoll.cpp). Both report level-triggered: a descriptor that stays ready
// is reported by every wait until its interest changes or it is removed.
#pragma once

// What a descriptor is watched for. A hang-up and an error are reported
// whatever the interest, and so is the peer shutting its sending side under
// every interest but PollForReset and PollForRoomOnly.
enum PollInterest {
  PollForInput,     // bytes to read (on a listener: a connection to accept)
  PollForRoom,      // room to send
  PollForHangUp,    // nothing but the hang-up, error or shut sending side
  PollForReset,     // nothing but the hang-up or error: for a descriptor whose
                    // peer has shut its sending side and that must wait anyway
  PollForRoomOnly,  // room to send, to a peer already known to have shut its
                    // sending side: that stays true, so reporting it would
                    // wake every wait until the room comes
};

// Bits of a report's what.
enum PollReport : unsigned {
  PollReadable = 1,  // readable (under PollForInput)
  PollWritable = 2,  // writable (under PollForRoom)
  PollHangUp = 4,    // the peer hung up, shut its sending side, or an error is pending
};

struct PollEvent {
  int fd;
  unsigned what;  // PollReport bits, never 0
};

struct Poller;

// A poller watching nothing, or null when memory or a kernel object for it
// cannot be had. Free with PollerDestroy.
Poller* PollerMake();

// Releases the poller; the descriptors it watched stay open. Accepts null.
void PollerDestroy(Poller* p);

// Starts watching fd (> 0, not watched yet) for interest. Returns 0, or -1
// when memory runs out or the kernel refuses (nothing changed then).
int PollerAdd(Poller* p, int fd, PollInterest interest);

// Changes what the watched fd is watched for. Returns 0, or -1 when fd is not
// watched or the kernel refuses (the old interest stays then).
int PollerSet(Poller* p, int fd, PollInterest interest);

// Stops watching fd; nothing when it is not watched. Call it before closing
// fd, so a descriptor number used again later is not mistaken for it.
void PollerRemove(Poller* p, int fd);

// Waits up to timeoutMs (0: only looks; negative: no limit) until a watched
// descriptor is ready, and writes at most max reports to out, one per ready
// descriptor. Returns their number, 0 on time-out, -1 when the wait failed
// (EINTR included). When more than max are ready the rest are reported by the
// next waits; no descriptor is passed over for ever.
int PollerWait(Poller* p, int timeoutMs, PollEvent* out, int max);
