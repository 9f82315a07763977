// End-to-end tests of what keeps one client from costing the others: the
// statement time limit, the output-queue cap, the login and send timeouts,
// admission under floods and out of descriptors, half-closed peers, and the
// log lines an operator reads. The real server over loopback; no assertion
// on how long anything took, only on what arrived and in which order.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RealServer.h"

namespace {

// Runs until it is stopped: counts without end.
const char* const kRunaway =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;";

// About 1 KiB per row.
std::string RowsOfAKilobyte(int rows) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) + ") SELECT i, hex(zeroblob(500)) FROM n;";
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class Limits : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        WriteFiles("CREATE TABLE t(x);"
                   "INSERT INTO t VALUES(1);"
                   "CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);"
                   "INSERT INTO Vorn_P VALUES(1, 'INSERT INTO t VALUES(2)');"
                   "INSERT INTO Vorn_P VALUES(2, 'WITH RECURSIVE c(x) AS (SELECT 1 "
                   "UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c');"));
  }
};

TEST_F(Limits, RunawayQueryIsInterruptedWhileAnotherClientIsAnsweredAndItsConnectionGoesOn) {
  ASSERT_TRUE(StartServer({"--statement-timeout", "300"}));
  Client runaway;
  ASSERT_TRUE(Open(&runaway));
  Client other;
  ASSERT_TRUE(other.Connect(server.port()));

  ASSERT_TRUE(runaway.Send(std::string(kRunaway) + "\n"));
  ASSERT_TRUE(server.WaitForLog("New connection", 2));
  std::string reply;
  // Sent while the runaway holds the server: answered once it is stopped.
  ASSERT_TRUE(other.Ask(":PPRAGMA VER", &reply, 30000));
  EXPECT_EQ(reply, kVerReply);
  ASSERT_TRUE(runaway.ReadReply(&reply, '\r', 30000));
  EXPECT_EQ(reply, ":Err : SQL error : interrupted\r:OK\r");
  ASSERT_TRUE(server.WaitForLog(
      "Statement of client 1 from 127.0.0.1 interrupted after 300 ms: WITH RECURSIVE c(x)"));

  // The same connection, and the shared handle, work as before.
  ASSERT_TRUE(runaway.Ask("SELECT x FROM t;", &reply));
  EXPECT_EQ(reply, ":H1:1 x\r:R\r1\r:OK\r");

  // A stored statement is held to the same limit.
  ASSERT_TRUE(runaway.Ask(":PPRAGMA EXEC 1 2", &reply, 30000));
  EXPECT_EQ(reply, "\r:Err : PPRAGMA : EXEC Failed at 2\r:OK\r");
  ASSERT_TRUE(
      server.WaitForLog("Statement of client 1 from 127.0.0.1 interrupted after 300 ms: "
                        ":PPRAGMA EXEC 1 2"));
  ASSERT_TRUE(other.Ask(":PPRAGMA VER", &reply));
  EXPECT_EQ(reply, kVerReply);
}

TEST_F(Limits, ClientThatNeverReadsIsHeldToTheQueueCapAndLaterGetsAWellFormedReply) {
  ASSERT_TRUE(StartServer({"--queue-limit", "1048576"}));
  Client idle;
  ASSERT_TRUE(Open(&idle));  // the server's memory settles with one client in
  const long before = server.RssKb();
  ASSERT_GT(before, 0);

  Client hog;
  ASSERT_TRUE(Open(&hog, 31, "127.0.0.1", 4096));
  // 60 MB of result, of which the cap lets about 1 MiB wait for the reader.
  ASSERT_TRUE(hog.Send(RowsOfAKilobyte(60000) + "\n"));
  ASSERT_TRUE(server.WaitForLog("stopped at the queue limit of 1048576 bytes: WITH RECURSIVE n(i)",
                                1, 60000));
  const long after = server.RssKb();
  EXPECT_LT(after - before, 16 * 1024) << "resident KiB before " << before << ", after " << after;

  std::string reply;
  ASSERT_TRUE(idle.Ask(":PPRAGMA VER", &reply));
  EXPECT_EQ(reply, kVerReply);

  ASSERT_TRUE(hog.ReadReply(&reply, '\r', 60000));
  EXPECT_EQ(reply.rfind(":H1:1 i\r:H2:", 0), 0u);
  EXPECT_TRUE(EndsWith(reply, "\r:Err : QUEUELIMIT \r:Err : SQL error : query aborted\r:OK\r"))
      << reply.substr(reply.size() > 200 ? reply.size() - 200 : 0);
  // The cap's MiB and what the kernel's socket buffers held: far from 60 MB.
  EXPECT_GT(reply.size(), 1000000u);
  EXPECT_LT(reply.size(), 12000000u);
  ASSERT_TRUE(hog.Ask("SELECT x FROM t;", &reply));
  EXPECT_EQ(reply, ":H1:1 x\r:R\r1\r:OK\r");
}

