#include "Load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "Locker.h"
#include "Proc.h"
#include "Reply.h"

namespace {

const char kBusy[] = "HTTP/1.1 503 Unavailable\r\n\r\n:Err: Server Busy \r";
const size_t kBusyLen = sizeof kBusy - 1;
// Bounds on waiting for the server. It is single-threaded and every INSERT
// waits for the disk, so with thousands of clients a reply, or the admission
// of a flood (one accept per poll), can take many seconds.
// The server admits one connection per poll, and a poll serves every client
// once, so with thousands of busy clients a new connection may wait in the
// listen backlog for a long while; waits that include an admission grow with
// the number of clients (AdmitSeconds).
const double kReplySeconds = 60;
const double kDrainSeconds = 90;
// Abusers reconnect within a moment of leaving, so however many clients run,
// only the first slots are abusers; the rest are workers.
const int kMixedSlots = 400;

enum class Kind {
  Worker,
  Slow,
  Vanish,
  HalfClose,
  Garbage,
  Binary,
  OverLong,
  Flood,
  Txn,
  Runaway,
  Idler,
  Determined
};
const char* const kKindNames[] = {"worker",     "slow reader", "vanisher",  "half-closer",
                                  "garbage",    "binary",      "over-long", "flood",
                                  "transactor", "runaway",     "idler",     "determined"};

// What a determined client tries, one way per connection (by its serial):
// the costliest single calls and values it can make, or a transaction it
// keeps open by sending commands, or SQL, without end. Each costly call ends
// with an error line; each keep-alive owner is rolled back and closed by the
// server, and its row ("xr" key) must never be in the file.
enum class Determination { LongCalls, KeepAliveCommands, KeepAliveSql };
const char* const kCostlyCalls[] = {
    "SELECT printf('%.2147483647c', 'x')",
    "SELECT printf('%.*c', 30000000, 'a') LIKE '%' || printf('%.*c', 30000, 'a') || 'b'",
    "SELECT length(zeroblob(4e8) || zeroblob(4e8))",
    "SELECT instr(printf('%.*c', 30000000, 'a'), printf('%.*c', 30000, 'a') || 'b') / 0 + "
    "abs(-9223372036854775807 - 1)",
};

// How a transactor's transaction ends. Only a committed one may leave its row
// in the file; the others' rows ("xr" keys) must never be found there.
enum class Fate { Commit, Rollback, Close, Reset };

// Counts without end: only the statement time limit stops it.
const char kRunawaySql[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

struct Conn {
  Kind kind = Kind::Worker;
  int fd = -1;
  bool connecting = false;
  bool slot = true;    // a long-lived slot that reconnects; floods do not
  int serial = 0;      // unique per connection
  char term = '\r';    // terminator for the next request sent
  bool human = false;  // layout for the next request sent
  std::string out;
  size_t outOff = 0;
  std::string in;
  std::deque<Expect> pending;
  int sent = 0;           // requests sent on this connection
  int budget = 0;         // requests before it closes on its own
  int served = 0;         // replies checked on this connection
  bool admitted = false;  // a byte other than the busy reply has arrived
  bool shutWr = false;
  double wakeAt = 0;    // next action (think time, reconnect, slow read tick)
  double deadline = 0;  // the oldest pending reply must have arrived by then
  double openedAt = 0;
  size_t received = 0;     // bytes received on this connection
  size_t vanishAfter = 0;  // a vanisher leaves after this many (0: at wakeAt)
  int id = -1;
  int wave = -1;        // Flood: which flood it belongs to
  bool judged = false;  // Flood: refused or answered
  // Txn: the step of its transaction (0 BEGIN, 1 INSERT, 2 the end), how it
  // ends, its row's key and whether the INSERT was answered ":OK".
  int txnStep = 0;
  Fate fate = Fate::Commit;
  std::string txnKey;
  bool txnKeyOk = false;
  Determination how = Determination::LongCalls;  // Determined: what it tries
  double sentAt = 0;                             // when the oldest pending request was sent
};

class Soak {
 public:
  Soak(const Options& o, int port) : o_(o), port_(port), rng_(o.seed) {}

  void Run(const std::string& dbPath, pid_t pid);
  Stats& stats() { return s_; }
  const std::unordered_set<std::string>& ackedKeys() const { return acked_; }
  const std::unordered_set<std::string>& refusedKeys() const { return refused_; }
  int peakFds = 0;
  long peakRss = 0;

 private:
  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void Problem(const std::string& what) {
    if (s_.problems.size() < 12) s_.problems.push_back(what);
  }
  // What did not fail the run but is worth a line: connections the kernel
  // gave up on while they waited for the server to admit them.
  void Note(const std::string& what) {
    if (s_.notes.size() < 3) s_.notes.push_back(what);
  }

  Kind SlotKind(int i);
  void Open(Conn* c);
  void Close(Conn* c, bool reset);
  void Ended(Conn* c, const char* how);
  void Send(Conn* c, const std::string& req, Expect e);
  void OnOpen(Conn* c);
  void Act(Conn* c, double now);
  void Flush(Conn* c);
  void Judged(Conn* c);
  void Read(Conn* c);
  void Replies(Conn* c);
  void Login(Conn* c);
  void WorkerRequest(Conn* c);
  std::string Letters(int n);
  double AdmitSeconds() const { return kReplySeconds + o_.clients / 20.0; }

  const Options& o_;
  int port_;
  std::mt19937 rng_;
  Stats s_;
  std::vector<Conn> conns_;
  int nextSerial_ = 1;
  std::vector<int> waveOpen_;  // per flood: connections not yet judged
  bool draining_ = false;
  std::unordered_set<std::string> acked_, refused_;
  std::unordered_set<int> ids_;
  Locker locker_;
};

// The mix of long-lived slots: mostly workers, the rest abusers.
Kind Soak::SlotKind(int i) {
  static const Kind wheel[20] = {Kind::Worker, Kind::Worker,    Kind::Worker, Kind::Worker,
                                 Kind::Worker, Kind::Slow,      Kind::Worker, Kind::Vanish,
                                 Kind::Worker, Kind::Garbage,   Kind::Txn,    Kind::Worker,
                                 Kind::Slow,   Kind::HalfClose, Kind::Worker, Kind::Worker,
                                 Kind::Vanish, Kind::Worker,    Kind::Binary, Kind::OverLong};
  if (i >= kMixedSlots) return Kind::Worker;
  // A few of each: a runaway holds the whole server for the time limit.
  if (i % 100 == 41) return Kind::Runaway;
  if (i % 100 == 61) return Kind::Idler;
  // One in a hundred: each keep-alive owner holds the one handle for up to
  // the transaction limit, and everyone else waits meanwhile.
  if (i % 100 == 23) return Kind::Determined;
  return wheel[i % 20];
}

std::string Soak::Letters(int n) {
  std::string s(n, 'a');
  for (char& ch : s) ch = static_cast<char>('a' + Rand(0, 25));
  return s;
}

void Soak::Open(Conn* c) {
  c->in.clear();
  c->out.clear();
  c->outOff = 0;
  c->pending.clear();
  c->term = '\r';
  c->human = false;
  c->sent = c->served = 0;
  c->admitted = c->shutWr = false;
  c->received = 0;
  c->id = -1;
  c->serial = nextSerial_++;
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (c->fd < 0) {
    ++s_.connectFail;
    Note(std::string("socket: ") + strerror(errno));
    c->wakeAt = Now() + 1;
    return;
  }
  if (c->kind == Kind::Slow) {
    int small = 2048;  // so that the server's sends really stay partial
    setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ++s_.connects;
  c->openedAt = Now();
  if (connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    c->connecting = false;
    OnOpen(c);
  } else if (errno == EINPROGRESS) {
    c->connecting = true;
  } else {
    ++s_.connectFail;
    Note(std::string("connect: ") + strerror(errno));
    close(c->fd);
    c->fd = -1;
    c->wakeAt = Now() + 1;
  }
}

void Soak::Close(Conn* c, bool reset) {
  if (c->fd < 0) return;
  if (c->kind == Kind::Flood) Judged(c);
  if (reset) {
    linger l{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(c->fd);
  c->fd = -1;
  c->connecting = false;
  c->pending.clear();
  c->wakeAt = Now() + Rand(5, 100) / 1000.0;
}

// The peer closed or reset the connection. What that means depends on what
// had arrived and what was still owed.
void Soak::Ended(Conn* c, const char* how) {
  if (c->kind == Kind::Flood) Judged(c);
  if (c->kind == Kind::Idler && c->in.empty()) {
    ++s_.idleClosed;
  } else if (!c->admitted) {
    if (c->in.size() == kBusyLen && c->in == kBusy) {
      ++(c->kind == Kind::Flood ? s_.floodBusy : s_.busy);
    } else if (c->in.empty() || (c->in.size() < kBusyLen &&
                                 c->in.compare(0, c->in.size(), kBusy, c->in.size()) == 0)) {
      ++(c->kind == Kind::Flood ? s_.floodReset : s_.resetEarly);
    } else {
      ++s_.malformed;
      Problem("connection ended after bytes that are not the busy reply: " + c->in.substr(0, 60));
    }
  } else if (c->kind == Kind::Determined && c->how != Determination::LongCalls && c->txnStep > 2) {
    // The server ended a keep-alive owner: its close line came last, just
    // before the end of the stream (or was lost to a reset).
    if (c->in.find(":Err : transaction idle timeout, rolled back") != std::string::npos) {
      ++s_.keepAliveIdle;
    } else if (c->in.find(":Err : transaction time limit, rolled back") != std::string::npos) {
      ++s_.keepAliveAged;
    } else {
      ++s_.keepAliveCut;
    }
  } else if (c->kind == Kind::HalfClose) {
    ++s_.halfClosed;
    ++(c->pending.empty() ? s_.halfFull : s_.halfCut);
  } else if (!c->pending.empty() && c->kind != Kind::Binary && c->kind != Kind::OverLong &&
             c->kind != Kind::Vanish) {
    ++s_.dropped;
    Problem(std::string(kKindNames[static_cast<int>(c->kind)]) + " #" + std::to_string(c->serial) +
            " " + how + " with " + std::to_string(c->pending.size()) + " replies owed");
  }
  Close(c, false);
}

// A flood's admitted connections keep their places until every connection of
// the flood has been refused or answered, so that the flood really meets a
// full list however slowly the server admits.
void Soak::Judged(Conn* c) {
  if (c->judged || c->wave < 0) return;
  c->judged = true;
  --waveOpen_[c->wave];
}

void Soak::Send(Conn* c, const std::string& req, Expect e) {
  e.term = c->term;
  e.human = c->human;
  c->out.append(req);
  c->out.push_back(c->term);
  // The first request of a connection also waits for its admission.
  if (c->pending.empty()) {
    c->deadline = Now() + (c->sent == 0 ? AdmitSeconds() : kReplySeconds);
    c->sentAt = Now();
  }
  c->pending.push_back(std::move(e));
  ++c->sent;
}

void Soak::Login(Conn* c) {
  Expect e;
  e.lines = {"", ":PPRAGMA USER soak", ":OK"};
  Send(c, ":PPRAGMA USER soak", e);
  e.lines = {"", ":PPRAGMA USELEVEL 31", ":OK"};
  Send(c, ":PPRAGMA PASS ", e);
}

void Soak::OnOpen(Conn* c) {
  c->connecting = false;
  c->wakeAt = Now();
  switch (c->kind) {
    case Kind::Worker:
      c->budget = Rand(20, 300) * (1 + o_.clients / 1000);
      Login(c);
      if (Chance(0.25)) {
        // The ETX reply opens with the old terminator; every line after it ends with ETX.
        Expect e;
        e.lines = {"\r:PPRAGMA ETX MODE soak", ":OK"};
        Send(c, ":PPRAGMA ETX", e);
        c->pending.back().term = '\x03';
        c->term = '\x03';
      }
      break;
    case Kind::Slow:
      c->budget = Rand(2, 5);
      Login(c);
      break;
    case Kind::Txn:
      c->budget = Rand(1, 6);
      c->txnStep = 0;
      Login(c);
      break;
    case Kind::Vanish: {
      Login(c);
      Expect e;
      e.kind = Expect::Select;
      e.tag = "vanish";
      e.limit = 400;
      Send(c, "SELECT 'vanish' AS tag, k, v FROM t LIMIT 400", e);
      c->vanishAfter = Chance(0.3) ? 0 : Rand(60, 20000);
      c->wakeAt = Now() + Rand(20, 300) / 1000.0;
      break;
    }
    case Kind::HalfClose: {
      Login(c);
      Expect e;
      e.kind = Expect::Select;
      e.tag = "half" + std::to_string(c->serial);
      e.limit = Rand(1, 50);
      Send(c, "SELECT '" + e.tag + "' AS tag, k, v FROM t LIMIT " + std::to_string(e.limit), e);
      Flush(c);
      shutdown(c->fd, SHUT_WR);
      c->shutWr = true;
      break;
    }
    case Kind::Garbage:
      // Logged in, or the login timeout would end it between its bursts.
      Login(c);
      c->budget = Rand(1, 4);
      break;
    case Kind::Binary: {
      std::string noise(Rand(1, 4096), '\0');
      for (char& ch : noise) ch = static_cast<char>(Rand(0, 255));
      c->out = noise;
      c->wakeAt = Now() + Rand(100, 500) / 1000.0;
      ++s_.binary;
      break;
    }
    case Kind::OverLong:
      // More than the input buffer may ever hold, and no break byte.
      c->out.assign(o_.inLimit + 4096 + Rand(0, 8192), 'x');
      c->wakeAt = Now() + Rand(300, 1500) / 1000.0;
      ++s_.overLong;
      break;
    case Kind::Runaway: {
      Login(c);
      Expect e;
      e.lines = {":Err : SQL error : interrupted", ":OK"};
      Send(c, kRunawaySql, e);
      ++s_.interrupted;
      c->budget = Rand(1, 3);
      break;
    }
    case Kind::Idler:
      // Sends nothing: the login timeout must end it.
      break;
    case Kind::Determined:
      c->how = static_cast<Determination>(c->serial % 3);
      c->budget = Rand(2, 5);
      c->txnStep = 0;
      Login(c);
      break;
    case Kind::Flood:
      // A busy reply, if any, comes first; the server admits one connection
      // per poll, so a whole flood takes a while to be judged.
      c->wakeAt = Now() + 1.0;
      break;
  }
  Flush(c);
}

void Soak::WorkerRequest(Conn* c) {
  const std::string n = std::to_string(c->serial) + "-" + std::to_string(c->sent);
  Expect e;
  int dice = Rand(0, 99);
  if (dice < 30) {
    e.kind = Expect::Insert;
    e.key = "w" + n;
    Send(c, "INSERT INTO t(k, v) VALUES('" + e.key + "', '" + Letters(Rand(1, 120)) + "')", e);
    ++s_.inserts;
  } else if (dice < 80) {
    e.kind = Expect::Select;
    e.tag = "q" + n;
    e.limit = Rand(1, 40);
    Send(c,
         "SELECT '" + e.tag + "' AS tag, k, v FROM t WHERE id >= " +
             std::to_string(Rand(1, o_.prefill)) + " LIMIT " + std::to_string(e.limit),
         e);
    ++s_.selects;
  } else if (dice < 84) {
    e.kind = Expect::Big;
    e.tag = "b" + n;
    e.bigLen = Rand(1000, 20000);
    Send(c, "SELECT '" + e.tag + "' AS tag, '" + std::string(e.bigLen, 'x') + "' AS big", e);
    ++s_.bigs;
  } else if (dice < 85) {
    e.kind = Expect::OverMax;
    e.tag = "m" + n;
    e.limit = o_.maxRecords + 1;  // a limit of N delivers N + 1 rows
    Send(c, "SELECT '" + e.tag + "' AS tag, k, v FROM t", e);
    ++s_.overMax;
  } else if (dice < 89) {
    e.kind = Expect::Id;
    Send(c, ":PPRAGMA ID", e);
    ++s_.commands;
  } else if (dice < 92) {
    e.kind = Expect::Exec;
    Send(c, ":PPRAGMA EXEC 1 1", e);
    ++s_.commands;
  } else if (dice < 95) {
    const bool human = !c->human;
    e.lines = {"", human ? ":PPRAGMA HUMAN MODE" : ":PPRAGMA MACHINE MODE", ":OK"};
    Send(c, human ? ":PPRAGMA HUMAN" : ":PPRAGMA MACHINE", e);
    c->human = human;  // the layout of every later request on this connection
    ++s_.commands;
  } else {
    e.lines = {"", ":PPRAGMA VER Vornhold 0.4", ":OK"};
    Send(c, ":PPRAGMA VER", e);
    ++s_.commands;
  }
}

// What a connection does when its time comes and it owes nothing.
void Soak::Act(Conn* c, double now) {
  switch (c->kind) {
    case Kind::Worker:
      if (!c->pending.empty()) return;
      if (draining_ || c->sent >= c->budget) return Close(c, false);
      for (int k = Chance(0.2) ? Rand(2, 4) : 1; k > 0; --k) WorkerRequest(c);
      c->wakeAt = now + (Chance(0.5) ? 0 : Rand(1, 30) / 1000.0);
      return;
    case Kind::Slow: {
      if (!c->pending.empty()) return;
      if (draining_ || c->sent >= c->budget + 2) return Close(c, false);
      Expect e;
      e.kind = Expect::Select;
      e.tag = "s" + std::to_string(c->serial) + "-" + std::to_string(c->sent);
      e.limit = 300;
      Send(c, "SELECT '" + e.tag + "' AS tag, k, v FROM t LIMIT 300", e);
      return;
    }
    case Kind::Txn: {
      // One step per turn, each after the last one's reply: BEGIN, an INSERT,
      // then COMMIT, ROLLBACK, or leaving with the transaction open. Every
      // step may meet another process's write lock, so an error line is a
      // valid answer; a COMMIT that fails leaves by closing.
      if (!c->pending.empty()) return;
      if (c->txnStep == 0 && (draining_ || c->budget-- <= 0)) return Close(c, false);
      Expect e;
      e.kind = Expect::Garbage;  // ":OK" alone, or an error line and ":OK"
      const std::string n = std::to_string(c->serial) + "-" + std::to_string(c->sent);
      if (c->txnStep == 0) {
        const int dice = Rand(0, 9);
        c->fate = dice < 4   ? Fate::Commit
                  : dice < 6 ? Fate::Rollback
                  : dice < 8 ? Fate::Close
                             : Fate::Reset;
        c->txnKey = (c->fate == Fate::Commit ? "xc" : "xr") + n;
        c->txnKeyOk = false;
        Send(c, "BEGIN", e);
      } else if (c->txnStep == 1) {
        e.key = c->txnKey;
        Send(c, "INSERT INTO t(k, v) VALUES('" + c->txnKey + "', 'txn')", e);
      } else if (c->fate == Fate::Commit) {
        e.tag = "commit";
        Send(c, "COMMIT", e);
      } else if (c->fate == Fate::Rollback) {
        Send(c, "ROLLBACK", e);
      } else {
        ++s_.txnAbandoned;
        return Close(c, c->fate == Fate::Reset);
      }
      ++s_.txnSteps;
      c->txnStep = (c->txnStep + 1) % 3;
      c->wakeAt = now + Rand(0, 20) / 1000.0;
      return;
    }
    case Kind::Vanish:
      // Leaves in the middle of the big reply; one whose reply came whole
      // before it was due leaves all the same.
      if (c->vanishAfter == 0 || draining_ || c->pending.empty()) {
        s_.vanished += !c->pending.empty();
        return Close(c, Chance(0.5));
      }
      return;
    case Kind::Garbage:
      if (!c->pending.empty()) return;
      if (draining_ || c->budget-- <= 0) return Close(c, false);
      for (int k = Rand(1, 5); k > 0; --k) {
        // '~' first, so that no line is a command; printable bytes, no break byte.
        std::string line = "~" + std::string(Rand(0, 400), ' ');
        for (size_t i = 1; i < line.size(); ++i) line[i] = static_cast<char>(Rand(32, 126));
        Expect e;
        e.kind = Expect::Garbage;
        Send(c, line, e);
        ++s_.garbage;
      }
      return;
    case Kind::Binary:
    case Kind::OverLong:
      return Close(c, Chance(0.5));
    case Kind::Runaway: {
      if (!c->pending.empty()) return;
      if (draining_ || c->budget-- <= 0) return Close(c, false);
      Expect e;
      e.lines = {":Err : SQL error : interrupted", ":OK"};
      Send(c, kRunawaySql, e);
      ++s_.interrupted;
      c->wakeAt = now + Rand(1000, 4000) / 1000.0;
      return;
    }
    case Kind::Determined: {
      if (!c->pending.empty()) return;
      if (draining_) return Close(c, false);
      Expect e;
      e.kind = Expect::Garbage;  // an error line and ":OK", or ":OK"
      if (c->how == Determination::LongCalls) {
        if (c->budget-- <= 0) return Close(c, false);
        Send(c, kCostlyCalls[Rand(0, 3)], e);
        ++s_.costlyCalls;
        c->wakeAt = now + Rand(500, 2000) / 1000.0;
        return;
      }
      if (c->txnStep == 0) {
        Send(c, "BEGIN", e);
      } else if (c->txnStep == 1) {
        c->txnKey = "xr" + std::to_string(c->serial) + "-keep";
        Send(c, "INSERT INTO t(k, v) VALUES('" + c->txnKey + "', 'keep-alive')", e);
        ++s_.keepAlives;
      } else if (c->how == Determination::KeepAliveCommands) {
        Expect ver;
        ver.lines = {"", ":PPRAGMA VER Vornhold 0.4", ":OK"};
        Send(c, ":PPRAGMA VER", ver);
      } else {
        Expect one;
        one.lines = {":H1:1 1", ":R", "1", ":OK"};
        Send(c, "SELECT 1", one);
      }
      ++c->txnStep;
      c->wakeAt = now + 0.25;
      return;
    }
    case Kind::Idler:
      if (draining_) return Close(c, false);
      if (now - c->openedAt > AdmitSeconds()) {
        ++s_.idleStuck;
        Problem("connection without a login never closed");
        Close(c, false);
      }
      return;
    case Kind::HalfClose:
      if (now - c->openedAt > AdmitSeconds()) {
        ++s_.unanswered;
        Problem("half-closed connection never ended");
        Close(c, false);
      }
      return;
    case Kind::Flood:
      if (!c->admitted && c->sent == 0 && c->in.empty()) {
        // No busy reply yet: the server admitted it, so it must answer.
        Expect e;
        e.lines = {"", ":PPRAGMA VER Vornhold 0.4", ":OK"};
        Send(c, ":PPRAGMA VER", e);
      } else if (c->judged) {
        // Answered: it holds its place until the whole flood is judged.
        if (waveOpen_[c->wave] == 0 || now >= c->openedAt + AdmitSeconds()) Close(c, false);
      } else if (now >= c->openedAt + AdmitSeconds()) {
        ++s_.floodStuck;
        Problem("flood connection neither refused nor answered in time");
        Close(c, false);
      }
      return;
  }
}

void Soak::Flush(Conn* c) {
  while (c->fd >= 0 && c->outOff < c->out.size()) {
    ssize_t r = send(c->fd, c->out.data() + c->outOff, c->out.size() - c->outOff, MSG_NOSIGNAL);
    if (r > 0) {
      c->outOff += r;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Writing failed: the server has closed; reading tells the rest.
    c->out.clear();
    c->outOff = 0;
    return;
  }
  if (c->outOff >= c->out.size()) {
    c->out.clear();
    c->outOff = 0;
  }
}

void Soak::Read(Conn* c) {
  char buf[65536];
  // A slow reader takes a small bite per tick and so keeps the server's
  // queue for it full.
  const size_t cap = c->kind == Kind::Slow ? 256 : sizeof buf;
  for (;;) {
    ssize_t r = recv(c->fd, buf, cap, 0);
    if (r > 0) {
      if (c->received == 0 && c->kind != Kind::Flood)
        s_.admitWaitMax = std::max(s_.admitWaitMax, Now() - c->openedAt);
      c->in.append(buf, r);
      c->received += r;
      if (!c->admitted && c->in[0] != 'H') c->admitted = true;
      if (!c->admitted && c->in.size() > kBusyLen) c->admitted = true;  // not busy after all
      if (c->admitted) Replies(c);
      if (c->fd < 0 || c->kind == Kind::Slow) return;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Ended(c, r == 0 ? "closed" : "reset");
    return;
  }
}

void Soak::Replies(Conn* c) {
  if (c->kind == Kind::Binary || c->kind == Kind::OverLong) {
    c->in.clear();
    return;
  }
  while (!c->pending.empty()) {
    Reply r;
    const Expect& e = c->pending.front();
    Cut cut = CutReply(c->in, e.term, 4 << 20, &r);
    if (cut == Cut::NeedMore) break;
    if (cut == Cut::Broken) {
      ++s_.malformed;
      Problem("unframable reply on " + std::string(kKindNames[static_cast<int>(c->kind)]) + ": " +
              c->in.substr(0, 80));
      return Close(c, false);
    }
    // A keep-alive owner's last reply is the server's close: the line of
    // the bound that ended its transaction, in place of its request's reply.
    if (c->kind == Kind::Determined && !r.lines.empty() &&
        (r.lines[0] == ":Err : transaction idle timeout, rolled back" ||
         r.lines[0] == ":Err : transaction time limit, rolled back")) {
      ++(r.lines[0].find("idle") != std::string::npos ? s_.keepAliveIdle : s_.keepAliveAged);
      c->in.erase(0, r.bytes);
      return Close(c, false);
    }
    Verdict v = Check(e, r);
    if (!v.ok) {
      ++s_.malformed;
      Problem(std::string(kKindNames[static_cast<int>(c->kind)]) + " #" +
              std::to_string(c->serial) + ": " + v.why);
      return Close(c, false);
    }
    ++s_.answered;
    ++c->served;
    // How long a request waited, behind others and their transactions: the
    // bound every client is held to. Sessions that hold the handle
    // themselves, and requests held by another process's lock, are left out.
    if (c->kind == Kind::Worker && c->sent > 3) {
      s_.replyWaitMax = std::max(s_.replyWaitMax, Now() - c->sentAt);
    }
    if (c->kind == Kind::Slow && e.limit == 300) ++s_.slowReplies;
    if (v.failed) {
      if (v.error.find("locked") != std::string::npos) {
        ++s_.lockErrors;
        locker_.Poll(Now());
        if (!locker_.Explains(Now())) {
          ++s_.strayLocked;
          Problem("\"database is locked\" while no other process held or asked for a lock");
        }
      } else if (v.error != ":Err : MAXRECORDS " && e.kind != Expect::Garbage &&
                 e.kind != Expect::Exec) {
        ++s_.otherErrors;
      }
      if (e.kind != Expect::Garbage) ++s_.errorTexts[v.error.substr(0, 70)];
    }
    if (c->kind == Kind::Txn && e.kind == Expect::Garbage) {
      if (!e.key.empty()) c->txnKeyOk = !v.failed;
      if (e.tag == "commit" && !v.failed && c->txnKeyOk) {
        ++s_.txnCommitted;
        acked_.insert(c->txnKey);
      }
      if (e.tag == "commit" && v.failed) {
        c->in.erase(0, r.bytes);
        c->pending.pop_front();
        return Close(c, false);  // its transaction is the server's to roll back
      }
    }
    if (e.kind == Expect::Insert) {
      if (v.failed) {
        ++s_.refused;
        refused_.insert(e.key);
      } else {
        ++s_.acked;
        acked_.insert(e.key);
      }
    }
    if (e.kind == Expect::Id) {
      if (c->id >= 0 && c->id != v.id) {
        ++s_.malformed;
        Problem("client number changed on one connection");
      }
      if (c->id < 0 && !ids_.insert(v.id).second) {
        ++s_.dupIds;
        Problem("client number " + std::to_string(v.id) + " reported to two connections");
      }
      c->id = v.id;
    }
    c->in.erase(0, r.bytes);
    c->pending.pop_front();
    c->deadline = Now() + kReplySeconds;
    if (c->kind == Kind::Flood) {
      ++s_.floodAdmitted;
      Judged(c);
    }
  }
  // A vanisher leaves once enough of the big reply has come in.
  if (c->kind == Kind::Vanish && c->vanishAfter > 0 && c->received >= c->vanishAfter &&
      !c->pending.empty()) {
    ++s_.vanished;
    Close(c, Chance(0.5));
  }
}

void Soak::Run(const std::string& dbPath, pid_t pid) {
  if (!locker_.Start(dbPath, o_.lockEvery, o_.lockMs, o_.seconds))
    Problem("cannot start the lock holder");
  conns_.resize(o_.clients);
  for (int i = 0; i < o_.clients; ++i) {
    conns_[i].kind = SlotKind(i);
    s_.ownerSlots += conns_[i].kind == Kind::Determined || conns_[i].kind == Kind::Txn;
    conns_[i].wakeAt = Now() + i * 0.0005;  // ramp up over a moment, not in one burst
  }
  const double start = Now();
  const double stopAt = start + o_.seconds;
  double floodAt = start + o_.floodEvery / 2.0, sampleAt = start;
  std::vector<pollfd> pfds;
  std::vector<size_t> owner;
  for (;;) {
    double now = Now();
    if (!draining_ && now >= stopAt) draining_ = true;
    locker_.Poll(now);
    if (now >= sampleAt) {
      peakFds = std::max(peakFds, ProcFdCount(pid));
      peakRss = std::max(peakRss, ProcStatusKb(pid, "VmRSS"));
      sampleAt = now + 0.5;
    }
    // A flood starts once the last one has been judged whole, so that floods
    // come as fast as the server can turn them away, not faster.
    if (!draining_ && o_.flood > 0 && now >= floodAt &&
        (waveOpen_.empty() || waveOpen_.back() == 0)) {
      int open = 0;
      for (const Conn& c : conns_) open += c.fd >= 0;
      s_.openAtFlood = std::max(s_.openAtFlood, static_cast<long>(open));
      waveOpen_.push_back(o_.flood);
      for (int k = 0; k < o_.flood; ++k) {
        Conn f;
        f.kind = Kind::Flood;
        f.slot = false;
        f.wave = static_cast<int>(waveOpen_.size()) - 1;
        conns_.push_back(f);
        Open(&conns_.back());
        ++s_.floodConns;
      }
      floodAt = now + o_.floodEvery;
    }
    bool anyOpen = false;
    pfds.clear();
    owner.clear();
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn* c = &conns_[i];
      if (c->fd < 0) {
        if (c->slot && !draining_ && now >= c->wakeAt) Open(c);
        if (c->fd < 0) continue;
      }
      anyOpen = true;
      if (c->connecting && now - c->openedAt > AdmitSeconds()) {
        ++s_.connectFail;
        Note("connect did not complete in time");
        Close(c, false);
        continue;
      }
      if (!c->connecting && !c->pending.empty() && now > c->deadline) {
        ++(c->kind == Kind::Flood ? s_.floodStuck : s_.unanswered);
        Problem(std::string(kKindNames[static_cast<int>(c->kind)]) + " #" +
                std::to_string(c->serial) + ": no reply in time; had " + c->in.substr(0, 60));
        Close(c, false);
        continue;
      }
      if (!c->connecting && now >= c->wakeAt) {
        Act(c, now);
        if (c->fd < 0) continue;
      }
      short ev = c->connecting ? POLLOUT : 0;
      if (!c->connecting) {
        if (!c->out.empty()) ev |= POLLOUT;
        if (c->kind != Kind::Slow || now >= c->wakeAt) ev |= POLLIN;
      }
      pfds.push_back({c->fd, ev, 0});
      owner.push_back(i);
    }
    if (draining_ && !anyOpen) break;
    if (draining_ && now > stopAt + kDrainSeconds + AdmitSeconds()) {
      for (Conn& c : conns_) {
        if (c.fd >= 0 && !c.pending.empty()) {
          ++s_.unanswered;
          Problem("replies still owed when the drain ended");
        }
        Close(&c, false);
      }
      break;
    }
    int n = poll(pfds.data(), pfds.size(), 5);
    if (n < 0 && errno != EINTR) {
      Problem(std::string("poll: ") + strerror(errno));
      break;
    }
    for (size_t k = 0; n > 0 && k < pfds.size(); ++k) {
      if (!pfds[k].revents) continue;
      Conn* c = &conns_[owner[k]];
      if (c->fd != pfds[k].fd) continue;
      if (c->connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          ++(c->kind == Kind::Flood ? s_.floodReset : s_.connectFail);
          if (c->kind != Kind::Flood) Note(std::string("connect: ") + strerror(err));
          Close(c, false);
          continue;
        }
        OnOpen(c);
        continue;
      }
      if (pfds[k].revents & POLLOUT) Flush(c);
      if (c->fd >= 0 && (pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        Read(c);
        if (c->fd >= 0 && c->kind == Kind::Slow) c->wakeAt = Now() + 0.01;
      }
    }
    // Floods are one-off connections: drop the finished ones.
    while (conns_.size() > static_cast<size_t>(o_.clients) && conns_.back().fd < 0)
      conns_.pop_back();
  }
  locker_.Poll(Now());
  locker_.Stop();
  s_.lockPeriods = locker_.periods;
  s_.lockHeld = locker_.held;
  for (Conn& c : conns_) Close(&c, false);
}

}  // namespace

void RunLoad(const Options& o, int port, const std::string& db, pid_t serverPid, LoadResult* out) {
  Soak soak(o, port);
  soak.Run(db, serverPid);
  out->stats = soak.stats();
  out->acked = soak.ackedKeys();
  out->refused = soak.refusedKeys();
  out->peakFds = soak.peakFds;
  out->peakRss = soak.peakRss;
}
