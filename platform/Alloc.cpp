#include "Alloc.h"

#include <cstdlib>

namespace {
// Single-threaded by design, like the server that uses it.
int failAt = 0;
bool failLater = false;  // also fail every allocation after the failAt-th
int attempts = 0;

bool ShouldFail() {
  ++attempts;
  if (failAt <= 0) return false;
  return failLater ? attempts >= failAt : attempts == failAt;
}
}  // namespace

void* VornMalloc(size_t size) { return ShouldFail() ? nullptr : malloc(size ? size : 1); }

void* VornRealloc(void* block, size_t size) {
  return ShouldFail() ? nullptr : realloc(block, size ? size : 1);
}

void VornFree(void* block) { free(block); }

void VornAllocFailAt(int n) {
  failAt = n;
  failLater = false;
  attempts = 0;
}

void VornAllocFailFrom(int n) {
  failAt = n;
  failLater = true;
  attempts = 0;
}

int VornAllocCount() { return attempts; }
