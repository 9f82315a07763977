/*
 * These tests check a SQLite-backed access store from its smallest parts up: the decimal and
 * address readers, the digest, opening and closing, network levels, logins, password changes,
 * locking and the limit on log lines. Most of them run a table of cases in a loop, with
 * SCOPED_TRACE naming the case that failed. Tests that need tables use a fixture with two
 * connections to one file: admin_ writes rows or changes the schema, then a call on sec_ must see
 * the result. Because the store is read back mostly through its own calls, several tests also look
 * at the raw Password column, so that a matching mistake in writing and reading cannot hide. A
 * level of 0 means that nothing is granted, and the failure cases expect it.
 */
#include "Vornsec.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Alloc.h"
#include "SqliteScratch.h"
#include "TempDir.h"
#include "TestLog.h"
#include "VornsecInternal.h"

namespace {

// SHA-224 of the 13 bytes "DrovenFlask" "a" "b", computed outside this code
// base (coreutils sha224sum), in the stored upper-case form.
constexpr char kDigestOfUserAPassB[] = "946FAA9F59AFE125F1E0DC574445FD528E73BE248B098B13B42AFDEF";

// The digest text takes 57 bytes, 56 digits and a terminator, so the 64-byte buffer is large
// enough. VORNSEC_SALT goes in first, then the name, then the password, and any change of that
// order gives another digest.
std::string Digest(const char* user, const char* pass) {
  char out[64];
  VornsecDoSHA2(out, VORNSEC_SALT, user, pass);
  return out;
}

// What an operator's tool stores for a password: its digest, or "" for none.
std::string Stored(const char* user, const char* pass) {
  // The name is part of what is hashed, so two users with the same password get different texts.
  // An empty password must stay an empty text: hashing it would give a digest of the name alone,
  // and the cases for users without a password would no longer test an empty column.
  return pass[0] ? Digest(user, pass) : std::string();
}

// A real access-control file, with the operator's own connection beside the
// store's handle.
class AccessStore : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and skips the test body, but TearDown still runs. The tables
  // exist before the store is opened, and both connections stay open together for the whole test.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("acl.db");
    ASSERT_EQ(sqlite3_open(path_.c_str(), &admin_), SQLITE_OK);
    ASSERT_TRUE(Exec(admin_,
                     "create table Networks(Address text, Mask text, Level integer);"
                     "create table Users(UserName text, Password text, Level integer);"));
    sec_ = VornsecOpen(path_.c_str());
    ASSERT_NE(sec_, nullptr);
    // Opening the store logs a line of its own. Dropping it here lets a test demand an empty log
    // after its calls.
    TestLogClear();
  }
  // Both handles start as null, and both closing calls accept null, so this also works after SetUp
  // stopped half-way. It runs before the members are destroyed, so the connections are closed
  // while dir_ still exists.
  void TearDown() override {
    VornsecDestroy(sec_);
    sqlite3_close(admin_);
  }

  // The Level column has integer affinity: "31" is stored as the integer 31, while " +12xyz"
  // cannot be converted and stays text. That is how the cases with odd levels get their text past
  // the column type. The ASSERT inside returns from this helper only, so the calling test goes on
  // after a failed insert, though it is marked as failed.
  void AddNetwork(const char* address, const char* mask, const char* level) {
    ASSERT_TRUE(ExecBound(admin_, "insert into Networks values(?,?,?)", {address, mask, level}));
  }
  // Stores the digest of pass (or "" for an empty one), as operators' tools do.
  void AddUser(const char* user, const char* pass, const char* level) {
    // The named string keeps the text alive while its c_str() pointer is in use in the insert
    // below.
    const std::string stored = Stored(user, pass);
    ASSERT_TRUE(
        ExecBound(admin_, "insert into Users values(?,?,?)", {user, stored.c_str(), level}));
  }

  TempDir dir_;
  std::string path_;
  sqlite3* admin_ = nullptr;
  Vornsec* sec_ = nullptr;
};

// Reading stops quietly at the first character that does not fit, so "3.9" gives 3 and "1e3" gives
// 1. A blank is skipped only before the sign, which is why "- 5" gives 0. Overflow is judged by
// the value and not by the length of the text: the long run of zeros before 31 still gives 31,
// while 2147483648, one past INT_MAX, gives 0.
TEST(VornsecReadDecimal, ReadsBlanksSignAndDigitsUpToTheFirstNonDigit) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"31", 31},
      {"  31", 31},
      {"\t\n+7", 7},
      {"-5", -5},
      {"12abc", 12},
      {"3.9", 3},
      {"1e3", 1},
      {"0031", 31},
      {"abc", 0},
      {"", 0},
      {nullptr, 0},
      {"+", 0},
      {"- 5", 0},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      // Beyond int: grants nothing rather than some wrapped set of bits.
      {"2147483648", 0},
      {"-2147483649", 0},
      {"99999999999999999999999999", 0},
      {"00000000000000000000000031", 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(VornsecReadDecimal(c.text), c.value);
  }
}

