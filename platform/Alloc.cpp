#include "Alloc.h"

#include <cstdlib>

namespace {
// Single-threaded by design, like the server that uses it.
int failAt = 0;
int attempts = 0;

bool ShouldFail() {
  ++attempts;
  return failAt > 0 && attempts == failAt;
}
}  // namespace

void* VornMalloc(size_t size) { return ShouldFail() ? nullptr : malloc(size ? size : 1); }

void* VornRealloc(void* block, size_t size) {
  return ShouldFail() ? nullptr : realloc(block, size ? size : 1);
}

void VornFree(void* block) { free(block); }

void VornAllocFailAt(int n) {
  failAt = n;
  attempts = 0;
}

int VornAllocCount() { return attempts; }
