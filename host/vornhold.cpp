// vornhold: the server program. Its start-up in order: options, signals, log
// file, TLS certificate, then one server (RunAlone) or several worker
// processes (Workers.h), each serving until SIGINT or SIGTERM stops it with
// exit status 0 (Serving.h); SIGHUP reloads what can be reloaded without a
// restart: the log file and the TLS certificate, without touching a
// connection.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "LogFile.h"
#include "Metrics.h"
#include "ServerOptions.h"
#include "ServiceNotify.h"
#include "Serving.h"
#include "Socket.h"
#include "Tls.h"
#include "Vorn.h"
#include "Vornst.h"
#include "VornstCalls.h"
#include "Wire.h"
#include "Workers.h"

namespace {

// Descriptors 0 to 2 must be taken, or the listener or a client could land on
// 0, which the server does not count as a socket, or on 2 and receive log text.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0 && devNull != fd) close(devNull);
  }
}

// Loads the certificate and key that --tls-cert and --tls-key name: null
// when there are none, or when they do not load (*failed is set then, and
// the reason logged). A server that cannot speak TLS as asked must not start.
TlsServer* LoadTls(const ServerSettings& s, bool* failed) {
  *failed = false;
  if (s.tlsCert.empty()) return nullptr;
  char why[512];
  TlsServer* tls =
      TlsServerMake(s.tlsCert.c_str(), s.tlsKey.c_str(),
                    s.tlsClientCa.empty() ? nullptr : s.tlsClientCa.c_str(), why, sizeof why);
  if (!tls) {
    Say(std::string("start failed: ") + why);
    *failed = true;
  }
  return tls;
}

// The one server of --workers 1, with the metrics side on a thread beside it.
int RunAlone(const ServerSettings& s, TlsServer* tls) {
  MakeRoomForClients(s.maxClients);
  // Both outlive the server and the metrics thread.
  ServerSlot slot{};
  MetricsSource source;
  source.slots = std::span<ServerSlot>(&slot, 1);
  source.dbPath = s.db;
  source.version = kVornVersion;
  VornstOptions options = s;
  options.stats = &slot.stats;
  options.tls = tls;
  Vornst* server = VornstStart(LogToStderr, s.db.c_str(), s.acl.c_str(), options);
  if (!server) {
    // The server's own log line before this one tells why.
    Say("start failed");
    return 1;
  }
  ClaimSlot(&slot);
  MetricsThread metrics;
  if (!s.metrics.empty()) {
    std::string error;
    int port = 0;
    const int fd = HttpListen(s.metrics, &port, &error);
    if (fd < 0 || !metrics.Start(fd, &source)) {
      Say("--metrics: " + (fd < 0 ? error : std::string("cannot serve the metrics side")));
      Say("start failed");
      VornstDestroy(server);
      return 1;
    }
    Say("metrics on " + s.metrics.substr(0, s.metrics.rfind(':')) + ":" + std::to_string(port));
  }
  WarnAboutAcl(server, s.acl);
  if (s.readOnly) Say("read-only: no client may write");
  Say("listening on port " + std::to_string(SocketLocalPort(server->listenSocket)) +
      ListeningAt(s));
  NotifyServiceManager("READY=1");
  const int status = ServeUntilStopped(s, server, &slot);
  metrics.Stop();
  return status;
}

}  // namespace

LogFn Log = LogToStderr;

int main(int argc, char** argv) {
  KeepStandardDescriptors();
  const ServerSettings s = ParseServerCommandLine(argc, argv);
  // The engine's memory statistics take a process-wide mutex around every
  // allocation, about a fifth of the instructions of a point query; nothing
  // here reads them, so they are off. The heap cap (--max-memory) is the
  // allocator wrapper's instead, which also keeps a request past its time
  // limit from building large values between the engine's checks
  // (VornstCalls.h). Both have to come before the engine's first use.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (CallsGateAllocations(s.maxMemory) != 0) {
    fprintf(stderr, "vornhold: cannot wrap the engine's allocator\n");
    return 1;
  }
  InstallSignals();
  std::string error;
  if (!s.logFile.empty() && PointStderrAt(s.logFile, &error) != 0) {
    fprintf(stderr, "vornhold: %s\n", error.c_str());
    return 1;
  }

  // Only where it can be: a missing folder fails the start, and says so.
  struct stat st;
  const size_t slash = s.db.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : s.db.substr(0, slash);
  if (!s.readOnly && stat(s.db.c_str(), &st) != 0 && stat(folder.c_str(), &st) == 0) {
    Say(std::string("note: ") + s.db + " does not exist; an empty database is created");
  }
  // Before any server opens the file (several workers need WAL: the settings
  // ask for it). A read-only server writes nothing to the file, its journal
  // mode neither: readers of several processes share a file in any mode.
  std::string note;
  if (!s.journalMode.empty() && !SetJournalMode(s.db.c_str(), s.journalMode, &note, &error)) {
    Say(error);
    Say("start failed");
    return 1;
  }
  if (!note.empty()) Say(note);
  bool failed = false;
  TlsServer* tls = LoadTls(s, &failed);
  if (failed) return 1;
  const int status = s.workers == 1 ? RunAlone(s, tls) : RunWorkers(s, tls);
  TlsServerDestroy(tls);
  return status;
}
