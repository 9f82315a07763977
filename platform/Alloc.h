// The one allocation seam of the server's own modules (line buffer, output
// queue, client and server records, access-control handle). Tests make the
// N-th allocation from a chosen moment fail, so every out-of-memory path is
// run, not just read. SQLite's and OpenSSL's own allocations do not pass here.
#pragma once

#include <cstddef>

// malloc/realloc/free with the seam in front. VornRealloc leaves the old block
// untouched when it fails, as realloc does. VornFree accepts null.
void* VornMalloc(size_t size);
void* VornRealloc(void* block, size_t size);
void VornFree(void* block);

// Test control. VornAllocFailAt(n) with n >= 1 makes the n-th allocation
// counted from this call fail (1 = the very next one); later ones succeed
// again. n <= 0 switches failing off. VornAllocCount() tells how many
// allocations were attempted since the last VornAllocFailAt call, so a test
// can learn how many steps a constructor has and fail each in turn.
void VornAllocFailAt(int n);
int VornAllocCount();

// Like VornAllocFailAt, but the n-th allocation and every later one fail,
// until VornAllocFailAt or VornAllocFailFrom switches failing off (n <= 0).
// For paths that try a second allocation after a first one failed.
void VornAllocFailFrom(int n);
