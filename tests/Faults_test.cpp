// Allocation failures end to end: a whole client session against a server
// running in this process (VornstInit on port 0, VornstWait and VornstPoll on
// a thread of its own, as the host runs them), with the 1st, 2nd, 3rd ...
// allocation of the seam failing in turn across the session. Each run must
// end without a crash, a leak (checked after every run in the sanitizer
// build) or a descriptor left open; the request that met the failure gets a
// reply (an error line is fine) or its connection is dropped cleanly, never a
// silent gap in a reply or a wait for ever; and every request after it works.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Alloc.h"
#include "Descriptors.h"
#include "Printable.h"
#include "ServerProcess.h"
#include "SqliteScratch.h"
#include "TempDir.h"
#include "TestPki.h"
#include "Tls.h"
#include "Vornct.h"
#include "Vornsec.h"
#include "Vornst.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VORN_LEAK_CHECK() (__lsan_do_recoverable_leak_check() != 0)
#else
#define VORN_LEAK_CHECK() false
#endif

namespace {

void Quiet(const char*, const char*, int) {}

// A reply for a failure message: control bytes visible, long ones cut.
std::string Shown(const std::string& bytes) {
  std::string out = Printable(std::string_view(bytes).substr(0, 160));
  if (bytes.size() > 160) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return "'" + out + "'";
}

// The host's loop on its own thread: wait for the sockets, serve, and probe
// every fourth pass. The seam is used by this thread alone while it runs.
// Each new client socket gets a small send buffer, as loopback would
// otherwise take megabytes and no reply would ever wait in the queue.
class ServerThread {
 public:
  explicit ServerThread(Vornst* server) : server_(server), thread_([this] { Loop(); }) {}
  ~ServerThread() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int clients() const { return clients_; }

 private:
  void Loop() {
    for (int pass = 0; !stop_; ++pass) {
      VornstWait(server_, 2);
      VornstPoll(server_, pass % 4 != 3);
      int n = 0;
      for (ClientNode* c = server_->clients; c; c = c->next) ++n;
      clients_ = n;
      if (server_->clients && server_->clients->client->id != tunedId_) {
        tunedId_ = server_->clients->client->id;
        int small = 4096;
        setsockopt(server_->clients->client->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      }
    }
  }
  Vornst* server_;
  int tunedId_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> clients_{0};
  std::thread thread_;
};

// The client side of the session: plain loopback socket, bounded reads.
class Peer {
 public:
  enum Got { kReply, kClosed, kTimedOut };

