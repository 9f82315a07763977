// vornload: the load generator and limit probes of the Vornhold benchmarks.
//
// It speaks the server's wire protocol itself: every connection switches to
// ETX mode and logs in (USER, then PASS), then sends SQL requests ended by one
// ETX byte and reads each reply up to its ":OK" end line. A few threads drive
// all connections, each thread owning an epoll set, so that the generator
// spends far less time per request than the single-threaded server does.
//
// Subcommands (each prints one line of key=value pairs on stdout):
//   mkdata    --db PATH --acl PATH [--rows N] [--user NAME] [--digest HEX]
//   exec      --db PATH [--sql point|bulk|insert] [--seconds S]
//   load      --port P [--conns N] [--inflight K] [--threads T]
//             [--sql point|bound|bulk|mix|insert]
//             (bound: the point query as a framed request with its key bound, in the
//             typed layout, which every connection then turns on)
//             [--seconds S] [--warmup S] [--idle M] [--slow-reader BYTES_PER_S]
//             [--server-pid PID] [--idle-cpu S] [--user NAME] [--pass TEXT]
//             [--db PATH (mix, insert: check the acknowledged writes in the file)]
//             [--tls (every connection over TLS, the server's certificate unchecked)]
//   pingpong  [--conns N] [--inflight K] [--req-bytes A] [--reply-bytes B] [--seconds S]
//   freeport
// Every wait is bounded; a failure prints "error=..." and exits with status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kEtx = 3;
constexpr int kTableRows = 100000;

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void SleepNs(uint64_t ns) {
  timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
  nanosleep(&ts, nullptr);
}

[[noreturn]] void Fail(const std::string& why) {
  std::printf("error=\"%s\"\n", why.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// Options as --name value pairs; a lone --name stands for "1".
struct Options {
  std::map<std::string, std::string> values;
  std::string Get(const char* name, const char* def) const {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
  }
  long Int(const char* name, long def) const {
    auto it = values.find(name);
    return it == values.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
  }
  double Real(const char* name, double def) const {
    auto it = values.find(name);
    return it == values.end() ? def : std::strtod(it->second.c_str(), nullptr);
  }
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) Fail("unexpected argument " + a);
    if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
      o.values[a.substr(2)] = argv[++i];
    } else {
      o.values[a.substr(2)] = "1";
    }
  }
  return o;
}

// Raises the descriptor limit to its hard maximum; the idle workload holds
// thousands of sockets.
void RaiseFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

struct Xorshift {
  uint32_t s;
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

// ---------------------------------------------------------------------------
// Reply scanner: finds the end of each reply in ETX mode and counts what the
// reply carried. A line is "\x03"-terminated; ":F<n> " frames n value bytes
// that may themselves hold the terminator, so framed lines are skipped by
// length. Lines that do not begin with ':' take the memchr fast path.
class ReplyScanner {
 public:
  struct Totals {
    long replies = 0;
    long rows = 0;
    long fields = 0;
    long valueBytes = 0;  // row text: the values' bytes, no framing
    long wireBytes = 0;
    long errors = 0;  // ":Err" lines
  };

  explicit ReplyScanner(char term) : term_(term) {}

  // Feeds n received bytes; calls onReply() once per end line met.
  template <class F>
  void Feed(const char* p, size_t n, F&& onReply) {
    totals.wireBytes += long(n);
    const char* end = p + n;
    while (p < end) {
      if (skip_ > 0) {
        size_t take = std::min<size_t>(size_t(skip_), size_t(end - p));
        skip_ -= long(take);
        p += take;
        continue;
      }
      if (lineLen_ == 0 && !colonLine_ && *p == ':') colonLine_ = true;
      if (!colonLine_ || framed_) {
        const char* t = static_cast<const char*>(std::memchr(p, term_, size_t(end - p)));
        const char* stop = t ? t : end;
        Keep(p, size_t(stop - p));
        p = stop;
        if (t) {
          p++;
          EndLine(onReply);
        }
        continue;
      }
      char c = *p++;
      if (c == term_) {
        EndLine(onReply);
        continue;
      }
      Keep(&c, 1);
      // ":F" frames a value of the machine layout; ":i", ":r", ":t" and ":b"
      // the values of the typed layout, which frames every value.
      if (lineLen_ >= 4 && std::strchr("Firtb", head_[1]) && c == ' ' &&
          size_t(lineLen_) <= sizeof head_) {
        long len = 0;
        bool digits = true;
        for (long i = 2; i < lineLen_ - 1; i++) {
          if (head_[i] < '0' || head_[i] > '9') digits = false;
          len = len * 10 + (head_[i] - '0');
        }
        if (digits) {
          framed_ = true;
          framedLen_ = len;
          skip_ = len;
        }
      }
    }
  }

  // The level from the last ":PPRAGMA USELEVEL %i" line, -1 before one.
  int level = -1;
  Totals totals;

 private:
  void Keep(const char* p, size_t n) {
    if (size_t(lineLen_) < sizeof head_) {
      size_t room = sizeof head_ - size_t(lineLen_);
      std::memcpy(head_ + lineLen_, p, std::min(room, n));
    }
    lineLen_ += long(n);
  }

