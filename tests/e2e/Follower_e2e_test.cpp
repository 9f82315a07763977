// The served file beside a WAL follower (Litestream, or any process that
// ships the WAL): --journal-mode, the server's own checkpoints
// (--wal-autocheckpoint) and the busy wait (--busy-timeout), with this test
// playing the follower: a connection of its own that holds a read
// transaction for as long as it likes and takes the write lock for its
// checkpoints, as Litestream does.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HttpClient.h"
#include "RealServer.h"
#include "SqliteScratch.h"

namespace {

const char* const kServedSql = "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);";

class Follower : public RealServer {
 protected:
  void SetUp() override { ASSERT_TRUE(WriteFiles(kServedSql)); }

  std::string Ask(Client* c, const std::string& request) {
    std::string reply;
    EXPECT_TRUE(c->Ask(request, &reply)) << request;
    return reply;
  }
  // The journal mode the file has, as another program sees it.
  std::string ModeOnFile() {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    std::vector<std::string> mode = Column(other, "PRAGMA journal_mode");
    sqlite3_close(other);
    return mode.empty() ? "" : mode[0];
  }
  long WalBytes() {
    struct stat st;
    return stat((db + "-wal").c_str(), &st) == 0 ? long(st.st_size) : 0;
  }
  // The status of GET /healthz, 0 when it did not answer.
  int Health() {
    HttpResponse page;
    EXPECT_TRUE(HttpGet(server.metricsPort(), "/healthz", &page));
    return page.status;
  }
};

TEST_F(Follower, JournalModeIsSwitchedAtStartAndStaysInTheFile) {
  ASSERT_TRUE(StartServer({"--journal-mode", "wal"}));
  EXPECT_EQ(server.CountInLog("from journal mode DELETE to WAL; the mode stays in the file"), 1);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(ModeOnFile(), "wal");

  // Without the option a lone server keeps the file's mode and says nothing.
  ServerProcess keeps{dir};
  ASSERT_TRUE(keeps.Start(db, acl));
  EXPECT_EQ(keeps.CountInLog("journal mode"), 0);
  EXPECT_EQ(keeps.Stop(), 0);
  EXPECT_EQ(ModeOnFile(), "wal");

  ServerProcess back{dir};
  ASSERT_TRUE(back.Start(db, acl, {"--journal-mode", "delete"}));
  EXPECT_EQ(back.CountInLog("from journal mode WAL to DELETE"), 1);
  EXPECT_EQ(back.Stop(), 0);
  EXPECT_EQ(ModeOnFile(), "delete");
}

TEST_F(Follower, JournalModeThatCannotHoldIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--journal-mode", "truncate"}, "--journal-mode: expected wal or delete, got 'truncate'"},
      {{"--journal-mode", "delete", "--workers", "2"}, "--journal-mode delete cannot serve"},
      {{"--journal-mode", "wal", "--read-only"}, "which --read-only never does"},
      {{"--busy-timeout", "-1"}, "--busy-timeout"},
      {{"--wal-autocheckpoint", "x"}, "--wal-autocheckpoint"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = {"--db", db, "--acl", acl, "--port", "0"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    SCOPED_TRACE(k.message);
    ChildResult r = RunChild(VORNHOLD_BIN, args, {}, 20000);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(ModeOnFile(), "delete") << "a refused start changed the file";
}

// The follower's checkpoint takes the write lock for a while (Litestream:
// up to its own busy wait of 1 s, plus the copy); a client's write that
// meets it waits and is answered :OK, and /healthz stays truthful: 200 while
// the follower holds its long read transaction and while it holds the lock.
TEST_F(Follower, WriteWaitsOutTheFollowersLockAndHealthStaysOk) {
  ASSERT_TRUE(StartServer({"--journal-mode", "wal", "--metrics", "127.0.0.1:0"}));
  Client c;
  ASSERT_TRUE(Open(&c));
  ASSERT_EQ(Ask(&c, "INSERT INTO t(body) VALUES('before')"), ":OK\r");

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
  ASSERT_TRUE(Exec(reader, "BEGIN; SELECT count(*) FROM t;"));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  EXPECT_EQ(Health(), 200) << "while the follower reads";

  ASSERT_TRUE(Exec(writer, "BEGIN IMMEDIATE; INSERT INTO t(body) VALUES('follower')"));
  EXPECT_EQ(Health(), 200) << "while the follower holds the write lock";
  std::thread release([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(&c, "INSERT INTO t(body) VALUES('during')"), ":OK\r");
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_GE(waited, std::chrono::milliseconds(1000)) << "the write did not meet the lock";
  EXPECT_EQ(Ask(&c, "SELECT body FROM t ORDER BY id"),
            ":H1:4 body\r:R\rbefore\rduring\r:OK\r");
  // The follower's snapshot is still the one it began with.
  EXPECT_EQ(Column(reader, "SELECT count(*) FROM t"), std::vector<std::string>{"1"});
  ASSERT_TRUE(Exec(reader, "COMMIT"));
  sqlite3_close(reader);
  sqlite3_close(writer);
}

// With 0 the server never checkpoints: every frame stays in the WAL for the
// follower to ship and checkpoint; with a small figure the WAL is copied into
// the file and started over, so it stays short.
TEST_F(Follower, WalAutocheckpointZeroLeavesEveryFrameInTheWal) {
  struct Case {
    const char* pages;
    bool grows;
  };
  const Case cases[] = {{"0", true}, {"8", false}};
  const std::string row = "INSERT INTO t(body) VALUES(printf('%.*c', 6000, 'x'))";
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("--wal-autocheckpoint ") + k.pages);
    ServerProcess s{dir};
    ASSERT_TRUE(s.Start(db, acl, {"--journal-mode", "wal", "--wal-autocheckpoint", k.pages}));
    Client c;
    ASSERT_TRUE(c.Connect(s.port()));
    ASSERT_TRUE(LogIn(&c));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Ask(&c, row), ":OK\r");
    // 200 rows of two pages and more each: at least 400 frames of 4 KiB.
    if (k.grows) {
      EXPECT_GT(WalBytes(), 400L * 4096);
    } else {
      EXPECT_LT(WalBytes(), 100L * 4096);
    }
    c.Close();
    EXPECT_EQ(s.Stop(), 0);
  }
}

}  // namespace
