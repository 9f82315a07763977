// Fuzz target: the whole server as a hostile set of clients meets it. A real
// server (VornstInitShared on 127.0.0.1, a port of its own) over small real
// files, with the limits, the engine's bounds, the statistics, the slow log
// and the transaction bounds set as the host sets them, read-only or not,
// TLS or plain; up to four loopback clients connect to it and send the
// input's bytes in pieces, one of them over a real TLS session, one raw
// bytes to a TLS server, and one with a small receive buffer that stops
// reading for a while. The harness drives the server's own loop: VornstWait
// with no wait, serve passes and probe passes, in an order the schedule
// picks.
//
// Input: the first byte seeds the schedule (the server's settings, which
// client sends each piece, the piece sizes, the passes, when readers pause,
// how peers leave); the rest is the bytes the clients send, commands and SQL
// mixed freely.
//
// Checked, besides surviving under the sanitizers with assertions on (every
// record's invariants are checked after every change of it):
// - once every client reads again and the server has run out of work, the
//   bytes each client received end with a whole end line (":OK" and the
//   terminator in force) or are empty, and no request stays unanswered;
// - a peer that has gone is removed by the probe passes, and the server
//   releases everything (leak check).
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Chink.h"
#include "Printable.h"
#include "Schedule.h"
#include "TempDir.h"
#include "TestLog.h"
#include "TestPki.h"
#include "Tls.h"
#include "Vornsec.h"
#include "Vornst.h"
#include "VornstCalls.h"
#include "VornstStats.h"

namespace {

constexpr int kClients = 4;
constexpr int kMaxPieces = 96;
constexpr int kMaxRounds = 4000;

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "server_fuzz: %s\n%s\n", what, Printable(detail).c_str());
  abort();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  if (!WriteWholeFile(path, bytes)) Fail("cannot write", path);
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The files and the certificates, made once per process; every input starts
// from fresh copies of the databases in a directory that is also the working
// directory, so what an ATTACH or VACUUM INTO names lands there and goes.
struct World {
  TempDir dir;
  std::string served, acl, servedImage, aclImage;
  TestPki* pki = nullptr;
  TlsServer* tls = nullptr;
  SSL_CTX* clientCtx = nullptr;

  World() {
    // A write to a peer the server has closed (the TLS client's included)
    // must fail, not end the process; the host ignores it the same way.
    signal(SIGPIPE, SIG_IGN);
    // As the host does before the engine's first use (VornstCalls.h).
    if (CallsGateAllocations(1 << 28) != 0) Fail("allocation gate");
    served = dir.File("served.db");
    acl = dir.File("acl.db");
    if (chdir(dir.path().c_str()) != 0) Fail("chdir");
    sqlite3* db = nullptr;
    if (sqlite3_open(served.c_str(), &db) != SQLITE_OK ||
        !Exec(db,
              "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
              "INSERT INTO t VALUES(1, 'one'), (2, NULL), (3, ''), (4, ':colon'), (5, '!bang'),"
              "(6, 'cr' || char(13) || 'lf' || char(10) || 'etx' || char(3));"
              "CREATE TABLE r(k INTEGER PRIMARY KEY ON CONFLICT REPLACE, v);"
              "CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);"
              "INSERT INTO Vorn_P VALUES(1, 'SELECT 1'), (2, 'BEGIN; INSERT INTO t(b) VALUES(1)'),"
              "(3, 'not sql'), (4, 'SELECT * FROM t; UPDATE t SET b = b');")) {
      Fail("served db setup failed");
    }
    sqlite3_close(db);
    if (sqlite3_open(acl.c_str(), &db) != SQLITE_OK) Fail("open acl");
    std::string users =
        "CREATE TABLE Networks(Address TEXT, Mask TEXT, Level INTEGER);"
        "INSERT INTO Networks VALUES('127.0.0.0', '255.0.0.0', 63);"
        "CREATE TABLE Users(UserName TEXT, Password TEXT, Level INTEGER);"
        "INSERT INTO Users VALUES('u', '', 63), ('r', '', 1), ('c', '', 33), ('w', '', 7);";
    if (!Exec(db, users.c_str())) Fail("acl setup failed");
    sqlite3_close(db);
    servedImage = ReadWholeFile(served);
    aclImage = ReadWholeFile(acl);
    pki = new TestPki(dir);
    if (!pki->ok()) Fail("certificates");
    char why[256];
    tls =
        TlsServerMake(pki->server.cert.c_str(), pki->server.key.c_str(), nullptr, why, sizeof why);
    if (!tls) Fail("TLS settings", why);
    clientCtx = SSL_CTX_new(TLS_client_method());
    if (!clientCtx) Fail("client TLS context");
  }

