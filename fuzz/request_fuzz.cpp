// Fuzz target: arbitrary request bytes from a peer, delivered in arbitrary
// pieces over a socket pair to a real client record, against a small real
// served database and access-control store, and polled as the server polls
// it: serve passes (VornctPoll) between pieces and liveness probes (VornctVer)
// now and then. Commands and SQL mix freely in the bytes.
//
// Input: the first byte seeds the schedule (piece sizes, passes, probes, how
// the peer leaves, and sometimes one failing allocation); the rest is the
// byte stream the peer sends.
//
// Checked, besides surviving under the sanitizers:
// - every served request's reply reaches the peer whole and ends with the end
//   line ":OK" and the terminator in force (unless an allocation was failed,
//   which may drop queued bytes by design);
// - a live peer is never reported dead, and a peer that has closed is found
//   dead once nothing it sent can still be served;
// - the client releases everything (leak check) and leaves no statement
//   open on the shared database (sqlite3_close succeeds).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Alloc.h"
#include "Chunk.h"
#include "Engine.h"
#include "Schedule.h"
#include "SqliteScratch.h"
#include "TestLog.h"
#include "Vornct.h"
#include "Vornsec.h"

namespace {

// Small limits keep every input fast: requests up to 8 KiB, rows up to
// 4 KiB, at most 4 rows per request, and a bounded amount of engine work.
constexpr int kInLimit = 8192;
constexpr int kOutLimit = 4096;
constexpr int kMaxRecords = 3;
constexpr int kProgressEvery = 100;    // VM steps between progress calls
constexpr int kProgressBudget = 5000;  // progress calls per input
constexpr int kMaxPieces = 64;
constexpr int kMaxPasses = 20000;

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "request_fuzz: %s\n", what);
  if (!detail.empty()) {
    fprintf(stderr, "  %zu bytes:", detail.size());
    for (size_t i = 0; i < detail.size() && i < 200; ++i)
      fprintf(stderr, " %02x", static_cast<unsigned char>(detail[i]));
    fprintf(stderr, "\n");
  }
  abort();
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) Fail("cannot read", path);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) Fail("cannot write", path);
  fclose(f);
}

// The two database files, made once per process; every input starts from
// fresh copies of them, so what one input writes cannot steer the next.
struct Files {
  std::string dir, served, acl, servedImage, aclImage;

  Files() {
    // A memory file system, where there is one, spares every input the
    // disk's flushes; the files are real SQLite files all the same.
    char shm[] = "/dev/shm/vorn-request-fuzz.XXXXXX";
    char tmp[] = "/tmp/vorn-request-fuzz.XXXXXX";
    char* tmpl = access("/dev/shm", W_OK) == 0 ? shm : tmp;
    if (!mkdtemp(tmpl)) Fail("mkdtemp");
    dir = tmpl;
    served = dir + "/served.db";
    acl = dir + "/acl.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(served.c_str(), &db) != SQLITE_OK) Fail("open served");
    if (!Exec(db,
              "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
              "INSERT INTO t VALUES(1, 'one'), (2, NULL), (3, ''), (4, ':colon'), (5, '!bang'),"
              "(6, '12345678901234567890123456789012'), (7, '123456789012345678901234567890123'),"
              "(8, 'cr' || char(13) || 'lf' || char(10) || 'etx' || char(3));"
              "CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);"
              "INSERT INTO Vorn_P VALUES(1, 'SELECT 1'), (2, 'INSERT INTO t(b) VALUES(''x'')'),"
              "(3, 'not sql'), (4, 'SELECT * FROM t; UPDATE t SET b = b');")) {
      Fail("served db setup failed");
    }
    sqlite3_close(db);
    if (sqlite3_open(acl.c_str(), &db) != SQLITE_OK) Fail("open acl");
    char digest[64];
    VornsecDoSHA2(digest, VORNSEC_SALT, "p", "pw");
    std::string users = std::string(
                            "CREATE TABLE Networks(Address TEXT, Mask TEXT, Level INTEGER);"
                            "INSERT INTO Networks VALUES('127.0.0.0', '255.0.0.0', 31);"
                            "CREATE TABLE Users(UserName TEXT, Password TEXT, Level INTEGER);"
                            "INSERT INTO Users VALUES('u', '', 31), ('r', '', 1), ('p', '") +
                        digest + "', 7);";
    if (!Exec(db, users)) Fail("acl setup failed");
    sqlite3_close(db);
    servedImage = ReadFile(served);
    aclImage = ReadFile(acl);
  }

  ~Files() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      unlink((served + suffix).c_str());
      unlink((acl + suffix).c_str());
    }
    rmdir(dir.c_str());
  }

  void Reset() {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      unlink((served + suffix).c_str());
      unlink((acl + suffix).c_str());
    }
    WriteFile(served, servedImage);
    WriteFile(acl, aclImage);
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

int progressCalls = 0;
int Progress(void*) { return ++progressCalls > kProgressBudget; }

struct Peer {
  int fd = -1;
  std::string got;  // bytes received since the last served request

