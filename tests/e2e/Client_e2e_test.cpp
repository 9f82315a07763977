// The C++ client library (vorn::Connection) against the real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "RealServer.h"
#include "VornClient.h"

namespace {

// Drives the client library over loopback against a live server. SetUp writes a database and an
// access-control file, then starts the server on them before each test body. Tests build
// connection settings with Options, open a connection and judge the library by its outcome codes,
// the filled Result and the text left in why. A failed connect gives a null pointer, while a
// refused log-in still gives a connection, at level 0.
class ClientE2e : public RealServer {
 protected:
  void SetUp() override {
    // The names test the edges of value parsing: NULL against the empty string, text that starts
    // with a colon like the reply's own marker lines, and a 40-character value, 39 zeros and a 6.
    ASSERT_TRUE(
        WriteFiles("CREATE TABLE t(id INTEGER, name TEXT);"
                   "INSERT INTO t VALUES (1, 'bob'), (2, NULL), (3, ''),"
                   " (4, ':x'), (5, '!'), (6, printf('%040d', 6));",
                   {kLoopback31}, {kAlice, {"nopass", "", 31}}));
    ASSERT_TRUE(StartServer());
  }
  // Reads the port of the fixture's server when called, so a test that talks to another server, or
  // to a stopped one, must set the port afterwards.
  vorn::ConnectOptions Options(const std::string& user, const std::string& password) {
    vorn::ConnectOptions o;
    o.port = server.port();
    o.user = user;
    o.password = password;
    o.replyTimeoutMs = 5000;
    return o;
  }
};

TEST_F(ClientE2e, RunCollectsNamesRowsAndEveryKindOfValue) {
  std::string why;
  auto c = vorn::Connection::Open(Options("alice", "secret"), &why);
  ASSERT_NE(c, nullptr) << why;
  EXPECT_EQ(c->level(), 31);
  vorn::Result r;
  ASSERT_EQ(c->Run("SELECT id, name FROM t ORDER BY id", &r), vorn::kOk);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"id", "name"}));
  std::vector<vorn::Value> names;
  for (const auto& row : r.rows) names.push_back(row[1]);
  // A NULL arrives as nullopt and the empty string as "", so the two stay distinct.
  EXPECT_EQ(names, (std::vector<vorn::Value>{"bob", std::nullopt, "", ":x", "!",
                                             std::string(39, '0') + "6"}));
  EXPECT_TRUE(r.errors.empty());

  // An error: the message without its wire prefix; the connection goes on.
  ASSERT_EQ(c->Run("SELECT * FROM missing", &r), vorn::kServerError);
  EXPECT_EQ(r.errors, std::vector<std::string>{"no such table: missing"});
  EXPECT_FALSE(c->broken());
  ASSERT_EQ(c->Run("SELECT count(*) FROM t", &r), vorn::kOk);
  EXPECT_EQ(r.rows.at(0).at(0), vorn::Value("6"));

  // A request that would hold a request break is not sent.
  EXPECT_EQ(c->Run(std::string("SELECT 1\x03SELECT 2", 17), &r), vorn::kRefused);
  // An empty request succeeds without rows. The count row read earlier must be gone from r by now,
  // so old results don't leak into a later call.
  EXPECT_EQ(c->Run("", &r), vorn::kOk);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_FALSE(c->broken());
}

TEST_F(ClientE2e, StreamStopsCallingButReadsTheReplyToItsEnd) {
  std::string why;
  auto c = vorn::Connection::Open(Options("alice", "secret"), &why);
  ASSERT_NE(c, nullptr) << why;
  int rows = 0;
  std::string raw;
  vorn::ReplyHandlers h;
  // Returns true for the first row and false for the second, so the handler sees two of the six
  // rows.
  h.row = [&rows](const vorn::RowView&) { return ++rows < 2; };
  h.raw = [&raw](std::string_view b) { raw.append(b); };
  EXPECT_EQ(c->Stream("SELECT id FROM t ORDER BY id", h), vorn::kOk);
  EXPECT_EQ(rows, 2);
  // The raw handler still gets bytes after the row handler has declined more, down to the four
  // that end the reply.
  EXPECT_EQ(raw.substr(raw.size() - 4), ":OK\x03");
  vorn::Result r;
  // Had the four remaining rows been left unread, this request would take them for its own reply.
  ASSERT_EQ(c->Run("SELECT 42", &r), vorn::kOk);
  EXPECT_EQ(r.rows.at(0).at(0), vorn::Value("42"));
}

