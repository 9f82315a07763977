// vornhold: the server program. Parses its options, starts the server, then
// loops: wait for the sockets, serve every client once, and probe for dead
// clients at least every 200 ms (at once when a peer hangs up). SIGINT and
// SIGTERM stop it cleanly with exit status 0; SIGHUP reloads what can be
// reloaded without a restart (ReloadOnHangUp): the log file and the TLS
// certificate, without touching a connection. With --workers N above 1 it
// runs that loop in N worker processes on one port (Supervisor.h) and
// supervises them.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "Chunk.h"
#include "Clock.h"
#include "HttpLite.h"
#include "LogFile.h"
#include "Metrics.h"
#include "Options.h"
#include "Poller.h"
#include "Socket.h"
#include "ServerOptions.h"
#include "ServiceNotify.h"
#include "Supervisor.h"
#include "Tls.h"
#include "Vorn.h"
#include "Vornct.h"
#include "Vornsec.h"
#include "VornsecInternal.h"
#include "Vornst.h"
#include "Wire.h"
#include "Workers.h"

namespace {

// Longest gap between two probe passes while clients are connected.
constexpr int kProbeIntervalMs = 200;
// Wait bound while nobody is connected: nothing to probe, so this only bounds
// how late a stop signal that lands just before poll() is noticed.
constexpr int kIdleWaitMs = 1000;

// Most workers --workers takes.
constexpr int kMaxWorkers = 256;

// How long a request of one worker waits for the write lock that another
// worker's request holds, before it fails with "database is locked". Another
// worker holds it for one commit at a time, so ordinary writes wait a few
// milliseconds; only a lock held much longer (an open transaction, an outside
// process) runs this out. Meanwhile the waiting worker serves nobody else.
constexpr int kBusyWaitMs = 1000;

// Set by the signal handlers, read and cleared by the main loop only.
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t hangUpSignal = 0;

// This process's worker number (1-based) in every log line, 0 for a lone
// server or the supervisor, -1 for the process answering the metrics side.
// Set once, in that process, before it logs anything.
int logWorker = 0;

// How often the serving loop refreshes the gauges that need a walk over
// every client (VornstRefreshStats).
constexpr int kRefreshStatsMs = 1000;

void OnStopSignal(int sig) { stopSignal = sig; }
void OnHangUp(int) { hangUpSignal = 1; }

// One line per call on stderr: local time with milliseconds, module, message.
// Messages may carry their own trailing line break ("Too many clients\n");
// it is dropped so that every entry stays one line.
void LogToStderr(const char* module, const char* message, int) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);

  const char* text = message ? message : "";
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;

  char worker[24] = "";
  if (logWorker > 0) snprintf(worker, sizeof worker, "worker %d ", logWorker);
  if (logWorker < 0) snprintf(worker, sizeof worker, "metrics ");
  char line[1024];
  int n = snprintf(line, sizeof line, "%s.%03ld %s%s: %.*s\n", stamp, ts.tv_nsec / 1000000L, worker,
                   module ? module : "", static_cast<int>(len), text);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof line)) {
    n = sizeof line - 1;
    line[n - 1] = '\n';
  }
  // One write per line, so lines from one process never interleave.
  ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n));
  (void)ignored;
}

void Say(const std::string& message) { LogToStderr("vornhold", message.c_str(), 0); }

void PrintUsage(FILE* out) {
  fprintf(out,
          "Usage: vornhold --db PATH --acl PATH [options]\n"
          "\n"
          "Serves the SQLite database at --db to clients over TCP, admitting peers and\n"
          "logins by the access-control database at --acl (make one with vornhold-acl).\n"
          "Log lines go to standard error or --log-file. SIGINT or SIGTERM stops the\n"
          "server; SIGHUP reopens the log file and reloads the TLS certificate, key and\n"
          "client CA file.\n"
          "\n");
  PrintOptionHelp(out, ServerOptionTable());
}

[[noreturn]] void UsageError(const std::string& message) {
  fprintf(stderr, "vornhold: %s\nTry 'vornhold --help'.\n", message.c_str());
  exit(2);
}

