#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <string>
#include <vector>

#include "SqliteScratch.h"
#include "TempDir.h"
#include "Vornst.h"

namespace {

// A served database on a real file with a Vorn_P table and a table T that the
// stored statements write to, so what ran can be read back.
class StoredStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("served.db");
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    ASSERT_TRUE(Exec(db_,
                     "create table Vorn_P(Idx integer primary key, Query text);"
                     "create table T(x)"));
  }
  void TearDown() override { sqlite3_close(db_); }

  void Store(int idx, const char* query) {
    const std::string text = std::to_string(idx);
    ASSERT_TRUE(ExecBound(db_, "insert into Vorn_P values(?,?)", {text.c_str(), query}));
  }
  std::vector<std::string> Written() { return Column(db_, "select x from T order by rowid"); }

  TempDir dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

using Rows = std::vector<std::string>;

TEST_F(StoredStatements, ResultTellsHowFarTheRangeRan) {
  Store(1, "insert into T values(1)");
  Store(2, "insert into T values(2)");
  Store(3, "insert into T values(3)");
  struct Case {
    int first, last;
    int result;
    Rows written;
  } cases[] = {
      {3, 1, 0, {}},                // first above last selects nothing
      {4, 9, 0, {}},                // no statement in the range
      {1, 3, 4, {"1", "2", "3"}},   // last + 1: success
      {1, 10, 4, {"1", "2", "3"}},  // all ran, but a caller expecting 11 sees a gap
      {2, 2, 3, {"2"}},
      {0, 2, 3, {"1", "2"}},
      {INT_MIN, INT_MAX, 4, {"1", "2", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    ASSERT_TRUE(Exec(db_, "delete from T"));
    EXPECT_EQ(execDB(db_, c.first, c.last), c.result);
    EXPECT_EQ(Written(), c.written);
  }
}

TEST_F(StoredStatements, FailingStatementStopsTheRunAndEarlierChangesStay) {
  Store(1, "insert into T values(1)");
  Store(2, "insert into Missing values(2)");
  Store(3, "insert into T values(3)");
  EXPECT_EQ(execDB(db_, 1, 3), 2);
  EXPECT_EQ(Written(), Rows{"1"});
  // No transaction is left around the run: another connection sees row 1.
  EXPECT_NE(sqlite3_get_autocommit(db_), 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  EXPECT_EQ(Column(other, "select x from T"), Rows{"1"});
  sqlite3_close(other);
}

TEST_F(StoredStatements, StoredSelectRunsAndItsRowsGoNowhere) {
  Store(1, "insert into T values(1)");
  Store(2, "select * from T");
  Store(3, "select * from Missing");
  EXPECT_EQ(execDB(db_, 1, 2), 3);
  EXPECT_EQ(execDB(db_, 2, 3), 3);
}

TEST_F(StoredStatements, NegativeIndicesAreOrdinaryNumbers) {
  Store(-3, "insert into T values(-3)");
  Store(-2, "insert into T values(-2)");
  Store(-1, "insert into T values(-1)");
  EXPECT_EQ(execDB(db_, -3, -2), -1);
  // A full run ending at -1 gives 0, the same as running nothing.
  EXPECT_EQ(execDB(db_, -3, -1), 0);
  EXPECT_EQ(Written(), (Rows{"-3", "-2", "-3", "-2", "-1"}));

  ASSERT_TRUE(Exec(db_, "update Vorn_P set Query = 'bad sql' where Idx = -2"));
  EXPECT_EQ(execDB(db_, -3, -1), -2);
}

TEST_F(StoredStatements, FailureAtIdxZeroLooksLikeNothingRan) {
  Store(0, "bad sql");
  EXPECT_EQ(execDB(db_, 0, 0), 0);
}

TEST_F(StoredStatements, QueryWithSeveralStatementsRunsThemUpToTheFirstFailure) {
  Store(1, "insert into T values(10); insert into T values(11)");
  Store(2, "insert into T values(20); insert into Missing values(0); insert into T values(21)");
  Store(3, "insert into T values(30)");
  EXPECT_EQ(execDB(db_, 1, 3), 2);
  EXPECT_EQ(Written(), (Rows{"10", "11", "20"}));
}

TEST_F(StoredStatements, RowsAreCollectedBeforeTheFirstStatementRuns) {
  // A statement added to Vorn_P by the run is not run in the same call.
  Store(1, "insert into Vorn_P values(2, 'insert into T values(2)')");
  EXPECT_EQ(execDB(db_, 1, 2), 2);
  EXPECT_EQ(Written(), Rows{});

  // A statement deleted from Vorn_P by the run still runs.
  ASSERT_TRUE(Exec(db_,
                   "update Vorn_P set Query = 'delete from Vorn_P where Idx = 2' "
                   "where Idx = 1"));
  EXPECT_EQ(execDB(db_, 1, 2), 3);
  EXPECT_EQ(Written(), Rows{"2"});
  EXPECT_EQ(Column(db_, "select Idx from Vorn_P"), Rows{"1"});
}

TEST_F(StoredStatements, WithoutVornPNothingRuns) {
  ASSERT_TRUE(Exec(db_, "drop table Vorn_P"));
  EXPECT_EQ(execDB(db_, INT_MIN, INT_MAX), 0);
  EXPECT_EQ(execDB(nullptr, 1, 3), 0);
}

TEST_F(StoredStatements, LastIdxAtIntMaxWrapsInsteadOfOverflowing) {
  Store(INT_MAX, "insert into T values(1)");
  EXPECT_EQ(execDB(db_, INT_MAX, INT_MAX), INT_MIN);
  EXPECT_EQ(Written(), Rows{"1"});
}

int DenyInsert(void*, int action, const char*, const char*, const char*, const char*) noexcept {
  return action == SQLITE_INSERT ? SQLITE_DENY : SQLITE_OK;
}
int DenyEverything(void*, int, const char*, const char*, const char*, const char*) noexcept {
  return SQLITE_DENY;
}

TEST_F(StoredStatements, TheCallersAuthorizerGovernsTheRunAndStaysInstalled) {
  Store(1, "select * from T");
  Store(2, "insert into T values(2)");
  sqlite3_set_authorizer(db_, DenyInsert, nullptr);
  EXPECT_EQ(execDB(db_, 1, 2), 2);
  EXPECT_FALSE(Exec(db_, "insert into T values(3)"));  // still installed afterwards

  sqlite3_set_authorizer(db_, DenyEverything, nullptr);
  EXPECT_EQ(execDB(db_, 1, 2), 0);  // the selection itself is refused

  sqlite3_set_authorizer(db_, nullptr, nullptr);
  EXPECT_EQ(Written(), Rows{});
}

}  // namespace
