// soak: a bounded soak and abuse run against the real vornhold on loopback.
//
// It writes a served and an access-control database into a fresh temporary
// directory, starts the server binary on --port 0 and, for a fixed time, keeps
// N client connections busy from one non-blocking loop: workers with mixed
// SELECTs, INSERTs and commands (some pipelined, some in ETX mode, some in
// human layout), slow readers, clients that vanish in the middle of a reply,
// half-closed sockets, garbage, binary noise and over-long lines, floods of
// connections past the client limit, and a second SQLite connection that
// holds a write lock on the served file for a while, again and again.
// Then it stops the load and checks: every reply had the form its request
// asks for (so no reply was interleaved with another's), every acknowledged
// INSERT is in the file and no refused one is, the server's descriptors are
// back to where they started, it still answers, and it ends cleanly.
//
//   soak --server build/vornhold [--clients 200] [--seconds 60] ...
//
// Exit status 0 when every check passed, 1 when one failed, 2 on bad usage.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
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

#include "Proc.h"
#include "Reply.h"

namespace {

const char kBusy[] = "HTTP/1.1 503 Unavailable\r\n\r\n:Err: Server Busy \r";
const size_t kBusyLen = sizeof kBusy - 1;
// Bounds on waiting for the server. It is single-threaded and every INSERT
// waits for the disk, so with thousands of clients a reply, or the admission
// of a flood (one accept per poll), can take many seconds.
const double kReplySeconds = 60;
const double kDrainSeconds = 90;

struct Options {
  std::string server;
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
  unsigned seed = 1;
  bool keep = false;
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

enum class Kind { Worker, Slow, Vanish, HalfClose, Garbage, Binary, OverLong, Flood };
const char* const kKindNames[] = {"worker",  "slow reader", "vanisher",  "half-closer",
                                  "garbage", "binary",      "over-long", "flood"};

struct Conn {
  Kind kind = Kind::Worker;
  int fd = -1;
  bool connecting = false;
  bool slot = true;      // a long-lived slot that reconnects; floods do not
  int serial = 0;        // unique per connection
  char term = '\r';      // terminator for the next request sent
  bool human = false;    // layout for the next request sent
  std::string out;
  size_t outOff = 0;
  std::string in;
  std::deque<Expect> pending;
  int sent = 0;          // requests sent on this connection
  int budget = 0;        // requests before it closes on its own
  int served = 0;        // replies checked on this connection
  bool admitted = false; // a byte other than the busy reply has arrived
  bool shutWr = false;
  double wakeAt = 0;     // next action (think time, reconnect, slow read tick)
  double deadline = 0;   // the oldest pending reply must have arrived by then
  double openedAt = 0;
  size_t received = 0;     // bytes received on this connection
  size_t vanishAfter = 0;  // a vanisher leaves after this many (0: at wakeAt)
  int id = -1;
  int wave = -1;         // Flood: which flood it belongs to
  bool judged = false;   // Flood: refused or answered
};

struct Stats {
  long answered = 0, selects = 0, inserts = 0, commands = 0, bigs = 0, overMax = 0, garbage = 0;
  long acked = 0, refused = 0, strayLocked = 0, lockErrors = 0, otherErrors = 0;
  long malformed = 0, unanswered = 0, dropped = 0, dupIds = 0;
  long connects = 0, busy = 0, resetEarly = 0, connectFail = 0;
  long slowReplies = 0, vanished = 0, halfClosed = 0, halfFull = 0, halfCut = 0;
  long binary = 0, overLong = 0;
  long floodConns = 0, floodBusy = 0, floodAdmitted = 0, floodReset = 0, floodStuck = 0;
  long openAtFlood = 0;  // most connections open when a flood began
  long lockPeriods = 0;
  double lockHeld = 0;
  std::map<std::string, long> errorTexts;
  std::vector<std::string> problems;  // first few failures, for the report
};

// Another process that holds a write lock on the served file for a while,
// again and again: a reserved lock (writers refused) and an exclusive one
// (readers refused too) in turn. It reports through a pipe when it starts
// asking for the lock ('W'), holds it ('L') and lets it go ('U', or 'F' when
// it never got it), so that the soak can tell "database is locked" replies
// that a lock explains from ones that nothing explains.
class Locker {
 public:
  bool Start(const std::string& db, int everyS, int holdMs, int seconds) {
    if (everyS <= 0) return true;
    int p[2];
    if (pipe(p) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(p[0]);
      Run(db, everyS, holdMs, seconds, p[1]);
      _exit(0);
    }
    close(p[1]);
    fd_ = p[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    return true;
  }

  // Reads what the holder reported; now is the soak's clock.
  void Poll(double now) {
    char buf[64];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'W') {
          asking_ = true;
        } else if (buf[i] == 'L') {
          ++periods;
          heldSince_ = now;
        } else if (buf[i] == 'U' || buf[i] == 'F') {
          if (buf[i] == 'U') held += now - heldSince_;
          asking_ = false;
          lastFree_ = now;
        }
      }
    }
  }