struct Settings {
  std::string db;
  std::string acl;
  std::string logFile;  // empty: standard error
  std::string listen;
  std::string tlsCert;  // empty: plain TCP
  std::string tlsKey;
  std::string tlsClientCa;  // empty: no client certificates asked for
  bool tlsRequired;
  int tlsHandshakeMs;
  int port;
  int maxClients;
  int inLimit;
  int outLimit;
  int maxRecords;
  int spare;
  int txnIdleTimeoutMs;
  int workers;
  std::string metrics;  // ADDR:PORT, or empty: no metrics side
  bool readOnly;
  int slowMs;
  VornctLimits limits;
};

// Exits with 0 after --help or --version, with 2 on any bad option.
Settings ParseOptions(int argc, char** argv) {
  OptionValues v(ServerOptionTable());
  const OptionSpec* action = nullptr;
  std::string error;
  int rc = ParseCommandLine(argc, argv, &v, &action, &error);
  if (rc < 0) UsageError(error);
  if (rc == 1 && strcmp(action->name, "help") == 0) {
    PrintUsage(stdout);
    exit(0);
  }
  if (rc == 1) {
    printf("vornhold %s\n", kVornVersion);
    exit(0);
  }
  if (v.Has("config") && ReadConfigFile(v.Text("config"), &v, &error) != 0) UsageError(error);
  if (CheckRequired(v, &error) != 0) UsageError(error);

  Settings s;
  s.db = v.Text("db");
  s.acl = v.Text("acl");
  if (s.db.empty() || s.acl.empty()) UsageError("--db and --acl need a non-empty path");
  s.listen = v.Text("listen");
  if (s.listen.find(':') != std::string::npos) {
    // Every network rule of the access-control file is an IPv4 one, so an
    // IPv6 peer would have no network level at all: it could only be refused.
    UsageError("--listen: IPv6 addresses are not supported: network levels come from IPv4 "
               "networks only, so an IPv6 peer would always be refused");
  }
  if (!SocketIsIPv4Text(s.listen.c_str())) {
    UsageError("--listen: expected an IPv4 address such as 127.0.0.1 or 0.0.0.0, got '" +
               s.listen + "'");
  }
  s.tlsCert = v.Text("tls-cert");
  s.tlsKey = v.Text("tls-key");
  s.tlsClientCa = v.Text("tls-client-ca");
  if (s.tlsCert.empty() != s.tlsKey.empty()) {
    UsageError("--tls-cert and --tls-key go together: give both or neither");
  }
  if (s.tlsCert.empty() && (!s.tlsClientCa.empty() || v.Has("tls-required"))) {
    UsageError(std::string(!s.tlsClientCa.empty() ? "--tls-client-ca" : "--tls-required") +
               " needs --tls-cert and --tls-key");
  }
  s.tlsRequired = !s.tlsCert.empty() && (!v.Has("tls-required") || v.Flag("tls-required"));
  s.tlsHandshakeMs = v.Int("tls-handshake-timeout");
  s.port = v.Int("port");
  s.maxClients = v.Int("max-clients");
  s.inLimit = v.Int("in-limit");
  s.outLimit = v.Int("out-limit");
  s.maxRecords = v.Int("max-records");
  s.spare = v.Int("spare");
  s.metrics = v.Text("metrics");
  s.readOnly = v.Flag("read-only");
  s.slowMs = v.Int("slow-ms");
  if (v.Has("metrics")) {
    unsigned ip = 0;
    int port = 0;
    std::string why;
    if (HttpParseAddress(s.metrics, &ip, &port, &why) != 0) UsageError("--metrics: " + why);
  }
  s.txnIdleTimeoutMs = v.Int("txn-idle-timeout");
  s.limits.statementTimeoutMs = v.Int("statement-timeout");
  s.limits.queueLimit = v.Number("queue-limit");
  s.limits.loginTimeoutMs = v.Int("login-timeout") * 1000;
  s.limits.sendTimeoutMs = v.Int("send-timeout") * 1000;
  s.logFile = v.Text("log-file");
  const std::string& workers = v.Text("workers");
  if (workers == "auto") {
    s.workers = std::min(AvailableCpus(), kMaxWorkers);
  } else {
    char* end = nullptr;
    errno = 0;
    long n = strtol(workers.c_str(), &end, 10);
    if (errno != 0 || end == workers.c_str() || *end != '\0' || n < 1 || n > kMaxWorkers) {
      UsageError("--workers: expected auto or a whole number from 1 to " +
                 std::to_string(kMaxWorkers) + ", got '" + workers + "'");
    }
    s.workers = static_cast<int>(n);
  }
  if (s.maxClients > 0 && s.maxClients < s.workers) {
    UsageError("--max-clients " + std::to_string(s.maxClients) + " is below --workers " +
               std::to_string(s.workers) + ": every worker needs a share of at least one client");
  }
  return s;
}

