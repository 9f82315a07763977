// What the server asks of the file system: whether two paths lead to one file,
// and a regular file to read.
// The monotonic clock it reads is every program's, in Clock.h.
#pragma once

#include "Clock.h"

// 1 when path and known lead to the same file (same device and inode, links
// followed); 0 when they lead to different files or nothing exists at path;
// -1 when known cannot be examined.
int FileSameAs(const char* path, const char* known);

// Opens path for reading only when it is a regular file (links followed) of
// at most maxBytes: a FIFO, a device or a directory could block the open or
// never end. Returns the descriptor; -1 when it cannot be opened (errno
// tells why); -2 when it is not such a file, with *why the reason ("is a
// directory", "is a FIFO", "is a device", "is a socket", "is not a regular
// file", "is too large").
int FileOpenRegular(const char* path, long long maxBytes, const char** why);