TEST(VornsecIP2int, ReadsFourNumbersAsPercentUDoes) {
  struct Case {
    const char* text;
    unsigned int value;
  } cases[] = {
      {"10.0.0.1", 0x0A000001u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"0.0.0.0", 0},
      {"10.0.0.1/24", 0x0A000001u},  // trailing text ignored
      {"1.2.3.4x", 0x01020304u},
      {"10.0.1", 0},  // three parts
      {"1.2.3.", 0},
      {"1.2.3.x", 0},
      {"", 0},
      {nullptr, 0},
      {"abc", 0},
      {"1.2.3.256", 0x01020400u},  // carries into the octet above
      {"256.0.0.0", 0},            // carries out of 32 bits
      {"1.2.3.4294967295", 0x010202FFu},
      {"4294967296.0.0.1", 1},       // each number is taken modulo 2^32
      {" 1. 2.\t3.4", 0x01020304u},  // blanks before a number are skipped
      {"1 .2.3.4", 0},               // but not before a dot
      {"01.02.03.04", 0x01020304u},  // decimal, never octal
      {"0x1.2.3.4", 0},
      {"+1.2.3.4", 0x01020304u},
      {"-1.0.0.0", 0xFF000000u},  // %u negates modulo 2^32
      {"- 1.2.3.4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(VornsecIP2int(c.text), c.value);
  }
}

TEST(VornsecDoSHA2, SaltUserAndPasswordGiveTheIndependentDigest) {
  EXPECT_EQ(Digest("a", "b"), kDigestOfUserAPassB);
  // The inputs are simply concatenated: where the bytes are split does not matter.
  char out[64];
  // The first argument alone holds all 13 bytes here, and the other two are null. The next call
  // splits the same bytes in another place, inside the salt.
  VornsecDoSHA2(out, "DrovenFlaskab", nullptr, nullptr);
  EXPECT_STREQ(out, kDigestOfUserAPassB);
  VornsecDoSHA2(out, "Droven", "Flask", "ab");
  EXPECT_STREQ(out, kDigestOfUserAPassB);
}

// Null must count as an empty input and not be read. Both calls hash zero bytes, so they must give
// the same text.
TEST(VornsecDoSHA2, NullAndEmptyInputsFeedNothing) {
  const char* kEmpty = "D14A028C2A3A2BC9476102BB288234C415A2B01F828EA62AC5B3E42F";
  char out[64];
  VornsecDoSHA2(out, nullptr, nullptr, nullptr);
  EXPECT_STREQ(out, kEmpty);
  VornsecDoSHA2(out, "", "", "");
  EXPECT_STREQ(out, kEmpty);
}

TEST(VornsecDoSHA2, WritesFiftySixDigitsAndATerminatorOnly) {
  char out[64];
  // The filler makes a write past the end visible. SHA-224 gives 28 bytes, so the digits fill
  // indexes 0 to 55 and the terminator sits at 56; the loop then expects the filler untouched from
  // 57 to 63.
  memset(out, 'x', sizeof out);
  VornsecDoSHA2(out, VORNSEC_SALT, "a", "b");
  EXPECT_EQ(strlen(out), 56u);
  for (size_t i = 57; i < sizeof out; ++i) EXPECT_EQ(out[i], 'x') << i;
}

TEST(VornsecOpen, CreatesAMissingFileAndLogsOpened) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("new.db");
  TestLogClear();
  Vornsec* sec = VornsecOpen(path.c_str());
  ASSERT_NE(sec, nullptr);
  EXPECT_NE(sec->db, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));
  // The whole log is compared, so an extra line fails too. The check comes before VornsecDestroy
  // and therefore covers opening alone.
  EXPECT_EQ(TestLogLines(), std::vector<std::string>{"Vornsec|Sec db opened"});
  VornsecDestroy(sec);
}

// The line names the file and the reason.
TEST(VornsecOpen, UnopenablePathLogsOpenErrorAndGivesNull) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The two lines differ because opening fails at different steps. A directory already exists, so
  // the message comes from the database engine with the system's reason added; a file below a
  // missing directory cannot even be created. The endings are the system's own error texts.
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {dir.path(), "Vornsec|Sec db open error: " + dir.path() +
                       ": unable to open database file (Is a directory)"},
      {dir.File("missing/acl.db"), "Vornsec|Sec db open error: cannot create " +
                                       dir.File("missing/acl.db") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TestLogClear();
    EXPECT_EQ(VornsecOpen(c.path.c_str()), nullptr);
    EXPECT_EQ(TestLogLines(), std::vector<std::string>{c.line});
  }
}

TEST(VornsecOpen, AFileItMakesIsPrivate) {
  TempDir dir;
  const std::string path = dir.File("acl.db");
  Vornsec* sec = VornsecOpen(path.c_str());
  ASSERT_NE(sec, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions. A file created as 0644 under the
  // common umask 022 would stay readable by everyone, so the owner-only mode has to be asked for
  // when the file is made.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  VornsecDestroy(sec);
}

TEST(VornsecOpen, EveryFailedAllocationGivesNullAndLogsNothing) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("acl.db");
  VornAllocFailAt(0);
  // A full open and destroy with no failure set counts the allocations. The loop then fails the
  // first, the second and so on up to that count, so a newly added allocation is covered without
  // changing this test.
  VornsecDestroy(VornsecOpen(path.c_str()));
  const int steps = VornAllocCount();
  ASSERT_GE(steps, 1);
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    TestLogClear();
    VornAllocFailAt(n);
    Vornsec* sec = VornsecOpen(path.c_str());
    // Failing is switched off before the checks, so that only VornsecOpen runs under it.
    VornAllocFailAt(0);
    EXPECT_EQ(sec, nullptr);
    EXPECT_TRUE(TestLogLines().empty());
    // The handle is null when the test passes. The call matters only if an open succeeded against
    // expectation, and then it frees what was opened.
    VornsecDestroy(sec);
  }
}

