// Metrics: what `--metrics` serves, and the loop that serves it. Each serving
// process (the lone server, or each worker) has one ServerSlot: its counters
// and the signs that it is alive. From a list of slots this module writes the
// Prometheus text exposition of the whole server and judges its health; it
// reads the slots only, so the slots may lie in memory shared with other
// processes. The metrics side always runs a loop of its own beside the
// serving one (MetricsServe): in a process of its own with --workers, on a
// thread of a lone server (MetricsThread), so it answers while a long
// statement holds the server.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "HttpLite.h"
#include "VornstStats.h"

// One serving process. Zero when value-initialized; the process it belongs to
// is its one writer.
struct ServerSlot {
  VornstStats stats;
  std::atomic<int> pid;  // 0 until the process serves
  // The steady clock (ms, shared by the processes of a machine) when the
  // process last went round its loop; 0 until it serves.
  std::atomic<long long> loopMs;
  // Client numbers the process's server has used (Vornst.lastId), so that a
  // restarted worker goes on from them.
  std::atomic<int> attempts;
};

// A serving process is unhealthy when its loop has not gone round for this
// long: a statement that runs longer holds every client of that process.
inline constexpr int kStaleLoopMs = 5000;
// The longest the health check's read of the database may take.
inline constexpr int kHealthReadMs = 500;

// What the responder needs besides the slots. Borrowed for its life.
struct MetricsSource {
  std::span<ServerSlot> slots;  // one per serving process, worker order
  std::string dbPath;           // the served database, read by the health check
  std::string version;          // the build's version
  bool perWorker = false;       // several workers: label their own figures
  // Processes whose memory and descriptors count besides the slots' (the
  // supervisor, the metrics process); the slots' own pids always count.
  std::vector<int> otherPids;
};

// The Prometheus text (version 0.0.4) of every metric, summed over the slots,
// with per-worker series when source.perWorker.
std::string MetricsText(const MetricsSource& source);

// 200 with "ok\n" when every slot's process serves and went round its loop
// within kStaleLoopMs, and a fresh read-only connection to the database reads
// its schema within kHealthReadMs without waiting for a lock; else 503 with
// the first reason found, one line.
void HealthAnswer(const MetricsSource& source, HttpAnswer* out);

// The HttpRoute of the metrics side: "/metrics" and "/healthz"; arg is a
// MetricsSource.
void MetricsRoute(void* arg, const std::string& path, HttpAnswer* out);

// What MetricsServe asks of its host; each may be null. stopped is asked
// after every wait (at most a second apart): true ends the loop. serving
// runs once, when the side can answer. chores runs after every wait.
struct MetricsHooks {
  bool (*stopped)(void* arg) = nullptr;
  void (*serving)(void* arg) = nullptr;
  void (*chores)(void* arg) = nullptr;
  void* arg = nullptr;
  // A descriptor that turns readable to end the loop at once; -1: none.
  int wakeFd = -1;
};

// Answers "/metrics" and "/healthz" on the listening socket listenFd (owned
// from now on, closed before it returns) from source until hooks end it, with
// a poller of its own. Returns 0 after a stop, 1 when the side could not be
// made (listenFd closed, nothing answered).
int MetricsServe(int listenFd, const MetricsSource& source, const MetricsHooks& hooks);

// The metrics side of a lone server: MetricsServe on a thread of its own.
// Every signal is blocked on that thread, so that they interrupt the
// serving loop's wait, as if the thread were not there.
class MetricsThread {
 public:
  MetricsThread() = default;
  MetricsThread(const MetricsThread&) = delete;
  MetricsThread& operator=(const MetricsThread&) = delete;
  ~MetricsThread() { Stop(); }
  // Starts answering on listenFd (owned from now on) from source, which must
  // outlive the thread, and returns once it answers. False (listenFd closed,
  // no thread left) when the wake pipe, the poller or the responder cannot
  // be had.
  bool Start(int listenFd, const MetricsSource* source);
  // Ends the loop and waits for the thread; nothing when none runs.
  void Stop();

 private:
  std::thread thread_;
  int wake_[2] = {-1, -1};
};
