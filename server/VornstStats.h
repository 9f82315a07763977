// VornstStats: the counters of one server (one process): what it admitted
// and refused, the requests it served and how long they took, the bytes it
// moved, and a few gauges of the present. The host owns the record and hands
// it to the server (Vornst.stats), which hands it to every client record; the
// server and its clients only add to it. The host reads it at any time,
// possibly from another process when the record lies in shared memory, so
// every field is a lock-free atomic with one writer: the serving thread.
//
// Counting an event is one line where it happens:
//   VornstCount(Env(c).stats, StatSqlErrors);
// A null record counts nothing, so a server or client made without one works
// exactly as before.
#pragma once

#include <atomic>
#include <cstdint>

// Events counted since the record was made (never reset; a restarted worker
// goes on from its predecessor's counts).
enum VornstCounter {
  StatAdmitted,              // peers that became clients
  StatRefusedNetwork,        // peers closed for network level 0
  StatBusy,                  // peers sent the busy reply
  StatLoginOk,               // PASS that gave a user level above 0
  StatLoginFailed,           // PASS that gave user level 0
  StatSqlErrors,             // SQL requests answered with the SQL error line
  StatInterruptedTimeLimit,  // statements stopped for running past their time limit
  StatInterruptedQueueCap,   // statements stopped because their reply outgrew the queue cap
  StatInterruptedCancel,     // statements stopped by a cancel request
  StatRolledBackOwnerLeft,   // open transactions rolled back when their client went
  StatRolledBackIdle,        // open transactions rolled back after sitting idle too long
  StatRolledBackAge,         // open transactions rolled back for passing the transaction time limit
  StatBytesIn,               // bytes received from clients
  StatBytesOut,              // bytes the sockets took for clients
  StatGroupCommits,          // group commits: transactions that carried several clients' writes
  StatGroupedWrites,         // the writes those carried
  StatCounterCount
};

// The kind of a request: SQL, or one of the in-band commands.
enum VornstRequestKind {
  RequestSql,
  RequestHuman,
  RequestMachine,
  RequestVer,
  RequestId,
  RequestEtx,
  RequestUser,
  RequestPass,
  RequestExec,
  RequestNewPass,
  RequestCancelKey,
  RequestCancel,
  RequestTyped,
  RequestUnknown,  // ":PPRAGMA " followed by no known command
  RequestKindCount
};

// Upper bounds, in microseconds, of the service-time histogram's buckets;
// a request slower than the last falls in the extra bucket above it.
inline constexpr long long kServiceBoundsUs[] = {100,     250,     500,     1000,    2500,   5000,
                                                 10000,   25000,   50000,   100000,  250000, 500000,
                                                 1000000, 2500000, 5000000, 10000000};
inline constexpr int kServiceBuckets = sizeof kServiceBoundsUs / sizeof kServiceBoundsUs[0];

// Zero when value-initialized (VornstStats s{}; or placement new in shared
// memory). Invariant: the buckets add up to the requests of every kind.
struct VornstStats {
  std::atomic<uint64_t> counters[StatCounterCount];
  std::atomic<uint64_t> requests[RequestKindCount];
  // Requests by service time, each counted in the first bucket whose bound
  // it does not exceed (not cumulative); [kServiceBuckets] is above all.
  std::atomic<uint64_t> serviceBuckets[kServiceBuckets + 1];
  std::atomic<uint64_t> serviceSumUs;
  // Gauges. clients follows every admission and removal; the two queue
  // figures are set by VornstRefreshStats, so they are as old as its last call.
  std::atomic<int64_t> clients;
  std::atomic<int64_t> queuedBytes;         // reply bytes waiting, all clients
  std::atomic<int64_t> queuedBytesLargest;  // the most any one client has waiting
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "read from other processes");

inline void VornstCount(VornstStats* s, VornstCounter what, uint64_t n = 1) {
  if (s) s->counters[what].fetch_add(n, std::memory_order_relaxed);
}

// One request served: its kind and how long it took, in microseconds.
inline void VornstCountRequest(VornstStats* s, VornstRequestKind kind, long long micros) {
  if (!s) return;
  s->requests[kind].fetch_add(1, std::memory_order_relaxed);
  int b = 0;
  while (b < kServiceBuckets && micros > kServiceBoundsUs[b]) ++b;
  s->serviceBuckets[b].fetch_add(1, std::memory_order_relaxed);
  s->serviceSumUs.fetch_add(static_cast<uint64_t>(micros < 0 ? 0 : micros),
                            std::memory_order_relaxed);
}

inline uint64_t VornstRead(const std::atomic<uint64_t>& v) {
  return v.load(std::memory_order_relaxed);
}