TEST(VornsecDestroy, AcceptsNull) { VornsecDestroy(nullptr); }

struct NetRow {
  const char* address;
  const char* mask;
  const char* level;  // nullptr stores NULL, like the other two
};
struct Probe {
  const char* peer;
  int level;
};

TEST_F(AccessStore, NetworkLevelGoesToTheGreatestMatchingMask) {
  struct Case {
    const char* name;
    std::vector<NetRow> rows;
    std::vector<Probe> probes;
  } cases[] = {
      {"a level-0 sub-network shuts out what the wider one admits",
       {{"10.0.0.0", "255.0.0.0", "31"}, {"10.1.0.0", "255.255.0.0", "0"}},
       {{"10.1.2.3", 0}, {"10.2.3.4", 31}, {"11.0.0.1", 0}}},
      {"the order of rows does not pick the winner",
       {{"10.1.0.0", "255.255.0.0", "0"}, {"10.0.0.0", "255.0.0.0", "31"}},
       {{"10.1.2.3", 0}, {"10.2.3.4", 31}}},
      {"a zero mask never matches",
       {{"0.0.0.0", "0.0.0.0", "31"}},
       {{"10.1.2.3", 0}, {"0.0.0.0", 0}, {"255.255.255.255", 0}}},
      {"of equal masks the row returned last wins",
       {{"10.0.0.0", "255.0.0.0", "1"}, {"10.0.0.0", "255.0.0.0", "3"}},
       {{"10.9.9.9", 3}}},
      {"of equal masks the row returned last wins, reversed",
       {{"10.0.0.0", "255.0.0.0", "3"}, {"10.0.0.0", "255.0.0.0", "1"}},
       {{"10.9.9.9", 1}}},
      {"a host mask matches one address",
       {{"192.168.1.7", "255.255.255.255", "5"}},
       {{"192.168.1.7", 5}, {"192.168.1.8", 0}}},
      {"a non-contiguous mask compares by its numeric value",
       {{"10.0.0.1", "255.0.0.255", "5"}, {"10.1.0.0", "255.255.0.0", "7"}},
       {{"10.1.0.1", 7}, {"10.2.0.1", 5}, {"10.2.0.2", 0}}},
      {"an unparseable mask never matches and shuts out nothing",
       {{"10.0.0.0", "255.0.0.0", "3"}, {"10.1.0.0", "255.255", "0"}, {"10.2.0.0", "bogus", "0"}},
       {{"10.1.2.3", 3}, {"10.2.2.3", 3}}},
      {"address with trailing text still parses",
       {{"10.0.0.0/8", "255.0.0.0", "9"}},
       {{"10.4.4.4", 9}}},
      {"a NULL address is no match", {{nullptr, "255.0.0.0", "31"}}, {{"0.1.2.3", 0}}},
      {"a NULL mask is no match", {{"10.0.0.0", nullptr, "31"}}, {{"10.1.2.3", 0}}},
      {"a NULL level is no match, not a level-0 match",
       {{"10.0.0.0", "254.0.0.0", "7"}, {"10.0.0.0", "255.0.0.0", nullptr}},
       {{"10.1.1.1", 7}}},
      {"levels are read as decimal integers",
       {{"10.0.0.0", "255.0.0.0", " +12xyz"},
        {"11.0.0.0", "255.0.0.0", "abc"},
        {"12.0.0.0", "255.0.0.0", "99999999999"}},
       {{"10.0.0.1", 12}, {"11.0.0.1", 0}, {"12.0.0.1", 0}}},
      {"an unparseable peer matches nothing but 0.0.0.0 networks",
       {{"10.0.0.0", "255.0.0.0", "31"}, {"0.0.0.0", "255.0.0.0", "2"}},
       {{"not an address", 2}, {"10.0.0", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same handle serves all cases, so each one also shows that rows of the case before are no
    // longer in effect.
    ASSERT_TRUE(Exec(admin_, "delete from Networks"));
    for (const NetRow& row : c.rows) AddNetwork(row.address, row.mask, row.level);
    for (const Probe& probe : c.probes) {
      SCOPED_TRACE(probe.peer);
      EXPECT_EQ(VornsecGetNetLevel(sec_, probe.peer), probe.level);
    }
  }
}

TEST_F(AccessStore, NetworkLevelIsZeroWithoutAUsableTable) {
  struct Case {
    const char* name;
    const char* schema;
  } cases[] = {
      {"empty table", "drop table if exists Networks; create table Networks(Address, Mask, Level)"},
      {"no table", "drop table if exists Networks"},
      {"no Level column",
       "drop table if exists Networks; create table Networks(Address, Mask);"
       "insert into Networks values('10.0.0.0', '255.0.0.0')"},
      // The first row matches; reading the second fails (abs overflows), so the
      // read as a whole has failed and grants nothing.
      {"a read that fails part-way",
       "drop table if exists Networks; create table N(Address, Mask, Level);"
       "insert into N values('10.0.0.0', '255.0.0.0', 31), ('10.0.0.0', '255.0.0.0', 'boom');"
       "create view Networks as select Address, Mask, case when Level = 'boom' then "
       "abs(-9223372036854775808) else Level end as Level from N"},
  };
  // The part-way case leaves a view called Networks, and SQLite refuses "drop table" on a view
  // even with "if exists". A case that begins with that statement must therefore stand before it,
  // not after.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Exec(admin_, c.schema));
    EXPECT_EQ(VornsecGetNetLevel(sec_, "10.1.2.3"), 0);
  }
}

// The start-up warning "admits anyone" must agree with the matching rule: a
// row that VornsecGetNetLevel never matches, or that grants 0, admits nobody.
TEST_F(AccessStore, AdmitsAnyoneOnlyWithARowThatCanGrantALevel) {
  struct Case {
    const char* name;
    const char* rows;  // SQL run on an empty Networks table
    int admits;
  } cases[] = {
      {"no rows", "", 0},
      {"level 0", "insert into Networks values('10.0.0.0', '255.0.0.0', 0)", 0},
      {"mask 0", "insert into Networks values('0.0.0.0', '0.0.0.0', 31)", 0},
      {"a mask that does not parse", "insert into Networks values('0.0.0.0', 'all', 31)", 0},
      {"a NULL address", "insert into Networks values(NULL, '255.0.0.0', 31)", 0},
      {"a NULL level", "insert into Networks values('10.0.0.0', '255.0.0.0', NULL)", 0},
      {"one usable row among others",
       "insert into Networks values('10.0.0.0', '0.0.0.0', 31), ('10.0.0.0', '255.0.0.0', 1)", 1},
      {"no table", "drop table Networks", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is made anew for each case, since a case may drop it. For the case without rows
    // the SQL that follows is empty, which counts as success.
    ASSERT_TRUE(Exec(admin_,
                     "drop table if exists Networks;"
                     "create table Networks(Address text, Mask text, Level integer)"));
    ASSERT_TRUE(Exec(admin_, c.rows));
    EXPECT_EQ(VornsecAdmitsAnyone(sec_), c.admits);
    // A failed read must also leave its reason in the handle. The field is checked for this result
    // alone, and the test promises nothing about its value after a good read.
    if (c.admits < 0) {
      EXPECT_NE(sec_->failure, 0);
    }
  }
  EXPECT_EQ(VornsecAdmitsAnyone(nullptr), -1);
}

// The result is 0 when neither group nor others have a permission. Otherwise it is the full mode,
// owner bits included: 0640 comes back as 0640, not as 040. A missing file gives 0 too, so 0 does
// not prove that the file exists.
TEST_F(AccessStore, SharedModeNamesTheBitsOfAFileOthersMayUse) {
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(VornsecSharedMode(path_.c_str()), 0u);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  EXPECT_EQ(VornsecSharedMode(path_.c_str()), 0640u);
  ASSERT_EQ(chmod(path_.c_str(), 0602), 0);
  EXPECT_EQ(VornsecSharedMode(path_.c_str()), 0602u);
  EXPECT_EQ(VornsecSharedMode((path_ + ".missing").c_str()), 0u);
}

// No level may be remembered between calls. An update and then a delete by the other connection
// must each show in the very next answer, with no reopening.
TEST_F(AccessStore, NetworkChangesTakeEffectAtTheNextRequest) {
  AddNetwork("127.0.0.0", "255.0.0.0", "3");
  EXPECT_EQ(VornsecGetNetLevel(sec_, "127.0.0.1"), 3);
  ASSERT_TRUE(Exec(admin_, "update Networks set Level = 5"));
  EXPECT_EQ(VornsecGetNetLevel(sec_, "127.0.0.1"), 5);
  ASSERT_TRUE(Exec(admin_, "delete from Networks"));
  EXPECT_EQ(VornsecGetNetLevel(sec_, "127.0.0.1"), 0);
}

// The rows for the 33-byte name and the 33-byte password really exist, so a 0 for them comes from
// the length limit and not from a missing user. The 32-byte neighbours show that the limit itself
// is still allowed. The two "dup" rows hold the same digest, and a login that fits two rows is
// refused rather than given either level.
TEST_F(AccessStore, LoginNeedsExactlyOneRowWithNameAndDigest) {
  const std::string name32(32, 'n');
  const std::string name33(33, 'n');
  const std::string pass32(32, 'p');
  const std::string pass33(33, 'p');
  AddUser("alice", "wonder", "7");
  AddUser("nopass", "", "3");
  AddUser(name32.c_str(), "pw", "9");
  AddUser(name33.c_str(), "pw", "9");  // there, yet never looked up
  AddUser("longpass", pass32.c_str(), "10");
  AddUser("longerpass", pass33.c_str(), "10");
  AddUser("dup", "same", "1");
  AddUser("dup", "same", "2");
  AddUser("o'brien", "it's", "6");
  AddUser("nolevel", "pw", nullptr);
  AddUser("textlevel", "pw", " 12abc");
  // The log is emptied after the rows are in place, so the check at the end speaks for the logins
  // alone.
  TestLogClear();

  struct Case {
    const char* name;
    std::string user;
    std::string pass;
    int level;
  } cases[] = {
      {"right password", "alice", "wonder", 7},
      {"wrong password", "alice", "wander", 0},
      {"empty password for a user who has one", "alice", "", 0},
      {"names compare case by case", "Alice", "wonder", 0},
      {"unknown user", "bob", "wonder", 0},
      {"empty stored password, empty given", "nopass", "", 3},
      {"empty stored password, any other given", "nopass", "x", 0},
      {"32-byte name", name32, "pw", 9},
      {"33-byte name refused before any query", name33, "pw", 0},
      {"32-byte password", "longpass", pass32, 10},
      {"33-byte password refused before any query", "longerpass", pass33, 0},
      {"two rows with the same name and digest", "dup", "same", 0},
      {"quotes are plain characters of a name", "o'brien", "it's", 6},
      {"an SQL-looking name stays a plain value", "alice' or '1'='1", "", 0},
      {"an SQL-looking name with comment", "alice' --", "wonder", 0},
      {"an SQL-looking password stays a plain value", "nopass", "' or '1'='1", 0},
      {"a NULL level gives 0", "nolevel", "pw", 0},
      {"the level is read as a decimal integer", "textlevel", "pw", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VornsecGetUserLevel(sec_, c.user.c_str(), c.pass.c_str()), c.level);
  }
  EXPECT_EQ(VornsecGetUserLevel(sec_, nullptr, "wonder"), 0);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "alice", nullptr), 0);
  // Nothing about logins reaches the log, least of all a password or digest.
  EXPECT_TRUE(TestLogLines().empty());
}

// SQLite finds columns without regard to case, so a query would work for "level" and "LEVEL" as
// well. The 0 for them shows that the heading of the result is compared exactly. The columns have
// no type here, so the level stays the text "7" and is still read as 7.
TEST_F(AccessStore, LoginNeedsTheLevelColumnNamedExactlyLevel) {
  struct Case {
    const char* declared;
    int level;
  } cases[] = {{"Level", 7}, {"level", 0}, {"LEVEL", 0}, {"Lvl", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    ASSERT_TRUE(Exec(admin_, std::string("drop table Users; create table Users(UserName, "
                                         "Password, ") +
                                 c.declared + ")"));
    AddUser("alice", "wonder", "7");
    EXPECT_EQ(VornsecGetUserLevel(sec_, "alice", "wonder"), c.level);
  }
}

TEST_F(AccessStore, LoginWithoutUsersTableGivesZero) {
  ASSERT_TRUE(Exec(admin_, "drop table Users"));
  // The password is empty on purpose: a failed query must not be taken for a user who has no
  // password.
  EXPECT_EQ(VornsecGetUserLevel(sec_, "alice", ""), 0);
}

TEST_F(AccessStore, PasswordChanges) {
  const std::string long32(32, 'q');
  const std::string long33(33, 'q');
  struct User {
    std::string name;
    std::string pass;
    const char* level;
  };
  struct Login {
    std::string user;
    std::string pass;
    int level;
  };
  // The result is 1 only when the change was made to exactly one row. The logins in "after" then
  // check both sides: the new password opens with the user's old level, and the old one no longer
  // does. In the "twin" case the current password picks the row, so "two" changes the level-2 row
  // and the one opened by "one" keeps its password.
  struct Case {
    const char* name;
    std::vector<User> users;
    std::string user, newPass, curPass;
    int result;
    std::vector<Login> after;
  } cases[] = {
      {"first password over an empty one",
       {{"ann", "", "5"}},
       "ann",
       "s3cret",
       "",
       1,
       {{"ann", "s3cret", 5}, {"ann", "", 0}}},
      {"right current password",
       {{"bob", "old", "6"}},
       "bob",
       "new",
       "old",
       1,
       {{"bob", "new", 6}, {"bob", "old", 0}}},
      {"wrong current password changes nothing",
       {{"bob", "old", "6"}},
       "bob",
       "new",
       "wrong",
       0,
       {{"bob", "old", 6}, {"bob", "new", 0}}},
      {"empty current password for a user who has one",
       {{"bob", "old", "6"}},
       "bob",
       "new",
       "",
       0,
       {{"bob", "old", 6}}},
      {"empty new password refused",
       {{"bob", "old", "6"}},
       "bob",
       "",
       "old",
       0,
       {{"bob", "old", 6}, {"bob", "", 0}}},
      {"empty new password refused for a user without one",
       {{"ann", "", "5"}},
       "ann",
       "",
       "",
       0,
       {{"ann", "", 5}}},
      {"the same password again",
       {{"bob", "old", "6"}},
       "bob",
       "old",
       "old",
       1,
       {{"bob", "old", 6}}},
      {"unknown user", {{"bob", "old", "6"}}, "nobody", "new", "", 0, {{"bob", "old", 6}}},
      {"rows sharing name and password all change, result 0",
       {{"dup", "pw", "1"}, {"dup", "pw", "2"}},
       "dup",
       "new",
       "pw",
       0,
       {{"dup", "new", 0}, {"dup", "pw", 0}}},
      {"rows sharing only the name: the matching one changes",
       {{"twin", "one", "1"}, {"twin", "two", "2"}},
       "twin",
       "three",
       "two",
       1,
       {{"twin", "three", 2}, {"twin", "one", 1}, {"twin", "two", 0}}},
      {"32-byte new password",
       {{"bob", "old", "6"}},
       "bob",
       long32,
       "old",
       1,
       {{"bob", long32, 6}}},
      {"33-byte new password refused",
       {{"bob", "old", "6"}},
       "bob",
       long33,
       "old",
       0,
       {{"bob", "old", 6}}},
      {"33-byte current password refused",
       {{"bob", long33, "6"}},
       "bob",
       "new",
       long33,
       0,
       {{"bob", "new", 0}}},
      {"33-byte user name refused", {{long33, "old", "6"}}, long33, "new", "old", 0, {}},
      {"an SQL-looking new password is stored as its digest",
       {{"bob", "old", "6"}},
       "bob",
       "x'); drop table Users; --",
       "old",
       1,
       {{"bob", "x'); drop table Users; --", 6}}},
      {"an SQL-looking name stays a plain value",
       {{"bob", "old", "6"}},
       "bob' or '1'='1",
       "new",
       "old",
       0,
       {{"bob", "old", 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Exec(admin_, "delete from Users"));
    for (const User& u : c.users) AddUser(u.name.c_str(), u.pass.c_str(), u.level);
    EXPECT_EQ(VornsecNewPass(sec_, c.user.c_str(), c.newPass.c_str(), c.curPass.c_str()), c.result);
    // The outcome is read through logins and not from the column, so the same check fits rows
    // stored as a digest and rows rewritten by VornsecNewPass.
    for (const Login& login : c.after) {
      SCOPED_TRACE(login.user + " / " + login.pass);
      EXPECT_EQ(VornsecGetUserLevel(sec_, login.user.c_str(), login.pass.c_str()), login.level);
    }
  }
}

// Logins cannot show this outcome. They give 0 for two matching rows whether or not those rows
// were rewritten, so the stored texts are compared with the old digest instead.
TEST_F(AccessStore, SharedNameThatThePasswordOpensTwiceChangesNothing) {
  AddUser("dup", "pw", "1");
  AddUser("dup", "pw", "2");
  EXPECT_EQ(VornsecNewPass(sec_, "dup", "new", "pw"), 0);
  const std::string digest = Digest("dup", "pw");
  EXPECT_EQ(Column(admin_, "select Password from Users order by Level"),
            (std::vector<std::string>{digest, digest}));
}

// A changed password is stored derived, with a salt of its own each time:
// the same password twice gives two texts, and each opens the login.
TEST_F(AccessStore, ChangedPasswordIsStoredDerivedWithAFreshSalt) {
  // The levels also fix the order in which the texts come back: "order by Level" puts the row of
  // "a" first and that of "b" second.
  AddUser("a", "", "1");
  AddUser("b", "", "2");
  ASSERT_EQ(VornsecNewPass(sec_, "a", "same", ""), 1);
  ASSERT_EQ(VornsecNewPass(sec_, "b", "same", ""), 1);
  const std::vector<std::string> stored =
      Column(admin_, "select Password from Users order by Level");
  ASSERT_EQ(stored.size(), 2u);
  const std::string prefix =
      std::string(VORNSEC_KDF_PREFIX) + std::to_string(VORNSEC_KDF_ROUNDS) + "$";
  for (const std::string& s : stored) {
    EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
    // After the prefix and the round count come 32 hexadecimal digits of salt, a separator and 64
    // digits of key, that is 16 and 32 bytes.
    EXPECT_EQ(s.size(), prefix.size() + 32 + 1 + 64) << s;
  }
  EXPECT_NE(stored[0], stored[1]);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "a", "same"), 1);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "b", "same"), 2);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "a", "Same"), 0);
}