TEST_F(ClientE2e, ChangePasswordSendsTheNewPasswordFirst) {
  std::string why;
  auto c = vorn::Connection::Open(Options("alice", "secret"), &why);
  ASSERT_NE(c, nullptr) << why;
  // The new password is the first argument and the current one the second, so here the current one
  // is wrong and the server refuses.
  EXPECT_EQ(c->ChangePassword("fresh", "wrong", &why), vorn::kServerError);
  EXPECT_EQ(why, "NEWPASS failed");
  // NEWPASS separates its two arguments with a space, so a password holding one is refused by the
  // client itself.
  EXPECT_EQ(c->ChangePassword("has space", "secret", &why), vorn::kRefused);
  ASSERT_EQ(c->ChangePassword("fresh", "secret", &why), vorn::kOk) << why;
  c.reset();
  // The old password no longer works: the log-in is refused, which shows as level 0 and not as a
  // null pointer.
  EXPECT_EQ(vorn::Connection::Open(Options("alice", "secret"), &why)->level(), 0);
  EXPECT_EQ(vorn::Connection::Open(Options("alice", "fresh"), &why)->level(), 31);
  // DEL (127) is a byte the server's PASS keeps, so a password may hold it.
  auto d = vorn::Connection::Open(Options("alice", "fresh"), &why);
  ASSERT_NE(d, nullptr) << why;
  ASSERT_EQ(d->ChangePassword("del\x7f", "fresh", &why), vorn::kOk) << why;
  // Byte 128 is just past DEL and is refused, which marks the upper end of the range.
  EXPECT_EQ(d->ChangePassword("x\x80", "del\x7f", &why), vorn::kRefused);
  d.reset();
  EXPECT_EQ(vorn::Connection::Open(Options("alice", "del\x7f"), &why)->level(), 31);

  // A user without a password sets a first one with the new password alone.
  auto n = vorn::Connection::Open(Options("nopass", ""), &why);
  ASSERT_NE(n, nullptr) << why;
  ASSERT_EQ(n->ChangePassword("first", "", &why), vorn::kOk) << why;
  EXPECT_EQ(vorn::Connection::Open(Options("nopass", "first"), &why)->level(), 31);
}

TEST_F(ClientE2e, OpenFailuresAreMessages) {
  std::string why;
  vorn::ConnectOptions o = Options("alice", "secret");
  // The .invalid top-level domain is reserved and never resolves, so this fails at name lookup,
  // before any connect.
  o.host = "no-such-host.invalid";
  EXPECT_EQ(vorn::Connection::Open(o, &why), nullptr);
  EXPECT_NE(why.find("no IPv4 address"), std::string::npos) << why;
  // Kept before Stop, so that the later attempt goes to a port where nothing listens any more.
  int port = server.port();
  ASSERT_EQ(server.Stop(), 0);
  o = Options("alice", "secret");
  o.port = port;
  EXPECT_EQ(vorn::Connection::Open(o, &why), nullptr);
  EXPECT_NE(why.find("nothing accepted the connection"), std::string::npos) << why;
}