TEST_F(Limits, ConnectionWithoutALoginIsClosedAfterTheLoginTimeoutAndALoggedInOneStays) {
  ASSERT_TRUE(StartServer({"--login-timeout", "1"}));
  Client silent;
  ASSERT_TRUE(silent.Connect(server.port()));
  Client failed;
  ASSERT_TRUE(failed.Connect(server.port()));
  std::string reply;
  ASSERT_TRUE(failed.Ask(":PPRAGMA USER alice", &reply));
  ASSERT_TRUE(failed.Ask(":PPRAGMA PASS wrong", &reply));
  EXPECT_EQ(reply, "\r:PPRAGMA USELEVEL 0\r:OK\r");
  Client member;
  ASSERT_TRUE(Open(&member));

  std::string bytes;
  EXPECT_TRUE(silent.ReadToClose(&bytes));
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(failed.ReadToClose(&bytes));
  ASSERT_TRUE(
      server.WaitForLog("Closing connection from 127.0.0.1: no login within the login timeout", 2));
  ASSERT_TRUE(member.Ask(":PPRAGMA VER", &reply));
  EXPECT_EQ(reply, kVerReply);
  EXPECT_EQ(server.CountInLog("no login within the login timeout"), 2);
}

TEST_F(Limits, FloodBeyondTheLimitIsAdmittedUpToItAndTheRestAnsweredBusy) {
  ASSERT_TRUE(StartServer({"--max-clients", "8"}));
  constexpr int kPeers = 60;
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Client>());
    ASSERT_TRUE(peers.back()->Connect(server.port()));
  }
  const std::string busy("HTTP/1.1 503 Unavailable\r\n\r\n:Err: Server Busy \r", 47);
  ASSERT_TRUE(server.WaitForLog("Too many clients", kPeers - 8));
  int admitted = 0;
  int turnedAway = 0;
  for (auto& p : peers) {
    std::string bytes;
    // A busy peer has its whole answer and the end of the stream; an admitted
    // one hears nothing and answers VER.
    if (p->ReadBytes(47, &bytes, 200) && bytes == busy) {
      ++turnedAway;
    } else {
      std::string reply;
      ASSERT_TRUE(p->Ask(":PPRAGMA VER", &reply));
      EXPECT_EQ(reply, kVerReply);
      ++admitted;
    }
  }
  EXPECT_EQ(admitted, 8);
  EXPECT_EQ(turnedAway, kPeers - 8);
  EXPECT_EQ(server.CountInLog("New connection from 127.0.0.1"), 8);
}

TEST_F(Limits, OutOfDescriptorsTheServerWaitsWithoutSpinningAndResumesWhenAClientLeaves) {
  // Room for the three standard descriptors, the two databases with their
  // journals, the listener, the poller and a few clients.
  server.LimitDescriptors(24);
  ASSERT_TRUE(StartServer({"--max-clients", "64"}));
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < 30; ++i) {
    peers.push_back(std::make_unique<Client>());
    ASSERT_TRUE(peers.back()->Connect(server.port()));
  }
  ASSERT_TRUE(server.WaitForLog("Out of file descriptors"));
  const long cpuBefore = server.CpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long cpuAfter = server.CpuMs();
  ASSERT_GE(cpuBefore, 0);
  // A spinning loop would use the whole second; a waiting one next to nothing.
  EXPECT_LT(cpuAfter - cpuBefore, 300) << "CPU ms used over one second of waiting";
  EXPECT_EQ(server.CountInLog("Out of file descriptors"), 1);

  // Admitted clients are served meanwhile; one leaving lets a waiting one in.
  std::string reply;
  ASSERT_TRUE(peers[0]->Ask(":PPRAGMA VER", &reply));
  EXPECT_EQ(reply, kVerReply);
  const int admittedBefore = server.CountInLog("New connection from");
  peers[0]->Close();
  ASSERT_TRUE(server.WaitForLog("Accepting connections again"));
  ASSERT_TRUE(server.WaitForLog("New connection from", admittedBefore + 1));
}

