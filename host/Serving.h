// host/: the programs' entry points (vornhold.cpp: the server's start-up in
// order and nothing else; vornhold-acl.cpp; vornsh.cpp) and what only the
// programs do: the option table (Options.h, ServerOptions.h), a serving
// process's life (this header), the worker processes (Workers.h,
// Supervisor.h), the log (LogFile.h), the service manager (ServiceNotify.h)
// and the metrics side (Metrics.h over HttpLite.h).
//
// Serving: the life of a serving process of the server program, the same for
// a lone server and for each worker: the signals that stop it and reload it,
// what SIGHUP reloads, the descriptors it needs, its slot of the metrics
// side, the warnings about the access-control file, and the serving loop
// (VornstRun) with its chores until a stop signal.
#pragma once

#include <csignal>
#include <string>

#include "Metrics.h"
#include "ServerOptions.h"

struct TlsServer;
struct Vornst;

// SIGINT and SIGTERM set the stop flag, SIGHUP the reload flag; SIGPIPE is
// ignored, so that a send to a peer that has gone fails instead.
void InstallSignals();
// The stop signal that arrived (SIGINT or SIGTERM), or 0.
int StopSignal();
// Nonzero once a stop signal arrived; VornstRun reads it.
const volatile sig_atomic_t* StopFlag();
// True once per SIGHUP that arrived since the last call.
bool TakeHangUp();

// Everything SIGHUP reloads, run by every process that has a log of its own
// (a lone server, the supervisor, each worker, the metrics process): the log
// file is opened afresh, so that logrotate can move the old one away, and
// the TLS certificate (tls; null: none) is reloaded. What shapes the running
// server (databases, port, limits, workers) needs a restart. The service
// manager, where there is one, hears of the reload.
void ReloadOnHangUp(const ServerSettings& s, TlsServer* tls);

// Each client holds one descriptor and a refused peer briefly another.
// Raises the soft limit as far as the hard one allows and warns if that is
// short; the client limit stays as given: when descriptors run out the
// server stops accepting until a client leaves, so the warning tells the
// operator which limit will bind first.
void MakeRoomForClients(int maxClients);

// Readies slot for the serving process that now owns it: the counters of a
// predecessor stay (they only rise), the gauges start afresh.
void ClaimSlot(ServerSlot* slot);

// The start-up warnings about the access-control file at aclPath that the
// server has open: that no peer can be admitted (or the table cannot be
// read), and that group or others may read or write it.
void WarnAboutAcl(Vornst* server, const std::string& aclPath);

// The start-up line's tail: " at ADDRESS" and how clients must speak.
std::string ListeningAt(const ServerSettings& s);

// Serves until a stop signal (VornstRun), publishing into slot after every
// pass the time and the client numbers used, and reloading on SIGHUP; then
// logs the stop and destroys the server. Returns the exit status, 0.
int ServeUntilStopped(const ServerSettings& s, Vornst* server, ServerSlot* slot);