// Descriptors 0 to 2 must be taken, or the listener or a client could land on
// 0, which the server does not count as a socket, or on 2 and receive log text.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0 && devNull != fd) close(devNull);
  }
}

// Every peer is refused without a byte unless some Networks row can admit it:
// a row with a nonzero level and a mask that parses to a nonzero value.
void WarnWhenNobodyIsAdmitted(const Vornst* server, const std::string& aclPath) {
  sqlite3_stmt* stmt = nullptr;
  bool readable = sqlite3_prepare_v2(server->sec->db, "Select Mask,Level from Networks", -1, &stmt,
                                     nullptr) == SQLITE_OK;
  bool admits = false;
  while (readable && !admits) {
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
      readable = rc == SQLITE_DONE;
      break;
    }
    const char* mask = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const char* level = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    if (mask && level && VornsecIP2int(mask) != 0 && VornsecReadDecimal(level) != 0) admits = true;
  }
  sqlite3_finalize(stmt);
  if (!readable) {
    Say(std::string("warning: the Networks table of ") + aclPath +
        " cannot be read; every peer will be refused (create it with 'vornhold-acl " + aclPath +
        " init')");
  } else if (!admits) {
    Say(std::string("warning: no Networks row of ") + aclPath +
        " admits anyone; every peer will be refused (add one with 'vornhold-acl " + aclPath +
        " net add ADDRESS MASK LEVEL')");
  }
}

// The file holds a password digest per user: anyone who can read it can try
// passwords offline, anyone who can write it can grant themselves any level.
void WarnWhenAclIsShared(const std::string& aclPath) {
  struct stat st;
  if (stat(aclPath.c_str(), &st) != 0) return;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  Say("warning: " + aclPath + " (mode " + mode +
      ") is readable or writable by group or others; it holds password digests (chmod 600 " +
      aclPath + ")");
}

