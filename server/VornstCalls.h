// Inside Vornst: what one call on the served handle may cost. The engine runs
// a statement in steps, and the time limit and the stop signal are looked at
// only between steps (RequestGuard), so one call of a built-in function
// must itself end in time linear in the largest value the engine may build.
// This module sets the engine's limits from the server's and replaces, on the
// handle, the built-in functions whose work those limits do not bound:
// - printf and format: a width or precision (written or taken from an
//   argument) that would build a text over the length limit is refused before
//   any byte is formatted, with the engine's "string or blob too big"; the
//   engine's formatter would first loop over the whole width;
// - instr and replace: the same results, found in time linear in the lengths
//   (the engine's compare the needle at every position); length, the same
//   result, so that it too stops at the request's stop (see below);
// - like, glob and trim, ltrim, rtrim with a character set: refused with
//   "<name>: value and pattern too long together" when the length of the value
//   times that of the pattern (or set) passes CALLS_COST_BUDGET byte steps,
//   the engine's own result otherwise.
// An accepted call of printf, format, like, glob or the trims is answered by
// the engine's own function, run on a private in-memory connection, so its
// result is byte for byte the engine's.
//
// Between calls: the engine looks at the time limit only at its jumps, so a
// row of many costly columns would run all of them. Each replacement above
// fails with "interrupted" once the request's stop time has passed
// (CallsStopAt), and with the allocation gate installed every large
// allocation fails then too, which ends any built-in that builds a large
// value (upper, hex, quote, ||, zeroblob's bytes...).
#pragma once

#include <csignal>

struct sqlite3;
struct VornstCalls;

// Wraps the engine's allocator (process-wide, as the allocator is) so that
// once the stop time set by CallsStopAt on this thread has passed, or its
// stop flag is set, every allocation of CALLS_GATED_BYTES or more on this
// thread fails; and so that the engine's heap never holds more than
// maxHeapBytes (0: no cap): an allocation past it fails, which fails that
// request with "out of memory", and the server goes on. Must run before the
// engine's first use; 0, or -1 when the engine refused (nothing is gated).
enum { CALLS_GATED_BYTES = 1 << 16 };
int CallsGateAllocations(long long maxHeapBytes);
// The stop time (ClockNowMs; 0: none) and stop flag (null: none) of the
// request now running on this thread; CallsStopAt(0, nullptr) after it.
void CallsStopAt(long long stopMs, const volatile sig_atomic_t* flag);
// Whether the stop time or flag has refused an allocation, a call or a read
// since the last CallsStopAt.
bool CallsStopped();
// Whether the stop of the request running on this thread has come; from then
// on CallsStopped tells so. False while no stop is set.
bool CallsPastStop();

// The name of a file system (VFS) over the engine's default one, registered
// once per process, whose reads of a main database file or its WAL fail with
// SQLITE_IOERR_READ once the stop of the request running on this thread has
// come (CallsPastStop): a row of many columns that each load a long stored
// value makes no jump between them, where the engine would look at the time,
// and reuses one buffer, which the allocation gate never sees. Every other
// call goes to the default file system unchanged. Null when it could not be
// registered; the served file is then opened without it.
const char* CallsGateReads();

// Byte comparisons a like, glob or trim call may cost at most: about a tenth
// of a second of the engine's matching.
enum { CALLS_COST_BUDGET = 1 << 26 };

// The engine's limit of SQLITE_LIMIT_LENGTH when the server gives none.
constexpr long long kCallsEngineLength = 1000000000;

// Replaces the functions on db (the served handle) and sets its limits: the
// longest value maxValueBytes (0: kCallsEngineLength), the longest SQL text
// maxSqlBytes (0: the engine's), and the other categories at the engine's
// defaults or below. Returns the books, which db borrows until it is closed,
// or null when memory or the private connection cannot be had (db may then
// hold some of the replacements, and must be closed before anything else
// runs on it).
VornstCalls* CallsMake(sqlite3* db, long long maxValueBytes, int maxSqlBytes);

// Sets the limits again (VornstSetLimits), for db and the private connection.
void CallsSetLimits(VornstCalls* calls, sqlite3* db, long long maxValueBytes, int maxSqlBytes);

// Frees the books and closes the private connection. Call it after the served
// handle is closed. Accepts null.
void CallsDestroy(VornstCalls* calls);
