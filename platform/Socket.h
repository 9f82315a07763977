// Thin socket helpers for the server (POSIX).
#pragma once

// Adds O_NONBLOCK to fd's status flags. Returns -1 when the flags cannot be
// read, else 0 (a failing write of the flags is ignored).
int SetNonBlocking(int fd);

// send() that never raises SIGPIPE on a peer that has gone; same result as send.
int SendNoSignal(int fd, const char* bytes, int count);

// Switches SO_LINGER off, then closes fd, so the close returns at once and the
// kernel finishes delivering unsent bytes in the background. Ignores fd <= 0.
void CloseNow(int fd);