// An old digest still opens its login; changing the password moves it to
// the derived form, which the old password no longer opens.
TEST_F(AccessStore, OldDigestLogsInAndIsUpgradedByNewPass) {
  AddUser("old", "pw", "5");
  ASSERT_EQ(Column(admin_, "select Password from Users"),
            std::vector<std::string>{Digest("old", "pw")});
  EXPECT_EQ(VornsecGetUserLevel(sec_, "old", "pw"), 5);
  ASSERT_EQ(VornsecNewPass(sec_, "old", "pw2", "pw"), 1);
  const std::vector<std::string> stored = Column(admin_, "select Password from Users");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].rfind(VORNSEC_KDF_PREFIX, 0), 0u);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "old", "pw"), 0);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "old", "pw2"), 5);
  // And from the derived form on to another one.
  ASSERT_EQ(VornsecNewPass(sec_, "old", "pw3", "pw2"), 1);
  // This login proves that VornsecNewPass can check a current password in the derived form too,
  // since by then the digest is gone from the row.
  EXPECT_EQ(VornsecGetUserLevel(sec_, "old", "pw3"), 5);
}

// Stored texts that only look like the derived form open nothing.
TEST(VornsecPassMatches, MalformedStoredTextsMatchNothing) {
  char good[VORNSEC_STORED_BYTES];
  // Making the text needs the password alone, while matching also takes the user name, because the
  // older digest form is computed from it. The untouched text must match first; otherwise the
  // refusals below would prove nothing.
  ASSERT_EQ(VornsecMakeStored(good, "pw"), 1);
  ASSERT_EQ(VornsecPassMatches(good, "u", "pw"), 1);
  const std::string g = good;
  const std::string prefix = VORNSEC_KDF_PREFIX;
  // This is the position of the '$' that ends the round count. g.substr(rounds) therefore keeps
  // the separator, the salt and the key, and the cases can put another count in front. The "ZZ"
  // case replaces the two digits after that '$', so the length stays right and only the digits are
  // wrong.
  const size_t rounds = g.find('$', prefix.size());
  const std::string bad[] = {
      g.substr(0, g.size() - 1),                              // key one digit short
      g + "0",                                                // one too long
      prefix + "0" + g.substr(rounds),                        // no rounds
      prefix + "99999999" + g.substr(rounds),                 // past the bound
      prefix + "x" + g.substr(rounds),                        // not a number
      g.substr(0, rounds + 1) + "ZZ" + g.substr(rounds + 3),  // salt not hexadecimal
      "PBKDF2-SHA256" + g.substr(prefix.size() - 1),          // the prefix's case
      "",
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(VornsecPassMatches(b.c_str(), "u", "pw"), 0);
  }
  // A NULL column is not an empty password. Null matches nothing, while an empty stored text
  // matches the empty password and, as the list above shows, not "pw".
  EXPECT_EQ(VornsecPassMatches(nullptr, "u", "pw"), 0);
  EXPECT_EQ(VornsecPassMatches("", "u", ""), 1);
}

