// End-to-end tests of the bounds a determined client meets: one call that
// would outrun the time limit, a value beyond the heap cap, an owner that
// keeps its transaction alive with commands or by beginning anew, a
// transaction the server's stop ended, and a stop signal during a request.
// The real server over loopback; every wait is bounded, and apart from a
// reply that must come long before a runaway row would have ended, nothing
// asserts how long anything took, only what arrived.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "RealServer.h"
#include "SqliteScratch.h"

namespace {

const std::string kOk = ":OK\r";
const std::string kLost = ":Err : transaction rolled back\r:OK\r";

// Inserts without end: stopped only by the time limit or the stop signal.
const char* const kRunawayInsert =
    "INSERT INTO t SELECT x, 'runaway' FROM (WITH RECURSIVE c(x) AS (SELECT 1000 UNION ALL "
    "SELECT x + 1 FROM c) SELECT x FROM c)";

class Bounds : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFiles("CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT);",
                           {{"127.0.0.0", "255.0.0.0", 63}}, {{"alice", "secret", 63}}));
  }

  void Open(Client* c) { ASSERT_TRUE(RealServer::Open(c, 63)); }

  std::string Ask(Client* c, const std::string& request, int timeoutMs = 30000) {
    std::string reply;
    EXPECT_TRUE(c->Ask(request, &reply, timeoutMs)) << request;
    return reply;
  }

  static std::vector<std::string> ColumnOf(const std::string& path, const std::string& sql) {
    sqlite3* own = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &own), SQLITE_OK);
    std::vector<std::string> values = Column(own, sql);
    sqlite3_close(own);
    return values;
  }
  std::vector<std::string> FileColumn(const std::string& sql) { return ColumnOf(db, sql); }

  // The scene of the turn tests: owner holds a transaction with one row in
  // it, and waiter's count of the rows waits for it.
  void OwnerAndWaiter(Client* owner, Client* waiter) {
    Open(owner);
    Open(waiter);
    EXPECT_EQ(Ask(owner, "BEGIN"), kOk);
    EXPECT_EQ(Ask(owner, "INSERT INTO t VALUES(1, 'owner')"), kOk);
    ASSERT_TRUE(waiter->Send("SELECT count(*) AS n FROM t\n"));
  }
};

// Each of these once held every client for seconds inside one call, where the
// time limit is never looked at. Each now ends with an error (or its result)
// while another client, asking meanwhile, is answered.
TEST_F(Bounds, CostliestSingleCallsEndWhileAnotherClientIsAnswered) {
  ASSERT_TRUE(StartServer({"--statement-timeout", "1000", "--max-value-bytes", "67108864"}));
  struct Case {
    const char* sql;
    const char* reply;
  };
  const Case cases[] = {
      {"SELECT printf('%.2147483647c', 'x')", ":Err : SQL error : string or blob too big\r:OK\r"},
      {"SELECT format('%2147483647d', 1)", ":Err : SQL error : string or blob too big\r:OK\r"},
      {"SELECT printf('%.*c', 200000000, 'a')", ":Err : SQL error : string or blob too big\r:OK\r"},
      {"SELECT length(printf('%*s', 1000, 'a')) AS n", ":H1:1 n\r:R\r1000\r:OK\r"},
      {"SELECT instr(printf('%.*c', 30000000, 'a'), printf('%.*c', 30000, 'a') || 'b') AS n",
       ":H1:1 n\r:R\r0\r:OK\r"},
      {"SELECT length(replace(printf('%.*c', 30000000, 'a'), printf('%.*c', 30000, 'a') || 'b', "
       "'x')) AS n",
       ":H1:1 n\r:R\r30000000\r:OK\r"},
      {"SELECT printf('%.*c', 30000000, 'a') LIKE '%' || printf('%.*c', 30000, 'a') || 'b'",
       ":Err : SQL error : like: value and pattern too long together\r:OK\r"},
      {"SELECT trim(printf('%.*c', 30000000, 'a'), printf('%.*c', 30000, 'b'))",
       ":Err : SQL error : trim: value and pattern too long together\r:OK\r"},
      {"SELECT length(zeroblob(4e8) || zeroblob(4e8))",
       ":Err : SQL error : string or blob too big\r:OK\r"},
      {"PRAGMA case_sensitive_like = 1", ":Err : SQL error : not authorized\r:OK\r"},
  };
  // Many costly calls in one row: the engine looks at the time only between
  // rows, the server's gate at every large value and replaced call.
  std::string many = "SELECT ";
  for (int i = 0; i < 200; ++i) many += std::string(i ? ", " : "") + "length(upper(p))";
  many += " FROM (SELECT printf('%.*c', 30000000, 'a') AS p)";
  std::string lengths = "SELECT ";
  for (int i = 0; i < 1000; ++i) lengths += std::string(i ? ", " : "") + "length(p)";
  lengths += " FROM (SELECT printf('%.*c', 60000000, 'a') AS p)";
  const std::string interrupted = ":Err : SQL error : interrupted\r:OK\r";
  const Case rows[] = {{many.c_str(), interrupted.c_str()}, {lengths.c_str(), interrupted.c_str()}};
  Client hog, other;
  Open(&hog);
  Open(&other);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(rows), std::end(rows));
  for (const Case& k : all) {
    SCOPED_TRACE(std::string(k.sql).substr(0, 200));
    ASSERT_TRUE(hog.Send(std::string(k.sql) + "\n"));
    EXPECT_EQ(Ask(&other, ":PPRAGMA VER"), kVerReply);
    std::string reply;
    ASSERT_TRUE(hog.ReadReply(&reply, '\r', 30000));
    EXPECT_EQ(reply, k.reply);
  }
}