  void Reset() {
    // What an input made (an attached file, a VACUUM INTO copy) goes; the
    // files the world began with stay.
    if (kept.empty()) kept = Names();
    for (const std::string& n : Names()) {
      bool keep = false;
      for (const std::string& k : kept) keep = keep || k == n;
      if (!keep) unlink(n.c_str());
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      unlink((served + suffix).c_str());
      unlink((acl + suffix).c_str());
    }
    WriteFile(served, servedImage);
    WriteFile(acl, aclImage);
  }

  std::vector<std::string> kept;

  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    DIR* d = opendir(".");
    if (!d) Fail("opendir");
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

enum class Kind { Plain, Tls, RawToTls };

struct Peer {
  int fd = -1;
  Kind kind = Kind::Plain;
  SSL* ssl = nullptr;
  bool reading = true;  // a paused reader takes nothing
  bool shut = false;    // its sending side is shut
  std::string got;      // every byte the server sent it
  std::string pending;  // bytes to send that the socket has not taken

  void Close() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) {
      // Ended with a reset: tens of thousands of inputs would otherwise
      // leave their client ports in TIME_WAIT and run the ephemeral range
      // out, and connect would fail.
      linger off{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      close(fd);
    }
    fd = -1;
  }

  // Moves what it can, without waiting: the handshake, queued bytes, replies.
  void Step() {
    if (fd < 0) return;
    if (ssl && !SSL_is_init_finished(ssl)) {
      const int r = SSL_do_handshake(ssl);
      if (r != 1) {
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          ERR_clear_error();
          Close();
        }
        return;
      }
    }
    while (!pending.empty() && !shut) {
      const int n = ssl ? SSL_write(ssl, pending.data(), static_cast<int>(pending.size()))
                        : static_cast<int>(send(fd, pending.data(), pending.size(),
                                                MSG_DONTWAIT | MSG_NOSIGNAL));
      if (n <= 0) {
        if (ssl) ERR_clear_error();
        break;
      }
      pending.erase(0, static_cast<size_t>(n));
    }
    if (!reading) return;
    char buf[65536];
    for (;;) {
      const int n = ssl ? SSL_read(ssl, buf, sizeof buf)
                        : static_cast<int>(recv(fd, buf, sizeof buf, MSG_DONTWAIT));
      if (n <= 0) {
        if (ssl) ERR_clear_error();
        return;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

int Connect(int port, int rcvBuf) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking from the start: libFuzzer's timer signal would interrupt a
  // blocking connect (EINTR) and leave it half done.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p = {fd, POLLOUT, 0};
    int ready = -1;
    for (int i = 0; i < 100 && errno == EINPROGRESS; ++i) {
      ready = poll(&p, 1, 100);
      if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
      errno = EINPROGRESS;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      if (error != 0) errno = error;
      close(fd);
      return -1;
    }
  }
  return fd;
}

int ListeningPort(const Vornst* server) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(server->listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// One round of the server's loop as the host runs it.
void Round(Vornst* server, Schedule& plan) {
  VornstWait(server, 0);
  if (plan.Range(0, 3) == 0) VornstPoll(server, 0);
  VornstPoll(server, 1);
}

bool EndsWithEndLine(const std::string& s) {
  if (s.size() < 4) return false;
  const char t = s.back();
  return (t == '\r' || t == 3) && s.compare(s.size() - 4, 3, ":OK") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& world = TheWorld();
  world.Reset();
  TestLogClear();
  Schedule plan(0x85EBCA6Bu ^ (static_cast<uint32_t>(data[0]) * 0x01000193u));
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // The server as the host starts it, with small sizes so every input is
  // fast, and the stop flag VornstRun would hand it.
  VornstOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.maxClients = 8;
  options.outLimit = 4096;
  options.inLimit = 8192;
  options.maxRecords = 3;
  options.readOnly = plan.Range(0, 5) == 0;
  VornstStats stats{};
  options.stats = &stats;
  options.slowMs = plan.Range(0, 1);
  const int idle[] = {0, 0, 2, 50};
  options.txnIdleTimeoutMs = idle[plan.Range(0, 3)];
  options.txnMaxMs = idle[plan.Range(0, 3)];
  options.limits.statementTimeoutMs = 20;
  options.limits.queueLimit = plan.Range(0, 1) ? 65536 : 6000;
  options.limits.loginTimeoutMs = plan.Range(0, 3) == 0 ? 5 : 0;
  options.limits.sendTimeoutMs = plan.Range(0, 3) == 0 ? 5 : 0;
  options.limits.maxValueBytes = 1 << 16;
  const bool tls = plan.Range(0, 2) == 0;
  if (tls) {
    options.tls = world.tls;
    options.tlsRequired = plan.Range(0, 1);
    options.tlsHandshakeMs = 200;
  }
  Vornst* server = VornstStart(TestLogFn, world.served.c_str(), world.acl.c_str(), options);
  if (!server) Fail("VornstStart failed");
  static volatile sig_atomic_t noStop = 0;
  server->clientEnv.stopFlag = &noStop;
  const int port = ListeningPort(server);

  Peer peers[kClients];
  const int clients = plan.Range(1, kClients);
  for (int i = 0; i < clients; ++i) {
    Peer& p = peers[i];
    p.fd = Connect(port, i == 1 ? 2048 : 0);
    if (p.fd < 0) Fail("connect", strerror(errno));
    p.kind = !tls ? Kind::Plain : (i == 0 ? Kind::Tls : (i == 2 ? Kind::RawToTls : Kind::Plain));
    if (p.kind == Kind::Tls) {
      p.ssl = SSL_new(world.clientCtx);
      SSL_set_fd(p.ssl, p.fd);
      SSL_set_connect_state(p.ssl);
    }
  }

  // The pieces, each to one client.
  size_t at = 0;
  for (int piece = 0; at < stream.size() && piece < kMaxPieces; ++piece) {
    const size_t n = piece + 1 == kMaxPieces
                         ? stream.size() - at
                         : std::min<size_t>(stream.size() - at, plan.Range(1, 400));
    Peer& p = peers[plan.Range(0, clients - 1)];
    p.pending.append(stream, at, n);
    at += n;
    if (plan.Range(0, 7) == 0) peers[1].reading = !peers[1].reading;
    for (int k = plan.Range(1, 3); k > 0; --k) {
      for (int i = 0; i < clients; ++i) peers[i].Step();
      Round(server, plan);
    }
  }

  // Every reader reads again; the server works until nothing is left.
  for (int i = 0; i < clients; ++i) peers[i].reading = true;
  int idleRounds = 0;
  for (int r = 0; r < kMaxRounds && idleRounds < 20; ++r) {
    size_t before = 0;
    for (int i = 0; i < clients; ++i) before += peers[i].got.size() + peers[i].pending.size();
    for (int i = 0; i < clients; ++i) peers[i].Step();
    Round(server, plan);
    size_t after = 0;
    for (int i = 0; i < clients; ++i) after += peers[i].got.size() + peers[i].pending.size();
    idleRounds = after == before ? idleRounds + 1 : 0;
  }
  // Nothing the server could serve is left unserved: a request waits only
  // behind an owner's transaction or a locked file, and a client with
  // nothing left to do has its last reply whole at its peer.
  for (ClientNode* n = server->clients; n; n = n->next) {
    Vornct* c = n->client;
    if (c->closing || VornctVer(c) < 0) continue;
    if (VornctHasRequest(c) && !server->turn.owner && !c->lockHeld && !c->peerShut) {
      Fail("a request was never served",
           c->input ? std::string(c->input->data, c->input->used) : std::string());
    }
    if (VornctHasRequest(c) || VornctVer(c) > 0) continue;
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (getpeername(c->sock, reinterpret_cast<sockaddr*>(&mine), &len) != 0) continue;
    for (int i = 0; i < clients; ++i) {
      const Peer& p = peers[i];
      sockaddr_in local{};
      socklen_t l = sizeof local;
      if (p.fd < 0 || p.kind != Kind::Plain ||
          getsockname(p.fd, reinterpret_cast<sockaddr*>(&local), &l) != 0 ||
          local.sin_port != mine.sin_port) {
        continue;
      }
      if (!p.got.empty() && !EndsWithEndLine(p.got)) {
        Fail("a reply was left without its end line",
             p.got.substr(p.got.size() > 300 ? p.got.size() - 300 : 0));
      }
    }
  }

  // SERVER_FUZZ_SHOW=1 shows what each client got, to read a seed's run.
  if (getenv("SERVER_FUZZ_SHOW")) {
    for (int i = 0; i < clients; ++i) {
      fprintf(stderr, "client %d (%s): %s\n", i,
              peers[i].kind == Kind::Tls        ? "tls"
              : peers[i].kind == Kind::RawToTls ? "raw"
                                                : "plain",
              peers[i].got.substr(0, 600).c_str());
    }
    for (const std::string& line : TestLogLines()) fprintf(stderr, "log: %s\n", line.c_str());
  }

  // The peers leave, each its own way; the probe finds them gone.
  for (int i = 0; i < clients; ++i) {
    if (plan.Range(0, 1)) {
      peers[i].Close();
    } else if (peers[i].fd >= 0) {
      shutdown(peers[i].fd, SHUT_WR);
    }
  }
  for (int r = 0; r < kMaxRounds && server->clients; ++r) {
    for (int i = 0; i < clients; ++i) peers[i].Step();
    VornstWait(server, 0);
    VornstPoll(server, 0);
    VornstPoll(server, 1);
    if (r > 200) {
      for (int i = 0; i < clients; ++i) peers[i].Close();
    }
  }
  if (server->clients) Fail("a peer that closed was never removed");
  VornstDestroy(server);
  for (int i = 0; i < clients; ++i) peers[i].Close();
  return 0;
}