  bool HeadIs(const char* text) const {
    size_t n = std::strlen(text);
    return size_t(lineLen_) >= n && std::memcmp(head_, text, std::min(n, sizeof head_)) == 0;
  }

  void Field(long len) {
    totals.fields++;
    totals.valueBytes += len;
    if (cols_ > 0 && ++colInRow_ == cols_) {
      colInRow_ = 0;
      totals.rows++;
    }
  }

  template <class F>
  void EndLine(F&& onReply) {
    if (framed_) {
      if (rowsPhase_) Field(framedLen_);
    } else if (colonLine_) {
      if (lineLen_ == 3 && HeadIs(":OK")) {
        totals.replies++;
        cols_ = 0;
        colInRow_ = 0;
        rowsPhase_ = false;
        ResetLine();
        onReply();
        return;
      }
      if (lineLen_ == 2 && HeadIs(":R")) {
        rowsPhase_ = true;
      } else if (HeadIs(":H") && !rowsPhase_) {
        cols_++;
      } else if (HeadIs(":Err") || (lineLen_ > 2 && head_[1] == 'E' && std::isdigit(head_[2]))) {
        totals.errors++;
      } else if (HeadIs(":C") || HeadIs(":Y")) {
        // The typed layout's facts line and declared types: no values.
      } else if (HeadIs(":PPRAGMA USELEVEL ")) {
        std::string digits(head_ + 18, size_t(std::min<long>(lineLen_, sizeof head_) - 18));
        level = std::atoi(digits.c_str());
      } else if (rowsPhase_) {
        Field(lineLen_);
      }
    } else if (rowsPhase_) {
      Field(lineLen_ == 1 && head_[0] == '!' ? 0 : lineLen_);
    }
    ResetLine();
  }

  void ResetLine() {
    lineLen_ = 0;
    colonLine_ = false;
    framed_ = false;
    framedLen_ = 0;
    skip_ = 0;
  }

