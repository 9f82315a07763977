// Workers: the server program as several worker processes on one port and
// one database file (Supervisor.h runs the processes themselves): the number
// of CPUs for --workers auto, the port held for the workers, the database's
// journal mode (WAL, so that readers of different workers do not wait for
// each other; also --journal-mode of a lone server, switched the same way),
// the client limit and the client numbers divided, each worker's server, and
// the metrics process beside them.
#pragma once

#include <string>

#include "ServerOptions.h"

struct TlsServer;

// Serves s with s.workers worker processes and, with --metrics, the metrics
// process, supervised until a stop signal. tls: the certificate every worker
// serves with (loaded before the fork), or null. Returns the program's exit
// status.
int RunWorkers(const ServerSettings& s, TlsServer* tls);

// How many CPUs this process may run on (its affinity mask); at least 1.
int AvailableCpus();

// Binds (without listening) an IPv4 socket with SO_REUSEPORT to port on the
// IPv4 address given as dotted-quad text ("0.0.0.0": every local address), so the workers can bind
// theirs beside it and the port stays this server's while a worker restarts. With port 0 the kernel
// picks one. Returns the descriptor (owned by the caller) and the bound port in *bound, or -1 with
// the reason in *error.
int ReservePort(const char* address, int port, int* bound, std::string* error);

// Switches the served file to journal mode mode ("wal" or "delete"; several
// workers need "wal"): it must be a readable SQLite database (a missing one is
// created empty). The mode is kept in the file. Returns true, with *note
// saying what was changed (empty when the file had that mode already), or
// false with *error. A lock held by another process is waited for up to a few
// seconds; leaving WAL needs every other connection to the file closed.
bool SetJournalMode(const char* path, const std::string& mode, std::string* note,
                    std::string* error);

// Worker worker's share (0-based) of a server-wide client limit: maxClients
// divided by workers, the remainder going one each to the first workers.
int ClientShare(int maxClients, int workers, int worker);
