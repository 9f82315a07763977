#include "Workers.h"

#include <sched.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Engine.h"
#include "LogFile.h"
#include "Metrics.h"
#include "ServiceNotify.h"
#include "Serving.h"
#include "Socket.h"
#include "Supervisor.h"
#include "Vornst.h"
#include "Wire.h"

namespace {

// How long the switch to WAL waits for another process's lock on the file.
constexpr int kSwitchBusyMs = 5000;

struct WorkerSettings {
  const ServerSettings* s;
  TlsServer* tls;  // every worker's copy of the settings, or null
  int port;        // the one port every worker binds, known before the first starts
  // One slot per worker in memory shared by the supervisor, every worker and
  // the metrics process: the worker's counters and signs of life, and the
  // client numbers its server has used, copied after every poll. A
  // restarted worker goes on from there, so numbers are never handed out
  // twice over the server's life. A poll admits at most
  // VORNST_ACCEPTS_PER_POLL clients, so the count lags the truth by at most
  // that when a worker dies: the restarted one skips as many to be sure.
  ServerSlot* slots;
  // One entry per worker in the same shared memory: the request each worker
  // runs, so that a cancel request reaching any worker stops it.
  VornctRunning* running;
  int metricsFd;  // the metrics listener, for the metrics process; -1: none
};

// One worker process: a complete server of its own on the shared port.
int RunWorker(int worker, int readyFd, void* arg) {
  const auto* w = static_cast<const WorkerSettings*>(arg);
  const ServerSettings& s = *w->s;
  LogAsProcess(worker + 1);
  if (w->metricsFd >= 0) close(w->metricsFd);
  // The supervisor alone speaks to the service manager.
  unsetenv("NOTIFY_SOCKET");
  ServerSlot* slot = &w->slots[worker];
  VornstOptions options = s;
  options.port = w->port;
  options.maxClients = ClientShare(s.maxClients, s.workers, worker);
  options.reusePort = true;
  options.idStride = s.workers;
  options.idOffset = worker;
  options.stats = &slot->stats;
  options.tls = w->tls;
  options.cancelBoard = w->running;
  options.cancelBoardSize = s.workers;
  options.cancelSelf = worker;
  const int used = slot->attempts.load(std::memory_order_relaxed);
  if (used > 0) options.firstId = used + VORNST_ACCEPTS_PER_POLL;
  Vornst* server = VornstStart(LogToStderr, s.db.c_str(), s.acl.c_str(), options);
  if (!server) {
    Say("start failed");
    return 1;
  }
  ClaimSlot(slot);
  // Every worker reads the same file: one warning is enough, at the start.
  if (worker == 0 && readyFd >= 0) WarnAboutAcl(server, s.acl);
  SupervisorWorkerServes(readyFd);
  return ServeUntilStopped(s, server, slot);
}

bool MetricsStopped(void*) { return StopSignal() != 0; }

// The metrics process: answers the metrics side from the workers' shared
// slots, so that it answers while any worker is busy with a long statement.
int RunMetrics(int, int readyFd, void* arg) {
  const auto* w = static_cast<const WorkerSettings*>(arg);
  LogAsProcess(-1);
  unsetenv("NOTIFY_SOCKET");
  MetricsSource source;
  source.slots = std::span<ServerSlot>(w->slots, size_t(w->s->workers));
  source.dbPath = w->s->db;
  source.version = kVornVersion;
  source.perWorker = true;
  source.otherPids = {static_cast<int>(getppid()), static_cast<int>(getpid())};
  struct Args {
    int readyFd;
    const ServerSettings* s;
  };
  MetricsHooks hooks;
  hooks.stopped = MetricsStopped;
  hooks.serving = [](void* a) { SupervisorWorkerServes(static_cast<Args*>(a)->readyFd); };
  hooks.chores = [](void* a) {
    if (TakeHangUp()) ReloadOnHangUp(*static_cast<Args*>(a)->s, nullptr);
  };
  Args args{readyFd, w->s};
  hooks.arg = &args;
  // The supervisor keeps its own copy of the listener for a restarted one.
  if (MetricsServe(w->metricsFd, source, hooks) != 0) {
    Say("cannot serve the metrics side");
    return 1;
  }
  return 0;
}

void AnnouncePort(void* arg) {
  const auto* w = static_cast<const WorkerSettings*>(arg);
  Say("listening on port " + std::to_string(w->port) + ListeningAt(*w->s) + " with " +
      std::to_string(w->s->workers) + " workers");
  NotifyServiceManager("READY=1");
}

// The supervisor's own share of a SIGHUP; Supervise passes the signal on to
// every worker after it. The supervisor reloads the TLS files too, although
// it serves no client: a worker it starts later is a copy of it, and must
// begin with the newest certificate, key and client CA, not those of the
// supervisor's start.
void ReloadSupervisor(void* arg) {
  const auto* w = static_cast<const WorkerSettings*>(arg);
  ReloadOnHangUp(*w->s, w->tls);
}

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;
using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// The single text value of a one-row statement such as a pragma, or false
// with the engine's message.
bool ReadText(sqlite3* db, const char* sql, std::string* value, std::string* error) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Stmt stmt(raw, sqlite3_finalize);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  *value = text ? reinterpret_cast<const char*>(text) : "";
  return true;
}