  ~Peer() { Close(); }
  bool Connect(int port) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;  // so that a large reply really waits in the server's queue
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pending_.clear();
  }
  void Send(const std::string& bytes) {
    // A peer that has already dropped the connection shows on the read.
    (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Reads up to and including the end line ":OK" CR that starts a line.
  Got Read(std::string* reply, int timeoutMs = 3000) {
    for (int waited = 0;;) {
      for (size_t at = pending_.find(":OK\r"); at != std::string::npos;
           at = pending_.find(":OK\r", at + 1)) {
        if (at == 0 || pending_[at - 1] == '\r') {
          *reply = pending_.substr(0, at + 4);
          pending_.erase(0, at + 4);
          return kReply;
        }
      }
      if (waited >= timeoutMs) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) {
        waited += 10;
        continue;
      }
      char buf[8192];
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) {
        *reply = pending_;
        return kClosed;
      }
      pending_.append(buf, r);
    }
    *reply = pending_;
    return kTimedOut;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

struct Step {
  const char* name;
  std::string request;
  bool slowReader;  // leave the reply unread for a moment, so that it queues
};

const std::vector<Step>& Session() {
  static const std::vector<Step> steps = {
      {"USER", ":PPRAGMA USER u\r", false},
      {"PASS", ":PPRAGMA PASS \r", false},
      {"query", "SELECT a, b FROM t\r", false},
      {"failing query", "SELECT nope FROM t\r", false},
      {"EXEC", ":PPRAGMA EXEC 1 2\r", false},
      {"NEWPASS", ":PPRAGMA NEWPASS pw\r", false},
      {"PASS with the new password", ":PPRAGMA PASS pw\r", false},
      {"large reply read slowly", "SELECT a, b FROM big\r", true},
      {"query again", "SELECT a, b FROM t\r", false},
  };
  return steps;
}

struct SessionRun {
  std::vector<std::string> replies;  // one per step, as received
  std::string problem;               // empty when the run met every rule
  std::string effect;                // "<step>: error reply" or "<step>: dropped"; empty: none seen
  int allocations = 0;
};

class SessionFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    served_ = dir_.File("served.db");
    acl_ = dir_.File("acl.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("served.template").c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(Exec(db,
                     "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                     "INSERT INTO t VALUES(1, 'one'), (2, NULL), (3, ':three');"
                     "CREATE TABLE big(a INTEGER PRIMARY KEY, b TEXT);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
                     " INSERT INTO big SELECT i, printf('%.20000c', 'x') FROM n;"
                     "CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);"
                     "INSERT INTO Vorn_P VALUES(1, 'UPDATE t SET b = b'), (2, 'SELECT 1');"));
    sqlite3_close(db);
    ASSERT_EQ(sqlite3_open(dir_.File("acl.template").c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(Exec(db,
                     "CREATE TABLE Networks(Address TEXT, Mask TEXT, Level INTEGER);"
                     "INSERT INTO Networks VALUES('127.0.0.0', '255.0.0.0', 31);"
                     "CREATE TABLE Users(UserName TEXT, Password TEXT, Level INTEGER);"
                     "INSERT INTO Users VALUES('u', '', 31);"));
    sqlite3_close(db);
  }
  void TearDown() override { VornAllocFailAt(0); }

  // Fresh copies of both files, so that every run starts from the same state.
  void FreshFiles() {
    namespace fs = std::filesystem;
    for (const std::string& f : {served_, acl_}) {
      fs::remove(f);
      fs::remove(f + "-journal");
    }
    fs::copy_file(dir_.File("served.template"), served_);
    fs::copy_file(dir_.File("acl.template"), acl_);
  }

  // Whether the stored password of u is now the digest of "pw".
  bool PasswordChanged() {
    char digest[64];
    VornsecDoSHA2(digest, VORNSEC_SALT, "u", "pw");
    sqlite3* db = nullptr;
    sqlite3_open(acl_.c_str(), &db);
    std::vector<std::string> stored = Column(db, "SELECT Password FROM Users WHERE UserName = 'u'");
    sqlite3_close(db);
    return stored.size() == 1 && stored[0] == digest;
  }

  SessionRun RunSession(int failAt, const std::vector<std::string>& expected);

  TempDir dir_;
  std::string served_, acl_;
};

int PortOf(Vornst* server) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(server->listenSocket, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One session over fresh files with the failAt-th allocation after start-up
// failing (0: none). expected holds the replies of a run without failures
// (empty for that run itself).
SessionRun SessionFaults::RunSession(int failAt, const std::vector<std::string>& expected) {
  SessionRun run;
  FreshFiles();
  Vornst* server = VornstInit(Quiet, served_.c_str(), acl_.c_str(), 0, 4, 0, 1 << 16, 1 << 16, 100);
  if (!server) {
    run.problem = "the server did not start";
    return run;
  }
  const int port = PortOf(server);
  VornAllocFailAt(failAt);
  ServerThread thread(server);
  Peer peer;
  std::string password;
  bool abnormalSeen = false;
  auto login = [&]() -> std::string {
    std::string reply;
    peer.Send(":PPRAGMA USER u\r:PPRAGMA PASS " + password + "\r");
    if (peer.Read(&reply) != Peer::kReply || peer.Read(&reply) != Peer::kReply)
      return "could not log in again after a dropped connection: " + Shown(reply);
    if (reply != "\r:PPRAGMA USELEVEL 31\r:OK\r") return "login again gave " + Shown(reply);
    return "";
  };
  if (!peer.Connect(port)) run.problem = "cannot connect";
  for (size_t i = 0; i < Session().size() && run.problem.empty(); ++i) {
    const Step& step = Session()[i];
    peer.Send(step.request);
    if (step.slowReader) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string reply;
    Peer::Got got = peer.Read(&reply);
    run.replies.push_back(reply);
    if (expected.empty()) {
      if (got != Peer::kReply) run.problem = std::string(step.name) + ": no reply";
      if (step.name == std::string("NEWPASS")) password = "pw";
      continue;
    }
    const bool normal = got == Peer::kReply && reply == expected[i];
    if (normal) {
      if (step.name == std::string("NEWPASS")) password = "pw";
      continue;
    }
    const std::string where =
        std::string(step.name) + " (allocation " + std::to_string(failAt) + ")";
    if (abnormalSeen) {
      run.problem = where + ": a request after the failing one did not work: " + Shown(reply);
    } else if (got == Peer::kTimedOut) {
      run.problem = where + ": neither a whole reply nor a dropped connection: " + Shown(reply);
    } else if (got == Peer::kReply && reply.find(":Err") == std::string::npos) {
      run.problem = where + ": the reply changed without an error line: " + Shown(reply);
    }
    abnormalSeen = true;
    run.effect = std::string(step.name) + (got == Peer::kClosed ? ": dropped" : ": error reply");
    if (step.name == std::string("NEWPASS")) password = PasswordChanged() ? "pw" : "";
    if (got == Peer::kClosed && run.problem.empty()) {
      // Dropped cleanly: a new connection must work at once.
      if (!peer.Connect(port)) run.problem = where + ": cannot connect again";
      if (run.problem.empty()) run.problem = login();
      if (!run.problem.empty()) run.problem = where + ": " + run.problem;
    }
  }
  peer.Close();
  // The server must let go of the client once its peer has gone.
  for (int i = 0; i < 300 && thread.clients() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (run.problem.empty() && thread.clients() != 0)
    run.problem = "the client was not removed after the peer closed";
  thread.Stop();
  run.allocations = VornAllocCount();
  VornAllocFailAt(0);
  VornstDestroy(server);
  return run;
}

TEST_F(SessionFaults, EachAllocationFailingInTurnEndsInAReplyOrACleanDropAndTheNextRequestWorks) {
  const int fdsBefore = OpenDescriptorCount();
  std::vector<std::string> expected;
  std::map<std::string, int> effects;
  int total = 0;
  for (int failAt = 0; failAt <= total + 1; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt));
    SessionRun run = RunSession(failAt, expected);
    EXPECT_EQ(run.problem, "");
    ++effects[run.effect.empty() ? "no visible effect" : run.effect];
    if (failAt == 0) {
      ASSERT_EQ(run.problem, "");
      expected = run.replies;
      total = run.allocations;
      ASSERT_GT(total, 20) << "the session should allocate through the seam";
    }
    EXPECT_FALSE(VORN_LEAK_CHECK()) << "memory leaked";
    EXPECT_EQ(OpenDescriptorCount(), fdsBefore) << "a descriptor was left open";
    if (HasFailure()) break;  // the first broken run tells the story
  }
  // What the failures did, for the record.
  printf("%d allocations in the session:\n", total);
  for (const auto& [effect, n] : effects) printf("  %4d x %s\n", n, effect.c_str());
}

// A TLS admission allocates its session besides the plain client's parts.
// Each allocation of an admission and its first request failing in turn drops
// that peer or leaves it served; the next TLS peer is served either way, and
// nothing leaks.
TEST_F(SessionFaults, EachAllocationOfATlsAdmissionFailingInTurnLeavesTheNextPeerServed) {
  TestPki pki(dir_);
  ASSERT_TRUE(pki.ok());
  char why[256];
  TlsServer* tls =
      TlsServerMake(pki.server.cert.c_str(), pki.server.key.c_str(), nullptr, why, sizeof why);
  ASSERT_NE(tls, nullptr) << why;
  TlsSetup trusting;
  trusting.caFile = pki.caCert;
  const int fdsBefore = OpenDescriptorCount();
  int total = 0;
  int dropped = 0;
  for (int failAt = 0; failAt <= total + 1; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt));
    FreshFiles();
    VornstOptions options;
    options.port = 0;
    options.maxClients = 4;
    options.outLimit = 1 << 16;
    options.inLimit = 1 << 16;
    options.maxRecords = 100;
    options.tls = tls;
    options.tlsRequired = true;
    options.tlsHandshakeMs = 5000;
    Vornst* server = VornstStart(Quiet, served_.c_str(), acl_.c_str(), options);
    ASSERT_NE(server, nullptr);
    {
      ServerThread thread(server);
      VornAllocFailAt(failAt);
      std::string reply;
      {
        Client first;
        ASSERT_TRUE(first.Connect(PortOf(server)));
        const bool served =
            first.StartTls(trusting, 3000) && first.Ask(":PPRAGMA VER", &reply, 3000);
        if (failAt == 0) {
          ASSERT_TRUE(served) << Shown(reply);
          total = VornAllocCount();
        }
        dropped += served ? 0 : 1;
      }
      VornAllocFailAt(0);
      Client next;
      ASSERT_TRUE(next.Connect(PortOf(server)));
      ASSERT_TRUE(next.StartTls(trusting, 3000));
      ASSERT_TRUE(next.Ask(":PPRAGMA VER", &reply, 3000));
      EXPECT_EQ(reply, "\r:PPRAGMA VER Vornhold 0.4\r:OK\r");
    }
    VornstDestroy(server);
    EXPECT_FALSE(VORN_LEAK_CHECK()) << "memory leaked";
    EXPECT_EQ(OpenDescriptorCount(), fdsBefore) << "a descriptor was left open";
    if (HasFailure()) break;
  }
  EXPECT_GT(dropped, 0) << "no allocation of the admission failed visibly";
  TlsServerDestroy(tls);
}

}  // namespace