// A row of many columns that each load a long stored value: the engine makes
// no jump between them, where it would look at the time, and loads each
// into the one buffer, which the allocation gate never sees. The read gate
// ends it at the time limit; without it this row ran on for about 16 s. In
// either layout the failure is the time limit's, and the next request reads
// again.
// In both journal modes: a rollback in WAL mode reads pages back from the
// file, through the same gate.
class ReadGate : public Bounds, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadGate, ARowOfLongStoredValuesEndsAtTheTimeLimit) {
  {
    sqlite3* own = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &own), SQLITE_OK);
    EXPECT_EQ(Column(own, "CREATE TABLE big(p)"), std::vector<std::string>{});
    EXPECT_EQ(Column(own, "INSERT INTO big VALUES(printf('%.*c', 60000000, 'x'))"),
              std::vector<std::string>{});
    sqlite3_close(own);
  }
  ASSERT_TRUE(StartServer({"--statement-timeout", "300", "--journal-mode", GetParam()}));
  std::string row = "SELECT ";
  for (int i = 0; i < 1000; ++i) row += std::string(i ? ", " : "") + "unicode(p)";
  row += " FROM big";
  Client c;
  Open(&c);
  constexpr int kWellPastTheLimitMs = 8000;
  EXPECT_EQ(Ask(&c, row, kWellPastTheLimitMs), ":Err : SQL error : interrupted\r:OK\r");
  EXPECT_EQ(Ask(&c, "SELECT length(p) AS n FROM big"), ":H1:1 n\r:R\r60000000\r:OK\r");
  // Inside a transaction the engine rolls it back, as after any failed read
  // of the file; the file is left as it was, and writes go on.
  EXPECT_EQ(Ask(&c, "BEGIN"), kOk);
  EXPECT_EQ(Ask(&c, "INSERT INTO t VALUES(1, 'in the transaction')"), kOk);
  EXPECT_EQ(Ask(&c, row, kWellPastTheLimitMs), ":Err : SQL error : interrupted\r" + kLost);
  EXPECT_EQ(Ask(&c, "ROLLBACK"), kOk);
  EXPECT_EQ(Ask(&c, "INSERT INTO t VALUES(2, 'after')"), kOk);
  EXPECT_EQ(FileColumn("SELECT group_concat(id) FROM t"), std::vector<std::string>{"2"});
  std::string typed = Ask(&c, ":PPRAGMA TYPED");
  ASSERT_NE(typed.find(":PPRAGMA TYPED MODE "), std::string::npos) << typed;
  EXPECT_EQ(Ask(&c, row, kWellPastTheLimitMs), ":E9:0:11 interrupted\r:C0:0:0\r:OK\r");
  EXPECT_TRUE(server.WaitForLog("interrupted after 300 ms")) << server.LogText();
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReadGate, ::testing::Values("delete", "wal"));

