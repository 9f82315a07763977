// End-to-end tests of what clients share: the one database handle of the real
// server, driven by several loopback clients at once. A transaction belongs
// to the client that opened it, what a client attached leaves with it, the
// access-control file is out of reach, and a level reaches only what it grants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RealServer.h"
#include "SqliteScratch.h"

namespace {

const char* const kServedSql =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT);"
    "CREATE TABLE r(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, v TEXT);"
    "CREATE TABLE victim(x);"
    "INSERT INTO t VALUES(1, 'seed');"
    "INSERT INTO r VALUES(1, 'kept');"
    "INSERT INTO victim VALUES(1), (2);"
    "CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);"
    "INSERT INTO Vorn_P VALUES(1, 'BEGIN; INSERT INTO t VALUES(50, ''exec'')');";

const std::string kOk = ":OK\r";
const std::string kRefused = ":Err : SQL error : not authorized\r:OK\r";
const std::string kDeletes =
    ":Err : SQL error : not authorized: the statement may delete rows, which needs the delete "
    "bit\r:OK\r";
const std::string kIdleReply = ":Err : transaction idle timeout, rolled back\r:OK\r";

// A wait that should see nothing: long enough for a served request to come back.
constexpr int kNothingMs = 300;

struct AskCase {
  const char* from;
  const char* sql;
  std::string reply;
};

// Loopback at every right (63), as alice; 127.0.0.3 at read and insert (5);
// 127.0.0.4 at read, insert and delete (13); 127.0.0.5 at everything but
// other (47).
class Sharing : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFiles(kServedSql,
                           {{"127.0.0.0", "255.0.0.0", 63},
                            {"127.0.0.3", "255.255.255.255", 5},
                            {"127.0.0.4", "255.255.255.255", 13},
                            {"127.0.0.5", "255.255.255.255", 47}},
                           {{"alice", "secret", 63}}));
  }

  std::string Ask(Client* c, const std::string& request) {
    std::string reply;
    EXPECT_TRUE(c->Ask(request, &reply)) << request;
    return reply;
  }

  // One request per case, each on a fresh connection from its address.
  template <size_t N>
  void AskEach(const AskCase (&cases)[N]) {
    for (const AskCase& k : cases) {
      SCOPED_TRACE(std::string(k.from) + ": " + k.sql);
      Client c;
      ASSERT_TRUE(Open(&c, kAnyLevel, k.from));
      EXPECT_EQ(Ask(&c, k.sql), k.reply);
    }
  }

  // What the file holds, read by a connection of the test's own after the
  // server has stopped.
  std::vector<std::string> FileColumn(const std::string& sql) {
    sqlite3* own = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &own), SQLITE_OK);
    std::vector<std::string> values = Column(own, sql);
    sqlite3_close(own);
    return values;
  }
};

// The machine-format reply of a one-column count.
std::string Count(const char* name, int n) {
  return ":H1:" + std::to_string(strlen(name)) + " " + name + "\r:R\r" + std::to_string(n) +
         "\r:OK\r";
}

TEST_F(Sharing, AnOwnerLeavingMidTransactionLosesNoOtherClientsAcknowledgedRow) {
  ASSERT_TRUE(StartServer());
  Client a, b, c;
  ASSERT_TRUE(Open(&a, 63));
  ASSERT_TRUE(Open(&b, 63));
  ASSERT_TRUE(Open(&c, 63));
  ASSERT_EQ(Ask(&a, "BEGIN EXCLUSIVE"), kOk);
  ASSERT_EQ(Ask(&a, "INSERT INTO t VALUES(10, 'a')"), kOk);

  // B's SQL waits for A's transaction; its later requests wait behind it.
  ASSERT_TRUE(
      b.Send("INSERT INTO t VALUES(20, 'b')\nSELECT count(*) AS n FROM t WHERE id = 10\n"
             ":PPRAGMA ID\n"));
  std::string reply;
  EXPECT_FALSE(b.ReadReply(&reply, '\r', kNothingMs)) << "served inside A's transaction: " << reply;
  // Another client's in-band command is served as usual, and so are A's requests.
  EXPECT_EQ(Ask(&c, ":PPRAGMA VER"), "\r:PPRAGMA VER Vornhold 0.4\r:OK\r");
  EXPECT_EQ(Ask(&a, "SELECT count(*) AS n FROM t WHERE id = 10"), Count("n", 1));

  a.Close();
  ASSERT_TRUE(b.ReadReply(&reply));
  EXPECT_EQ(reply, kOk);
  ASSERT_TRUE(b.ReadReply(&reply));
  EXPECT_EQ(reply, Count("n", 0)) << "B saw A's uncommitted row";
  ASSERT_TRUE(b.ReadReply(&reply));
  EXPECT_EQ(reply.find(":PPRAGMA ID "), 1u) << reply;
  EXPECT_TRUE(server.WaitForLog("Rolled back the transaction of client"));

  // B can now open a transaction of its own.
  EXPECT_EQ(Ask(&b, "BEGIN"), kOk);
  EXPECT_EQ(Ask(&b, "COMMIT"), kOk);
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(FileColumn("SELECT group_concat(who) FROM t ORDER BY id"),
            std::vector<std::string>{"seed,b"});
}

