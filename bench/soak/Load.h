// The load the soak puts on the server: N client connections of every kind
// from one non-blocking loop, floods past the client limit and the lock
// holder, for a fixed time, then a bounded drain. Every reply is checked as it
// arrives; what was seen is counted in Stats.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

struct Options {
  std::string server;
  std::string serverArgs;  // more options for the server (--server-arg, each one word)
  int clients = 200;
  int seconds = 60;
  int maxClients = -1;  // default: clients + 16
  int flood = 64;       // connections per flood
  int floodEvery = 5;   // seconds between floods
  int lockEvery = 6;    // seconds between write locks
  int lockMs = 1500;
  int inLimit = 65536;
  int outLimit = 65536;
  int maxRecords = 500;
  int prefill = 1000;
  int statementTimeoutMs = 200;
  int loginTimeout = 3;  // s
  int txnIdleMs = 1000;  // the server's --txn-idle-timeout
  int txnMaxMs = 3000;   // the server's --txn-max-ms
  unsigned seed = 1;
  bool keep = false;
};

struct Stats {
  long answered = 0, selects = 0, inserts = 0, commands = 0, bigs = 0, overMax = 0, garbage = 0;
  long acked = 0, refused = 0, strayLocked = 0, lockErrors = 0, otherErrors = 0;
  long malformed = 0, unanswered = 0, dropped = 0, dupIds = 0;
  long connects = 0, busy = 0, resetEarly = 0, connectFail = 0;
  long slowReplies = 0, vanished = 0, halfClosed = 0, halfFull = 0, halfCut = 0;
  long binary = 0, overLong = 0;
  long txnSteps = 0, txnCommitted = 0, txnAbandoned = 0;  // transactors
  long interrupted = 0, idleClosed = 0, idleStuck = 0;    // runaway queries sent; idlers
  // Determined clients: costly calls sent, keep-alive owners begun, and how
  // the server ended them (idle timeout, transaction time limit).
  long costlyCalls = 0, keepAlives = 0, keepAliveIdle = 0, keepAliveAged = 0;
  long keepAliveCut = 0;    // ended by the server, the close line lost to a reset
  long ownerSlots = 0;      // connections that may own a transaction (determined, transactors)
  double replyWaitMax = 0;  // longest a worker's request waited for its reply, s
  long floodConns = 0, floodBusy = 0, floodAdmitted = 0, floodReset = 0, floodStuck = 0;
  double admitWaitMax = 0;  // longest from connect() to the first byte of a reply, s
  long openAtFlood = 0;     // most connections open when a flood began
  long lockPeriods = 0;
  double lockHeld = 0;
  std::map<std::string, long> errorTexts;
  std::vector<std::string> problems;  // first few failures, for the report
  std::vector<std::string> notes;     // first few other events worth a line
};

struct LoadResult {
  Stats stats;
  std::unordered_set<std::string> acked;    // keys of INSERTs answered ":OK"
  std::unordered_set<std::string> refused;  // keys of INSERTs answered with an error
  int peakFds = 0;                          // the server's, sampled twice a second
  long peakRss = 0;                         // kB
};

// Runs the load against the server on port (process serverPid, serving db).
void RunLoad(const Options& o, int port, const std::string& db, pid_t serverPid, LoadResult* out);
