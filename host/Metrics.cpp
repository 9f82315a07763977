/*
 * Sums the slots' figures into Prometheus text, judges whether the serving processes and the
 * database answer, and runs the loop that serves both over HTTP. MetricsThread::Start runs
 * MetricsServe on a thread; the loop passes ready descriptors to HttpOnReady, which calls
 * MetricsRoute, and this picks MetricsText or HealthAnswer. Each answer reads the slots and /proc
 * afresh with no lock around the whole, so its figures may be moments apart. The source must
 * outlive the loop.
 */
#include "Metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>

#include "Clock.h"
#include "Engine.h"

namespace {

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;

// Takes the second field of /proc/PID/statm, the resident set in pages, and turns it into bytes:
// 2560 pages of 4096 bytes give 10485760. A process that is gone gives -1, which MetricsText
// leaves out of its total.
long long ResidentBytes(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/statm", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long long size = 0;
  long long resident = 0;
  const int n = fscanf(f, "%lld %lld", &size, &resident);
  fclose(f);
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// Open descriptors of pid; the descriptor of this very listing counts only
// when pid is this process, and is left out.
long long FdsOf(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR* d = opendir(path);
  if (!d) return -1;
  long long n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return pid == getpid() ? n - 1 : n;
}

// Builds the exposition in one string. Family must come before the samples of its metric, since
// its HELP and TYPE lines head the group. Labels go in as they are, so their values must need no
// escaping (no quote, backslash or line break).
class Text {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void Sample(const std::string& name, const std::string& labels, long long value) {
    out_ += name;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += ' ' + std::to_string(value) + '\n';
  }
  void Seconds(const std::string& name, const std::string& labels, long long micros) {
    char v[48];
    // The zero padding keeps the microseconds in their place: 2000042 becomes 2.000042, where a
    // bare remainder would read 2.42. micros must not be negative, or the remainder would bring a
    // sign of its own.
    snprintf(v, sizeof v, "%lld.%06lld", micros / 1000000, micros % 1000000);
    out_ += name;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += ' ';
    out_ += v;
    out_ += '\n';
  }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

long long Sum(std::span<ServerSlot> slots, long long (*get)(const ServerSlot&)) {
  long long n = 0;
  for (const ServerSlot& s : slots) n += get(s);
  return n;
}

long long Counter(const ServerSlot& s, VornstCounter c) {
  return static_cast<long long>(VornstRead(s.stats.counters[c]));
}

std::string Worker(size_t i) { return "worker=\"" + std::to_string(i + 1) + "\""; }

const char* KindName(int kind) {
  // The position in this list is the request kind, so the order must follow the kinds' numbering.
  // Too many names fail to compile, but too few leave null entries at the end, which MetricsText
  // would then append to a string. kind itself is not range-checked.
  static const char* const kNames[RequestKindCount] = {
      "sql",  "human", "machine", "ver",       "id",     "etx",    "user",
      "pass", "exec",  "newpass", "cancelkey", "cancel", "typed", "unknown"};
  return kNames[kind];
}

// Counters with one label and their two or three values (a null value ends
// them early).
struct Split {
  const char* name;
  const char* help;
  const char* label;
  struct {
    const char* value;
    VornstCounter counter;
  } parts[3];  // a null value ends the list early
};

// Each row becomes one metric with one series per value. Rows with two values leave the third part
// zeroed, and that null is what stops the loop in MetricsText; a fourth value needs a larger parts
// array.
constexpr Split kSplits[] = {
    {"vornhold_connections_refused_total",
     "Peers turned away: network level 0, or the client limit reached (busy reply).",
     "reason",
     {{"network", StatRefusedNetwork}, {"busy", StatBusy}}},
    {"vornhold_logins_total",
     "PASS commands, by whether they gave a user level above 0.",
     "result",
     {{"ok", StatLoginOk}, {"failed", StatLoginFailed}}},
    {"vornhold_statements_interrupted_total",
     "Statements stopped by the server: past their time limit, their reply over the queue cap, "
     "or asked to by a cancel request.",
     "reason",
     {{"time_limit", StatInterruptedTimeLimit},
      {"queue_cap", StatInterruptedQueueCap},
      {"cancelled", StatInterruptedCancel}}},
    {"vornhold_transactions_rolled_back_total",
     "Open transactions the server rolled back: their client left, they sat idle too long, or "
     "they passed the transaction time limit.",
     "reason",
     {{"owner_left", StatRolledBackOwnerLeft},
      {"idle_timeout", StatRolledBackIdle},
      {"time_limit", StatRolledBackAge}}},
};

struct Plain {
  const char* name;
  const char* help;
  VornstCounter counter;
};

constexpr Plain kPlains[] = {
    {"vornhold_clients_admitted_total", "Peers admitted as clients.", StatAdmitted},
    {"vornhold_sql_errors_total", "SQL requests answered with the SQL error line.", StatSqlErrors},
    {"vornhold_received_bytes_total", "Bytes received from clients.", StatBytesIn},
    {"vornhold_sent_bytes_total", "Bytes sent to clients.", StatBytesOut},
    {"vornhold_group_commits_total",
     "Group commits: transactions that carried the autocommit writes of several clients.",
     StatGroupCommits},
    {"vornhold_grouped_writes_total", "Writes that went through a group commit.",
     StatGroupedWrites},
};

}  // namespace

// The sums do not look at pid: a slot counts with whatever its counters hold, even when no process
// serves from it at the moment.
std::string MetricsText(const MetricsSource& src) {
  Text t;
  const auto slots = src.slots;

  t.Family("vornhold_build_info", "gauge", "The version of this build; the value is always 1.");
  t.Sample("vornhold_build_info", "version=\"" + src.version + "\"", 1);

  t.Family("vornhold_clients", "gauge", "Clients connected now.");
  t.Sample("vornhold_clients", "",
           Sum(slots, [](const ServerSlot& s) { return (long long)s.stats.clients.load(); }));
  for (const Plain& p : kPlains) {
    t.Family(p.name, "counter", p.help);
    long long n = 0;
    for (const ServerSlot& s : slots) n += Counter(s, p.counter);
    t.Sample(p.name, "", n);
  }
  for (const Split& sp : kSplits) {
    t.Family(sp.name, "counter", sp.help);
    for (const auto& part : sp.parts) {
      if (!part.value) break;
      long long n = 0;
      for (const ServerSlot& s : slots) n += Counter(s, part.counter);
      t.Sample(sp.name, std::string(sp.label) + "=\"" + part.value + "\"", n);
    }
  }

  t.Family("vornhold_requests_total", "counter", "Requests served, by kind: SQL or the command.");
  for (int k = 0; k < RequestKindCount; ++k) {
    long long n = 0;
    for (const ServerSlot& s : slots) n += (long long)VornstRead(s.stats.requests[k]);
    t.Sample("vornhold_requests_total", std::string("kind=\"") + KindName(k) + "\"", n);
  }

  t.Family("vornhold_queued_bytes", "gauge",
           "Reply bytes waiting for clients to read them, all clients (refreshed every second).");
  t.Sample("vornhold_queued_bytes", "",
           Sum(slots, [](const ServerSlot& s) { return (long long)s.stats.queuedBytes.load(); }));
  t.Family("vornhold_queued_bytes_largest_client", "gauge",
           "The most reply bytes one client has waiting (refreshed every second).");
  long long largest = 0;
  for (const ServerSlot& s : slots) {
    const long long q = s.stats.queuedBytesLargest.load();
    if (q > largest) largest = q;
  }
  t.Sample("vornhold_queued_bytes_largest_client", "", largest);

  t.Family("vornhold_request_duration_seconds", "histogram",
           "Time from a request's last byte read to its reply handed to the socket or queue.");
  // Not reset between buckets, because Prometheus wants each le series to include the shorter
  // times as well: bucket counts of 3, 2 and 1 come out as 3, 5 and 6.
  long long cumulative = 0;
  // The bound is inclusive because there is one bucket more than there are limits: index
  // kServiceBuckets has no entry in kServiceBoundsUs and becomes +Inf.
  for (int b = 0; b <= kServiceBuckets; ++b) {
    for (const ServerSlot& s : slots)
      cumulative += (long long)VornstRead(s.stats.serviceBuckets[b]);
    if (b < kServiceBuckets) {
      char le[32];
      snprintf(le, sizeof le, "%g", static_cast<double>(kServiceBoundsUs[b]) / 1e6);
      t.Sample("vornhold_request_duration_seconds_bucket", std::string("le=\"") + le + "\"",
               cumulative);
    } else {
      t.Sample("vornhold_request_duration_seconds_bucket", "le=\"+Inf\"", cumulative);
    }
  }
  t.Seconds("vornhold_request_duration_seconds_sum", "", Sum(slots, [](const ServerSlot& s) {
              return (long long)VornstRead(s.stats.serviceSumUs);
            }));
  // Reuses the +Inf total instead of reading again, so that the two agree although the counters
  // move on meanwhile.
  t.Sample("vornhold_request_duration_seconds_count", "", cumulative);

  long long rss = 0;
  long long fds = 0;
  std::vector<int> pids = src.otherPids;
  for (const ServerSlot& s : slots) pids.push_back(s.pid.load());
  for (int pid : pids) {
    // Pid 0 marks a slot that does not serve yet. The tests on r and f below keep the -1 of a
    // process that has just ended from lowering the totals.
    if (pid <= 0) continue;
    const long long r = ResidentBytes(pid);
    const long long f = FdsOf(pid);
    if (r > 0) rss += r;
    if (f > 0) fds += f;
  }
  t.Family("process_resident_memory_bytes", "gauge",
           "Resident memory of the server's processes, in bytes.");
  t.Sample("process_resident_memory_bytes", "", rss);
  t.Family("process_open_fds", "gauge", "Open descriptors of the server's processes.");
  t.Sample("process_open_fds", "", fds);

  if (src.perWorker) {
    const long long now = ClockNowMs();
    t.Family("vornhold_worker_up", "gauge",
             "1 while the worker serves and its loop went round within the last 5 s.");
    for (size_t i = 0; i < slots.size(); ++i) {
      const long long loop = slots[i].loopMs.load();
      // The same test as in HealthAnswer: a stamp 4999 ms old is up, one 5000 ms old is not. A
      // stamp written after now was read gives a negative age and counts as up.
      t.Sample("vornhold_worker_up", Worker(i),
               slots[i].pid.load() > 0 && loop > 0 && now - loop < kStaleLoopMs ? 1 : 0);
    }
    t.Family("vornhold_worker_clients", "gauge", "Clients connected to the worker now.");
    for (size_t i = 0; i < slots.size(); ++i) {
      t.Sample("vornhold_worker_clients", Worker(i), slots[i].stats.clients.load());
    }
    // By kind, as vornhold_requests_total: summed over the workers, each
    // kind's series equals that one's.
    t.Family("vornhold_worker_requests_total", "counter",
             "Requests the worker served, by kind: SQL or the command.");
    for (size_t i = 0; i < slots.size(); ++i) {
      for (int k = 0; k < RequestKindCount; ++k) {
        t.Sample("vornhold_worker_requests_total", Worker(i) + ",kind=\"" + KindName(k) + "\"",
                 (long long)VornstRead(slots[i].stats.requests[k]));
      }
    }
    t.Family("vornhold_worker_queued_bytes", "gauge", "Reply bytes waiting in the worker.");
    for (size_t i = 0; i < slots.size(); ++i) {
      t.Sample("vornhold_worker_queued_bytes", Worker(i), slots[i].stats.queuedBytes.load());
    }
    t.Family("vornhold_worker_resident_memory_bytes", "gauge", "Resident memory of the worker.");
    for (size_t i = 0; i < slots.size(); ++i) {
      const int pid = slots[i].pid.load();
      t.Sample("vornhold_worker_resident_memory_bytes", Worker(i),
               pid > 0 ? ResidentBytes(pid) : 0);
    }
    t.Family("vornhold_worker_open_fds", "gauge", "Open descriptors of the worker.");
    for (size_t i = 0; i < slots.size(); ++i) {
      const int pid = slots[i].pid.load();
      t.Sample("vornhold_worker_open_fds", Worker(i), pid > 0 ? FdsOf(pid) : 0);
    }
  }
  return std::move(t.str());
}

namespace {

// Stops the health read once its time is up (arg: the deadline in ms).
int PastDeadline(void* arg) noexcept {
  // SQLite calls this from inside the running statement; a nonzero result ends that statement with
  // SQLITE_INTERRUPT.
  return ClockNowMs() > *static_cast<const long long*>(arg) ? 1 : 0;
}

// Empty when the database answers a trivial read in time, else why not.
std::string ReadDatabase(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Takes the handle before rc is looked at, since SQLite usually hands one out even when opening
  // fails, and it must be closed too.
  Db db(raw, sqlite3_close_v2);
  if (rc == SQLITE_OK && EngineHarden(raw) != 0) rc = SQLITE_ERROR;
  if (rc != SQLITE_OK) {
    return std::string("the database cannot be opened: ") +
           (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  // No busy handler: a lock held now is reported, not waited for, so the
  // check never holds up the loop it runs in.
  long long deadline = ClockNowMs() + kHealthReadMs;
  // The handler runs about every 100 virtual machine steps and reads deadline through the pointer,
  // so the variable must live until sqlite3_exec returns.
  sqlite3_progress_handler(db.get(), 100, PastDeadline, &deadline);
  // Opening alone may not touch the file's content; counting the schema table forces a real read.
  const int read =
      sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (read == SQLITE_INTERRUPT) {
    return "the database did not answer a read within " + std::to_string(kHealthReadMs) + " ms";
  }
  if (read != SQLITE_OK)
    return std::string("the database cannot be read: ") + sqlite3_errmsg(db.get());
  return "";
}

}  // namespace

void HealthAnswer(const MetricsSource& src, HttpAnswer* out) {
  const long long now = ClockNowMs();
  std::string reason;
  // Stops at the first reason found, so the database is read only when every slot has passed.
  for (size_t i = 0; i < src.slots.size() && reason.empty(); ++i) {
    const ServerSlot& s = src.slots[i];
    const std::string who = src.perWorker ? "worker " + std::to_string(i + 1) : "the server";
    const long long loop = s.loopMs.load();
    if (s.pid.load() <= 0 || loop <= 0) {
      reason = who + " is not serving";
    } else if (now - loop >= kStaleLoopMs) {
      reason = who + " has not gone round its loop for " + std::to_string((now - loop) / 1000) +
               " s (a long statement?)";
    }
  }
  if (reason.empty()) reason = ReadDatabase(src.dbPath);
  if (reason.empty()) {
    out->status = 200;
    out->body = "ok\n";
  } else {
    out->status = 503;
    out->body = reason + "\n";
  }
}

// Any path other than these two leaves *out untouched, so its status is whatever the caller put
// there beforehand.
void MetricsRoute(void* arg, const std::string& path, HttpAnswer* out) {
  const auto* src = static_cast<const MetricsSource*>(arg);
  if (path == "/metrics") {
    out->status = 200;
    out->contentType = "text/plain; version=0.0.4; charset=utf-8";
    out->body = MetricsText(*src);
  } else if (path == "/healthz") {
    HealthAnswer(*src, out);
  }
}

namespace {

int PollerAddFor(void* arg, int fd, PollInterest interest) {
  return PollerAdd(static_cast<Poller*>(arg), fd, interest);
}
int PollerSetFor(void* arg, int fd, PollInterest interest) {
  return PollerSet(static_cast<Poller*>(arg), fd, interest);
}
void PollerRemoveFor(void* arg, int fd) { PollerRemove(static_cast<Poller*>(arg), fd); }

}  // namespace

int MetricsServe(int listenFd, const MetricsSource& source, const MetricsHooks& hooks) {
  Poller* poller = PollerMake();
  const HttpWatcher watcher{PollerAddFor, PollerSetFor, PollerRemoveFor, poller};
  // HttpMake owns the listener from here, and closes it when it fails.
  HttpLite* http =
      poller ? HttpMake(listenFd, watcher, MetricsRoute, const_cast<MetricsSource*>(&source))
             : nullptr;
  // Without a poller HttpMake was not called, so the listener is still ours to close.
  if (!poller) close(listenFd);
  // HttpDestroy takes the null of a failed HttpMake. This way out comes before serving is called,
  // which MetricsThread::Start relies on to set its promise just once.
  if (!http || (hooks.wakeFd >= 0 && PollerAdd(poller, hooks.wakeFd, PollForInput) != 0)) {
    HttpDestroy(http);
    PollerDestroy(poller);
    return 1;
  }
  if (hooks.serving) hooks.serving(hooks.arg);
  bool woken = false;
  while (!woken && !(hooks.stopped && hooks.stopped(hooks.arg))) {
    PollEvent events[32];
    // The limit of one second brings an idle loop round to ask stopped and to run HttpTick, which
    // closes connections past their deadline.
    const int n = PollerWait(poller, 1000, events, 32);
    for (int i = 0; i < n; ++i) {
      if (events[i].fd == hooks.wakeFd) {
        // The byte is left unread, as the loop is ending anyway; the other events of this batch
        // are still handled.
        woken = true;
        continue;
      }
      HttpOnReady(http, events[i].fd, events[i].what);
    }
    HttpTick(http, ClockNowMs());
    if (hooks.chores) hooks.chores(hooks.arg);
  }
  // The poller goes last, because HttpDestroy still stops its watches through the watcher that
  // points to it. The wake descriptor stays open: it belongs to the host.
  if (hooks.wakeFd >= 0) PollerRemove(poller, hooks.wakeFd);
  HttpDestroy(http);
  PollerDestroy(poller);
  return 0;
}

// Needs Stop before it is called again: assigning over a std::thread that is still joinable ends
// the program.
bool MetricsThread::Start(int listenFd, const MetricsSource* source) {
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(listenFd);
    wake_[0] = wake_[1] = -1;
    return false;
  }
  // Whether the side could be made, told by the thread before it serves;
  // shared, so that neither end outlives it.
  auto made = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = made->get_future();
  // The thread inherits the mask in force when it is made.
  sigset_t all;
  sigset_t before;
  // The signals are blocked before the thread exists, so there is no moment at which it could take
  // one meant for the serving loop. The caller's own mask is put back right after.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int wakeFd = wake_[0];
  // Captures values and the shared promise, not this. hooks.arg is a bare pointer, and the
  // captured made keeps its target alive while the loop runs.
  thread_ = std::thread([listenFd, source, wakeFd, made] {
    MetricsHooks hooks;
    hooks.wakeFd = wakeFd;
    hooks.serving = [](void* arg) { static_cast<std::promise<bool>*>(arg)->set_value(true); };
    hooks.arg = made.get();
    // A result of 1 means that serving was not called, so the promise is still unset; after a
    // normal stop the result is 0 and nothing is set twice.
    if (MetricsServe(listenFd, *source, hooks) != 0) made->set_value(false);
  });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Blocks until the thread has reported one way or the other. On false the thread is already
  // ending, and Stop joins it and closes the pipe.
  if (answer.get()) return true;
  Stop();
  return false;
}

void MetricsThread::Stop() {
  if (thread_.joinable()) {
    const char byte = 1;
    ssize_t ignored = write(wake_[1], &byte, 1);
    (void)ignored;
    // The join must come before the pipe is closed, as the loop watches the read end until it
    // finishes. A request being answered is completed first.
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}