// Clients newer than a waiting one are served before it on every pass; without
// a line, each new transaction they open would hold the old client back again.
TEST_F(Sharing, AClientThatWaitedIsNotOvertakenByANewerTransaction) {
  ASSERT_TRUE(StartServer());
  Client a, old, newer;
  ASSERT_TRUE(Open(&a, 63));
  ASSERT_TRUE(Open(&old, 63));
  ASSERT_TRUE(Open(&newer, 63));
  ASSERT_EQ(Ask(&a, "BEGIN"), kOk);
  ASSERT_TRUE(old.Send("SELECT count(*) AS n FROM t\n"));
  std::string reply;
  EXPECT_FALSE(old.ReadReply(&reply, '\r', kNothingMs)) << reply;
  ASSERT_TRUE(newer.Send("BEGIN\n"));
  EXPECT_FALSE(newer.ReadReply(&reply, '\r', kNothingMs)) << reply;

  ASSERT_EQ(Ask(&a, "COMMIT"), kOk);
  // The old client's turn comes first, then the newer one opens its own.
  ASSERT_TRUE(old.ReadReply(&reply)) << "the waiting client was overtaken";
  EXPECT_EQ(reply, Count("n", 1));
  ASSERT_TRUE(newer.ReadReply(&reply));
  EXPECT_EQ(reply, kOk);
  // While the newer client owns its transaction, the old one waits again.
  ASSERT_TRUE(old.Send("SELECT count(*) AS n FROM t\n"));
  EXPECT_FALSE(old.ReadReply(&reply, '\r', kNothingMs)) << reply;
  EXPECT_EQ(Ask(&newer, "COMMIT"), kOk);
  ASSERT_TRUE(old.ReadReply(&reply));
  EXPECT_EQ(reply, Count("n", 1));
}

TEST_F(Sharing, HeldRequestsAreAnsweredInOrderHoweverTheTransactionEnds) {
  ASSERT_TRUE(StartServer({"--txn-idle-timeout", "1500"}));
  struct Case {
    const char* how;
    int seen;  // A's row as B sees it afterwards
  };
  const Case cases[] = {{"commit", 1}, {"rollback", 0}, {"close", 0},
                        {"reset", 0},  {"idle", 0},     {"exec-close", 0}};
  int id = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    ++id;
    Client a, b;
    ASSERT_TRUE(Open(&a, 63));
    ASSERT_TRUE(Open(&b, 63));
    const std::string how = k.how;
    if (how == "exec-close") {
      // A transaction that the stored statements leave open is EXEC's client's.
      ASSERT_EQ(Ask(&a, ":PPRAGMA EXEC 1 1"), "\r:OK\r");
      ASSERT_EQ(Ask(&a, "DELETE FROM t WHERE id = 50"), kOk);
    } else {
      ASSERT_EQ(Ask(&a, "BEGIN"), kOk);
    }
    ASSERT_EQ(Ask(&a, "INSERT INTO t VALUES(" + std::to_string(id) + ", 'a')"), kOk);
    ASSERT_TRUE(b.Send("SELECT count(*) AS n FROM t WHERE id = " + std::to_string(id) +
                       "\n:PPRAGMA EXEC 9 9\nINSERT INTO t VALUES(" + std::to_string(id + 500) +
                       ", 'b')\n"));
    std::string reply;
    EXPECT_FALSE(b.ReadReply(&reply, '\r', kNothingMs)) << reply;
    if (how == "commit") {
      ASSERT_EQ(Ask(&a, "COMMIT"), kOk);
    }
    if (how == "rollback") {
      ASSERT_EQ(Ask(&a, "ROLLBACK"), kOk);
    }
    if (how == "close" || how == "exec-close") a.Close();
    if (how == "reset") a.Reset();
    if (how == "idle") {
      std::string last;
      ASSERT_TRUE(a.ReadToClose(&last, 10000));
      EXPECT_EQ(last, kIdleReply);
    }
    ASSERT_TRUE(b.ReadReply(&reply));
    EXPECT_EQ(reply, Count("n", k.seen));
    ASSERT_TRUE(b.ReadReply(&reply));
    EXPECT_EQ(reply, "\r:Err : PPRAGMA : EXEC Failed at 0\r:OK\r");
    ASSERT_TRUE(b.ReadReply(&reply));
    EXPECT_EQ(reply, kOk);
  }
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(FileColumn("SELECT group_concat(id) FROM t WHERE who = 'b'"),
            std::vector<std::string>{"601,602,603,604,605,606"});
  EXPECT_EQ(FileColumn("SELECT group_concat(id) FROM t WHERE who <> 'b'"),
            std::vector<std::string>{"1,101"});
}

