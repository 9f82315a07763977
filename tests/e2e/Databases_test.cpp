// Locked and broken database files under the real vornhold: another process
// (this test) holding locks on the served and the access-control databases,
// and a served file that is not a database at all.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Descriptors.h"
#include "RealServer.h"
#include "SqliteScratch.h"
#include "TestLog.h"
#include "Vornst.h"

namespace {

// Checks the exact reply bytes a client gets while SQLite locks are held on the server's files,
// and what happens when the served file cannot be read as a database. The lock tests start the
// server on good files, take a lock through LockHolder, send requests, release the lock and ask
// again, mostly on the same connection, to show that nothing has to be reopened. The broken-file
// tests expect startup to fail, once as a separate program and once by calling VornstInit inside
// the test process.
const char* const kServedSql =
    "CREATE TABLE t(id INTEGER, name TEXT);"
    "INSERT INTO t VALUES(1, 'bob');";

// The closing :OK marks the end of a reply, not success: it follows an error too.
const std::string kLocked = ":Err : SQL error : database is locked\r:OK\r";
// In ":H1:4 name" the 1 is the column's number and the 4 the length of its name.
const std::string kBobRow = ":H1:4 name\r:R\rbob\r:OK\r";

// Another process's hold on a database file: BEGIN IMMEDIATE takes the
// reserved lock (other writers are refused), BEGIN EXCLUSIVE the exclusive one
// (readers are refused too). Released by Release or when the object goes.
class LockHolder {
 public:
  // Covers tests that leave early on a failed ASSERT: the lock still goes.
  ~LockHolder() { Release(); }
  ::testing::AssertionResult Hold(const std::string& path, const char* begin) {
    // SQLite usually sets the handle even when opening fails; db_ keeps it, so Release closes it
    // in that case too.
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
      return ::testing::AssertionFailure() << "cannot open " << path;
    return Exec(db_, begin);
  }
  void Release() {
    // Makes a second call harmless, as when a test calls Release and the destructor follows.
    if (!db_) return;
    // Nothing was written in the transaction, so COMMIT only gives up the lock. Its result is
    // ignored, since BEGIN may have failed.
    Exec(db_, "COMMIT");
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

class LockedFiles : public RealServer {
 protected:
  void SetUp() override { ASSERT_TRUE(WriteFiles(kServedSql)); }

  // Connected and named alice: the test sends the password itself.
  void Connect(Client* c) {
    ASSERT_TRUE(c->Connect(server.port()));
    std::string reply;
    ASSERT_TRUE(c->Ask(":PPRAGMA USER alice", &reply));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
  // the caller compares whatever reply holds.
  std::string Ask(Client* c, const std::string& request) {
    std::string reply;
    EXPECT_TRUE(c->Ask(request, &reply)) << request;
    return reply;
  }
};

// A short busy wait, so that each locked case gives up soon.
TEST_F(LockedFiles, ServedDbLockedByAnotherProcessGivesTheEnginesErrorAndTheConnectionGoesOn) {
  ASSERT_TRUE(StartServer({"--busy-timeout", "200"}));
  Client c;
  Connect(&c);
  ASSERT_EQ(Ask(&c, ":PPRAGMA PASS secret"), "\r:PPRAGMA USELEVEL 31\r:OK\r");
  struct Case {
    const char* lock;
    const char* request;
    std::string whileLocked;
    std::string afterwards;
  };
  const Case cases[] = {
      {"BEGIN IMMEDIATE", "SELECT name FROM t WHERE id = 1", kBobRow, kBobRow},
      {"BEGIN IMMEDIATE", "INSERT INTO t VALUES(2, 'x')", kLocked, ":OK\r"},
      {"BEGIN EXCLUSIVE", "SELECT name FROM t WHERE id = 1", kLocked, kBobRow},
      {"BEGIN EXCLUSIVE", "UPDATE t SET name = 'bob' WHERE id = 1", kLocked, ":OK\r"},
      {"BEGIN EXCLUSIVE", ":PPRAGMA EXEC 1 1", "\r:Err : PPRAGMA : EXEC Failed at 0\r:OK\r",
       "\r:Err : PPRAGMA : EXEC Failed at 0\r:OK\r"},  // no Vorn_P: the selection fails either way
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.lock) + " / " + k.request);
    LockHolder other;
    ASSERT_TRUE(other.Hold(db, k.lock));
    EXPECT_EQ(Ask(&c, k.request), k.whileLocked);
    other.Release();
    EXPECT_EQ(Ask(&c, k.request), k.afterwards) << "the same connection, once the lock is gone";
  }
}

TEST_F(LockedFiles, ServedDbLockedWhileTheServerStartsStillStarts) {
  LockHolder other;
  ASSERT_TRUE(other.Hold(db, "BEGIN EXCLUSIVE"));
  ASSERT_TRUE(StartServer({"--busy-timeout", "200"}));
  Client c;
  Connect(&c);
  ASSERT_EQ(Ask(&c, ":PPRAGMA PASS secret"), "\r:PPRAGMA USELEVEL 31\r:OK\r");
  EXPECT_EQ(Ask(&c, "SELECT name FROM t"), kLocked);
  other.Release();
  EXPECT_EQ(Ask(&c, "SELECT name FROM t"), kBobRow);
}

TEST_F(LockedFiles, AclDbLockedDuringALoginGivesLevelZeroAndRecoversOnceUnlocked) {
  ASSERT_TRUE(StartServer());
  Client c;
  Connect(&c);
  {
    LockHolder other;
    ASSERT_TRUE(other.Hold(acl, "BEGIN EXCLUSIVE"));
    EXPECT_EQ(Ask(&c, ":PPRAGMA PASS secret"), "\r:PPRAGMA USELEVEL 0\r:OK\r");
    EXPECT_EQ(Ask(&c, "SELECT name FROM t").rfind(":Err : SQL error : ", 0), 0u)
        << "level 0 refuses every statement";
    EXPECT_EQ(Ask(&c, ":PPRAGMA NEWPASS better secret"),
              "\r:Err : PPRAGMA : NEWPASS failed\r:OK\r");
    // The network level cannot be read either: a new peer is refused at once.
    Client late;
    ASSERT_TRUE(late.Connect(server.port()));
    std::string bytes;
    EXPECT_TRUE(late.ReadToClose(&bytes));
    EXPECT_EQ(bytes, "") << "refused without a byte";
  }
  EXPECT_EQ(Ask(&c, ":PPRAGMA PASS secret"), "\r:PPRAGMA USELEVEL 31\r:OK\r");
  EXPECT_EQ(Ask(&c, "SELECT name FROM t"), kBobRow);
  Client late;
  Connect(&late);
  EXPECT_EQ(Ask(&late, ":PPRAGMA PASS secret"), "\r:PPRAGMA USELEVEL 31\r:OK\r");
}

TEST_F(LockedFiles, AclDbWriteLockedStillLogsInButRefusesThePasswordChange) {
  ASSERT_TRUE(StartServer());
  Client c;
  Connect(&c);
  LockHolder other;
  ASSERT_TRUE(other.Hold(acl, "BEGIN IMMEDIATE"));
  EXPECT_EQ(Ask(&c, ":PPRAGMA PASS secret"), "\r:PPRAGMA USELEVEL 31\r:OK\r");
  EXPECT_EQ(Ask(&c, ":PPRAGMA NEWPASS better secret"), "\r:Err : PPRAGMA : NEWPASS failed\r:OK\r");
  other.Release();
  EXPECT_EQ(Ask(&c, ":PPRAGMA NEWPASS better secret"), "\r:PPRAGMA NEWPASS alice\r:OK\r");
  EXPECT_EQ(Ask(&c, ":PPRAGMA PASS better"), "\r:PPRAGMA USELEVEL 31\r:OK\r");
}

// What a served file that is not a database holds: text, or bytes that start
// like a database and are not one.
struct BrokenFile {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string bytes;
};

// Without this, googletest would print the raw parameter in its messages.
void PrintTo(const BrokenFile& f, std::ostream* os) { *os << f.name; }

class NotADatabase : public RealServer, public ::testing::WithParamInterface<BrokenFile> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteAclDb(acl, {kLoopback31}, {{"alice", "", 31}}));
    FILE* f = fopen(db.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(GetParam().bytes.data(), 1, GetParam().bytes.size(), f);
    fclose(f);
  }
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_P(NotADatabase, TheServerProgramFailsAtStartWithOpenDbFailed) {
  ASSERT_TRUE(server.Launch({"--port", "0", "--db", db, "--acl", acl}));
  EXPECT_EQ(server.WaitForExit(), 1) << server.LogText();
  EXPECT_EQ(server.CountInLog("Open db failed"), 1) << server.LogText();
  EXPECT_EQ(server.CountInLog("listening on port"), 0) << server.LogText();
}

TEST_P(NotADatabase, VornstInitReturnsNullAndClosesWhatItOpened) {
  TestLogClear();
  const int before = OpenDescriptorCount();
  Vornst* s = VornstInit(TestLogFn, db.c_str(), acl.c_str(), 0, 4, 0, 4096, 4096, 10);
  EXPECT_EQ(s, nullptr);
  VornstDestroy(s);
  const std::vector<std::string> lines = TestLogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Vornst|Open db failed: " + db + ": file is not a database"),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Vornst|db opened"), 0);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// Text is 23 bytes repeated 200 times, 4600 in all. ForeignHeader has SQLite's 16-byte magic and
// then 4080 bytes of 0xff, 4096 in all; its zero byte is added separately because a string built
// from a literal stops at the first zero.
INSTANTIATE_TEST_SUITE_P(
    Files, NotADatabase,
    ::testing::Values(BrokenFile{"Text", Repeat("this is not a database\n", 200)},
                      BrokenFile{"ForeignHeader",
                                 "SQLite format 3" + std::string(1, '\0') + Repeat("\xff", 4080)}),
    [](const ::testing::TestParamInfo<BrokenFile>& info) { return info.param.name; });

}  // namespace