TEST_F(AccessStore, NewPassRefusesNullTexts) {
  AddUser("bob", "old", "6");
  EXPECT_EQ(VornsecNewPass(sec_, nullptr, "new", "old"), 0);
  EXPECT_EQ(VornsecNewPass(sec_, "bob", nullptr, "old"), 0);
  EXPECT_EQ(VornsecNewPass(sec_, "bob", "new", nullptr), 0);
  // A refused call must leave the row as it was, so the old password still opens it.
  EXPECT_EQ(VornsecGetUserLevel(sec_, "bob", "old"), 6);
}

TEST_F(AccessStore, LockedStoreGrantsNothingAtOnceAndRecoversAfterUnlock) {
  AddNetwork("127.0.0.0", "255.0.0.0", "31");
  AddUser("bob", "old", "6");
  // These two answers come before the lock, so the zeros that follow can be put down to the lock
  // and not to a bad row.
  ASSERT_EQ(VornsecGetNetLevel(sec_, "127.0.0.1"), 31);
  ASSERT_EQ(VornsecGetUserLevel(sec_, "bob", "old"), 6);

  // With SQLite's rollback journal an exclusive transaction keeps readers out as well as writers.
  // Each call must then report nothing granted, or no change made, instead of using an answer it
  // gave earlier.
  ASSERT_TRUE(Exec(admin_, "begin exclusive"));
  EXPECT_EQ(VornsecGetNetLevel(sec_, "127.0.0.1"), 0);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "bob", "old"), 0);
  EXPECT_EQ(VornsecNewPass(sec_, "bob", "new", "old"), 0);
  ASSERT_TRUE(Exec(admin_, "commit"));

  EXPECT_EQ(VornsecGetNetLevel(sec_, "127.0.0.1"), 31);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "bob", "old"), 6);
  // The change refused under the lock must not be carried out later, so "new" opens nothing until
  // the call below is made again.
  EXPECT_EQ(VornsecGetUserLevel(sec_, "bob", "new"), 0);
  EXPECT_EQ(VornsecNewPass(sec_, "bob", "new", "old"), 1);
}

