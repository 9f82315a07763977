// The output queue: a first-in, first-out byte queue, one per client, holding
// reply bytes that the socket has not yet taken. Bytes are copied in once and
// leave through ChunkLead/ChunkConsume in the order they were added.
#pragma once

struct Chunk;

// A new empty queue, or null when memory runs out.
Chunk* MakeChunk();

// Releases the queue and any bytes still in it. q must not be null.
void ChunkDestroy(Chunk* q);

// Copies count bytes to the back of the queue; the caller may reuse its buffer
// at once. Returns 0 on success, nonzero when memory runs out (nothing added).
int ChunkAdd(Chunk* q, const char* bytes, int count);

// Total number of bytes queued; 0 exactly when the queue is empty.
long ChunkGrossSize(const Chunk* q);

// Size of the contiguous block at the front; 0 exactly when the queue is empty.
int ChunkLeadSz(const Chunk* q);

// First byte of the front block. Valid until the next ChunkAdd, ChunkConsume
// or ChunkDestroy.
char* ChunkLead(Chunk* q);

// Removes n bytes from the front, 1 <= n <= ChunkLeadSz(q). When n is less
// than the front block, the next ChunkLead/ChunkLeadSz describe its rest.
void ChunkConsume(Chunk* q, int n);

// Checks the queue's invariants and aborts when one does not hold. Every call
// that changes a queue ends with it in builds with assertions; with NDEBUG it
// is nothing.
#ifndef NDEBUG
void ChunkCheck(const Chunk* q);
#else
inline void ChunkCheck(const Chunk*) {}
#endif
