// End-to-end tests of query cancel: a connection's running request stopped
// from another connection that knows its key, and by nobody else; through the
// wire, through the C++ client, and on a server of several workers. The real
// server over loopback. Every runaway statement also has a time limit, so a
// cancel that fails shows as a failed test, never as a hang.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RealServer.h"
#include "VornClient.h"

namespace {

// Runs until it is stopped: counts without end (or for the time limit).
const char* const kRunaway =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;";
const char* const kStopped = ":Err : SQL error : interrupted\r:OK\r";

class Cancel : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        WriteFiles("CREATE TABLE t(x); INSERT INTO t VALUES(1);"
                   "CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);"
                   "INSERT INTO Vorn_P VALUES(1, 'WITH RECURSIVE c(x) AS (SELECT 1 "
                   "UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c');",
                   {kLoopback31}, {kAlice, {"mallory", "m", 31}}));
  }

  void Login(Client* c, const std::string& user, const std::string& pass) {
    ASSERT_TRUE(c->Connect(server.port()));
    ASSERT_TRUE(LogIn(c, user, pass));
  }

  // The client number and key that CANCELKEY hands c.
  void KeyOf(Client* c, std::string* id, std::string* key) {
    std::string reply;
    ASSERT_TRUE(c->Ask(":PPRAGMA CANCELKEY", &reply));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(reply, m, std::regex("\r:PPRAGMA CANCELKEY (\\d+) ([0-9a-f]{16})\r:OK\r")))
        << reply;
    *id = m[1];
    *key = m[2];
  }

  // A fresh connection, not logged in, that sends one cancel request.
  std::string CancelFromAfar(const std::string& id, const std::string& key) {
    Client c;
    std::string reply;
    if (!c.Connect(server.port()) || !c.Ask(":PPRAGMA CANCEL " + id + " " + key, &reply, 30000)) {
      return "no reply";
    }
    return reply;
  }

  // Sends cancel requests with a wrong key until the server refuses one,
  // which it does only while the request of client id runs.
  ::testing::AssertionResult WaitUntilRunning(const std::string& id) {
    // A connection admitted just before the request began waits for its end.
    usleep(200000);
    const int before = server.CountInLog("refused: wrong key");
    for (int i = 0; i < 100; i++) {
      CancelFromAfar(id, "0000000000000001");
      if (server.CountInLog("refused: wrong key") > before) return ::testing::AssertionSuccess();
      usleep(50000);
    }
    return ::testing::AssertionFailure() << "the request of client " << id << " never ran";
  }

  // Cancels from afar until c's reply comes (a cancel that comes before the
  // request has begun stops nothing), and reads that reply.
  ::testing::AssertionResult CancelUntilStopped(Client* c, const std::string& id,
                                                const std::string& key, std::string* reply) {
    for (int i = 0; i < 100; i++) {
      const std::string said = CancelFromAfar(id, key);
      if (said != "\r:PPRAGMA CANCEL " + id + "\r:OK\r") {
        return ::testing::AssertionFailure() << "the cancel was answered " << said;
      }
      if (c->ReadReply(reply, '\r', 100)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not stopped";
  }
};

// Only the right key stops the request: not another user's own key, not a
// guess, not a malformed request; the answer is the same to all of them.
// The right one stops it at once, from a connection that has not logged in,
// and the stopped connection goes on.
TEST_F(Cancel, OnlyTheKeyOfTheRunningConnectionStopsIt) {
  ASSERT_TRUE(StartServer({"--statement-timeout", "60000"}));
  Client alice, mallory;
  Login(&alice, "alice", "secret");
  Login(&mallory, "mallory", "m");
  std::string id, key, otherId, otherKey;
  KeyOf(&alice, &id, &key);
  KeyOf(&mallory, &otherId, &otherKey);
  EXPECT_NE(key, otherKey);

  Client anonymous;
  ASSERT_TRUE(anonymous.Connect(server.port()));
  std::string reply;
  ASSERT_TRUE(anonymous.Ask(":PPRAGMA CANCELKEY", &reply));
  EXPECT_EQ(reply, "\r:Err : PPRAGMA : CANCELKEY needs a log-in\r:OK\r");
  for (const char* bad :
       {":PPRAGMA CANCEL ", ":PPRAGMA CANCEL 1", ":PPRAGMA CANCEL x 0123456789abcdef",
        ":PPRAGMA CANCEL 1 0123456789abcde", ":PPRAGMA CANCEL 1 0123456789abcdeg"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(anonymous.Ask(bad, &reply));
    EXPECT_NE(reply.find("CANCEL args invalid"), std::string::npos) << reply;
  }

  ASSERT_TRUE(alice.Send(std::string(kRunaway) + "\n"));
  const std::string same = "\r:PPRAGMA CANCEL " + id + "\r:OK\r";
  // Mallory's own key, which she was given; and a guess.
  ASSERT_TRUE(WaitUntilRunning(id));
  const int refused = server.CountInLog("refused: wrong key");
  EXPECT_EQ(CancelFromAfar(id, otherKey), same);
  EXPECT_EQ(CancelFromAfar(id, "0123456789abcdef"), same);
  ASSERT_TRUE(server.WaitForLog("refused: wrong key", refused + 2));
  EXPECT_EQ(server.CountInLog("cancelled"), 0);
  std::string early;
  EXPECT_FALSE(alice.ReadReply(&early, '\r', 300)) << early;

  ASSERT_TRUE(CancelUntilStopped(&alice, id, key, &reply));
  EXPECT_EQ(reply, kStopped);
  ASSERT_TRUE(server.WaitForLog("Statement of client " + id + " from 127.0.0.1 cancelled: WITH"));
  ASSERT_TRUE(alice.Ask("SELECT x FROM t;", &reply));
  EXPECT_EQ(reply, ":H1:1 x\r:R\r1\r:OK\r");

  // The key stops nothing once its request has ended, and stored statements
  // are stopped like SQL.
  EXPECT_EQ(CancelFromAfar(id, key), same);
  ASSERT_TRUE(alice.Send(":PPRAGMA EXEC 1 1\n"));
  ASSERT_TRUE(CancelUntilStopped(&alice, id, key, &reply));
  EXPECT_EQ(reply, "\r:Err : PPRAGMA : EXEC Failed at 1\r:OK\r");
  ASSERT_TRUE(server.WaitForLog("cancelled: :PPRAGMA EXEC 1 1"));
}

// Connections that arrive while a request runs are taken off the listener
// then, but each is served as usual once the request has ended, in order: a
// request of another kind, a cancel request that comes in pieces, and one
// that sends nothing until later.
TEST_F(Cancel, ConnectionsThatArriveWhileARequestRunsAreServedAsUsual) {
  ASSERT_TRUE(StartServer({"--statement-timeout", "60000"}));
  Client alice;
  Login(&alice, "alice", "secret");
  std::string id, key;
  KeyOf(&alice, &id, &key);
  ASSERT_TRUE(alice.Send(std::string(kRunaway) + "\n"));
  ASSERT_TRUE(WaitUntilRunning(id));
  std::string reply;

  Client other, pieces, quiet;
  ASSERT_TRUE(other.Connect(server.port()));
  ASSERT_TRUE(other.Send(":PPRAGMA VER\n"));
  ASSERT_TRUE(quiet.Connect(server.port()));
  ASSERT_TRUE(pieces.Connect(server.port()));
  ASSERT_TRUE(pieces.Send(":PPRAGMA CAN"));
  EXPECT_FALSE(alice.ReadReply(&reply, '\r', 100)) << reply;
  ASSERT_TRUE(pieces.Send("CEL " + id + " " + key + "\n"));
  ASSERT_TRUE(pieces.ReadReply(&reply, '\r', 30000));
  EXPECT_EQ(reply, "\r:PPRAGMA CANCEL " + id + "\r:OK\r");
  ASSERT_TRUE(alice.ReadReply(&reply, '\r', 30000));
  EXPECT_EQ(reply, kStopped);
  ASSERT_TRUE(other.ReadReply(&reply, '\r', 30000));
  EXPECT_EQ(reply, kVerReply);
  ASSERT_TRUE(quiet.Ask(":PPRAGMA VER", &reply));
  EXPECT_EQ(reply, kVerReply);
  ASSERT_TRUE(LogIn(&quiet));
  ASSERT_TRUE(quiet.Ask("SELECT x FROM t;", &reply));
  EXPECT_EQ(reply, ":H1:1 x\r:R\r1\r:OK\r");
}

// The C++ client: Cancel from another thread while Run waits; the reply is
// the server's "interrupted", and the connection goes on.
TEST_F(Cancel, TheClientLibraryCancelsFromAnotherThread) {
  ASSERT_TRUE(StartServer({"--statement-timeout", "60000"}));
  vorn::ConnectOptions o;
  o.port = server.port();
  o.user = "alice";
  o.password = "secret";
  std::string why;
  auto c = vorn::Connection::Open(o, &why);
  ASSERT_NE(c, nullptr) << why;
  ASSERT_TRUE(c->cancellable());
  std::thread canceller([&] {
    server.WaitForLog("New connection", 1);
    // Until the runaway is seen running, a cancel may come too early.
    for (int i = 0; i < 100 && server.CountInLog("cancelled") == 0; i++) {
      EXPECT_EQ(c->Cancel(), vorn::kOk);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  vorn::Result r;
  EXPECT_EQ(c->Run(kRunaway, &r), vorn::kServerError);
  canceller.join();
  EXPECT_EQ(r.errors, std::vector<std::string>{"interrupted"});
  ASSERT_EQ(c->Run("SELECT x FROM t", &r), vorn::kOk);
  EXPECT_EQ(r.rows.size(), 1u);

  // A refused log-in has no key: nothing to cancel with.
  o.password = "wrong";
  auto refused = vorn::Connection::Open(o, &why);
  ASSERT_NE(refused, nullptr) << why;
  EXPECT_FALSE(refused->cancellable());
  EXPECT_EQ(refused->Cancel(), vorn::kRefused);
}

// With workers the cancel request may reach any of them: each one stops the
// request wherever it runs. Several cancel connections, so that some land on
// another worker than the running one.
TEST_F(Cancel, AnyWorkerStopsTheRequestWhereverItRuns) {
  ASSERT_TRUE(StartServer({"--workers", "3", "--statement-timeout", "60000"}));
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    Client alice;
    Login(&alice, "alice", "secret");
    std::string id, key;
    KeyOf(&alice, &id, &key);
    ASSERT_TRUE(alice.Send(std::string(kRunaway) + "\n"));
    std::string reply;
    EXPECT_FALSE(alice.ReadReply(&reply, '\r', 100)) << reply;
    ASSERT_TRUE(CancelUntilStopped(&alice, id, key, &reply));
    EXPECT_EQ(reply, kStopped);
  }
}

}  // namespace
