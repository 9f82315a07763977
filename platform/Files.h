// What the server asks of the file system: whether two paths lead to one file,
// and a monotonic clock.
#pragma once

// 1 when path and known lead to the same file (same device and inode, links
// followed); 0 when they lead to different files or nothing exists at path;
// -1 when known cannot be examined.
int FileSameAs(const char* path, const char* known);

// Milliseconds on a clock that never goes back; only differences mean anything.
long long ClockNowMs();