int ListeningPort(const Vornst* server) {
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (getsockname(server->listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// Each client holds one descriptor and a refused peer briefly another.
// Raises the soft limit as far as the hard one allows and warns if that is
// short; the client limit stays as given: when descriptors run out the server
// stops accepting until a client leaves, so the warning tells the operator
// which limit will bind first.
void MakeRoomForClients(int maxClients) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(maxClients) + 32;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= want ? want : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    Say("warning: only " + std::to_string(lim.rlim_cur) + " descriptors allowed; --max-clients " +
        std::to_string(maxClients) + " needs about " + std::to_string(want) +
        ", so connections wait in the backlog once descriptors run out (raise 'ulimit -n')");
  }
}

void InstallSignals() {
  struct sigaction stop;
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  // No SA_RESTART: the signal must interrupt poll() so the loop sees it.
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  struct sigaction hangUp = stop;
  hangUp.sa_handler = OnHangUp;
  sigaction(SIGHUP, &hangUp, nullptr);
  // A send to a peer that has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

// The metrics side inside the server's own loop: its descriptors are
// watched by the server's poller (VornstWatch), so one wait covers both.
struct HostHttp {
  Vornst* server;
  HttpLite* http;  // null until made
};

void OnHttpReady(void* arg, int fd, unsigned what) {
  auto* h = static_cast<HostHttp*>(arg);
  if (h->http) HttpOnReady(h->http, fd, what);
}

int WatchInServer(void* arg, int fd, PollInterest interest) {
  auto* h = static_cast<HostHttp*>(arg);
  return VornstWatch(h->server, fd, interest, OnHttpReady, h);
}

void UnwatchInServer(void* arg, int fd) { VornstUnwatch(static_cast<HostHttp*>(arg)->server, fd); }

// Everything SIGHUP reloads, in one place, run by every process that has a
// log of its own (a lone server, the supervisor, each worker): the log file
// is opened afresh, so that logrotate can move the old one away. What shapes
// the running server (databases, port, limits, workers) needs a restart. The
// service manager, where there is one, hears of the reload (only the process
// it started has $NOTIFY_SOCKET: workers drop it).
void ReloadOnHangUp(const Settings& s, TlsServer* tls) {
  std::string reloading = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(ClockNowUs());
  NotifyServiceManager(reloading.c_str());
  std::string error;
  if (!s.logFile.empty() && PointStderrAt(s.logFile, &error) != 0) {
    Say("warning: " + error + "; logging on to the file open before");
  } else {
    Say(s.logFile.empty() ? "SIGHUP: reloaded (no log file to reopen)"
                          : "SIGHUP: reloaded, log file " + s.logFile + " reopened");
  }
  // Connections keep the certificate they began with; new ones get the new.
  // Files that do not load leave the certificate in use in place.
  char why[512];
  if (tls && TlsServerReload(tls, why, sizeof why) == 0) {
    Say("SIGHUP: reloaded the TLS certificate " + s.tlsCert + " and key " + s.tlsKey);
  } else if (tls) {
    Say(std::string("SIGHUP: TLS reload failed, keeping the certificate in use: ") + why);
  }
  NotifyServiceManager("READY=1");
}

// Loads the certificate and key that --tls-cert and --tls-key name: null
// when there are none, or when they do not load (*failed is set then, and
// the reason logged). A server that cannot speak TLS as asked must not start.
TlsServer* LoadTls(const Settings& s, bool* failed) {
  *failed = false;
  if (s.tlsCert.empty()) return nullptr;
  char why[512];
  TlsServer* tls = TlsServerMake(s.tlsCert.c_str(), s.tlsKey.c_str(),
                                 s.tlsClientCa.empty() ? nullptr : s.tlsClientCa.c_str(), why,
                                 sizeof why);
  if (!tls) {
    Say(std::string("start failed: ") + why);
    *failed = true;
  }
  return tls;
}

void UseTls(Vornst* server, const Settings& s, TlsServer* tls) {
  server->tls = tls;
  server->tlsRequired = s.tlsRequired ? 1 : 0;
  server->tlsHandshakeMs = s.tlsHandshakeMs;
}

// The start-up line's tail: the address and how clients must speak.
std::string ListeningAt(const Settings& s) {
  std::string at = " at " + s.listen;
  if (!s.tlsCert.empty()) {
    at += s.tlsRequired ? " (TLS required" : " (TLS or plain";
    at += s.tlsClientCa.empty() ? ")" : ", client certificates verified)";
  }
  return at;
}

// Serves until a stop signal, then destroys the server (and http, first).
// Returns the exit status. slot receives the server's counters (the host
// sets server->stats to it) and, after every round of the loop, its time and
// the count of client numbers used (see WorkerSettings).
int Serve(const Settings& s, Vornst* server, ServerSlot* slot, HttpLite* http) {
  server->txnIdleTimeoutMs = s.txnIdleTimeoutMs;
  long long lastProbe = ClockNowMs();
  long long lastRefresh = 0;
  bool hangUp = false;
  while (!stopSignal) {
    int timeout = kIdleWaitMs;
    if (server->clients) {
      long long left = lastProbe + kProbeIntervalMs - ClockNowMs();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    int ready = VornstWait(server, timeout);
    if (stopSignal) break;
    if (hangUpSignal) {
      hangUpSignal = 0;
      ReloadOnHangUp(s, server->tls);
    }
    // A hang-up is probed at once, so that its slot is free before the next
    // peer arrives; otherwise the probe runs on its interval. A peer that sent
    // requests and then closed its side stays alive to the probe until the
    // last of them is served.
    if (ready == 2) hangUp = true;
    long long now = ClockNowMs();
    if (hangUp || now - lastProbe >= kProbeIntervalMs) {
      VornstPoll(server, 0);
      slot->attempts.store(server->lastId, std::memory_order_relaxed);
      lastProbe = now;
      hangUp = false;
    }
    VornstPoll(server, 1);
    now = ClockNowMs();
    slot->attempts.store(server->lastId, std::memory_order_relaxed);
    slot->loopMs.store(now, std::memory_order_relaxed);
    if (now - lastRefresh >= kRefreshStatsMs) {
      VornstRefreshStats(server);
      lastRefresh = now;
    }
    HttpTick(http, now);
  }

  NotifyServiceManager("STOPPING=1");
  Say(std::string("stopping on ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM"));
  HttpDestroy(http);
  VornstDestroy(server);
  return 0;
}

// Readies a fresh slot for the serving process that now owns it: the
// counters of a predecessor stay (they only rise), the gauges start afresh.
void ClaimSlot(ServerSlot* slot, Vornst* server, const Settings& s) {
  slot->stats.clients.store(0);
  slot->stats.queuedBytes.store(0);
  slot->stats.queuedBytesLargest.store(0);
  slot->pid.store(getpid());
  slot->loopMs.store(ClockNowMs());
  server->stats = &slot->stats;
  server->slowMs = s.slowMs;
}

// The one server of --workers 1.
int RunAlone(const Settings& s, TlsServer* tls) {
  MakeRoomForClients(s.maxClients);
  VornstShare share = {0, 1, 0, 0};
  share.readOnly = s.readOnly ? 1 : 0;
  share.address = s.listen.c_str();
  Vornst* server = VornstInitShared(LogToStderr, s.db.c_str(), s.acl.c_str(), s.port, s.maxClients,
                                    s.spare, s.outLimit, s.inLimit, s.maxRecords, &share);
  if (!server) {
    Say(s.listen == "0.0.0.0" ? "start failed"
                              : "start failed (is " + s.listen + " an address of this machine?)");
    return 1;
  }
  UseTls(server, s, tls);
  // Both outlive Serve, which destroys the metrics side before it returns.
  ServerSlot slot{};
  ClaimSlot(&slot, server, s);
  MetricsSource source;
  source.slots = std::span<ServerSlot>(&slot, 1);
  source.dbPath = s.db;
  source.version = kVornVersion;
  HostHttp host{server, nullptr};
  if (!s.metrics.empty()) {
    std::string error;
    int port = 0;
    const int fd = HttpListen(s.metrics, &port, &error);
    const HttpWatcher watcher{WatchInServer, WatchInServer, UnwatchInServer, &host};
    host.http = fd < 0 ? nullptr : HttpMake(fd, watcher, MetricsRoute, &source);
    if (!host.http) {
      Say("--metrics: " + (fd < 0 ? error : std::string("cannot watch the metrics listener")));
      Say("start failed");
      VornstDestroy(server);
      return 1;
    }
    Say("metrics on " + s.metrics.substr(0, s.metrics.rfind(':')) + ":" + std::to_string(port));
  }
  VornstSetLimits(server, &s.limits);
  WarnWhenNobodyIsAdmitted(server, s.acl);
  WarnWhenAclIsShared(s.acl);
  if (s.readOnly) Say("read-only: no client may write");
  Say("listening on port " + std::to_string(ListeningPort(server)) + ListeningAt(s));
  NotifyServiceManager("READY=1");
  return Serve(s, server, &slot, host.http);
}

struct WorkerSettings {
  const Settings* s;
  TlsServer* tls;  // every worker's copy of the settings, or null
  int port;  // the one port every worker binds, known before the first starts
  // One slot per worker in memory shared by the supervisor, every worker and
  // the metrics process: the worker's counters and signs of life, and the
  // client numbers its server has used, copied after every poll. A
  // restarted worker goes on from there, so numbers are never handed out
  // twice over the server's life. A poll admits at most
  // VORNST_ACCEPTS_PER_POLL clients, so the count lags the truth by at most
  // that when a worker dies: the restarted one skips as many to be sure.
  ServerSlot* slots;
  int metricsFd;  // the metrics listener, for the metrics process; -1: none
};

// One worker process: a complete server of its own on the shared port.
int RunWorker(int worker, int readyFd, void* arg) {
  const auto* w = static_cast<const WorkerSettings*>(arg);
  const Settings& s = *w->s;
  logWorker = worker + 1;
  if (w->metricsFd >= 0) close(w->metricsFd);
  // The supervisor alone speaks to the service manager.
  unsetenv("NOTIFY_SOCKET");
  VornstShare share = {1, s.workers, worker, kBusyWaitMs};
  share.readOnly = s.readOnly ? 1 : 0;
  share.address = s.listen.c_str();
  Vornst* server = VornstInitShared(LogToStderr, s.db.c_str(), s.acl.c_str(), w->port,
                                    ClientShare(s.maxClients, s.workers, worker), s.spare,
                                    s.outLimit, s.inLimit, s.maxRecords, &share);
  if (!server) {
    Say("start failed");
    return 1;
  }
  VornstSetLimits(server, &s.limits);
  ServerSlot* slot = &w->slots[worker];
  const int used = slot->attempts.load(std::memory_order_relaxed);
  if (used > 0) server->lastId = used + VORNST_ACCEPTS_PER_POLL;
  UseTls(server, s, w->tls);
  ClaimSlot(slot, server, s);
  // Every worker reads the same file: one warning is enough, at the start.
  if (worker == 0 && readyFd >= 0) {
    WarnWhenNobodyIsAdmitted(server, s.acl);
    WarnWhenAclIsShared(s.acl);
  }
  SupervisorWorkerServes(readyFd);
  return Serve(s, server, slot, nullptr);
}

int PollerAddFor(void* arg, int fd, PollInterest interest) {
  return PollerAdd(static_cast<Poller*>(arg), fd, interest);
}
int PollerSetFor(void* arg, int fd, PollInterest interest) {
  return PollerSet(static_cast<Poller*>(arg), fd, interest);
}
void PollerRemoveFor(void* arg, int fd) { PollerRemove(static_cast<Poller*>(arg), fd); }

// The metrics process of --workers: answers the metrics side from the
// workers' shared slots, so that it answers while any worker is busy with a
// long statement.
int RunMetrics(int, int readyFd, void* arg) {
  const auto* w = static_cast<const WorkerSettings*>(arg);
  logWorker = -1;
  unsetenv("NOTIFY_SOCKET");
  MetricsSource source;
  source.slots = std::span<ServerSlot>(w->slots, size_t(w->s->workers));
  source.dbPath = w->s->db;
  source.version = kVornVersion;
  source.perWorker = true;
  source.otherPids = {static_cast<int>(getppid()), static_cast<int>(getpid())};
  Poller* poller = PollerMake();
  const HttpWatcher watcher{PollerAddFor, PollerSetFor, PollerRemoveFor, poller};
  HttpLite* http = poller ? HttpMake(w->metricsFd, watcher, MetricsRoute, &source) : nullptr;
  if (!http) {
    Say("cannot serve the metrics side");
    PollerDestroy(poller);
    return 1;
  }
  SupervisorWorkerServes(readyFd);
  while (!stopSignal) {
    PollEvent events[32];
    const int n = PollerWait(poller, 1000, events, 32);
    for (int i = 0; i < n; ++i) HttpOnReady(http, events[i].fd, events[i].what);
    HttpTick(http, ClockNowMs());
    if (hangUpSignal) {
      hangUpSignal = 0;
      ReloadOnHangUp(*w->s, nullptr);
    }
  }
  HttpDestroy(http);
  PollerDestroy(poller);
  return 0;
}

void AnnouncePort(void* arg) {
  Say("listening on port " + std::to_string(static_cast<const WorkerSettings*>(arg)->port) +
      ListeningAt(*static_cast<const WorkerSettings*>(arg)->s) + " with " +
      std::to_string(static_cast<const WorkerSettings*>(arg)->s->workers) + " workers");
  NotifyServiceManager("READY=1");
}

// The supervisor's own share of a SIGHUP; Supervise passes the signal on to
// every worker after it.
void ReloadSupervisor(void* arg) {
  ReloadOnHangUp(*static_cast<const WorkerSettings*>(arg)->s, nullptr);
}

int RunWorkers(const Settings& s, TlsServer* tls) {
  // Limits are inherited by every worker: enough for the largest share.
  MakeRoomForClients(ClientShare(s.maxClients, s.workers, 0));
  std::string error;
  int port = 0;
  const int reserved = ReservePort(s.listen.c_str(), s.port, &port, &error);
  if (reserved < 0) {
    Say(error);
    Say("start failed");
    return 1;
  }
  std::string note;
  // A read-only server writes nothing to the file, its journal mode neither:
  // readers of several processes share a file in any mode.
  if (!s.readOnly && !PrepareSharedDatabase(s.db.c_str(), &note, &error)) {
    close(reserved);
    Say(error);
    Say("start failed");
    return 1;
  }
  if (!note.empty()) Say(note);

  int metricsFd = -1;
  if (!s.metrics.empty()) {
    int metricsPort = 0;
    metricsFd = HttpListen(s.metrics, &metricsPort, &error);
    if (metricsFd < 0) {
      close(reserved);
      Say("--metrics: " + error);
      Say("start failed");
      return 1;
    }
    Say("metrics on " + s.metrics.substr(0, s.metrics.rfind(':')) + ":" +
        std::to_string(metricsPort));
  }

  // Shared with every worker after the fork; lives until the program ends.
  const size_t bytes = sizeof(ServerSlot) * size_t(s.workers);
  void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    close(reserved);
    if (metricsFd >= 0) close(metricsFd);
    Say(std::string("cannot map memory for the workers: ") + strerror(errno));
    Say("start failed");
    return 1;
  }
  auto* slots = static_cast<ServerSlot*>(shared);
  for (int i = 0; i < s.workers; ++i) new (&slots[i]) ServerSlot{};
  WorkerSettings ws{&s, tls, port, slots, metricsFd};
  SupervisorPlan plan;
  plan.workers = s.workers;
  plan.main = RunWorker;
  plan.arg = &ws;
  plan.started = AnnouncePort;
  plan.reload = ReloadSupervisor;
  plan.say = Say;
  plan.closeInWorker = reserved;
  if (metricsFd >= 0) {
    plan.helper = RunMetrics;
    plan.helperName = "the metrics process";
  }
  if (s.readOnly) Say("read-only: no client may write");
  // Supervise reports its own failures, one line each.
  const int status = Supervise(plan);
  NotifyServiceManager("STOPPING=1");
  close(reserved);
  if (metricsFd >= 0) close(metricsFd);
  for (int i = 0; i < s.workers; ++i) slots[i].~ServerSlot();
  munmap(shared, bytes);
  return status;
}

}  // namespace

LogFn Log = LogToStderr;

int main(int argc, char** argv) {
  // The engine's memory statistics take a process-wide mutex around every
  // allocation, about a fifth of the instructions of a point query; nothing
  // here reads them (and no soft heap limit is set), so they are off. This
  // has to come before the engine's first use.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  KeepStandardDescriptors();
  Settings s = ParseOptions(argc, argv);
  InstallSignals();
  std::string error;
  if (!s.logFile.empty() && PointStderrAt(s.logFile, &error) != 0) {
    fprintf(stderr, "vornhold: %s\n", error.c_str());
    return 1;
  }

  struct stat st;
  if (!s.readOnly && stat(s.db.c_str(), &st) != 0) {
    Say(std::string("note: ") + s.db + " does not exist; an empty database is created");
  }
  bool failed = false;
  TlsServer* tls = LoadTls(s, &failed);
  if (failed) return 1;
  const int status = s.workers == 1 ? RunAlone(s, tls) : RunWorkers(s, tls);
  TlsServerDestroy(tls);
  return status;
}
