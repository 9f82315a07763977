// Inside Vornst: what the clients of the one database handle leave on it
// beyond a request, and how the registry keeps one client's state from
// reaching another. A transaction belongs to the client whose request left the
// handle inside it: other clients' SQL waits (VornctHeld) until it ends, and
// it is rolled back when its owner leaves, idles too long, or the server
// stops. A database attached by a client's request is detached when that
// client leaves.
#pragma once

struct Vornst;
struct Vornct;

// Books for the attached databases, or -1 when memory runs out.
int SharedMake(Vornst* server);
// Frees the books. Accepts a server without them.
void SharedDestroy(Vornst* server);

// After c's request ran: c owns the transaction the handle is left in, a
// transaction it owned and ended wakes the held clients, databases that
// appeared are c's, and the ones a departed client left that could not be
// detached yet are tried again.
void SharedAfterRequest(Vornst* server, Vornct* c);

// Before c is destroyed: rolls back its transaction, detaches what it
// attached.
void SharedClientLeaves(Vornst* server, Vornct* c);

// While no transaction is owned and a client was left held, lists every
// client holding a request for the next serve pass, so a turn that has come
// is never missed. The registry calls it after each request and each probe
// pass; it costs a walk of the client list only while clients wait.
void SharedWakeHeld(Vornst* server);

// The owner whose idle time has run out at now, or null.
Vornct* SharedIdleOwner(const Vornst* server, long long now);

// Rolls back the owned transaction and logs it with why; the held clients are
// listed for the next serve pass. Nothing when no transaction is owned.
void SharedRollBack(Vornst* server, const char* why);