TEST_F(Limits, HalfClosedReaderReceivesEveryByteOfAMultiMegabyteReply) {
  ASSERT_TRUE(StartServer({}));
  Client c;
  ASSERT_TRUE(Open(&c, 31, "127.0.0.1", 4096));
  // Two requests, then the sending side shut, as one-shot clients do.
  ASSERT_TRUE(c.Send(RowsOfAKilobyte(10000) + "\nSELECT x FROM t;\n"));
  c.ShutdownWrite();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server's probes run meanwhile
  std::string all;
  ASSERT_TRUE(c.ReadToClose(&all, 60000));
  const std::string second = ":H1:1 x\r:R\r1\r:OK\r";
  ASSERT_TRUE(EndsWith(all, ":OK\r" + second))
      << all.substr(all.size() > 200 ? all.size() - 200 : 0);
  // 10000 rows of a number and a 1000-digit value behind its length frame.
  size_t rows = 0;
  for (size_t at = all.find(":F1000 "); at != std::string::npos; at = all.find(":F1000 ", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 10000u);
  EXPECT_GT(all.size(), 10000000u);
  ASSERT_TRUE(server.WaitForLog("Removing dead client from 127.0.0.1"));
}

TEST_F(Limits, PeerThatStopsReadingForGoodIsClosedAfterTheSendTimeout) {
  ASSERT_TRUE(StartServer({"--send-timeout", "1"}));
  Client stuck;
  ASSERT_TRUE(Open(&stuck, 31, "127.0.0.1", 4096));
  ASSERT_TRUE(stuck.Send(RowsOfAKilobyte(5000) + "\n"));
  ASSERT_TRUE(server.WaitForLog(
      "Closing connection from 127.0.0.1: its reply made no progress within the send timeout", 1,
      20000));
  Client next;
  ASSERT_TRUE(Open(&next));
}

TEST_F(Limits, FailedLoginsAndAnUnreadableStoreAreLoggedWithThePeerAndNeverThePassword) {
  ASSERT_TRUE(StartServer({}));
  Client c;
  ASSERT_TRUE(c.Connect(server.port()));
  std::string reply;
  // A control byte in the name must not reach the log raw.
  ASSERT_TRUE(c.Ask(std::string(":PPRAGMA USER al\x7f"
                                "ice"),
                    &reply));
  ASSERT_TRUE(c.Ask(":PPRAGMA PASS Guess1234", &reply));
  ASSERT_TRUE(server.WaitForLog("Failed login for user 'al\\x7Fice' from 127.0.0.1"));
  EXPECT_EQ(server.LogText().find("Guess1234"), std::string::npos);

  // An operator's tool that has the store locked: peers and logins are turned
  // away, and the log says why.
  ASSERT_TRUE(c.Ask(":PPRAGMA USER alice", &reply));
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(acl.c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(c.Ask(":PPRAGMA PASS secret", &reply));
  Client refused;
  ASSERT_TRUE(refused.Connect(server.port()));
  std::string bytes;
  EXPECT_TRUE(refused.ReadToClose(&bytes));
  sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  EXPECT_EQ(reply, "\r:PPRAGMA USELEVEL 0\r:OK\r");
  ASSERT_TRUE(
      server.WaitForLog("Access-control file locked: login of user 'alice' from 127.0.0.1 "
                        "refused"));
  ASSERT_TRUE(server.WaitForLog("Access-control file locked: refusing 127.0.0.1"));
  EXPECT_EQ(server.LogText().find("secret"), std::string::npos);
}

TEST_F(Limits, AccessControlFileMadeByTheToolIsPrivateAndASharedOneIsWarnedAbout) {
  const std::string made = dir.File("made.db");
  ChildResult r = RunChild(VORNHOLD_ACL_BIN, {made, "init"}, {}, 20000);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(chmod(acl.c_str(), 0644), 0);
  ASSERT_TRUE(StartServer({}));
  EXPECT_TRUE(server.WaitForLog("(mode 0644) is readable or writable by group or others"));
}

}  // namespace