// A server that ends the connection is told at once, not after the reply
// time-out: while the connection is idle (ClosedByServer, with what the
// server said last) and while a reply is awaited (kClosed).
TEST_F(ClientE2e, AClosedConnectionIsToldAtOnce) {
  // A second server on the same files, since the idle limit of 200 ms is wanted in this test
  // alone.
  ServerProcess strict{dir};
  ASSERT_TRUE(strict.Start(db, acl, {"--txn-idle-timeout", "200"}));
  vorn::ConnectOptions o = Options("alice", "secret");
  o.port = strict.port();
  // Far above the 10 seconds allowed below, so a client that merely waited for its time-out would
  // fail the test.
  o.replyTimeoutMs = 30000;
  std::string why;
  auto c = vorn::Connection::Open(o, &why);
  ASSERT_NE(c, nullptr) << why;
  vorn::Result r;
  // The open transaction is what the idle limit applies to.
  ASSERT_EQ(c->Run("BEGIN", &r), vorn::kOk);
  ASSERT_TRUE(strict.WaitForLog("idle"));
  std::string said;
  // Polls for up to 2 seconds (200 times 10 ms), as the close may reach the client a little after
  // the server logs it.
  for (int i = 0; i < 200 && !c->ClosedByServer(&said); i++) usleep(10000);
  EXPECT_TRUE(c->broken());
  EXPECT_EQ(said, "transaction idle timeout, rolled back");

  c = vorn::Connection::Open(o, &why);
  ASSERT_NE(c, nullptr) << why;
  // A healthy idle connection must not be reported as closed.
  EXPECT_FALSE(c->ClosedByServer(&said));
  ASSERT_EQ(strict.Stop(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Run("SELECT 1", &r), vorn::kClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(c->broken());
  EXPECT_STREQ(vorn::OutcomeText(vorn::kClosed), "the server closed the connection");
}

// Every storage class, tricky bytes included, bound by the server and read
// back with its class; SQLite holds each with the class it was bound as.
TEST_F(ClientE2e, BoundValuesArriveWithTheirTypesAndBytesIntact) {
  std::string why;
  auto c = vorn::Connection::Open(Options("alice", "secret"), &why);
  ASSERT_NE(c, nullptr) << why;
  ASSERT_TRUE(c->typed());
  std::string everyByte;
  for (int b = 0; b < 256; b++) everyByte.push_back(static_cast<char>(b));
  struct Case {
    const char* name;
    vorn::Param param;
    // The class letter from the reply: i, r, t or b, and 0 for NULL.
    char kind;
    std::string bytes;  // as the reply brings them
    const char* stored;  // typeof() in the file
  } cases[] = {
      {"null", vorn::Param::Null(), 0, "", "null"},
      {"int64 max", vorn::Param::Integer(INT64_MAX), 'i', "9223372036854775807", "integer"},
      {"int64 min", vorn::Param::Integer(INT64_MIN), 'i', "-9223372036854775808", "integer"},
      {"17 digits", vorn::Param::Real(0.1 + 0.2), 'r', "0.30000000000000004", "real"},
      {"infinity", vorn::Param::Real(-HUGE_VAL), 'r', "-inf", "real"},
      {"empty text", vorn::Param::Text(""), 't', "", "text"},
      {"separators", vorn::Param::Text(std::string("a\0\r\n\x03:OK\x03", 10)), 't',
       std::string("a\0\r\n\x03:OK\x03", 10), "text"},
      {"empty blob", vorn::Param::Blob(""), 'b', "", "blob"},
      {"every byte", vorn::Param::Blob(everyByte), 'b', everyByte, "blob"},
  };
  vorn::Result r;
  // Column x has no declared type, hence no affinity: SQLite converts nothing on insert, and
  // typeof shows the class that was bound.
  ASSERT_EQ(c->Run("CREATE TABLE v(k INTEGER PRIMARY KEY, x)", &r), vorn::kOk);
  long long key = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(c->Run("INSERT INTO v(x) VALUES(?)", {k.param}, &r), vorn::kOk);
    EXPECT_EQ(r.changes, 1);
    // k is the INTEGER PRIMARY KEY and so the rowid, which lets the next query fetch exactly this
    // row.
    key = r.lastRowid;
    ASSERT_EQ(c->Run("SELECT x, typeof(x) FROM v WHERE k = ?", {vorn::Param::Integer(key)}, &r),
              vorn::kOk);
    ASSERT_EQ(r.rows.size(), 1u);
    // Neither the untyped column nor the typeof expression has a declared type.
    EXPECT_EQ(r.decltypes, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(r.kinds.at(0).at(0), k.kind);
    // The placeholder keeps a NULL from passing as an empty text or blob, whose bytes are empty
    // too.
    EXPECT_EQ(r.rows[0][0].value_or("(null)"), k.kind ? k.bytes : "(null)");
    EXPECT_EQ(r.rows[0][1], vorn::Value(k.stored));
  }
  // Parameters that look like SQL are values, never SQL.
  ASSERT_EQ(c->Run("SELECT ?", {vorn::Param::Text("1; DROP TABLE v")}, &r), vorn::kOk);
  EXPECT_EQ(r.rows.at(0).at(0), vorn::Value("1; DROP TABLE v"));
  // Many sets in one request; a failing one undoes the sets of its request
  // and comes with SQLite's extended result code.
  ASSERT_EQ(c->RunMany("INSERT INTO v(k) VALUES(?)",
                       {{vorn::Param::Integer(100)}, {vorn::Param::Integer(100)}}, &r),
            vorn::kServerError);
  // The extended code is 19 (SQLITE_CONSTRAINT) plus 6 times 256, which makes 1555.
  EXPECT_EQ(r.errorCode, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_EQ(r.errors, std::vector<std::string>{"UNIQUE constraint failed: v.k"});
  ASSERT_EQ(c->Run("SELECT count(*) FROM v WHERE k = 100", &r), vorn::kOk);
  // The first set inserted 100 and the second collided with it; zero rows show that the first was
  // undone as well.
  EXPECT_EQ(r.rows.at(0).at(0), vorn::Value("0"));
  EXPECT_FALSE(c->broken());
}

// Needs no fixture: the function works on the text alone.
TEST(ClientErrorMessage, WirePrefixesAreRemoved) {
  EXPECT_EQ(vorn::ErrorMessage(":Err : SQL error : near \"x\": syntax error"),
            "near \"x\": syntax error");
  EXPECT_EQ(vorn::ErrorMessage(":Err : PPRAGMA : NEWPASS failed"), "NEWPASS failed");
  // This bare keyword is replaced by a readable sentence, so only a part of it is checked.
  EXPECT_NE(vorn::ErrorMessage(":Err : MAXRECORDS ").find("row limit"), std::string::npos);
  // This form has no space before its second colon, and the trailing space is trimmed.
  EXPECT_EQ(vorn::ErrorMessage(":Err: Server Busy "), "Server Busy");
}

}  // namespace
