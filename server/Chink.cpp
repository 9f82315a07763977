#include "Chink.h"

#include <cassert>
#include <climits>
#include <cstring>

#include "Alloc.h"

namespace {
// Every block is at least this big; a growth adds at least this much, so a
// stream of small appends or 2048-byte reads reallocates rarely.
constexpr int kMinBlock = CHINK_START_BYTES;

// NUL ends a request whatever the two break characters are.
bool IsBreak(const Chink* c, char b) { return b == 0 || b == c->break1 || b == c->break2; }

// The block size ChinkBuffFor needs for n more bytes: size itself when they
// fit, else size grown by what is missing but at least kMinBlock. 64-bit: n
// and the grown size may each come close to INT_MAX.
long long SizeFor(int size, int used, int n) {
  const long long missing = static_cast<long long>(used) + n - size;
  if (missing <= 0) return size;
  return size + (missing > kMinBlock ? missing : kMinBlock);
}

int CanTake(int size, int used, int limit, int n) {
  if (n < 0) return 0;
  const long long grown = SizeFor(size, used, n);
  return grown == size || grown <= limit;
}

// Drops the first n used bytes (0 <= n <= used) by moving the rest forward.
void DropFront(Chink* c, int n) {
  if (n <= 0) return;
  c->used -= n;
  // What was looked at behind the dropped bytes keeps its meaning: a run of
  // breaks, then bytes with no break among them.
  c->looked = c->looked > n ? c->looked - n : 0;
  if (c->used > 0) memmove(c->data, c->data + n, static_cast<size_t>(c->used));
}
}  // namespace

Chink* ChinkMake(int limit) {
  auto* c = static_cast<Chink*>(VornMalloc(sizeof(Chink)));
  if (!c) return nullptr;
  c->data = static_cast<char*>(VornMalloc(kMinBlock));
  if (!c->data) {
    VornFree(c);
    return nullptr;
  }
  c->size = kMinBlock;
  c->used = 0;
  c->limit = limit;
  c->break1 = 13;
  c->break2 = 10;
  c->looked = 0;
  c->lookedBreak1 = c->break1;
  c->lookedBreak2 = c->break2;
  c->framed = 0;
  ChinkCheck(c);
  return c;
}

void ChinkDestroy(Chink* c) {
  if (c->data) VornFree(c->data);
  VornFree(c);
}

void ChinkReset(Chink* c) {
  // The row buffer is reset for every result row and is nearly always at
  // 1024 bytes already: emptying it is all there is to do.
  if (c->size == kMinBlock) {
    c->data[0] = 0;
    c->used = 0;
    c->looked = 0;
    ChinkCheck(c);
    return;
  }
  // A fresh block first, so a large old one is released without its contents
  // being copied; failing that, shrink the old one in place.
  if (char* fresh = static_cast<char*>(VornMalloc(kMinBlock))) {
    VornFree(c->data);
    c->data = fresh;
    c->size = kMinBlock;
  }
  if (char* shrunk = static_cast<char*>(VornRealloc(c->data, kMinBlock))) {
    c->data = shrunk;
    c->size = kMinBlock;
  }
  c->data[0] = 0;
  c->used = 0;
  c->looked = 0;
  ChinkCheck(c);
}

int ChinkBuffFor(Chink* c, int n) {
  if (n < 0) return -1;
  const long long size = SizeFor(c->size, c->used, n);
  if (size > c->size) {
    if (size > c->limit) return -1;
    auto* block = static_cast<char*>(VornRealloc(c->data, static_cast<size_t>(size)));
    if (!block) return -1;
    c->data = block;
    c->size = static_cast<int>(size);
  }
  ChinkCheck(c);
  return static_cast<int>(size - c->used - n);
}

int ChinkCanTake(const Chink* c, int n) { return CanTake(c->size, c->used, c->limit, n); }

int ChinkFreshCanTake(int limit, int n) { return CanTake(kMinBlock, 0, limit, n); }

int ChinkAdd(Chink* c, const char* bytes, int count) {
  if (count < 0) {
    if (!bytes) return -1;
    size_t len = strlen(bytes);
    if (len > static_cast<size_t>(INT_MAX)) return -1;
    count = static_cast<int>(len);
  }
  if (count > 0 && !bytes) return -1;
  if (ChinkBuffFor(c, count) < 0) return -1;
  if (count > 0) memcpy(c->data + c->used, bytes, static_cast<size_t>(count));
  c->used += count;
  ChinkCheck(c);
  return c->used;
}

