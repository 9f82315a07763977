// The server's readiness set, internal to Vornst: an epoll set over the
// listener and every admitted client, and the books that say which clients the
// next serve pass and the next probe pass must visit. A pass that visits only
// those does exactly what a pass over every client would: a client left out
// has nothing to read, nothing to send and no complete request, so its
// VornctPoll would return 0 having changed nothing, and a peer that has gone
// always leaves a hang-up, an error or an end of stream that epoll reports
// (level-triggered) until the client is removed, so its VornctVer would
// return 0 or more.
#pragma once

struct ClientNode;
struct Vornct;

// What a client's socket is watched for (a hang-up or error always counts).
enum ReadyWant {
  ReadyForInput,   // the usual state: bytes may be read
  ReadyForRoom,    // a reply is queued: nothing is read until it has gone
  ReadyForHangUp,  // the input buffer is full: only the peer leaving is news
};

// One per descriptor number that a client may hold.
struct ReadySlot {
  Vornct* client;          // the admitted client on this descriptor, or null
  unsigned long long seq;  // admission number: a larger one stands nearer the list's head
  unsigned events;         // what the epoll set watches for it
  bool serve;              // listed for the next serve pass
  bool probe;              // listed for the next probe pass
};

// Owns ep and the four arrays. Invariants: a client stands at most once in
// each list, exactly when its slot's flag says so; every list and work hold
// room for one entry per slot.
struct VornstReady {
  int ep;                  // the epoll descriptor
  int listenSocket;        // watched for connections
  bool off;                // given up: every pass visits every client, as without the set
  ClientNode* head;        // the client list's head as MakeNewClient/RemoveClient left it
  bool listener;           // the listener was reported readable since the last accept
  bool fresh;              // VornstWait gathered events that no pass has used yet
  unsigned long long seq;  // the last admission number handed out
  int slotCount;
  ReadySlot* slots;  // indexed by descriptor number
  Vornct** serveList;
  int serveCount;
  Vornct** probeList;
  int probeCount;
  Vornct** work;  // what the last ReadyTake handed out
};

// A set watching listenSocket for connections, or null when memory or a
// descriptor for it cannot be had.
VornstReady* ReadyMake(int listenSocket);
// Closes the epoll descriptor and frees everything. Accepts null.
void ReadyDestroy(VornstReady* r);

// Watches c's socket for input and lists c for the next serve pass. Returns 0,
// or -1 when that cannot be done (no memory to grow the slots, or epoll
// refused); the caller then gives the set up.
int ReadyAdd(VornstReady* r, Vornct* c);
// Stops watching c and takes it off both lists; nothing when c is not in the set.
void ReadyRemove(VornstReady* r, Vornct* c);
// Changes what c's socket is watched for. Returns 0, or -1 when epoll refused.
int ReadyWatch(VornstReady* r, Vornct* c, ReadyWant want);
// Lists c for the next serve pass (once, however often it is called).
void ReadyListServe(VornstReady* r, Vornct* c);

// Waits up to timeoutMs (0: only looks, negative: no limit) and lists every
// client reported: for serving, and also for probing when it reported a
// hang-up or error, which sets *hangUp. A ready listener sets r->listener.
// Returns epoll_wait's result: -1 on failure (EINTR included), 0 when nothing
// was reported, else the number of reports.
int ReadyGather(VornstReady* r, int timeoutMs, bool* hangUp);

// Empties the serve (or probe) list into work, newest admission first, and
// returns work with *count entries. Valid until the next ReadyTake call; a
// client removed meanwhile stays in it, so the caller visits each entry
// before it can be removed.
Vornct** ReadyTakeServe(VornstReady* r, int* count);
Vornct** ReadyTakeProbe(VornstReady* r, int* count);