TEST_F(Sharing, AnIdleOwnerGetsTheTimeoutLineThenTheClose) {
  ASSERT_TRUE(StartServer({"--txn-idle-timeout", "200"}));
  Client a;
  ASSERT_TRUE(Open(&a, 63));
  ASSERT_EQ(Ask(&a, "BEGIN"), kOk);
  ASSERT_EQ(Ask(&a, "INSERT INTO t VALUES(7, 'a')"), kOk);
  std::string last;
  ASSERT_TRUE(a.ReadToClose(&last, 10000));
  EXPECT_EQ(last, kIdleReply);
  EXPECT_TRUE(server.WaitForLog("idle timeout"));
  // The lock is gone: another process can write the file.
  sqlite3* own = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &own), SQLITE_OK);
  EXPECT_TRUE(Exec(own, "INSERT INTO victim VALUES(3)"));
  sqlite3_close(own);
}

TEST_F(Sharing, ShutdownRollsBackAnOwnedTransaction) {
  ASSERT_TRUE(StartServer());
  Client a;
  ASSERT_TRUE(Open(&a, 63));
  ASSERT_EQ(Ask(&a, "BEGIN"), kOk);
  ASSERT_EQ(Ask(&a, "INSERT INTO t VALUES(8, 'a')"), kOk);
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.CountInLog("the server is stopping"), 1) << server.LogText();
  EXPECT_EQ(FileColumn("SELECT count(*) FROM t WHERE id = 8"), std::vector<std::string>{"0"});
}

TEST_F(Sharing, WhatAClientAttachedLeavesWithIt) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(WriteServedDb(dir.File("other.db"), "CREATE TABLE o(x); INSERT INTO o VALUES(1);"));
  Client admin;
  ASSERT_TRUE(Open(&admin, 63));
  ASSERT_EQ(Ask(&admin, "ATTACH '" + dir.File("other.db") + "' AS side"), kOk);
  ASSERT_EQ(Ask(&admin, "SELECT count(*) AS n FROM side.o"), Count("n", 1));
  admin.Close();
  ASSERT_TRUE(server.WaitForLog("Detached database side that client"));
  Client later;
  ASSERT_TRUE(Open(&later, 63));
  EXPECT_EQ(Ask(&later, "SELECT count(*) AS n FROM side.o"),
            ":Err : SQL error : no such table: side.o\r:OK\r");
}