// The engine's answers of the replaced built-ins are kept: compared with
// SQLite itself on the same calls.
TEST_F(Bounds, ReplacedBuiltInsAnswerAsTheEngineDoes) {
  ASSERT_TRUE(StartServer());
  const char* const calls[] = {
      "instr('abcabc', 'ca')",
      "instr('héllo wörld', 'wö')",
      "instr('abc', '')",
      "instr(NULL, 'a')",
      "instr('a', NULL)",
      "instr(x'00010203', x'0203')",
      "instr(x'616263', 'c')",
      "instr(12345, 34)",
      "instr('abc', 'abcd')",
      "instr('a' || char(128) || 'b', char(128))",
      "replace('aaaa', 'aa', 'b')",
      "replace('abc', '', 'x')",
      "replace(NULL, 'a', 'b')",
      "replace('abc', 'b', NULL)",
      "replace(123123, 2, 9)",
      "replace(x'610062', x'00', 'z')",
      "typeof(replace(5, 'x', 'y'))",
      "printf('%d|%5.2f|%-4s|%q|%Q|%w|%c|%%', 42, 3.14159, 'ab', 'it''s', NULL, 'a\"b', 'xyz')",
      "printf('%*d|%.*s|%,d|%!.3g', 6, 7, 2, 'abcdef', 1234567, 0.1)",
      "format('%s and %s', 'this', 'that')",
      "printf()",
      "printf(NULL, 1)",
      "'abc' LIKE 'A%'",
      "'a_c' LIKE 'a\\_c' ESCAPE '\\'",
      "'abc' GLOB 'a*'",
      "trim('xxaxx', 'x')",
      "ltrim('  a  ')",
      "rtrim('abcba', 'ab')",
      "length('héllo')",
      "length('a' || char(0) || 'b')",
      "length(x'00ff00')",
      "length(12.5)",
      "length(NULL)",
      "length(CAST(x'61c3a9' || x'80' || x'62' AS TEXT))",
  };
  Client c;
  Open(&c);
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    const std::vector<std::string> want =
        ColumnOf(":memory:", std::string("SELECT quote(") + call + ")");
    ASSERT_EQ(want.size(), 1u);
    // quote() of the server's value, made by the engine, matches the engine's.
    WireReply quoted;
    ASSERT_TRUE(c.Send(std::string("SELECT quote(") + call + ") AS v\n"));
    ASSERT_TRUE(c.ReadDecoded(&quoted));
    ASSERT_EQ(quoted.rows.size(), 1u);
    EXPECT_EQ(quoted.rows[0][0].value_or("NULL?"), want[0]);
  }
}

TEST_F(Bounds, AValueBeyondTheHeapCapIsRefusedAndTheServerGoesOn) {
  ASSERT_TRUE(StartServer({"--max-value-bytes", "1000000000", "--max-memory", "134217728"}));
  Client c;
  Open(&c);
  EXPECT_EQ(Ask(&c, "SELECT length(zeroblob(4e8) || zeroblob(4e8))"),
            ":Err : SQL error : out of memory\r:OK\r");
  const long rss = server.RssKb();
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 200 * 1024) << "resident KiB " << rss;
  EXPECT_EQ(Ask(&c, "SELECT length(hex(zeroblob(1e6))) AS n"), ":H1:1 n\r:R\r2000000\r:OK\r");
}

// A stop of the server's ends the transaction: the client hears it, and
// nothing it sends afterwards commits on its own.
TEST_F(Bounds, AnInterruptedTransactionIsReportedAndNothingCommitsPiecemeal) {
  ASSERT_TRUE(StartServer({"--statement-timeout", "300"}));
  Client a, b;
  Open(&a);
  Open(&b);
  EXPECT_EQ(Ask(&a, "BEGIN"), kOk);
  EXPECT_EQ(Ask(&a, "INSERT INTO t VALUES(1, 'a')"), kOk);
  EXPECT_EQ(Ask(&a, kRunawayInsert),
            ":Err : SQL error : interrupted\r:Err : transaction rolled back\r:OK\r");
  // The handle is free for others at once.
  EXPECT_EQ(Ask(&b, "INSERT INTO t VALUES(10, 'b')"), kOk);
  EXPECT_EQ(Ask(&a, "INSERT INTO t VALUES(2, 'a')"), kLost);
  EXPECT_EQ(Ask(&a, ":PPRAGMA EXEC 1 1"), "\r" + kLost);
  EXPECT_EQ(Ask(&a, "COMMIT"), kLost);
  EXPECT_EQ(Ask(&a, "ROLLBACK; SELECT 1"), kLost);
  EXPECT_EQ(Ask(&a, " rollback ; "), kOk);
  // A new session from here, and every client is still judged: what no level
  // may do is still refused.
  EXPECT_EQ(Ask(&a, "INSERT INTO t VALUES(3, 'a')"), kOk);
  EXPECT_EQ(Ask(&b, "CREATE TEMP TABLE x(a)").rfind(":Err : SQL error : not authorized", 0), 0u);
  ASSERT_TRUE(server.WaitForLog("rolled back by the server: interrupted"));
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(FileColumn("SELECT group_concat(id) FROM t"), std::vector<std::string>{"3,10"});
}

