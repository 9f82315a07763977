// The server program's log: one line per entry on standard error. With
// --log-file, standard error itself is pointed at the file, so the log
// callback, the access-control store's Log and anything a library prints
// land there alike.
#pragma once

#include <string>

// Writes "local time with milliseconds, module: message" as one line in one
// write, so lines from one process never interleave. A trailing line break
// of message is dropped; a line is cut at 1023 bytes.
void LogToStderr(const char* module, const char* message, int value);

// Opens path for appending (created with mode 0640 when missing) and puts it
// in place of standard error. Called again, for example on SIGHUP after
// logrotate has renamed the file, it opens the name afresh. 0, or -1 with
// *error saying why; on failure standard error stays as it was.
int PointStderrAt(const std::string& path, std::string* error);
