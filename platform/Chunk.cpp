#include "Chunk.h"

#include <cassert>
#include <cstring>
#include <new>

#include "Alloc.h"

namespace {
// Room of an ordinary block. An append larger than what the tail block and one
// ordinary block can take gets one block of exactly its remaining size, so a
// big reply costs one allocation and one copy.
constexpr int kBlockRoom = 16 * 1024;

// A block header followed by cap bytes of room. Bytes [head, tail) are queued;
// [tail, cap) is free room that later appends fill before a new block is made.
struct Block {
  Block* next;
  int cap;
  int head;
  int tail;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

Block* NewBlock(int cap) {
  void* mem = VornMalloc(sizeof(Block) + static_cast<size_t>(cap));
  if (!mem) return nullptr;
  return new (mem) Block{nullptr, cap, 0, 0};
}
}  // namespace

// Owns every block. Invariants: first is null exactly when last is null; gross
// is the sum of tail - head over all blocks; only the last block may be empty
// (head == tail), and only when it is also the first, i.e. the queue is empty.
struct Chunk {
  Block* first;
  Block* last;
  long gross;
};

Chunk* MakeChunk() {
  void* mem = VornMalloc(sizeof(Chunk));
  if (!mem) return nullptr;
  auto* q = new (mem) Chunk{nullptr, nullptr, 0};
  ChunkCheck(q);
  return q;
}

void ChunkDestroy(Chunk* q) {
  for (Block* b = q->first; b;) {
    Block* next = b->next;
    VornFree(b);
    b = next;
  }
  VornFree(q);
}

int ChunkAdd(Chunk* q, const char* bytes, int count) {
  if (count < 0 || (count > 0 && !bytes)) return 1;
  if (count == 0) return 0;
  int fit = q->last ? q->last->cap - q->last->tail : 0;
  if (fit > count) fit = count;
  int rest = count - fit;
  // Make the only block this append may need before touching the queue, so a
  // failure leaves it exactly as it was.
  Block* extra = nullptr;
  if (rest > 0) {
    extra = NewBlock(rest > kBlockRoom ? rest : kBlockRoom);
    if (!extra) return 1;
  }
  if (fit > 0) {
    memcpy(q->last->bytes() + q->last->tail, bytes, static_cast<size_t>(fit));
    q->last->tail += fit;
  }
  if (extra) {
    memcpy(extra->bytes(), bytes + fit, static_cast<size_t>(rest));
    extra->tail = rest;
    if (q->last) {
      q->last->next = extra;
    } else {
      q->first = extra;
    }
    q->last = extra;
  }
  q->gross += count;
  ChunkCheck(q);
  return 0;
}

long ChunkGrossSize(const Chunk* q) { return q->gross; }

int ChunkLeadSz(const Chunk* q) { return q->first ? q->first->tail - q->first->head : 0; }

char* ChunkLead(Chunk* q) { return q->first ? q->first->bytes() + q->first->head : nullptr; }

void ChunkConsume(Chunk* q, int n) {
  Block* b = q->first;
  if (!b || n <= 0) return;
  int lead = b->tail - b->head;
  if (n > lead) n = lead;
  b->head += n;
  q->gross -= n;
  if (b->head < b->tail) {
    ChunkCheck(q);
    return;
  }
  if (b->next) {
    q->first = b->next;
    VornFree(b);
  } else if (b->cap == kBlockRoom) {
    // The queue is empty now. Keep one ordinary block so a slow peer's
    // stream of small replies does not allocate for each one.
    b->head = b->tail = 0;
  } else {
    VornFree(b);
    q->first = q->last = nullptr;
  }
  ChunkCheck(q);
}

#ifndef NDEBUG
void ChunkCheck(const Chunk* q) {
  assert(q);
  assert((q->first == nullptr) == (q->last == nullptr));
  long gross = 0;
  for (const Block* b = q->first; b; b = b->next) {
    assert(0 <= b->head && b->head <= b->tail && b->tail <= b->cap);
    // Only a lone last block may stand empty: the queue then is empty.
    assert(b->head < b->tail || (b == q->first && b == q->last));
    assert((b->next == nullptr) == (b == q->last));
    gross += b->tail - b->head;
  }
  assert(gross == q->gross);
}
#endif