char* ChinkIns(Chink* c) { return c->data + c->used; }

char* stripbreaks(Chink* c) {
  int lead = 0;
  while (lead < c->used && IsBreak(c, c->data[lead])) ++lead;
  DropFront(c, lead);
  ChinkCheck(c);
  return c->data;
}

int ChinkFramedLength(const char* p, int avail, int* header) {
  constexpr int kMaxDigits = 10;  // up to INT_MAX
  if (avail < 1) return 0;
  if (p[0] != ':') return -1;
  if (avail < 2) return 0;
  if (p[1] != 'Q') return -1;
  long long n = 0;
  int i = 2;
  for (; i < avail && p[i] >= '0' && p[i] <= '9'; ++i) {
    if (i - 2 == kMaxDigits) return -1;
    n = n * 10 + (p[i] - '0');
  }
  if (i == avail) return 0;
  if (i == 2 || p[i] != ' ') return -1;
  const long long whole = i + 1 + n;
  if (whole > INT_MAX) return -1;
  if (header) *header = i + 1;
  return avail >= whole ? static_cast<int>(whole) : 0;
}

int ChinkFindRequest(Chink* c, int* start) {
  if (c->framed) {
    // A framed body holds break bytes of its own: it is measured, not
    // searched, and nothing of it is remembered as looked at.
    int first = 0;
    while (first < c->used && IsBreak(c, c->data[first])) ++first;
    const int whole = ChinkFramedLength(c->data + first, c->used - first, nullptr);
    if (whole >= 0) {
      c->looked = 0;
      if (whole == 0 || first + whole >= c->used) return 0;  // its terminator has not come
      *start = first;
      return first + whole;
    }
  }
  if (c->lookedBreak1 != c->break1 || c->lookedBreak2 != c->break2 || c->looked > c->used) {
    c->looked = 0;
    c->lookedBreak1 = c->break1;
    c->lookedBreak2 = c->break2;
  }
  // The looked-at bytes are a run of breaks followed by bytes without one, so
  // the last of them tells whether the request has begun.
  int i = c->looked;
  bool begun = i > 0 && !IsBreak(c, c->data[i - 1]);
  int first = 0;
  if (begun) {
    while (IsBreak(c, c->data[first])) ++first;
  }
  for (; i < c->used; ++i) {
    if (!IsBreak(c, c->data[i])) {
      if (!begun) first = i;
      begun = true;
    } else if (begun) {
      c->looked = i;
      *start = first;
      return i;
    }
  }
  c->looked = c->used;
  return 0;
}

int ChinkHoldsRequest(Chink* c) {
  int start = 0;
  return ChinkFindRequest(c, &start) > 0;
}

int ChinkBreak(Chink* c) {
  if (c->used != 0 && IsBreak(c, c->data[0])) stripbreaks(c);
  int start = 0;
  const int end = ChinkFindRequest(c, &start);
  // NUL is a break byte: what was looked at keeps its meaning.
  if (end > 0) c->data[end] = 0;
  ChinkCheck(c);
  return end;
}

void ChinkConsume(Chink* c, int n) {
  if (n > 0) {
    if (n > c->used) n = c->used;
    // A line ended by CR LF leaves the NUL that ChinkBreak wrote plus the LF;
    // three covers that and one stray byte. Longer runs wait for ChinkBreak.
    for (int k = 0; k < 3; ++k) {
      if (n < c->used && IsBreak(c, c->data[n])) ++n;
    }
    DropFront(c, n);
  }
  // Give back what a long request made the block grow to.
  int want = c->used > kMinBlock ? c->used : kMinBlock;
  if (want != c->size) {
    if (auto* block = static_cast<char*>(VornRealloc(c->data, static_cast<size_t>(want)))) {
      c->data = block;
      c->size = want;
    }
  }
  ChinkCheck(c);
}

#ifndef NDEBUG
void ChinkCheck(const Chink* c) {
  assert(c && c->data);
  assert(c->used >= 0 && c->used <= c->size);
  // Made at kMinBlock and never shrunk below it; grown only up to limit.
  assert(c->size >= kMinBlock);
  assert(c->size == kMinBlock || c->size <= c->limit);
  assert(c->looked >= 0);
}
#endif
