// What the server asks of the file system: whether two paths lead to one file.
// The monotonic clock it reads is every program's, in Clock.h.
#pragma once

#include "Clock.h"

// 1 when path and known lead to the same file (same device and inode, links
// followed); 0 when they lead to different files or nothing exists at path;
// -1 when known cannot be examined.
int FileSameAs(const char* path, const char* known);
