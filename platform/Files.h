// What the server asks of the file system: whether two paths lead to one
// file, whether a file is there, and files made private or taken back.
// The monotonic clock it reads is every program's, in Clock.h.
#pragma once

#include "Clock.h"

// 1 when path and known lead to the same file (same device and inode, links
// followed); 0 when they lead to different files or nothing exists at path;
// -1 when known cannot be examined.
int FileSameAs(const char* path, const char* known);

// 1 when something exists at path (links followed), else 0.
int FileExists(const char* path);

// Creates an empty file at path that only its owner may read and write
// (0600), unless something already exists there. 1 when it was created,
// 0 when something was there, -1 when it could not be made (errno tells why).
int FileCreatePrivate(const char* path);

// Removes the file at path if it is empty (a file that was made and never
// written); a file that holds anything, or none at all, is left alone.
void FileRemoveIfEmpty(const char* path);
