// The server program's log file. With --log-file, standard error itself is
// pointed at the file, so the log callback, the access-control store's Log
// and anything a library prints land there alike, and worker processes
// forked later inherit it.
#pragma once

#include <string>

// Opens path for appending (created with mode 0640 when missing) and puts it
// in place of standard error. Called again, for example on SIGHUP after
// logrotate has renamed the file, it opens the name afresh. 0, or -1 with
// *error saying why; on failure standard error stays as it was.
int PointStderrAt(const std::string& path, std::string* error);