  // Whether a lock (or the wait for one, which already keeps new readers
  // out) may explain a "database is locked" reply arriving now.
  bool Explains(double now) const { return asking_ || now - lastFree_ < 1.0; }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  long periods = 0;
  double held = 0;

 private:
  static void Say(int fd, char c) {
    if (write(fd, &c, 1) != 1) _exit(1);
  }
  static void Run(const std::string& path, int everyS, int holdMs, int seconds, int out) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(1);
    sqlite3_busy_timeout(db, 5000);
    const double stopAt = Now() + seconds;
    usleep(everyS * 500000);
    for (int k = 0; Now() < stopAt; ++k) {
      Say(out, 'W');
      if (sqlite3_exec(db, k % 2 ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE", nullptr, nullptr,
                       nullptr) == SQLITE_OK) {
        Say(out, 'L');
        usleep(holdMs * 1000);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        Say(out, 'U');
      } else {
        Say(out, 'F');
      }
      usleep(everyS * 1000000);
    }
    sqlite3_close(db);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool asking_ = false;
  double heldSince_ = 0, lastFree_ = -100;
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
  static const Kind wheel[20] = {
      Kind::Worker, Kind::Worker,  Kind::Worker, Kind::Worker,   Kind::Worker,
      Kind::Slow,   Kind::Worker,  Kind::Vanish, Kind::Worker,   Kind::Garbage,
      Kind::Worker, Kind::Worker,  Kind::Slow,   Kind::HalfClose, Kind::Worker,
      Kind::Worker, Kind::Vanish,  Kind::Worker, Kind::Binary,   Kind::OverLong};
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
    Problem(std::string("socket: ") + strerror(errno));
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
    Problem(std::string("connect: ") + strerror(errno));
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
  if (!c->admitted) {
    if (c->in.size() == kBusyLen && c->in == kBusy) {
      ++(c->kind == Kind::Flood ? s_.floodBusy : s_.busy);
    } else if (c->in.empty() || (c->in.size() < kBusyLen && c->in.compare(0, c->in.size(),
                                                                           kBusy, c->in.size()) == 0)) {
      ++(c->kind == Kind::Flood ? s_.floodReset : s_.resetEarly);
    } else {
      ++s_.malformed;
      Problem("connection ended after bytes that are not the busy reply: " + c->in.substr(0, 60));
    }
  } else if (c->kind == Kind::HalfClose) {
    ++s_.halfClosed;
    ++(c->pending.empty() ? s_.halfFull : s_.halfCut);
  } else if (!c->pending.empty() && c->kind != Kind::Binary && c->kind != Kind::OverLong &&
             c->kind != Kind::Vanish) {
    ++s_.dropped;
    Problem(std::string(kKindNames[static_cast<int>(c->kind)]) + " #" +
            std::to_string(c->serial) + " " + how + " with " +
            std::to_string(c->pending.size()) + " replies owed");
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
  if (c->pending.empty()) c->deadline = Now() + kReplySeconds;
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
      c->budget = Rand(20, 300);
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
    Send(c, "SELECT '" + e.tag + "' AS tag, k, v FROM t WHERE id >= " +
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
    case Kind::HalfClose:
      if (now - c->openedAt > 20) {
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
        if (waveOpen_[c->wave] == 0 || now >= c->openedAt + kReplySeconds) Close(c, false);
      } else if (now >= c->openedAt + kReplySeconds) {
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
    Verdict v = Check(e, r);
    if (!v.ok) {
      ++s_.malformed;
      Problem(std::string(kKindNames[static_cast<int>(c->kind)]) + " #" +
              std::to_string(c->serial) + ": " + v.why);
      return Close(c, false);
    }
    ++s_.answered;
    ++c->served;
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
    if (!draining_ && o_.flood > 0 && now >= floodAt) {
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
      if (c->connecting && now - c->openedAt > 20) {
        ++s_.connectFail;
        Problem("connect did not complete in 20 s");
        Close(c, false);
        continue;
      }
      if (!c->connecting && !c->pending.empty() && now > c->deadline) {
        ++(c->kind == Kind::Flood ? s_.floodStuck : s_.unanswered);
        Problem(std::string(kKindNames[static_cast<int>(c->kind)]) + " #" +
                std::to_string(c->serial) + ": no reply in time; had " +
                c->in.substr(0, 60));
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
    if (draining_ && now > stopAt + kDrainSeconds) {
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
          if (c->kind != Kind::Flood) Problem(std::string("connect: ") + strerror(err));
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

// One blocking exchange with a fresh connection: log in and count the rows.
bool StillAnswering(int port, long* count) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  const std::string req = ":PPRAGMA USER soak\r:PPRAGMA PASS \rSELECT count(*) FROM t\r";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  const std::string want = "\r:PPRAGMA USER soak\r:OK\r\r:PPRAGMA USELEVEL 31\r:OK\r:H1:8 count(*)\r:R\r";
  auto whole = [&] {
    return in.size() > want.size() + 5 && in.compare(in.size() - 5, 5, "\r:OK\r") == 0;
  };
  // Bounded: the receive time-out is 10 s and at most 100 pieces are taken.
  for (int i = 0; i < 100 && !whole(); ++i) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    in.append(buf, r);
  }
  close(fd);
  if (!whole() || in.compare(0, want.size(), want) != 0) {
    fprintf(stderr, "soak: the final check got: %s\n", in.substr(0, 200).c_str());
    return false;
  }
  *count = atol(in.c_str() + want.size());
  return true;
}

void Usage() {
  fprintf(stderr,
          "usage: soak --server PATH [--clients N] [--seconds S] [--max-clients N]\n"
          "            [--flood N] [--flood-every S] [--lock-every S] [--lock-ms MS]\n"
          "            [--in-limit B] [--out-limit B] [--max-records N] [--prefill N]\n"
          "            [--seed N] [--keep]\n");
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") {
      o->keep = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    int n = atoi(v.c_str());
    if (a == "--server") o->server = v;
    else if (a == "--clients") o->clients = n;
    else if (a == "--seconds") o->seconds = n;
    else if (a == "--max-clients") o->maxClients = n;
    else if (a == "--flood") o->flood = n;
    else if (a == "--flood-every") o->floodEvery = n;
    else if (a == "--lock-every") o->lockEvery = n;
    else if (a == "--lock-ms") o->lockMs = n;
    else if (a == "--in-limit") o->inLimit = n;
    else if (a == "--out-limit") o->outLimit = n;
    else if (a == "--max-records") o->maxRecords = n;
    else if (a == "--prefill") o->prefill = n;
    else if (a == "--seed") o->seed = static_cast<unsigned>(n);
    else return false;
  }
  if (o->maxClients < 0) o->maxClients = o->clients + 16;
  // Bounded by design: at most an hour and 10,000 clients, on loopback only.
  return !o->server.empty() && o->clients > 0 && o->clients <= 10000 && o->seconds > 0 &&
         o->seconds <= 3600 && o->floodEvery > 0 && o->prefill >= o->maxRecords + 2 &&
         o->inLimit >= 2048 + 24000;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage();
    return 2;
  }
  // Room for every client, the floods and the server's own files, in both
  // processes (the server inherits the limit).
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rlim_t want = static_cast<rlim_t>(o.clients + o.flood) * 2 + 256;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < static_cast<rlim_t>(o.clients + o.flood) + 64) {
    fprintf(stderr, "soak: descriptor limit %lu is too small for %d clients\n",
            static_cast<unsigned long>(rl.rlim_cur), o.clients);
    return 2;
  }

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornhold-soak.XXXXXX";
  if (!mkdtemp(dir.data())) {
    perror("soak: mkdtemp");
    return 1;
  }
  const std::string db = dir + "/served.db", acl = dir + "/acl.db", log = dir + "/server.log";
  if (!MakeDatabases(db, acl, o.prefill)) return 1;
  ServerProc server;
  std::string args = "--db " + db + " --acl " + acl + " --max-clients " +
                     std::to_string(o.maxClients) + " --in-limit " + std::to_string(o.inLimit) +
                     " --out-limit " + std::to_string(o.outLimit) + " --max-records " +
                     std::to_string(o.maxRecords);
  if (!StartServer(o.server, args, log, 15000, &server)) {
    fprintf(stderr, "soak: the server did not start; its log (%s):\n", log.c_str());
    std::string cmd = "tail -n 20 '" + log + "' >&2";
    if (system(cmd.c_str())) {}
    return 1;
  }
  usleep(200 * 1000);
  const long rssStart = ProcStatusKb(server.pid, "VmRSS");
  const int fdStart = ProcFdCount(server.pid);
  printf("soak: %d clients for %d s against %s (pid %d, port %d), client limit %d, seed %u\n",
         o.clients, o.seconds, o.server.c_str(), server.pid, server.port, o.maxClients, o.seed);
  fflush(stdout);

  Soak soak(o, server.port);
  const double t0 = Now();
  soak.Run(db, server.pid);
  const double loadSeconds = Now() - t0;
  Stats& s = soak.stats();

  // The server removes dead clients on its probe passes; give it a bounded
  // moment to close every descriptor the run opened.
  int fdEnd = ProcFdCount(server.pid);
  for (int i = 0; i < 200 && fdEnd > fdStart; ++i) {
    usleep(100 * 1000);
    fdEnd = ProcFdCount(server.pid);
  }
  long count = -1;
  const bool answering = StillAnswering(server.port, &count);
  usleep(300 * 1000);
  fdEnd = ProcFdCount(server.pid);
  const long rssEnd = ProcStatusKb(server.pid, "VmRSS");
  const long hwm = ProcStatusKb(server.pid, "VmHWM");

  std::unordered_set<std::string> keys;
  const bool readOk = ReadKeys(db, &keys);
  long lost = 0, phantom = 0;
  for (const std::string& k : soak.ackedKeys()) lost += !keys.count(k);
  for (const std::string& k : soak.refusedKeys()) phantom += keys.count(k);
  const std::string ended = StopServer(&server, 15000);
  const std::string sanitizer = ScanLog(log);

  printf("requests answered        %ld in %.1f s (%.0f/s)\n", s.answered, loadSeconds,
         s.answered / loadSeconds);
  printf("  sent by workers        %ld SELECT, %ld INSERT, %ld 20 KB-class SELECT, %ld over the "
         "row limit, %ld commands\n",
         s.selects, s.inserts, s.bigs, s.overMax, s.commands);
  printf("INSERTs acknowledged     %ld; refused with an error line %ld; lost %ld; refused but "
         "present %ld\n",
         s.acked, s.refused, lost, phantom);
  printf("replies malformed        %ld (any byte out of place, another client's included)\n",
         s.malformed);
  printf("replies never arriving   %ld; connections dropped while owed replies %ld; client "
         "numbers given twice %ld\n",
         s.unanswered, s.dropped, s.dupIds);
  printf("connections              %ld opened; busy reply %ld; closed before a byte %ld; "
         "connect failed %ld\n",
         s.connects, s.busy, s.resetEarly, s.connectFail);
  printf("slow readers             %ld replies of 300 rows read 256 bytes at a time\n",
         s.slowReplies);
  printf("vanished mid-reply       %ld\n", s.vanished);
  printf("half-closed              %ld (every reply arrived %ld, cut off %ld)\n", s.halfClosed,
         s.halfFull, s.halfCut);
  printf("garbage lines answered   %ld; binary bursts %ld; over-long lines %ld\n", s.garbage,
         s.binary, s.overLong);
  printf("floods                   %ld connections (up to %ld others open, limit %d): busy reply "
         "%ld, admitted and answered %ld, closed before a byte %ld, never answered %ld\n",
         s.floodConns, s.openAtFlood, o.maxClients, s.floodBusy, s.floodAdmitted, s.floodReset,
         s.floodStuck);
  printf("write lock on the db     %ld periods, %.1f s held by another process; requests "
         "answered \"database is locked\" %ld (%ld with no lock held or asked for); other SQL "
         "errors %ld\n",
         s.lockPeriods, s.lockHeld, s.lockErrors, s.strayLocked, s.otherErrors);
  for (const auto& [text, n] : s.errorTexts) printf("  %6ld x %s\n", n, text.c_str());
  printf("server resident memory   start %ld kB, end %ld kB, peak %ld kB\n", rssStart, rssEnd,
         std::max(hwm, soak.peakRss));
  printf("server open descriptors  start %d, end %d, peak %d\n", fdStart, fdEnd, soak.peakFds);
  printf("server still answering   %s (count(*) = %ld, rows in the file %zu)\n",
         answering ? "yes" : "NO", count, keys.size());
  printf("server end               %s\n", ended.c_str());

  std::vector<std::string> fails;
  if (s.malformed) fails.push_back("malformed replies");
  if (s.unanswered || s.floodStuck) fails.push_back("replies never arrived");
  if (s.dropped) fails.push_back("connections dropped while owed replies");
  if (s.dupIds) fails.push_back("client numbers given twice");
  if (s.strayLocked) fails.push_back("\"database is locked\" with no lock held");
  if (!readOk) fails.push_back("served database unreadable");
  if (lost) fails.push_back("acknowledged INSERTs lost");
  if (phantom) fails.push_back("refused INSERTs present");
  if (fdEnd != fdStart) fails.push_back("descriptors not back to the start");
  if (!answering || count != static_cast<long>(keys.size())) fails.push_back("server not answering");
  if (ended != "exit status 0") fails.push_back("server did not end cleanly");
  if (!sanitizer.empty()) fails.push_back("server log reports:\n" + sanitizer);
  if (s.answered == 0) fails.push_back("nothing answered");
  for (const std::string& p : s.problems) printf("  problem: %s\n", p.c_str());
  if (fails.empty()) {
    printf("RESULT PASS\n");
  } else {
    printf("RESULT FAIL:");
    for (const std::string& f : fails) printf(" [%s]", f.c_str());
    printf("\n");
  }
  if (!o.keep) {
    unlink(db.c_str());
    unlink(acl.c_str());
    unlink(log.c_str());
    std::string j = db + "-journal";
    unlink(j.c_str());
    rmdir(dir.c_str());
  } else {
    printf("kept %s\n", dir.c_str());
  }
  return fails.empty() ? 0 : 1;
}