  void Drain() {
    char buf[65536];
    for (;;) {
      ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) return;
      got.append(buf, r);
    }
  }
};

// Collects the whole reply of the request just served: reads what the client
// sent and lets it send its queue until nothing is left.
void FinishReply(Vornct* c, Peer* peer) {
  peer->Drain();
  for (int i = 0; i < kMaxPasses && ChunkGrossSize(c->queue) > 0; ++i) {
    VornctPoll(c);  // only sends while bytes are queued
    peer->Drain();
  }
  if (ChunkGrossSize(c->queue) > 0) Fail("reply never left the queue");
}

void CheckReply(const Vornct* c, Peer* peer, bool strict) {
  const std::string& r = peer->got;
  if (strict) {
    const char end[4] = {':', 'O', 'K', c->term};
    if (r.size() < 4 || r.compare(r.size() - 4, 4, end, 4) != 0)
      Fail("reply does not end with the end line", r);
  }
  peer->got.clear();
}

// One serve pass: serves at most one request and checks its reply.
void Serve(Vornct* c, Peer* peer, bool strict) {
  int r = VornctPoll(c);
  if (r == 1) {
    FinishReply(c, peer);
    CheckReply(c, peer, strict);
  } else if (r == -1) {
    FinishReply(c, peer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Files& files = TheFiles();
  files.Reset();
  TestLogClear();
  Schedule plan(0x9E3779B9u ^ (static_cast<uint32_t>(data[0]) * 0x01000193u));
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  sqlite3* db = nullptr;
  if (sqlite3_open(files.served.c_str(), &db) != SQLITE_OK || EngineHarden(db) != 0) {
    Fail("open served db");
  }
  // The harness's own bounds on what one input may cost; the server itself
  // sets none of these.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);  // no ATTACH or VACUUM INTO files elsewhere
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 16);
  sqlite3_progress_handler(db, kProgressEvery, Progress, nullptr);
  if (!Exec(db, "PRAGMA synchronous = OFF")) Fail("PRAGMA synchronous failed");
  progressCalls = 0;
  Vornsec* sec = VornsecOpen(files.acl.c_str());
  if (!sec) Fail("open acl");

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) Fail("socketpair");
  Peer peer;
  peer.fd = pair[1];
  fcntl(peer.fd, F_SETFL, fcntl(peer.fd, F_GETFL) | O_NONBLOCK);

  // One schedule in four fails one allocation of the seam somewhere in the
  // session; replies may then lose bytes, so only survival is checked.
  const bool failing = plan.Range(0, 3) == 0;
  VornAllocFailAt(failing ? plan.Range(1, 80) : 0);
  const int netLevel = plan.Range(0, 7) == 0 ? 5 : 31;
  Vornct* c = VornctInit(db, 7, pair[0], sec, netLevel, 0, kOutLimit, kInLimit, kMaxRecords);
  if (!c) {
    if (!failing) Fail("VornctInit failed without a failing allocation");
    close(pair[0]);
  } else {
    const bool strict = !failing;
    size_t at = 0;
    for (int piece = 0; at < stream.size() && piece < kMaxPieces; ++piece) {
      size_t n = piece + 1 == kMaxPieces ? stream.size() - at
                                         : std::min<size_t>(stream.size() - at, plan.Range(1, 600));
      ssize_t sent = send(peer.fd, stream.data() + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      at += sent > 0 ? sent : 0;
      for (int k = plan.Range(0, 3); k > 0; --k) Serve(c, &peer, strict);
      // A connection the server itself ends (too many failed logins) is gone
      // once its last reply has left; any other must stay.
      if (plan.Range(0, 3) == 0 && VornctVer(c) < 0 && !c->closing) {
        Fail("a live peer was reported dead");
      }
    }
    // Serve everything that is complete.
    for (int i = 0; i < kMaxPasses && (VornctHasRequest(c) || ChunkGrossSize(c->queue) > 0); ++i)
      Serve(c, &peer, strict);
    if (VornctVer(c) < 0 && !c->closing) Fail("a live peer was reported dead");

    // The peer leaves: closes, or shuts its sending side, or stays.
    const int leave = plan.Range(0, 2);
    if (leave == 0) {
      close(peer.fd);
      peer.fd = -1;
    } else if (leave == 1) {
      shutdown(peer.fd, SHUT_WR);
    }
    if (leave != 2) {
      bool dead = false;
      for (int i = 0; i < kMaxPasses && !dead; ++i) {
        if (peer.fd >= 0) {
          Serve(c, &peer, strict);
        } else {
          VornctPoll(c);
        }
        dead = VornctVer(c) < 0;
      }
      // A closed peer whose bytes cannot come to anything more must be found.
      if (!dead) Fail("a closed peer was never reported dead");
    }
    VornctDestroy(c);
  }
  VornAllocFailAt(0);
  if (peer.fd >= 0) close(peer.fd);
  VornsecDestroy(sec);
  if (sqlite3_close(db) != SQLITE_OK) Fail("a statement was left open on the served database");
  return 0;
}
