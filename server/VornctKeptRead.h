// Inside Vornct: the read transaction a handle on a WAL file keeps open
// between requests.
//
// Why. A statement outside a transaction begins and ends a read transaction
// of its own, and on a WAL file each costs a lock and an unlock system call on
// the file's shared-memory index. With a worker per CPU all of those calls
// meet in the kernel's lock of that one file: with 64 connections over 15
// workers, half of every CPU spun there. Kept open, a point read costs no
// system call beyond its socket's.
//
// Why it stays exact. A kept read sees the file as it was when the read began.
// So before each request (after its bytes have arrived) and before each
// statement that runs in it, the handle compares the index's header and its
// checkpoint count with their bytes of that moment: every commit of any
// connection rewrites the header, and a checkpoint moves the count. When
// either differs the read is let go, and the next statement begins a new one,
// exactly as it would without any of this. (The layout of that index is the
// engine's documented file format: two copies of a 48-byte header, the
// checkpoint count right behind them.)
//
// What runs in it. Only a statement that can do nothing but read: one the
// engine calls read-only that returns columns (which leaves out BEGIN, COMMIT,
// SAVEPOINT, ATTACH, DETACH and every pragma that writes or changes the
// journal), outside any transaction. Any other statement of a client, and
// every statement the server runs of its own (VornctKeptReadLetGo), lets it
// go first, so writes, transactions and the journal mode meet the handle as
// they would without it.
//
// Bounds. It is let go once no request has used it for VORNCT_KEPT_READ_MS, so
// a quiet server holds back no checkpoint and no restart of the WAL; and a
// checkpoint that completes moves every busy reader onto the file itself at
// its next request.
#pragma once

struct VornctShare;
struct sqlite3;
struct sqlite3_stmt;

enum { VORNCT_KEPT_READ_MS = 5 };

struct VornctKeptRead;

// Made for db right after it was opened, with the handle's authorizer
// judging share->running (VornctShareOpen); null when its statements cannot
// be prepared (then nothing is ever kept). A file that is not in WAL mode
// keeps nothing either, but its mode is looked at again after every
// statement that is not a pure read.
VornctKeptRead* VornctKeptReadMake(sqlite3* db);
// Lets the read go and finalizes its statements; before db is closed.
void VornctKeptReadDestroy(VornctKeptRead* kept);

// At the start of a request: lets the read go when the file has moved on.
void VornctKeptReadLook(VornctShare* share);
// Right before a client's prepared statement first steps: keeps a read open
// for a pure read (beginning one when none is kept), lets it go for any
// other statement.
void VornctKeptReadBefore(VornctShare* share, sqlite3_stmt* stmt);
// Before the server runs a statement of its own on the handle.
void VornctKeptReadLetGo(VornctShare* share);
// Lets the read go when it has been unused for VORNCT_KEPT_READ_MS by now;
// returns the milliseconds until that is due, -1 while none is kept.
int VornctKeptReadIdle(VornctShare* share, long long now);