// Runs sql on path in a process of its own, with no busy wait: 0 when it
// ran, else the engine's result code (or 255 when the child did not end).
int WriteFromAnotherProcess(const std::string& path, const char* sql) {
  // The child opens a connection of its own and leaves the inherited ones alone, as SQLite
  // connections must not be used across a fork. File locks are not inherited either, so the child
  // meets the parent's locks just as a separate program would.
  const pid_t pid = fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // _exit skips destructors and exit handlers, so the child does not tear down the parent's
    // fixture or flush its buffered output again. An exit status carries 8 bits, hence the mask.
    _exit(rc & 0xff);
  }
  int status = 0;
  // The test for a failed fork comes first, because waitpid with -1 would wait for any child.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

// The store keeps its statements prepared; every way out of every call must
// still leave no lock on the file, or another process's write would fail at
// once (the operator's tool, or vornhold-acl, has no busy wait either), and a
// schema another process changed must be read as changed.
TEST_F(AccessStore, EveryCallLeavesTheFileFreeForAnotherProcessToWrite) {
  AddNetwork("127.0.0.0", "255.0.0.0", "31");
  AddNetwork(nullptr, "255.0.0.0", "7");
  AddUser("bob", "pw", "6");
  AddUser("twice", "pw", "1");
  AddUser("twice", "pw", "2");
  struct Case {
    const char* name;
    int (*call)(Vornsec*);
    int want;
  } cases[] = {
      {"network matched", [](Vornsec* s) { return VornsecGetNetLevel(s, "127.0.0.1"); }, 31},
      {"network not matched", [](Vornsec* s) { return VornsecGetNetLevel(s, "10.0.0.1"); }, 0},
      // Stops at the first row that admits anyone.
      {"anyone admitted", [](Vornsec* s) { return VornsecAdmitsAnyone(s); }, 1},
      {"login", [](Vornsec* s) { return VornsecGetUserLevel(s, "bob", "pw"); }, 6},
      {"wrong password", [](Vornsec* s) { return VornsecGetUserLevel(s, "bob", "no"); }, 0},
      // Stops after the second row, with the statement not yet done.
      {"two rows", [](Vornsec* s) { return VornsecGetUserLevel(s, "twice", "pw"); }, 0},
      {"password changed and back",
       [](Vornsec* s) {
         return VornsecNewPass(s, "bob", "pw2", "pw") + VornsecNewPass(s, "bob", "pw", "pw2");
       },
       2},
      {"password unchanged", [](Vornsec* s) { return VornsecNewPass(s, "bob", "x", "no"); }, 0},
  };
  for (int round = 0; round < 2; ++round) {  // the second round runs kept statements
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round ? ", kept statement" : ""));
      EXPECT_EQ(c.call(sec_), c.want);
      // The write follows each call directly, so a lock left behind is pinned to the case that
      // left it. The inserted row cannot disturb later cases: its mask "1" does not parse, so it
      // never matches, and its level is 0. The sixteen inserts of both rounds therefore leave the
      // expected values unchanged.
      EXPECT_EQ(WriteFromAnotherProcess(path_, "insert into Networks values('9.9.9.9', '1', 0)"),
                0);
    }
  }
  // A schema changed elsewhere: the kept statements are prepared anew, and a
  // heading no longer named "Level" grants nothing.
  ASSERT_EQ(WriteFromAnotherProcess(path_,
                                    "drop table Users; create table Users(UserName, Password, "
                                    "level integer); insert into Users values('ann', '', 4)"),
            0);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "ann", ""), 0);
  // Besides removing the filler rows, this write shows that a login refused over its column
  // heading also released the file.
  EXPECT_EQ(WriteFromAnotherProcess(path_, "delete from Networks where Mask = '1'"), 0);
  // The heading becomes "Level" again, and Networks turns into a view that adds 1 to each level.
  // The stored 31 must now be read as 32, which a statement still bound to the old table could not
  // give.
  ASSERT_EQ(WriteFromAnotherProcess(path_,
                                    "alter table Users rename column level to Level; "
                                    "alter table Networks rename to N; create view Networks as "
                                    "select Address, Mask, Level + 1 as Level from N"),
            0);
  EXPECT_EQ(VornsecGetUserLevel(sec_, "ann", ""), 4);
  EXPECT_EQ(VornsecGetNetLevel(sec_, "127.0.0.1"), 32);
  // The insert goes to N because Networks is now a view, which takes no inserts.
  EXPECT_EQ(WriteFromAnotherProcess(path_, "insert into N values('8.8.8.8', '1', 0)"), 0);
}

}  // namespace

