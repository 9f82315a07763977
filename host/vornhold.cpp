// vornhold: the server program. Parses its options, starts the server, then
// loops: wait for the sockets, serve every client once, and probe for dead
// clients at least every 200 ms (at once when a peer hangs up). SIGINT and
// SIGTERM stop it cleanly with exit status 0.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Chunk.h"
#include "Options.h"
#include "ServerOptions.h"
#include "Vorn.h"
#include "Vornct.h"
#include "Vornsec.h"
#include "VornsecInternal.h"
#include "Vornst.h"

namespace {

constexpr const char* kVersion = "0.4";

// Longest gap between two probe passes while clients are connected.
constexpr int kProbeIntervalMs = 200;
// Wait bound while nobody is connected: nothing to probe, so this only bounds
// how late a stop signal that lands just before poll() is noticed.
constexpr int kIdleWaitMs = 1000;

volatile sig_atomic_t stopSignal = 0;

void OnStopSignal(int sig) { stopSignal = sig; }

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

  char line[1024];
  int n = snprintf(line, sizeof line, "%s.%03ld %s: %.*s\n", stamp, ts.tv_nsec / 1000000L,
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
          "Log lines go to standard error. SIGINT or SIGTERM stops the server.\n"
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
  int port;
  int maxClients;
  int inLimit;
  int outLimit;
  int maxRecords;
  int spare;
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
    printf("vornhold %s\n", kVersion);
    exit(0);
  }
  if (CheckRequired(v, &error) != 0) UsageError(error);

  Settings s;
  s.db = v.Text("db");
  s.acl = v.Text("acl");
  if (s.db.empty() || s.acl.empty()) UsageError("--db and --acl need a non-empty path");
  s.port = v.Int("port");
  s.maxClients = v.Int("max-clients");
  s.inLimit = v.Int("in-limit");
  s.outLimit = v.Int("out-limit");
  s.maxRecords = v.Int("max-records");
  s.spare = v.Int("spare");
  s.limits.statementTimeoutMs = v.Int("statement-timeout");
  s.limits.queueLimit = v.Number("queue-limit");
  s.limits.loginTimeoutMs = v.Int("login-timeout") * 1000;
  s.limits.sendTimeoutMs = v.Int("send-timeout") * 1000;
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

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void InstallSignals() {
  struct sigaction stop;
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  // No SA_RESTART: the signal must interrupt poll() so the loop sees it.
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // A send to a peer that has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

LogFn Log = LogToStderr;

int main(int argc, char** argv) {
  KeepStandardDescriptors();
  Settings s = ParseOptions(argc, argv);
  InstallSignals();
  MakeRoomForClients(s.maxClients);

  struct stat st;
  if (stat(s.db.c_str(), &st) != 0) {
    Say("note: " + s.db + " does not exist; an empty database is created");
  }

  Vornst* server = VornstInit(LogToStderr, s.db.c_str(), s.acl.c_str(), s.port, s.maxClients,
                              s.spare, s.outLimit, s.inLimit, s.maxRecords);
  if (!server) {
    Say("start failed");
    return 1;
  }
  VornstSetLimits(server, &s.limits);
  WarnWhenNobodyIsAdmitted(server, s.acl);
  WarnWhenAclIsShared(s.acl);
  Say("listening on port " + std::to_string(ListeningPort(server)));

  long long lastProbe = NowMs();
  bool hangUp = false;
  while (!stopSignal) {
    int timeout = kIdleWaitMs;
    if (server->clients) {
      long long left = lastProbe + kProbeIntervalMs - NowMs();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    int ready = VornstWait(server, timeout);
    if (stopSignal) break;
    // A hang-up is probed at once, so that its slot is free before the next
    // peer arrives; otherwise the probe runs on its interval. A peer that sent
    // requests and then closed its side stays alive to the probe until the
    // last of them is served.
    if (ready == 2) hangUp = true;
    long long now = NowMs();
    if (hangUp || now - lastProbe >= kProbeIntervalMs) {
      VornstPoll(server, 0);
      lastProbe = now;
      hangUp = false;
    }
    VornstPoll(server, 1);
  }

  Say(std::string("stopping on ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM"));
  VornstDestroy(server);
  return 0;
}