// The engine names modes in lower case; the log names them as its pragma
// documentation does, in upper case.
std::string Upper(std::string mode) {
  for (char& ch : mode) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return mode;
}

}  // namespace

int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the affinity call fails, as it does if the kernel's CPU mask is larger than
  // cpu_set_t.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int ReservePort(const char* address, int port, int* bound, std::string* error) {
  if (!SocketIsIPv4Text(address)) {
    *error = std::string("cannot listen on ") + address + ": not an IPv4 address";
    return -1;
  }
  const int fd = SocketOpenTcp();
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + strerror(errno);
    return -1;
  }
  // SO_REUSEADDR as a lone server has it: a restart binds the port its
  // predecessor's connections still hold in TIME_WAIT.
  SocketSetReuseAddress(fd);
  if (SocketSetReusePort(fd) != 0 || SocketBindAt(fd, address, port) != 0 ||
      (*bound = SocketLocalPort(fd)) < 0) {
    *error = "cannot listen on port " + std::to_string(port) +
             (strcmp(address, "0.0.0.0") == 0 ? "" : std::string(" at ") + address) + ": " +
             strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool SetJournalMode(const char* path, const std::string& mode, std::string* note,
                    std::string* error) {
  note->clear();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(path, &raw);
  Db db(raw, sqlite3_close_v2);
  if (rc == SQLITE_OK && EngineHarden(raw) != 0) rc = SQLITE_ERROR;
  if (rc != SQLITE_OK) {
    *error = std::string("cannot open the database ") + path + ": " +
             (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return false;
  }
  sqlite3_busy_timeout(db.get(), kSwitchBusyMs);
  std::string was;
  std::string why;
  // Opening reads nothing of the file; the schema read tells a file that is
  // not a database.
  if (!ReadText(db.get(), "SELECT count(*) FROM sqlite_master", &was, &why) ||
      !ReadText(db.get(), "PRAGMA journal_mode", &was, &why)) {
    *error = std::string("the database ") + path + " cannot be used: " + why;
    return false;
  }
  if (was == mode) return true;
  // The mode is a keyword the caller checked, never outside text.
  const std::string set = "PRAGMA journal_mode=" + mode;
  std::string now;
  if (!ReadText(db.get(), set.c_str(), &now, &why) || now != mode) {
    *error = std::string("cannot switch the database ") + path + " to journal mode '" + mode +
             "': " + (why.empty() ? "the journal mode stayed '" + now + "'" : why);
    return false;
  }
  *note = std::string("switched the database ") + path + " from journal mode " + Upper(was) +
          " to " + Upper(mode) + "; the mode stays in the file";
  return true;
}

// For 10 clients and 4 workers, each gets 2 and the remainder of 2 goes to workers 0 and 1: 3, 3,
// 2, 2. Worker numbers start at 0, and the shares add up to maxClients.
int ClientShare(int maxClients, int workers, int worker) {
  if (workers < 1) return maxClients;
  return maxClients / workers + (worker < maxClients % workers ? 1 : 0);
}

int RunWorkers(const ServerSettings& s, TlsServer* tls) {
  // Limits are inherited by every worker: enough for the largest share.
  MakeRoomForClients(ClientShare(s.maxClients, s.workers, 0));
  std::string error;
  int port = 0;
  const int reserved = ReservePort(s.address.c_str(), s.port, &port, &error);
  if (reserved < 0) {
    Say(error);
    Say("start failed");
    return 1;
  }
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
  // The slots, then the running requests' board (at an offset aligned for it).
  const size_t align = alignof(VornctRunning);
  const size_t boardAt = (sizeof(ServerSlot) * size_t(s.workers) + align - 1) / align * align;
  const size_t bytes = boardAt + sizeof(VornctRunning) * size_t(s.workers);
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
  auto* running = reinterpret_cast<VornctRunning*>(static_cast<char*>(shared) + boardAt);
  for (int i = 0; i < s.workers; ++i) new (&running[i]) VornctRunning{};
  WorkerSettings ws{&s, tls, port, slots, running, metricsFd};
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
  for (int i = 0; i < s.workers; ++i) running[i].~VornctRunning();
  munmap(shared, bytes);
  return status;
}