TEST(VornsecLogLine, AWindowsLinesThenTheNextWindowTellsHowManyWereHeldBack) {
  // VornsecLogLine takes the time in milliseconds and answers 0 to write the line, -1 to hold it
  // back, or a positive count: write it, and say how many were held back before it. The handle
  // needs no database here, only zeroed fields.
  Vornsec sec{};
  const long long t0 = 5000;
  for (int i = 0; i < VORNSEC_LOG_LINES; ++i) EXPECT_EQ(VornsecLogLine(&sec, t0 + i), 0) << i;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(VornsecLogLine(&sec, t0 + 100 + i), -1) << i;
  // The last millisecond of the window still belongs to it, so this line is held back as well and
  // makes 7 + 1 = 8. The window counts from its first line at t0, and the next one opens exactly
  // VORNSEC_LOG_WINDOW_MS later.
  EXPECT_EQ(VornsecLogLine(&sec, t0 + VORNSEC_LOG_WINDOW_MS - 1), -1);
  EXPECT_EQ(VornsecLogLine(&sec, t0 + VORNSEC_LOG_WINDOW_MS), 8);
  EXPECT_EQ(VornsecLogLine(&sec, t0 + VORNSEC_LOG_WINDOW_MS + 1), 0);
  // A clock that went back starts a window too, rather than silencing for ever.
  for (int i = 0; i < VORNSEC_LOG_LINES; ++i) VornsecLogLine(&sec, t0 + VORNSEC_LOG_WINDOW_MS + 2);
  // Two lines had already gone out in the second window, so the loop reaches the limit two lines
  // early and its last two are held back. Time 10 lies before that window's start, which opens a
  // new one and reports those 2.
  EXPECT_EQ(VornsecLogLine(&sec, 10), 2);  // two of those ten were held back
}