TEST_F(Sharing, TheAccessControlFileCannotBeAttachedByAnySpelling) {
  ASSERT_TRUE(StartServer());
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(acl.c_str(), dir.File("soft.db").c_str()), 0);
  ASSERT_EQ(link(acl.c_str(), dir.File("hard.db").c_str()), 0);
  // A relative spelling: ".." at the root stays there.
  std::string relative;
  for (int i = 0; i < 64; ++i) relative += "../";
  relative += acl.substr(1);
  const std::string spellings[] = {
      "'" + acl + "'",
      "'" + relative + "'",
      "'" + dir.path() + "/./acl.db'",
      "'" + dir.path() + "/sub/../acl.db'",
      "'" + dir.path() + "//acl.db'",
      "'" + dir.File("soft.db") + "'",
      "'" + dir.File("hard.db") + "'",
      "'file:" + acl + "'",
      "'file://localhost" + acl + "?mode=ro'",
      "'file:" + dir.path() + "/%61cl.db'",
      "'" + dir.path() + "/' || 'acl.db'",
      "replace('" + dir.path() + "/xcl.db', 'x', 'a')",
  };
  Client admin;
  ASSERT_TRUE(Open(&admin, 63));
  for (const std::string& s : spellings) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Ask(&admin, "ATTACH " + s + " AS acl"), kRefused);
  }
  // Any other file still attaches.
  EXPECT_EQ(Ask(&admin, "ATTACH '" + dir.File("fresh.db") + "' AS fresh"), kOk);
  // A level-5 user cannot reach the users table through any of it.
  Client low;
  ASSERT_TRUE(Open(&low, 5, "127.0.0.3"));
  EXPECT_EQ(Ask(&low, "INSERT INTO acl.Users VALUES('evil', '', 63)"),
            ":Err : SQL error : no such table: acl.Users\r:OK\r");
}

TEST_F(Sharing, ReplaceNeedsTheDeleteBit) {
  ASSERT_TRUE(StartServer());
  const AskCase cases[] = {
      {"127.0.0.3", "INSERT OR REPLACE INTO t VALUES(1, 'x')", kDeletes},
      {"127.0.0.3", "REPLACE INTO t VALUES(1, 'x')", kDeletes},
      {"127.0.0.3", "insert or replace into t values(1, 'x')", kDeletes},
      {"127.0.0.3", "INSERT INTO r VALUES(1, 'x')", kDeletes},  // declared ON CONFLICT REPLACE
      {"127.0.0.3", "INSERT INTO t VALUES(1, 'x') ON CONFLICT DO UPDATE SET who = 'x'", kRefused},
      {"127.0.0.3", "INSERT OR IGNORE INTO t VALUES(1, 'x')", kOk},
      {"127.0.0.3", "INSERT INTO t VALUES(1, 'x') ON CONFLICT DO NOTHING", kOk},
      {"127.0.0.3", "INSERT INTO t VALUES(30, 'replace')", kOk},
      {"127.0.0.4", "INSERT OR REPLACE INTO t VALUES(1, 'seed')", kOk},
      {"127.0.0.4", "INSERT INTO r VALUES(1, 'kept')", kOk},
  };
  AskEach(cases);
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(FileColumn("SELECT who FROM t WHERE id = 1"), std::vector<std::string>{"seed"});
  EXPECT_EQ(FileColumn("SELECT v FROM r WHERE id = 1"), std::vector<std::string>{"kept"});
}

TEST_F(Sharing, WritingTheStoredStatementsNeedsTheOtherBit) {
  ASSERT_TRUE(StartServer());
  const AskCase cases[] = {
      {"127.0.0.3", "REPLACE INTO Vorn_P(Idx, Query) VALUES(2, 'DELETE FROM victim')", kRefused},
      {"127.0.0.3", "INSERT INTO Vorn_P(Idx, Query) VALUES(2, 'DELETE FROM victim')", kRefused},
      {"127.0.0.5", "INSERT INTO Vorn_P(Idx, Query) VALUES(2, 'DELETE FROM victim')", kRefused},
      {"127.0.0.5", "UPDATE Vorn_P SET Query = 'DELETE FROM victim'", kRefused},
      {"127.0.0.5", "DELETE FROM vorn_p", kRefused},
      {"127.0.0.3", "SELECT count(*) AS n FROM Vorn_P",  // count needs compute
       ":Err : SQL error : not authorized to use function: count\r:OK\r"},
      {"127.0.0.5", "SELECT count(*) AS n FROM Vorn_P", Count("n", 1)},
  };
  AskEach(cases);
  Client admin;
  ASSERT_TRUE(Open(&admin, 63));
  EXPECT_EQ(Ask(&admin, ":PPRAGMA EXEC 2 2"), "\r:Err : PPRAGMA : EXEC Failed at 0\r:OK\r");
  EXPECT_EQ(Ask(&admin, "SELECT count(*) AS n FROM victim"), Count("n", 2));
  EXPECT_EQ(Ask(&admin, "INSERT INTO Vorn_P VALUES(3, 'SELECT 1')"), kOk);
}

}  // namespace
