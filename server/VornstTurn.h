// Inside Vornst: who may run SQL next on the one database handle. The whole
// rule lives here.
//
// Who may run. A transaction belongs to the client whose request left the
// handle inside it (the owner); while there is one, only the owner runs SQL.
// Without an owner, the clients that wait form a line in the order they began
// to wait, and only the first of them that can take its turn (nothing of its
// last reply still queued, not closing) runs SQL; a client that is not in line
// runs only while nobody in line can. In-band commands other than EXEC never
// wait: they do not touch the handle.
//
// How a client waits. A client whose next request is SQL and may not run is
// held: its request stays in its input, it joins the end of the line
// (TurnJoin), and the registry watches its socket only for what can still
// come (Rearm), noting anyHeld. A request that finds the file locked by
// another connection (another worker's write) is held the same way, at the
// head of the line's attention: it is retried from the event loop after
// TURN_LOCK_RETRY_MS, never by sleeping inside the engine, until it runs or
// its lock budget (busyWaitMs of the server) is spent, when it fails with the
// engine's "database is locked".
//
// How a client leaves. Its turn comes (TurnLeave, from VornctPoll), or it is
// removed (TurnClientLeaves): an owner that leaves has its transaction rolled
// back.
//
// How a client is woken. When the owner's transaction ends (its request, a
// rollback of the server's), every client holding a request is listed for the
// next serve pass, which serves whoever may run and holds the rest again; with
// anyHeld the same is done after every request and probe pass while nobody
// owns the handle, so a turn that has come is never missed.
//
// Bounds. An owner's turn ends when only in-band commands and nothing else
// come from it for idleMs (idle timeout), or when its transaction has been
// open for maxMs (transaction time limit); either rolls the transaction back
// and closes the owner's connection with an error line. An owner whose
// request ends its transaction while others wait does not run the rest of
// that request (VornctRun's yield): the waiting go first.
#pragma once

struct Vornst;
struct Vornct;

// Milliseconds between two tries of a request held by a locked file.
enum { TURN_LOCK_RETRY_MS = 2 };

// Owned by the registry (one per handle), borrowed by every client.
// Invariants: owner is set exactly while the handle is outside autocommit
// mode, and only between requests; while it is set, no other client runs
// SQL. The line runs from firstWaiting through waitNext to lastWaiting, each
// client at most once, exactly those with waiting set.
struct VornstTurn {
  Vornct* owner;           // null while no transaction is open
  long long ownerSinceMs;  // ClockNowMs when the owner's transaction was first seen open
  long long ownerLastMs;   // when the owner's last SQL request ended
  Vornct* firstWaiting;    // waited longest; null when nobody waits
  Vornct* lastWaiting;
  // Set by the registry when it leaves a client held, cleared when it lists
  // every client holding a request again.
  int anyHeld;
  // Clients held by a locked file: their requests are tried again once
  // TURN_LOCK_RETRY_MS have passed since their last try.
  int lockHeld;
};

// Whether c's next request, which runs SQL, may run now (see the rule above).
int TurnMayRun(const VornstTurn* t, const Vornct* c);
// Puts c at the end of the line, once however often it is called.
void TurnJoin(VornstTurn* t, Vornct* c);
// Takes c out of the line; nothing when it is not in it.
void TurnLeave(VornstTurn* t, Vornct* c);

// After c's request ran: c owns the transaction the handle is left in (its
// SQL keeps it from idling; its commands do not), a transaction it owned and
// ended wakes the held clients.
void TurnAfterRequest(Vornst* server, Vornct* c);

// Before c is destroyed: takes it out of the line, rolls back its
// transaction.
void TurnClientLeaves(Vornst* server, Vornct* c);

// While no transaction is owned and a client was left held, lists every
// client holding a request for the next serve pass. It costs a walk of the
// client list only while clients wait.
void TurnWakeHeld(Vornst* server);

// Ends the owner's turn when one of its bounds has passed at now: rolls the
// transaction back, logs, counts and closes the owner's connection with
// ":Err : transaction idle timeout, rolled back" or ":Err : transaction time
// limit, rolled back". Returns the owner so closed, or null.
Vornct* TurnEndOverdue(Vornst* server, long long now);

// Lists for the next serve pass the clients held by a locked file whose
// retry is due at now; returns the milliseconds until the next one is due
// (-1: none is held).
int TurnRetryLocked(Vornst* server, long long now);

// Rolls back the owned transaction and logs it with why; the held clients are
// listed for the next serve pass. Nothing when no transaction is owned.
void TurnRollBack(Vornst* server, const char* why);