  char term_;
  char head_[48];
  long lineLen_ = 0;
  bool colonLine_ = false;
  bool framed_ = false;
  long framedLen_ = 0;
  long skip_ = 0;
  bool rowsPhase_ = false;
  int cols_ = 0;
  int colInRow_ = 0;
};

// ---------------------------------------------------------------------------
// Connections.

// Runs a TLS handshake over the still blocking fd, bounded by a socket
// time-out. Null on failure. The server's certificate is not checked: the
// benchmark measures the cost of the session, not of the check.
SSL* StartTls(SSL_CTX* ctx, int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

int ConnectLoopback(int port, int rcvbuf, SSL_CTX* tls = nullptr, SSL** ssl = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls) {
    *ssl = StartTls(tls, fd);
    if (!*ssl) {
      close(fd);
      return -1;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Mix: nine point queries in ten, else a single-row INSERT into w tagged with
// the run, the connection and a sequence number, so that afterwards every
// acknowledged write can be looked for in the file. Insert: the same
// INSERTs and nothing else.
enum class Kind { Point, Bound, Bulk, Fixed, Mix, Insert };

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;  // the TLS session over fd, or null: plain bytes
  ~Conn() { SSL_free(ssl); }
  ReplyScanner scan{kEtx};
  std::deque<uint64_t> sentAt;  // send time of each request still unanswered
  std::string out;              // bytes the socket has not taken yet
  Xorshift rng{1};
  int step = 0;  // handshake step
  bool wantOut = false;
  // Kind::Mix: the sequence number of each unanswered write (0 for a read),
  // the scanner's error count at the last reply, and the writes answered
  // without an error.
  std::deque<long> writeSeq;
  long errorsSeen = 0;
  int id = 0;
  long seq = 0;
  std::vector<long> ackedSeqs;
  long writeErrors = 0;
};

// send() and recv() on the connection, through its TLS session if it has
// one; a session that cannot go on now reports EAGAIN as a socket would.
ssize_t ConnSend(Conn* c, const char* bytes, size_t n) {
  if (!c->ssl) return send(c->fd, bytes, n, MSG_NOSIGNAL);
  int r = SSL_write(c->ssl, bytes, int(std::min<size_t>(n, 1 << 30)));
  if (r > 0) return r;
  int e = SSL_get_error(c->ssl, r);
  ERR_clear_error();
  errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : EIO;
  return -1;
}

ssize_t ConnRecv(Conn* c, char* bytes, size_t n) {
  if (!c->ssl) return recv(c->fd, bytes, n, 0);
  int r = SSL_read(c->ssl, bytes, int(std::min<size_t>(n, 1 << 30)));
  if (r > 0) return r;
  int e = SSL_get_error(c->ssl, r);
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : EIO;
  return -1;
}

// Bytes the TLS session already decrypted: the socket may never report them.
bool Pending(const Conn* c) { return c->ssl && SSL_pending(c->ssl) > 0; }

// Writes as much of c->out as the socket takes. Returns false on failure.
bool Flush(Conn* c) {
  while (!c->out.empty()) {
    ssize_t r = ConnSend(c, c->out.data(), c->out.size());
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c->out.erase(0, size_t(r));
  }
  return true;
}

void SetOutInterest(int ep, Conn* c) {
  bool want = !c->out.empty();
  if (want == c->wantOut) return;
  epoll_event ev{};
  ev.events = want ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN);
  ev.data.ptr = c;
  epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  c->wantOut = want;
}

// Whether connections turn the typed layout on after the login (load --sql bound).
bool typedLayout = false;

// Switches every connection to ETX mode and logs in as user, many
// connections at once. Fails when the handshakes have not finished by
// deadline (NowNs time) or a login yields level 0.
void Handshake(std::vector<Conn*>& conns, const std::string& user, const std::string& pass,
               uint64_t deadline) {
  const std::string steps[4] = {std::string(":PPRAGMA ETX\r"), ":PPRAGMA USER " + user + kEtx,
                                ":PPRAGMA PASS " + pass + kEtx,
                                std::string(":PPRAGMA TYPED") + kEtx};
  const int stepCount = typedLayout ? 4 : 3;
  int ep = epoll_create1(0);
  for (Conn* c : conns) {
    c->step = 0;
    c->out = steps[0];
    if (!Flush(c)) Fail("handshake send failed");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    c->wantOut = false;
    SetOutInterest(ep, c);
  }
  size_t done = 0;
  std::vector<char> buf(1 << 16);
  epoll_event evs[256];
  while (done < conns.size()) {
    uint64_t now = NowNs();
    if (now >= deadline) {
      Fail("handshake timed out: " + std::to_string(done) + " of " + std::to_string(conns.size()) +
           " connections logged in");
    }
    int n = epoll_wait(ep, evs, 256, int((deadline - now) / 1000000u) + 1);
    for (int i = 0; i < n; i++) {
      Conn* c = static_cast<Conn*>(evs[i].data.ptr);
      if (evs[i].events & EPOLLOUT) {
        if (!Flush(c)) Fail("handshake send failed");
        SetOutInterest(ep, c);
      }
      if (!(evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      do {
        ssize_t r = ConnRecv(c, buf.data(), buf.size());
        if (r == 0) Fail("server closed a connection during the handshake (busy or refused?)");
        if (r < 0) {
          if (errno == EAGAIN) break;
          Fail(std::string("handshake recv: ") + std::strerror(errno));
        }
        c->scan.Feed(buf.data(), size_t(r), [&] {
          c->step++;
          if (c->step < stepCount) {
            c->out += steps[c->step];
            if (!Flush(c)) Fail("handshake send failed");
            SetOutInterest(ep, c);
          } else {
            if (c->scan.level <= 0)
              Fail("login refused (level " + std::to_string(c->scan.level) + ")");
            done++;
          }
        });
      } while (Pending(c));
    }
  }
  for (Conn* c : conns) epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
  close(ep);
  for (Conn* c : conns) c->scan.totals = ReplyScanner::Totals{};
}

// Opens count connections in batches, each logged in, all within 60 s.
std::vector<std::unique_ptr<Conn>> OpenLoggedIn(int port, int count, const std::string& user,
                                                const std::string& pass, int rcvbuf, uint32_t seed,
                                                SSL_CTX* tls = nullptr) {
  std::vector<std::unique_ptr<Conn>> all;
  uint64_t deadline = NowNs() + 60000000000u;
  const int batch = 250;
  for (int first = 0; first < count; first += batch) {
    std::vector<Conn*> group;
    for (int i = first; i < std::min(count, first + batch); i++) {
      auto c = std::make_unique<Conn>();
      c->fd = ConnectLoopback(port, rcvbuf, tls, &c->ssl);
      if (c->fd < 0) {
        Fail("connect to port " + std::to_string(port) + " failed after " + std::to_string(i) +
             " connections: " + std::strerror(errno));
      }
      c->rng.s = seed + uint32_t(i) * 2654435761u + 1;
      group.push_back(c.get());
      all.push_back(std::move(c));
    }
    Handshake(group, user, pass, deadline);
  }
  return all;
}

// ---------------------------------------------------------------------------
// /proc readings of the server process. A server of several workers is a
// supervisor with one child process per worker: every reading sums the
// process and its children.

std::vector<long> ProcessTree(long pid) {
  std::vector<long> all{pid};
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return all;
  long child = 0;
  while (std::fscanf(f, "%ld", &child) == 1) all.push_back(child);
  std::fclose(f);
  return all;
}

long RssKibOne(long pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// User plus system CPU time of pid, in clock ticks.
long CpuTicksOne(long pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  if (!p) return -1;
  long utime = 0, stime = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  int field = 2;
  for (const char* q = p + 1; *q; q++) {
    if (*q == ' ') {
      field++;
      if (field == 14) utime = std::strtol(q + 1, nullptr, 10);
      if (field == 15) stime = std::strtol(q + 1, nullptr, 10);
    }
  }
  return utime + stime;
}

long SumOverTree(long pid, long (*one)(long)) {
  long sum = 0;
  for (long p : ProcessTree(pid)) {
    long v = one(p);
    if (v < 0) return p == pid ? -1 : sum;  // a worker that just ended counts nothing
    sum += v;
  }
  return sum;
}

long RssKib(long pid) { return SumOverTree(pid, RssKibOne); }
long CpuTicks(long pid) { return SumOverTree(pid, CpuTicksOne); }

// This process's own user plus system CPU time, in microseconds.
double SelfCpuUs() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// ---------------------------------------------------------------------------
// The measured loop.

struct Workload {
  Kind kind = Kind::Point;
  int inflight = 1;
  std::string fixedRequest;  // Kind::Fixed
  unsigned runTag = 0;       // Kind::Mix: the run column of its writes
  uint64_t measureFrom = 0;  // replies completed from here ...
  uint64_t measureTo = 0;    // ... to here count; no request is sent after it
};

struct Result {
  std::vector<uint32_t> latUs;  // one per measured reply, in microseconds
  long replies = 0;
  long rows = 0;
  long valueBytes = 0;
  long wireIn = 0;
  long wireOut = 0;
  long errors = 0;
};

void AppendRequest(const Workload& w, Conn* c) {
  char req[96];
  int n;
  switch (w.kind) {
    case Kind::Point:
      n = std::snprintf(req, sizeof req, "SELECT v FROM t WHERE k=%u%c",
                        c->rng.Next() % kTableRows + 1, kEtx);
      c->out.append(req, size_t(n));
      break;
    case Kind::Bound: {
      // ":Q" and the body's length, then the SQL, the parameter counts and
      // the key, each ended by ETX.
      static const char kSql[] = "SELECT v FROM t WHERE k=?";
      char key[16];
      char body[80];
      const int k = std::snprintf(key, sizeof key, "%u", c->rng.Next() % kTableRows + 1);
      const int b = std::snprintf(body, sizeof body, ":t%d %s%c:P1:1%c:i%d %s%c",
                                  int(sizeof kSql - 1), kSql, kEtx, kEtx, k, key, kEtx);
      n = std::snprintf(req, sizeof req, ":Q%d %s%c", b, body, kEtx);
      c->out.append(req, size_t(n));
      break;
    }
    case Kind::Bulk:
      c->out.append("SELECT * FROM t");
      c->out.push_back(kEtx);
      break;
    case Kind::Fixed:
      c->out += w.fixedRequest;
      break;
    case Kind::Mix:
    case Kind::Insert: {
      const bool write = w.kind == Kind::Insert || c->rng.Next() % 10 == 0;
      if (write) {
        n = std::snprintf(req, sizeof req, "INSERT INTO w(run, conn, seq) VALUES(%u, %d, %ld)%c",
                          w.runTag, c->id, ++c->seq, kEtx);
      } else {
        n = std::snprintf(req, sizeof req, "SELECT v FROM t WHERE k=%u%c",
                          c->rng.Next() % kTableRows + 1, kEtx);
      }
      c->out.append(req, size_t(n));
      c->writeSeq.push_back(write ? c->seq : 0);
      break;
    }
  }
}

// Kind::Mix, at each reply: books the answered request.
void BookReply(Conn* c) {
  if (c->writeSeq.empty()) return;
  const long seq = c->writeSeq.front();
  c->writeSeq.pop_front();
  const long errors = c->scan.totals.errors - c->errorsSeen;
  c->errorsSeen = c->scan.totals.errors;
  if (seq == 0) return;
  if (errors == 0) {
    c->ackedSeqs.push_back(seq);
  } else {
    c->writeErrors++;
  }
}

void RunWorker(const Workload& w, std::vector<Conn*> conns, Result* res) {
  int ep = epoll_create1(0);
  for (Conn* c : conns) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    c->wantOut = false;
    c->sentAt.clear();
    uint64_t now = NowNs();
    for (int k = 0; k < w.inflight; k++) {
      AppendRequest(w, c);
      c->sentAt.push_back(now);
    }
    res->wireOut += long(c->out.size());
    if (!Flush(c)) Fail("send failed");
    SetOutInterest(ep, c);
  }
  std::vector<char> buf(1 << 18);
  epoll_event evs[256];
  // After measureTo, wait a little for the last replies so that every
  // connection ends between replies; none of those count.
  uint64_t drainTo = w.measureTo + 2000000000u;
  size_t quiet = 0;
  while (true) {
    uint64_t now = NowNs();
    if (now >= w.measureTo) {
      quiet = 0;
      for (Conn* c : conns) quiet += c->sentAt.empty();
      if (quiet == conns.size() || now >= drainTo) break;
    }
    int n = epoll_wait(ep, evs, 256, 20);
    for (int i = 0; i < n; i++) {
      Conn* c = static_cast<Conn*>(evs[i].data.ptr);
      if (evs[i].events & EPOLLOUT) {
        if (!Flush(c)) Fail("send failed");
        SetOutInterest(ep, c);
      }
      if (!(evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      for (int reads = 0; reads < 16 || Pending(c); reads++) {
        ssize_t r = ConnRecv(c, buf.data(), buf.size());
        if (r == 0) Fail("server closed a connection under load");
        if (r < 0) {
          if (errno == EAGAIN) break;
          Fail(std::string("recv: ") + std::strerror(errno));
        }
        c->scan.Feed(buf.data(), size_t(r), [&] {
          uint64_t t = NowNs();
          uint64_t sent = c->sentAt.empty() ? t : c->sentAt.front();
          if (!c->sentAt.empty()) c->sentAt.pop_front();
          BookReply(c);
          if (t >= w.measureFrom && t < w.measureTo) {
            res->latUs.push_back(uint32_t(std::min<uint64_t>((t - sent) / 1000u, UINT32_MAX)));
          }
          if (t < w.measureTo) {
            size_t before = c->out.size();
            AppendRequest(w, c);
            res->wireOut += long(c->out.size() - before);
            c->sentAt.push_back(t);
          }
        });
        if (size_t(r) < buf.size() && !Pending(c)) break;
      }
      if (!c->out.empty()) {
        if (!Flush(c)) Fail("send failed");
        SetOutInterest(ep, c);
      }
    }
  }
  for (Conn* c : conns) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    res->errors += c->scan.totals.errors;
  }
  close(ep);
  res->replies = long(res->latUs.size());
}

// Totals counted by the scanners inside the measured window are not split by
// time; rows and bytes are scaled by the share of replies that counted.
struct Summary {
  double seconds = 0;
  long replies = 0;
  double reqPerS = 0;
  double p50 = 0, p99 = 0, max = 0;
  double rowsPerS = 0, mbPerS = 0, wireMbPerS = 0;
  double reqBytes = 0, replyBytes = 0;
  long errors = 0;
  double serverCpuUs = -1;  // server CPU time per reply (all of the run's replies)
  double loadCpuUs = -1;    // this generator's CPU time per reply
};

// Runs w on conns; with serverPid, also the server's CPU time per reply.
Summary Measure(const Workload& w, std::vector<Conn*>& conns, int threads, long serverPid) {
  long ticks0 = serverPid > 0 ? CpuTicks(serverPid) : -1;
  const double self0 = SelfCpuUs();
  threads = std::max(1, std::min<int>(threads, int(conns.size())));
  std::vector<std::vector<Conn*>> split(static_cast<size_t>(threads));
  for (size_t i = 0; i < conns.size(); i++) split[i % size_t(threads)].push_back(conns[i]);
  std::vector<ReplyScanner::Totals> before;
  for (Conn* c : conns) before.push_back(c->scan.totals);
  std::vector<Result> results(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back(RunWorker, std::cref(w), split[size_t(t)], &results[size_t(t)]);
  }
  for (auto& th : pool) th.join();
  long ticks1 = serverPid > 0 ? CpuTicks(serverPid) : -1;
  const double self1 = SelfCpuUs();

  Summary s;
  s.seconds = double(w.measureTo - w.measureFrom) / 1e9;
  std::vector<uint32_t> lat;
  long wireOut = 0;
  for (auto& r : results) {
    lat.insert(lat.end(), r.latUs.begin(), r.latUs.end());
    s.errors += r.errors;
    wireOut += r.wireOut;
  }
  long allReplies = 0, rows = 0, bytes = 0, wire = 0;
  for (size_t i = 0; i < conns.size(); i++) {
    const auto& t = conns[i]->scan.totals;
    allReplies += t.replies - before[i].replies;
    rows += t.rows - before[i].rows;
    bytes += t.valueBytes - before[i].valueBytes;
    wire += t.wireBytes - before[i].wireBytes;
  }
  s.replies = long(lat.size());
  s.reqPerS = double(s.replies) / s.seconds;
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    s.p50 = lat[lat.size() / 2];
    s.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    s.max = lat.back();
  }
  if (allReplies > 0) {
    double share = double(s.replies) / double(allReplies);
    s.rowsPerS = double(rows) * share / s.seconds;
    s.mbPerS = double(bytes) * share / s.seconds / 1e6;
    s.wireMbPerS = double(wire) * share / s.seconds / 1e6;
    s.replyBytes = double(wire) / double(allReplies);
    s.reqBytes = double(wireOut) / double(allReplies);
    s.loadCpuUs = (self1 - self0) / double(allReplies);
    if (ticks0 >= 0 && ticks1 >= 0) {
      s.serverCpuUs =
          double(ticks1 - ticks0) * 1e6 / double(sysconf(_SC_CLK_TCK)) / double(allReplies);
    }
  }
  return s;
}

void PrintSummary(const Summary& s) {
  std::printf(
      "replies=%ld seconds=%.2f req_per_s=%.0f p50_us=%.0f p99_us=%.0f max_us=%.0f "
      "rows_per_s=%.0f mb_per_s=%.2f wire_mb_per_s=%.2f req_bytes=%.1f reply_bytes=%.1f "
      "errors=%ld",
      s.replies, s.seconds, s.reqPerS, s.p50, s.p99, s.max, s.rowsPerS, s.mbPerS, s.wireMbPerS,
      s.reqBytes, s.replyBytes, s.errors);
  if (s.serverCpuUs >= 0) std::printf(" server_cpu_us=%.1f", s.serverCpuUs);
  if (s.loadCpuUs >= 0) std::printf(" load_cpu_us=%.1f", s.loadCpuUs);
}

// ---------------------------------------------------------------------------
// Subcommands.

int CmdMkdata(const Options& o) {
  std::string db = o.Get("db", ""), acl = o.Get("acl", ""), user = o.Get("user", "bench");
  std::string digest = o.Get("digest", "");  // stored Password: "" or 56 hex digits
  long rows = o.Int("rows", kTableRows);
  if (db.empty() || acl.empty()) Fail("mkdata needs --db and --acl");
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) Fail("cannot open " + db);
  char* err = nullptr;
  if (sqlite3_exec(h,
                   "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"
                   "CREATE TABLE w(id INTEGER PRIMARY KEY, run INTEGER, conn INTEGER, seq INTEGER);"
                   "BEGIN",
                   nullptr, nullptr, &err) != SQLITE_OK) {
    Fail(err ? err : "create failed");
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr);
  Xorshift rng{12345};
  for (long k = 1; k <= rows; k++) {
    char v[32];
    std::snprintf(v, sizeof v, "val-%08x%08x", rng.Next(), rng.Next());  // 20 bytes
    sqlite3_bind_int64(st, 1, k);
    sqlite3_bind_text(st, 2, v, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) Fail("insert failed");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) Fail("commit failed");
  sqlite3_close(h);

  if (sqlite3_open(acl.c_str(), &h) != SQLITE_OK) Fail("cannot open " + acl);
  // Loopback only, full rights; and "nodel", without a password, at every
  // right but delete, whose writes the server judges for deletions.
  std::string sql =
      "CREATE TABLE Networks(Address TEXT, Mask TEXT, Level INTEGER);"
      "INSERT INTO Networks VALUES('127.0.0.0', '255.0.0.0', 31);"
      "CREATE TABLE Users(UserName TEXT, Password TEXT, Level INTEGER);"
      "INSERT INTO Users VALUES('nodel', '', 23);"
      "INSERT INTO Users VALUES('" +
      user + "', '" + digest + "', 31);";
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    Fail(err ? err : "acl failed");
  }
  sqlite3_close(h);
  std::printf("rows=%ld\n", rows);
  return 0;
}

struct ExecCount {
  long rows = 0;
  long bytes = 0;
};

int ExecRow(void* ctx, int n, char** values, char**) {
  auto* c = static_cast<ExecCount*>(ctx);
  c->rows++;
  for (int i = 0; i < n; i++) {
    if (values[i]) c->bytes += long(std::strlen(values[i]));
  }
  return 0;
}

// The in-process limit: the same SQL text through sqlite3_exec with a row
// callback, re-prepared on every call as the server must.
int CmdExec(const Options& o) {
  std::string path = o.Get("db", "");
  bool bulk = o.Get("sql", "point") == "bulk";
  // insert: single-row autocommit writes, the file's commit rate.
  bool insert = o.Get("sql", "point") == "insert";
  double seconds = o.Real("seconds", 2);
  // The engine configured as the server configures it, so the limit is the
  // same work: no memory statistics (a mutex around every allocation).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* h = nullptr;
  if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) Fail("cannot open " + path);
  Xorshift rng{777};
  ExecCount count;
  long ops = 0;
  char sql[96];
  auto once = [&] {
    if (bulk) {
      std::snprintf(sql, sizeof sql, "SELECT * FROM t");
    } else if (insert) {
      std::snprintf(sql, sizeof sql, "INSERT INTO w(run, conn, seq) VALUES(0, 0, %u)", rng.Next());
    } else {
      std::snprintf(sql, sizeof sql, "SELECT v FROM t WHERE k=%u", rng.Next() % kTableRows + 1);
    }
    char* err = nullptr;
    if (sqlite3_exec(h, sql, ExecRow, &count, &err) != SQLITE_OK) {
      Fail(std::string("exec: ") + (err ? err : "?"));
    }
  };
  uint64_t warm = NowNs() + 200000000u;
  while (NowNs() < warm) once();
  count = ExecCount{};
  uint64_t t0 = NowNs(), end = t0 + uint64_t(seconds * 1e9);
  uint64_t t = t0;
  while (t < end) {
    once();
    ops++;
    t = NowNs();
  }
  double s = double(t - t0) / 1e9;
  std::printf("ops=%ld ops_per_s=%.0f us_per_op=%.3f rows_per_s=%.0f mb_per_s=%.2f\n", ops,
              double(ops) / s, s * 1e6 / double(ops), double(count.rows) / s,
              double(count.bytes) / s / 1e6);
  sqlite3_close(h);
  return 0;
}

// A slow reader: one connection that runs the bulk query over and over and
// drains its reply at a fixed rate with a small receive buffer, so that the
// server's queue for it stays full.
struct SlowReader {
  long replies = 0;
  long rows = 0;
  long bytes = 0;
};

void RunSlowReader(Conn* c, double bytesPerS, uint64_t until, SlowReader* out) {
  fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{0, 200000};
  setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const size_t step = 4096;
  std::vector<char> buf(step);
  uint64_t start = NowNs();
  long got = 0;
  bool pending = false;
  while (NowNs() < until) {
    if (!pending) {
      std::string q = std::string("SELECT * FROM t") + kEtx;
      if (send(c->fd, q.data(), q.size(), MSG_NOSIGNAL) != ssize_t(q.size())) break;
      pending = true;
    }
    ssize_t r = recv(c->fd, buf.data(), step, 0);
    if (r == 0) break;
    if (r < 0) continue;  // time-out: check the clock
    got += r;
    c->scan.Feed(buf.data(), size_t(r), [&] {
      out->replies++;
      pending = false;
    });
    uint64_t due = start + uint64_t(double(got) / bytesPerS * 1e9);
    uint64_t now = NowNs();
    if (due > now) SleepNs(std::min<uint64_t>(due - now, until > now ? until - now : 0));
  }
  out->rows = c->scan.totals.rows;
  out->bytes = c->scan.totals.valueBytes;
}

// Kind::Mix after the run: the writes acknowledged and refused, and, given
// the served file, how many acknowledged writes it lacks (must be 0).
void PrintWrites(const std::vector<Conn*>& conns, unsigned runTag, const std::string& db) {
  long acked = 0, refused = 0;
  for (const Conn* c : conns) {
    acked += long(c->ackedSeqs.size());
    refused += c->writeErrors;
  }
  std::printf(" acked_writes=%ld refused_writes=%ld", acked, refused);
  if (db.empty()) return;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Fail("cannot open " + db + " to check the writes");
  }
  sqlite3_busy_timeout(h, 5000);
  std::map<int, std::vector<long>> present;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT conn, seq FROM w WHERE run=?", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, runTag);
  while (sqlite3_step(st) == SQLITE_ROW) {
    present[sqlite3_column_int(st, 0)].push_back(sqlite3_column_int64(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  long lost = 0;
  for (const Conn* c : conns) {
    std::vector<long>& have = present[c->id];
    std::sort(have.begin(), have.end());
    for (long seq : c->ackedSeqs) lost += !std::binary_search(have.begin(), have.end(), seq);
  }
  std::printf(" lost_writes=%ld", lost);
}

int CmdLoad(const Options& o) {
  RaiseFileLimit();
  int port = int(o.Int("port", 0));
  int conns = int(o.Int("conns", 1));
  int threads = int(o.Int("threads", std::min(conns, 4)));
  int idle = int(o.Int("idle", 0));
  long pid = o.Int("server-pid", 0);
  double seconds = o.Real("seconds", 3), warmup = o.Real("warmup", 0.5);
  double slowRate = o.Real("slow-reader", 0);
  double idleCpu = o.Real("idle-cpu", 0);
  std::string user = o.Get("user", "bench"), pass = o.Get("pass", "");
  if (port <= 0) Fail("load needs --port");

  Workload w;
  const std::string sqlKind = o.Get("sql", "point");
  w.kind = sqlKind == "bulk"     ? Kind::Bulk
           : sqlKind == "mix"    ? Kind::Mix
           : sqlKind == "insert" ? Kind::Insert
           : sqlKind == "bound"  ? Kind::Bound
                                 : Kind::Point;
  if (sqlKind != "point" && w.kind == Kind::Point) {
    Fail("load --sql takes point, bound, bulk, mix or insert");
  }
  typedLayout = w.kind == Kind::Bound;
  w.inflight = int(o.Int("inflight", 1));
  w.runTag = unsigned(NowNs() % 1000000000u);

  // One context for every connection; TLS 1.2 or later, nothing checked.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(nullptr, SSL_CTX_free);
  if (o.Int("tls", 0)) {
    // A session writes with write(): a server that closes must not end the run.
    signal(SIGPIPE, SIG_IGN);
    tls.reset(SSL_CTX_new(TLS_client_method()));
    if (!tls) Fail("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(tls.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  auto active = OpenLoggedIn(port, conns, user, pass, 0, 1, tls.get());
  long rssBefore = pid ? RssKib(pid) : -1;
  uint64_t setup0 = NowNs();
  auto idlers = OpenLoggedIn(port, idle, user, pass, 0, 99, tls.get());
  double setupS = double(NowNs() - setup0) / 1e9;
  SleepNs(200000000u);
  long rssAfter = pid ? RssKib(pid) : -1;

  std::unique_ptr<Conn> slow;
  SlowReader slowOut;
  std::thread slowThread;
  uint64_t now = NowNs();
  w.measureFrom = now + uint64_t(warmup * 1e9);
  w.measureTo = w.measureFrom + uint64_t(seconds * 1e9);
  if (slowRate > 0) {
    auto v = OpenLoggedIn(port, 1, user, pass, 32768, 5);
    slow = std::move(v[0]);
    slowThread = std::thread(RunSlowReader, slow.get(), slowRate, w.measureTo, &slowOut);
  }
  std::vector<Conn*> act;
  for (auto& c : active) {
    c->id = int(act.size()) + 1;
    act.push_back(c.get());
  }
  Summary s = Measure(w, act, threads, slow ? 0 : pid);
  if (slowThread.joinable()) slowThread.join();

  double cpuPct = -1;
  if (pid && idleCpu > 0) {
    SleepNs(300000000u);
    long t0 = CpuTicks(pid);
    uint64_t w0 = NowNs();
    SleepNs(uint64_t(idleCpu * 1e9));
    long t1 = CpuTicks(pid);
    double wall = double(NowNs() - w0) / 1e9;
    cpuPct = 100.0 * double(t1 - t0) / double(sysconf(_SC_CLK_TCK)) / wall;
  }

  PrintSummary(s);
  std::printf(" conns=%d inflight=%d idle=%d", conns, w.inflight, idle);
  if (idle > 0) std::printf(" idle_setup_s=%.2f", setupS);
  if (pid) {
    std::printf(" rss_before_kib=%ld rss_after_kib=%ld", rssBefore, rssAfter);
    if (idle > 0) std::printf(" rss_per_idle_b=%.0f", double(rssAfter - rssBefore) * 1024 / idle);
  }
  if (cpuPct >= 0) std::printf(" idle_cpu_pct=%.2f", cpuPct);
  if (w.kind == Kind::Mix || w.kind == Kind::Insert) PrintWrites(act, w.runTag, o.Get("db", ""));
  if (slow) {
    std::printf(" slow_replies=%ld slow_rows=%ld slow_mb=%.2f", slowOut.replies, slowOut.rows,
                double(slowOut.bytes) / 1e6);
  }
  std::printf("\n");
  for (auto& c : idlers) close(c->fd);
  for (auto& c : active) close(c->fd);
  if (slow) close(slow->fd);
  return 0;
}

// The network limit: the same client loop against a single-threaded epoll
// server in a child process that does no work but answer each request (bytes
// up to an ETX) with a fixed reply of the given size ending in ":OK" ETX.
[[noreturn]] void EchoServer(int lfd, const std::string& reply) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<char> buf(1 << 16);
  std::string out;
  epoll_event evs[256];
  while (true) {
    int n = epoll_wait(ep, evs, 256, 1000);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) continue;
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) {
        if (r == 0 || errno != EAGAIN) close(fd);
        continue;
      }
      out.clear();
      for (ssize_t k = 0; k < r; k++) {
        if (buf[size_t(k)] == kEtx) out += reply;
      }
      size_t off = 0;
      while (off < out.size()) {  // small replies: the socket takes them at once
        ssize_t s = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (s < 0 && errno != EAGAIN) break;
        if (s > 0) off += size_t(s);
      }
    }
  }
}

int CmdPingpong(const Options& o) {
  int conns = int(o.Int("conns", 1));
  int threads = int(o.Int("threads", std::min(conns, 4)));
  int reqBytes = std::max(2, int(o.Int("req-bytes", 30)));
  int replyBytes = std::max(6, int(o.Int("reply-bytes", 36)));
  double seconds = o.Real("seconds", 2), warmup = o.Real("warmup", 0.3);

  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 128) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("echo server socket");
  }
  std::string reply(size_t(replyBytes - 5), 'y');
  reply += kEtx;
  reply += ":OK";
  reply += kEtx;
  pid_t child = fork();
  if (child == 0) EchoServer(lfd, reply);
  close(lfd);

  Workload w;
  w.kind = Kind::Fixed;
  w.inflight = int(o.Int("inflight", 1));
  w.fixedRequest = std::string(size_t(reqBytes - 1), 'x') + kEtx;
  std::vector<std::unique_ptr<Conn>> own;
  std::vector<Conn*> act;
  for (int i = 0; i < conns; i++) {
    auto c = std::make_unique<Conn>();
    c->fd = ConnectLoopback(ntohs(a.sin_port), 0);
    if (c->fd < 0) Fail("connect to the echo server");
    act.push_back(c.get());
    own.push_back(std::move(c));
  }
  uint64_t now = NowNs();
  w.measureFrom = now + uint64_t(warmup * 1e9);
  w.measureTo = w.measureFrom + uint64_t(seconds * 1e9);
  Summary s = Measure(w, act, threads, child);
  for (auto& c : own) close(c->fd);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  PrintSummary(s);
  std::printf(" conns=%d inflight=%d us_per_rtt=%.3f\n", conns, w.inflight,
              s.reqPerS > 0 ? 1e6 * conns * w.inflight / s.reqPerS : 0.0);
  return 0;
}

int CmdFreeport() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("no free port");
  }
  std::printf("%d\n", ntohs(a.sin_port));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: vornload mkdata|exec|load|pingpong|freeport [--option value]...\n");
    return 2;
  }
  std::string cmd = argv[1];
  Options o = ParseOptions(argc - 2, argv + 2);
  if (cmd == "mkdata") return CmdMkdata(o);
  if (cmd == "exec") return CmdExec(o);
  if (cmd == "load") return CmdLoad(o);
  if (cmd == "pingpong") return CmdPingpong(o);
  if (cmd == "freeport") return CmdFreeport();
  std::fprintf(stderr, "vornload: unknown command %s\n", cmd.c_str());
  return 2;
}
