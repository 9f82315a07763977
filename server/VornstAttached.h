// Inside Vornst: the databases that clients' requests attach to the one
// handle. A database attached by a client's request is that client's and is
// detached when the client leaves; one that cannot be detached yet (another
// client's transaction has read it) is tried again after every request.
#pragma once

struct Vornst;
struct Vornct;

// Books for the attached databases, or -1 when memory runs out.
int AttachedMake(Vornst* server);
// Frees the books. Accepts a server without them.
void AttachedDestroy(Vornst* server);

// After c's request ran: databases that appeared are c's, and the ones a
// departed client left that could not be detached yet are tried again.
void AttachedAfterRequest(Vornst* server, Vornct* c);

// Before c is destroyed (its transaction already rolled back): detaches what
// it attached.
void AttachedClientLeaves(Vornst* server, Vornct* c);

// Whether c may act on the database attached as schema on the handle whose
// books these are (null: a handle with one client): c attached it, or it is
// not in the books yet (it was attached during the running request, which is
// c's: the books are brought up to date after every request). 1 or 0.
struct VornstAttached;
int VornstAttachedBy(const VornstAttached* books, const char* schema, const Vornct* c);