struct KeepAlive {
  const char* name;
  std::vector<std::string> args;
  const char* keepAlive;  // sent by the owner every 200 ms
  const char* closeLine;
};

class OwnerBounds : public Bounds, public ::testing::WithParamInterface<KeepAlive> {};

// An owner that keeps sending still loses its transaction: commands do not
// count as activity, and SQL does not outlast the transaction time limit.
TEST_P(OwnerBounds, AKeepAliveOwnerIsRolledBackAndTheWaitingClientServed) {
  const KeepAlive& k = GetParam();
  ASSERT_TRUE(StartServer(k.args));
  Client owner, waiter;
  OwnerAndWaiter(&owner, &waiter);
  std::string closing;
  for (int i = 0; i < 100; ++i) {
    std::string reply;
    ASSERT_TRUE(owner.Send(std::string(k.keepAlive) + "\n"));
    if (!owner.ReadReply(&reply, '\r', 5000)) break;
    if (reply.find("rolled back") != std::string::npos) {
      closing = reply;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (closing.empty()) {
    ASSERT_TRUE(owner.ReadToClose(&closing, 10000));
  }
  EXPECT_NE(closing.find(k.closeLine), std::string::npos) << closing;
  std::string reply;
  ASSERT_TRUE(waiter.ReadReply(&reply, '\r', 10000));
  EXPECT_EQ(reply, ":H1:1 n\r:R\r0\r:OK\r");
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, OwnerBounds,
    ::testing::Values(KeepAlive{"Commands",
                                {"--txn-idle-timeout", "1000"},
                                ":PPRAGMA VER",
                                ":Err : transaction idle timeout, rolled back"},
                      KeepAlive{"Sql",
                                {"--txn-idle-timeout", "1000", "--txn-max-ms", "1500"},
                                "SELECT 1",
                                ":Err : transaction time limit, rolled back"}),
    [](const ::testing::TestParamInfo<KeepAlive>& i) { return i.param.name; });

// "COMMIT; BEGIN" in one request would never leave the handle free.
TEST_F(Bounds, AnOwnerThatCommitsAndBeginsAgainGoesBehindTheWaitingClient) {
  ASSERT_TRUE(StartServer({"--txn-max-ms", "1000"}));
  Client owner, waiter;
  OwnerAndWaiter(&owner, &waiter);
  std::string reply;
  EXPECT_FALSE(waiter.ReadReply(&reply, '\r', 300)) << reply;
  EXPECT_EQ(Ask(&owner, "COMMIT; BEGIN; INSERT INTO t VALUES(2, 'owner')"),
            ":Err : transaction ended while other clients wait: the rest of the request was not "
            "run\r:OK\r");
  ASSERT_TRUE(waiter.ReadReply(&reply));
  EXPECT_EQ(reply, ":H1:1 n\r:R\r1\r:OK\r");
  // Nobody waits now: the same request runs whole, and each transaction it
  // begins has the whole time limit (1 s) again.
  EXPECT_EQ(Ask(&owner, "BEGIN; INSERT INTO t VALUES(2, 'owner'); COMMIT; BEGIN"), kOk);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(Ask(&owner, "COMMIT; BEGIN"), kOk) << i;
  }
  EXPECT_EQ(Ask(&owner, "COMMIT"), kOk);
}

TEST_F(Bounds, SigtermInterruptsARunningRequestAndItsTransactionIsRolledBack) {
  ASSERT_TRUE(StartServer());
  Client a;
  Open(&a);
  EXPECT_EQ(Ask(&a, "BEGIN"), kOk);
  EXPECT_EQ(Ask(&a, "INSERT INTO t VALUES(1, 'a')"), kOk);
  ASSERT_TRUE(a.Send(std::string(kRunawayInsert) + "\n"));
  // The request is running once a second client's VER waits behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.Stop(SIGTERM, 3000), 0);
  ASSERT_TRUE(server.WaitForLog("Statement of client 1 interrupted: the server is stopping"));
  ASSERT_TRUE(server.WaitForLog("rolled back by the server: interrupted"));
  EXPECT_EQ(FileColumn("SELECT count(*) FROM t"), std::vector<std::string>{"0"});
}

}  // namespace
