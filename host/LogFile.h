// LogFile: the server program's log. Every line goes to standard error, one
// write per line, stamped with the local time in milliseconds and the
// process it comes from. With --log-file, standard error itself is pointed
// at the file, so the log callback, the access-control store's Log and
// anything a library prints land there alike, and worker processes forked
// later inherit it.
#pragma once

#include <string>

// Opens path for appending (created with mode 0640 when missing) and puts it
// in place of standard error. Called again, for example on SIGHUP after
// logrotate has renamed the file, it opens the name afresh. 0, or -1 with
// *error saying why; on failure standard error stays as it was.
int PointStderrAt(const std::string& path, std::string* error);

// Names this process in every line it logs from now on: worker (1-based)
// as "worker N ", -1 as "metrics ", 0 (the start: a lone server or the
// supervisor) as nothing. Set once, in that process, before it logs.
void LogAsProcess(int worker);

// The program's LogFn: one line per call on standard error, "TIME PROCESS
// MODULE: MESSAGE". A trailing line break of the message ("Too many
// clients\n") is dropped, so that every entry stays one line.
void LogToStderr(const char* module, const char* message, int value);

// A line of the program itself (module "vornhold").
void Say(const std::string& message);
