// Chink: a growable byte buffer that knows two break characters. Each client
// record holds two: the input buffer, from which requests are cut at break
// bytes, and the row buffer, in which one encoded result row is assembled.
#pragma once

// Owns data. A break byte is break1, break2 or NUL; NUL always breaks.
// Invariants: 0 <= used <= size; size starts at 1024 and never falls below
// it; a growth never makes size larger than limit (so a Chink whose limit is
// below 2048 never grows). Bytes beyond used have no defined content.
// The fields are public: the row encoding sends the first used bytes of data,
// the reading loop adds to used after writing within room reserved by
// ChinkBuffFor, and the ETX command sets both break characters to 3.
// looked and its two break characters belong to ChinkFindRequest alone.
enum { CHINK_START_BYTES = 1024 };  // the size a Chink is made with and the least it has

struct Chink {
  char* data;
  int size;
  int used;
  int limit;
  char break1;  // 13 (CR) when made
  char break2;  // 10 (LF) when made
  // How far ChinkFindRequest has looked without finding a request's end, and
  // the break characters it looked with: bytes appended behind are the only
  // ones it reads next time. Any other change to the bytes or the breaks makes
  // it start again from the front.
  int looked;
  char lookedBreak1;
  char lookedBreak2;
  // Nonzero: a request may be framed (the typed layout's TYPED command sets
  // it): one that begins ":Q", decimal digits and a space is exactly that many
  // bytes after the space, whatever they are, and ends at the byte after them.
  int framed;
};

// A new empty Chink of 1024 bytes with breaks CR and LF, or null when memory
// runs out (nothing is held then). Free with ChinkDestroy.
Chink* ChinkMake(int limit);

// Frees the block and the record. c must not be null.
void ChinkDestroy(Chink* c);

// Empties c (used 0, a NUL in the first byte) and brings its block back to
// 1024 bytes; if no memory can be had, the old block and its size stay.
void ChinkReset(Chink* c);

// Appends count bytes (count < 0: the NUL-terminated text at bytes, without
// its NUL) whole or not at all. Returns the new used on success, -1 when the
// bytes do not fit under limit or memory runs out (c unchanged). Appends no NUL.
int ChinkAdd(Chink* c, const char* bytes, int count);

// Makes room for n more bytes behind the used ones, growing by at least 1024
// bytes when short. Returns the free bytes left after the n reserved ones
// (0 or more), or -1 when the growth would pass limit or memory runs out
// (c unchanged).
int ChinkBuffFor(Chink* c, int n);

// Nonzero when ChinkBuffFor(c, n) would find or make room for n more bytes
// (memory allowing): the one statement of the growth rule, for callers that
// must only look. Reads c and allocates nothing.
int ChinkCanTake(const Chink* c, int n);

// Insertion point for received bytes: data + used. Stale after any call that
// may move the block (ChinkBuffFor, ChinkAdd, ChinkConsume, ChinkReset,
// ChinkBreak).
char* ChinkIns(Chink* c);

// Where the first complete request ends: skipping leading break bytes, the
// position of the first break byte after them (1 or more), the request's
// first byte left in *start; 0 when no complete request is held. With framed
// set, a framed request ends at the byte after its body, once that has come. The one
// statement of what a complete request is: ChinkBreak cuts by it, and the
// client asks it whether a request waits. Remembers how far it looked, so a
// request arriving in many reads costs one pass over its bytes.
int ChinkFindRequest(Chink* c, int* start);

// The length of the framed request at p (":Q" n " " and n bytes), header
// and body, when all of it is among the avail bytes; 0 when p may begin one
// that has not all arrived; -1 when p begins none. *header (when not null)
// is then the header's length. The one statement of the framed header.
int ChinkFramedLength(const char* p, int avail, int* header);

// Nonzero when a complete request is held (ChinkFindRequest finds one).
int ChinkHoldsRequest(Chink* c);

// Nonzero when an empty Chink made with this limit could take n more bytes:
// ChinkCanTake for a buffer not made yet.
int ChinkFreshCanTake(int limit, int n);

// Removes the break bytes at the front of the used bytes; returns data.
char* stripbreaks(Chink* c);

// Cuts the first request: skips leading break bytes, writes a NUL over the
// first break byte after them and returns its position (the request's length,
// 1 or more; the request is then the NUL-terminated text at data). Returns 0
// when no complete request is held; a partial one stays for the rest.
int ChinkBreak(Chink* c);

// Removes the first n bytes and up to three break bytes right behind them
// (judged by the break characters in force now), then shrinks the block to
// used bytes but no fewer than 1024. n <= 0 removes nothing but still shrinks;
// n > used empties.
void ChinkConsume(Chink* c, int n);

// Checks the invariants above and aborts when one does not hold. Every call
// that changes a Chink ends with it in builds with assertions; with NDEBUG it
// is nothing.
#ifndef NDEBUG
void ChinkCheck(const Chink* c);
#else
inline void ChinkCheck(const Chink*) {}
#endif
