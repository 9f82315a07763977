// The server's readiness books, internal to Vornst: a poller over the listener
// and every admitted client, and the lists of clients that the next serve pass
// and the next probe pass must visit. A pass that visits only those does
// exactly what a pass over every client would: a client left out has nothing
// to read, nothing to send and no complete request, so its VornctPoll would
// return 0 having changed nothing, and a peer that has gone always leaves a
// hang-up, an error or an end of stream that the poller reports (level-
// triggered) until the client is removed, so its VornctVer would return 0 or
// more.
#pragma once

#include "Poller.h"

struct Vornct;

// One per descriptor number that a client may hold.
struct ReadySlot {
  Vornct* client;          // the admitted client on this descriptor, or null
  unsigned long long seq;  // admission number: a larger one stands nearer the list's head
  PollInterest interest;   // what the poller watches it for
  bool serve;              // listed for the next serve pass
  bool probe;              // listed for the next probe pass
};

// Owns poller and the four arrays. Invariants: a client stands at most once in
// each list, exactly when its slot's flag says so; every list and work hold
// room for one entry per slot; every client in a slot is watched by poller.
struct VornstReady {
  Poller* poller;
  int listenSocket;        // watched for connections
  bool listener;           // the listener was reported readable since the last accept
  bool listenerPaused;     // the listener is not watched (out of descriptors)
  bool fresh;              // VornstWait gathered reports that no pass has used yet
  unsigned long long seq;  // the last admission number handed out
  int slotCount;
  ReadySlot* slots;  // indexed by descriptor number
  Vornct** serveList;
  int serveCount;
  Vornct** probeList;
  int probeCount;
  Vornct** work;  // what the last ReadyTake handed out
};

// Books watching listenSocket for connections, or null when memory or the
// poller cannot be had.
VornstReady* ReadyMake(int listenSocket);
// Releases the poller and frees everything. Accepts null.
void ReadyDestroy(VornstReady* r);

// Watches c's socket for input and lists c for the next serve pass. Returns 0,
// or -1 when that cannot be done (no memory to grow the slots, or the poller
// refused); nothing changed then.
int ReadyAdd(VornstReady* r, Vornct* c);
// Stops watching c and takes it off both lists; nothing when c is not booked.
// Call it before c's socket closes.
void ReadyRemove(VornstReady* r, Vornct* c);
// Changes what c's socket is watched for. Returns 0, or -1 when the poller
// refused (the old interest stays).
int ReadyWatch(VornstReady* r, Vornct* c, PollInterest interest);
// Stops watching the listener (paused true) or watches it again. Returns 0,
// or -1 when the poller refused (nothing changed then).
int ReadyPauseListener(VornstReady* r, bool paused);

// Lists c for the next serve (probe) pass, once however often it is called.
void ReadyListServe(VornstReady* r, Vornct* c);
void ReadyListProbe(VornstReady* r, Vornct* c);

// Waits up to timeoutMs (0: only looks, negative: no limit) and lists every
// client reported: for serving, and also for probing when it reported a
// hang-up or error, which sets *hangUp. A ready listener sets r->listener.
// Returns the poller's result: -1 on failure (EINTR included), 0 when nothing
// was reported, else the number of reports.
int ReadyGather(VornstReady* r, int timeoutMs, bool* hangUp);

// Empties the serve (or probe) list into work, newest admission first, and
// returns work with *count entries. Valid until the next ReadyTake call; a
// client removed meanwhile stays in it, so the caller visits each entry
// before it can be removed.
Vornct** ReadyTakeServe(VornstReady* r, int* count);
Vornct** ReadyTakeProbe(VornstReady* r, int* count);
