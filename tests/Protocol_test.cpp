// The conversation a client has with its record, byte for byte: requests sent
// by a real peer, served by VornctPoll against a real database, replies read
// at the peer.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "Alloc.h"
#include "Chink.h"
#include "ClientPair.h"
#include "Vornct.h"
#include "VornctInternal.h"

namespace {

const char kETX = 3;
// A reply to an accepted command starts with the terminator, then come the echo line and an :OK
// line. kUnknown has no leading terminator, so the two forms must not be mixed up in expected
// texts.
const std::string kVer = "\r:PPRAGMA VER Vornhold 0.4\r:OK\r";
const std::string kId = "\r:PPRAGMA ID 7\r:OK\r";
const std::string kUnknown = ":Err : PPRAGMA : Unknown command\r:OK\r";

// The same bytes with every CR as ETX: a line-mode exchange as ETX mode has it.
std::string InEtx(std::string s) {
  for (char& b : s) {
    if (b == '\r') b = kETX;
  }
  return s;
}

// t ends both lines and has to match the mode the connection is in when the reply is written: CR
// by default, kETX after :PPRAGMA ETX.
std::string SqlError(const std::string& message, char t = '\r') {
  return ":Err : SQL error : " + message + t + ":OK" + t;
}

// Gives each test three users whose last number is a mask of rights: 1 select, 2 update, 4 insert,
// 8 delete, 16 other actions including functions, 32 only functions and recursive queries. The
// level in effect is the user's mask AND the connection's network level. The replies below also
// count on a table t that holds (1, 'bob') and (2, NULL).
class Protocol : public ClientPair {
 protected:
  void SetUp() override {
    ClientPair::SetUp();
    AddUser("alice", "secret", 7);
    AddUser("root", "rootpw", 63);
    AddUser("carol", "", 31);  // no password yet
  }

  // A fresh connection logged in as root, with the given network level as the
  // effective level; optionally switched to ETX mode.
  void OpenAs(int level, bool etx = false, ClientPairOptions o = {}) {
    // root's mask of 63 has all six bits, so the AND leaves the network level as it is, for
    // example 63 AND 23 = 23. That lets a test choose a level by opening the connection with it,
    // without a user for each.
    o.netLevel = level;
    Open(o);
    ASSERT_EQ(Login("root", "rootpw"), level);
    if (etx) {
      // The switch takes effect within the reply: its first byte is still CR, the lines after it
      // end in ETX, so the exchange must wait for ETX although the request ended in CR.
      ASSERT_EQ(Exchange(":PPRAGMA ETX\r", kETX), "\r:PPRAGMA ETX MODE root\x03:OK\x03");
    }
  }

  // The first column of the first row of sql on the served database, "" when none.
  std::string Scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      // The text belongs to the statement and is copied before finalize frees it. If the prepare
      // failed st is still null, and finalizing null does nothing.
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

  struct Step {
    std::string request;
    std::string reply;
  };
  // Runs requests one after the other on the current connection.
  void Run(const std::vector<Step>& steps, char term = '\r') {
    // Steps share the connection, so a mode, user or level set by one holds for the next. A
    // mismatch is an EXPECT, so the later steps still run.
    for (const Step& s : steps) {
      SCOPED_TRACE(Printable(s.request));
      EXPECT_EQ(Printable(Exchange(s.request, term)), Printable(s.reply));
    }
  }
};

struct CommandCase {
  std::string request;  // with its line-mode terminator
  std::string reply;
};

// Each command alone on a fresh connection, not logged in.
const CommandCase kCommands[] = {
    {":PPRAGMA HUMAN\r", "\r:PPRAGMA HUMAN MODE\r:OK\r"},
    {":PPRAGMA HUMANE\r", "\r:PPRAGMA HUMAN MODE\r:OK\r"},
    {":PPRAGMA MACHINE\r", "\r:PPRAGMA MACHINE MODE\r:OK\r"},
    {":PPRAGMA VER\r", kVer},
    {":PPRAGMA VERSION\r", kVer},
    {":PPRAGMA ID\r", kId},
    {":PPRAGMA ETX\r", "\r:PPRAGMA ETX MODE \x03:OK\x03"},
    {":PPRAGMA USER alice\r", "\r:PPRAGMA USER alice\r:OK\r"},
    {":PPRAGMA USER abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN\r",
     "\r:PPRAGMA USER abcdefghijklmnopqrstuvwxyzABCDEF\r:OK\r"},
    {":PPRAGMA USER bob and more\r", "\r:PPRAGMA USER bob\r:OK\r"},
    {":PPRAGMA USER bo\xC3\xA9x\r", "\r:PPRAGMA USER bo\r:OK\r"},
    {":PPRAGMA USER a\x7Fz\tq\r", "\r:PPRAGMA USER a\x7Fz\r:OK\r"},
    {":PPRAGMA USER  bob\r", "\r:PPRAGMA USER \r:OK\r"},
    {":PPRAGMA USER\r", kUnknown},
    {":PPRAGMA PASS secret\r", "\r:PPRAGMA USELEVEL 0\r:OK\r"},
    {":PPRAGMA PASS\r", kUnknown},
    {":PPRAGMA EXEC 1\r", "\r:Err : PPRAGMA : EXEC args invalid\r:OK\r"},
    {":PPRAGMA EXEC one two\r", "\r:Err : PPRAGMA : EXEC args invalid\r:OK\r"},
    {":PPRAGMA EXEC 1 2\r", "\r:Err : PPRAGMA : EXEC Failed at 0\r:OK\r"},
    {":PPRAGMA NEWPASS \r", "\r:Err : PPRAGMA : NEWPASS arguments error (oldpass newpass)\r:OK\r"},
    {":PPRAGMA NEWPASS abcdefghijklmnopqrstuvwxyzABCDEFG\r",
     "\r:Err : PPRAGMA : user/pass max 32 chars\r:OK\r"},
    {":PPRAGMA NEWPASS new abcdefghijklmnopqrstuvwxyzABCDEFG\r",
     "\r:Err : PPRAGMA : user/pass max 32 chars\r:OK\r"},
    {":PPRAGMA NEWPASS abc\r", "\r:Err : PPRAGMA : NEWPASS failed\r:OK\r"},
    {":PPRAGMA NEWPASS\r", kUnknown},
    {":PPRAGMA FROB\r", kUnknown},
    {":PPRAGMA human\r", kUnknown},
    {":PPRAGMA \r", kUnknown},
    {":PPRAGMA  VER\r", kUnknown},
    // Not a command at all: the text goes to the engine as SQL.
    {":pprAGMA VER\r", SqlError("near \":pprAGMA\": syntax error")},
    {" :PPRAGMA VER\r", SqlError("near \":PPRAGMA\": syntax error")},
    {":PPRAGMA\r", SqlError("near \":PPRAGMA\": syntax error")},
};

// The table's limits in numbers: a user name of 40 letters is cut to 32, a password of 33 is
// refused outright. A name also ends at a blank, a tab or a byte above 0x7F, while 0x7F itself
// stays in. USER with two blanks names the empty user, but USER without any is an unknown command.
TEST_F(Protocol, EachCommandGetsItsExactReplyInLineMode) {
  for (const CommandCase& c : kCommands) {
    SCOPED_TRACE(Printable(c.request));
    Open({});
    EXPECT_EQ(Printable(Exchange(c.request, c.reply.back())), Printable(c.reply));
  }
}

TEST_F(Protocol, EachCommandGetsItsExactReplyInEtxMode) {
  for (const CommandCase& c : kCommands) {
    SCOPED_TRACE(Printable(c.request));
    Open({});
    ASSERT_EQ(Exchange(":PPRAGMA ETX\r", kETX), "\r:PPRAGMA ETX MODE \x03:OK\x03");
    // Both request and reply are translated from line mode, so one table serves both modes. The
    // ETX row becomes a repeated switch, whose reply now starts with ETX too.
    EXPECT_EQ(Printable(Exchange(InEtx(c.request), kETX)), Printable(InEtx(c.reply)));
  }
}

TEST_F(Protocol, ExchangeAsTheGatewayRunsIt) {
  Open({});
  Run({{":PPRAGMA VER\r", kVer}});
  // Literals are split after \x03 where a digit or a letter from a to f follows, because a hex
  // escape takes in every hex digit after it: \x03 and bob in one literal would not mean ETX and
  // bob.
  Run({{":PPRAGMA ETX\r", "\r:PPRAGMA ETX MODE \x03:OK\x03"},
       {":PPRAGMA USER alice\x03", "\x03:PPRAGMA USER alice\x03:OK\x03"},
       {":PPRAGMA PASS secret\x03", "\x03:PPRAGMA USELEVEL 7\x03:OK\x03"},
       {"SELECT id, name FROM t\x03",
        ":H1:2 id\x03:H2:4 name\x03:R\x03"
        "1\x03"
        "bob\x03"
        "2\x03"
        "!\x03:OK\x03"},
       {":PPRAGMA ETX\x03", "\x03:PPRAGMA ETX MODE alice\x03:OK\x03"}},
      kETX);
  EXPECT_EQ(client->term, kETX);
}

TEST_F(Protocol, LogInCombinesUserAndNetworkLevels) {
  // With network level 5, alice's 7 and root's 63 both come down to 5. A wrong password takes the
  // level to 0 at once, so the session loses the rights it had from the earlier login.
  Open({.netLevel = 5});
  Run({{":PPRAGMA USER alice\r", "\r:PPRAGMA USER alice\r:OK\r"},
       {":PPRAGMA PASS secret\r", "\r:PPRAGMA USELEVEL 5\r:OK\r"},  // 7 AND 5
       {"SELECT id FROM t\r", ":H1:2 id\r:R\r1\r2\r:OK\r"},
       // Naming another user keeps the level until the next PASS.
       {":PPRAGMA USER root\r", "\r:PPRAGMA USER root\r:OK\r"},
       {"SELECT id FROM t WHERE id = 1\r", ":H1:2 id\r:R\r1\r:OK\r"},
       {":PPRAGMA PASS wrong\r", "\r:PPRAGMA USELEVEL 0\r:OK\r"},
       {"SELECT id FROM t\r", SqlError("not authorized")},
       {":PPRAGMA PASS rootpw\r", "\r:PPRAGMA USELEVEL 5\r:OK\r"}});
  EXPECT_EQ(client->level, 5);
  EXPECT_STREQ(client->pass, "rootpw");
}

TEST_F(Protocol, StatementBeforeLogInIsRefused) {
  Run({{"SELECT id FROM t\r", SqlError("not authorized")},
       {"SELECT 1 AS one\r", SqlError("not authorized")}});
}

struct FramingCase {
  const char* name;
  bool etx;                          // switch to ETX mode first
  std::string bytes;                 // sent at once
  std::vector<std::string> replies;  // one per poll, then nothing more
};

// Strings with a NUL are built with their length, since a plain literal would end at it: 12 bytes
// of VER command, the NUL, 11 of ID and a CR make 25. Empty stretches between break bytes give no
// request, which is why CR LF counts as one end. In ETX mode CR and LF belong to the text, and NUL
// still breaks.
const FramingCase kFraming[] = {
    {"CR LF between requests", false, ":PPRAGMA VER\r\n:PPRAGMA ID\r\n", {kVer, kId}},
    {"LF alone ends a request", false, ":PPRAGMA VER\n:PPRAGMA ID\n", {kVer, kId}},
    {"runs of empty lines make no request",
     false,
     "\r\n\r\n\n\n:PPRAGMA VER\r\n\r\n\r\n\r\n\r:PPRAGMA ID\n\n\n\n\n",
     {kVer, kId}},
    {"only break bytes", false, std::string("\r\n\r\n\0\n\r", 7), {}},
    {"NUL ends a request in line mode",
     false,
     std::string(":PPRAGMA VER\0:PPRAGMA ID\r", 25),
     {kVer, kId}},
    {"ETX is no break in line mode",
     false,
     ":PPRAGMA VER\x03:PPRAGMA ID\r",
     {"\r:PPRAGMA VER Vornhold 0.4\r:OK\r"}},
    {"ETX mode keeps CR and LF inside a request",
     true,
     "SELECT\r\n1 AS x,\r2 AS\ny\x03",
     {":H1:1 x\x03:H2:1 y\x03:R\x03"
      "1\x03"
      "2\x03:OK\x03"}},
    {"ETX mode: NUL still ends a request",
     true,
     std::string("SELECT 1 AS x\0SELECT 2 AS y\x03", 28),
     {":H1:1 x\x03:R\x03"
      "1\x03:OK\x03",
      ":H1:1 y\x03:R\x03"
      "2\x03:OK\x03"}},
    {"ETX mode: runs of ETX make no request",
     true,
     "\x03\x03\x03:PPRAGMA VER\x03\x03\x03\x03\x03:PPRAGMA ID\x03",
     {InEtx(kVer), InEtx(kId)}},
    {"ETX command ended by one CR",
     false,
     ":PPRAGMA ETX\r:PPRAGMA USER alice\x03",
     {"\r:PPRAGMA ETX MODE root\x03:OK\x03", "\x03:PPRAGMA USER alice\x03:OK\x03"}},
    // The LF after the ETX command is judged in ETX mode: it stays in front of
    // the next request, which is then SQL.
    {"ETX command ended by CR LF makes the next command SQL",
     false,
     ":PPRAGMA ETX\r\n:PPRAGMA USER alice\x03",
     {"\r:PPRAGMA ETX MODE root\x03:OK\x03", SqlError("near \":PPRAGMA\": syntax error", kETX)}},
    {"several requests served one per poll",
     false,
     ":PPRAGMA VER\r:PPRAGMA ID\rSELECT 1 AS a\r:PPRAGMA VER\r",
     {kVer, kId, ":H1:1 a\r:R\r1\r:OK\r", kVer}},
};

TEST_F(Protocol, RequestsAreFramedAtBreakBytes) {
  for (const FramingCase& f : kFraming) {
    SCOPED_TRACE(f.name);
    OpenAs(31, f.etx);
    Send(f.bytes);
    for (const std::string& want : f.replies) {
      // Taken anew for each reply, because an ETX command in the middle of the bytes changes the
      // terminator for the replies after it.
      const char term = want.back();
      // One Poll serves one request even when several are already waiting; 1 means served. After
      // the last reply Poll must give 0, so break bytes left over are not taken for a request.
      ASSERT_EQ(Poll(), 1);
      EXPECT_EQ(Printable(ReadReply(term)), Printable(want));
    }
    EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(Printable(ReadAvailable()), "");
  }
  // The SQL-run USER of the CR LF case named nobody.
  EXPECT_STREQ(client->user, "root");
}

// The pieces have to be kept from one poll to the next. Nothing may be answered before the CR,
// since :PPRAGMA V and :PPRAGMA VER are different requests.
TEST_F(Protocol, RequestWaitsForItsTerminator) {
  Send(":PPRAGMA V");
  EXPECT_EQ(Poll(), 0);
  Send("ER");
  EXPECT_EQ(Poll(), 0);
  EXPECT_EQ(ReadAvailable(), "");
  Send("\r");
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(ReadReply(), kVer);
}

TEST_F(Protocol, RequestThatArrivedWholeIsServedByOneCallWhateverItsLength) {
  OpenAs(31);
  // Lengths around the read step of 2048 bytes: one read, a full read and a
  // short one, several full reads.
  for (size_t len : {10u, 2030u, 2047u, 2048u, 2049u, 6143u, 6144u, 9000u}) {
    SCOPED_TRACE(len);
    const std::string value(len, 'q');
    Send("SELECT '" + value + "' AS v\r");
    ASSERT_EQ(Poll(), 1);
    const std::string field = len > 32 ? ":F" + std::to_string(len) + " " + value : value;
    EXPECT_EQ(ReadReply(), ":H1:1 v\r:R\r" + field + "\r:OK\r");
  }
}

struct FieldCase {
  const char* name;
  std::string value;
  bool isNull;
  bool blob;
  std::string field;  // the field line(s) of the one row
};

// Framing keeps the field forms apart: NULL is a bare bang, so a text that is just a bang is
// framed as :F1, and a text starting with a colon cannot pass for a frame or an :OK line. Lengths
// are bytes, not characters: 17 letters of two bytes give :F34. An empty text and an empty BLOB
// look alike on the wire.
const FieldCase kFields[] = {
    {"32 bytes go plain", std::string(32, 'a'), false, false, std::string(32, 'a') + "\r"},
    {"33 bytes are framed", std::string(33, 'a'), false, false,
     ":F33 " + std::string(33, 'a') + "\r"},
    {"leading colon is framed", ":", false, false, ":F1 :\r"},
    {"leading bang is framed", "!x", false, false, ":F2 !x\r"},
    {"a lone bang is framed", "!", false, false, ":F1 !\r"},
    {"33 bytes with a leading colon", ":" + std::string(32, 'b'), false, false,
     ":F33 :" + std::string(32, 'b') + "\r"},
    {"colon inside goes plain", "a:b!", false, false, "a:b!\r"},
    {"empty text is a lone T", "", false, false, "\r"},
    {"NULL is a bang", "", true, false, "!\r"},
    {"the text NULL", "NULL", false, false, "NULL\r"},
    // A byte that ends a line in either mode, or a C string, would let a reader
    // take part of the value for a line of its own: such values carry their length.
    {"CR inside a short value is framed", "a\rb", false, false, ":F3 a\rb\r"},
    {"LF inside a short value is framed", "a\nb", false, false, ":F3 a\nb\r"},
    {"ETX inside a short value is framed", "a\x03:OK\x03", false, false, ":F6 a\x03:OK\x03\r"},
    {"a lone CR is framed", "\r", false, false, ":F1 \r\r"},
    {"other control bytes go plain", "a\tb\x01\x7f", false, false, "a\tb\x01\x7f\r"},
    {"a text that looks like a frame header", ":F3 abc", false, false, ":F7 :F3 abc\r"},
    {"multi-byte text framed by its byte length",
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
     false, false,
     ":F34 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\r"},
    {"a BLOB arrives whole, NUL bytes included", std::string("A\0B\0\xff", 5), false, true,
     std::string(":F5 A\0B\0\xff\r", 10)},
    {"a text with a NUL arrives whole", std::string("ab\0cd", 5), false, false,
     std::string(":F5 ab\0cd\r", 10)},
    {"an empty BLOB is a lone T", "", false, true, "\r"},
};

TEST_F(Protocol, FieldsAreEncodedByLengthAndFirstByte) {
  OpenAs(31);
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE(f.name);
    PutValue(1, f.isNull ? nullptr : f.value.data(), f.value.size(), f.blob);
    EXPECT_EQ(Printable(Exchange("SELECT v FROM vals WHERE k = 1\r")),
              Printable(":H1:1 v\r:R\r" + f.field + ":OK\r"));
  }
}

TEST_F(Protocol, HeaderLinesCarryWholeNamesWithTheirByteLength) {
  OpenAs(31);
  const std::string longName(300, 'n');
  // 2048 bytes is the longest name sent and 2049 the first refused; an empty name is refused as
  // well. The refusal comes even with WHERE 0, so it depends on the names and not on a row turning
  // up.
  const std::string longest(2048, 'w');
  const std::string tooLong(2049, 'w');
  const std::string refused = SqlError("a column name must be 1 to 2048 bytes long to be sent");
  Run({{"SELECT 1 AS " + longName + ", 2 AS \"\xC3\xA9\"\r",
        ":H1:300 " + longName + "\r:H2:2 \xC3\xA9\r:R\r1\r2\r:OK\r"},
       {"SELECT 1 AS " + longest + "\r", ":H1:2048 " + longest + "\r:R\r1\r:OK\r"},
       // Nothing of the statement runs, rows or not.
       {"SELECT 1 AS " + tooLong + "\r", refused},
       {"SELECT 1 AS \"\"\r", refused},
       {"SELECT 1 AS " + tooLong + " WHERE 0\r", refused}});
  // A name holding the terminator goes out whole, its length telling where
  // it ends (the request carries it through ETX mode).
  Run({{":PPRAGMA ETX\r", "\r:PPRAGMA ETX MODE root\x03:OK\x03"},
       {"SELECT 1 AS \"a\r:OK\rb\"\x03",
        ":H1:7 a\r:OK\rb\x03:R\x03"
        "1\x03:OK\x03"}},
      '\x03');
}

TEST_F(Protocol, SqlRepliesInMachineLayout) {
  OpenAs(31);
  // A statement without rows adds nothing, not even a header. Rows sent before a failing statement
  // stay in the reply, with the error after them. Effects stay too: the INSERT in front of the
  // failing SELECT is kept, and the next request finds id 3.
  Run({
      {"SELECT id FROM t WHERE id > 5\r", ":OK\r"},
      // Each statement's rows come under their own header.
      {"SELECT id FROM t; SELECT name FROM t\r",
       ":H1:2 id\r:R\r1\r2\r:H1:4 name\r:R\rbob\r!\r:OK\r"},
      {"SELECT 1 AS x; SELECT 'a', 'b'\r", ":H1:1 x\r:R\r1\r:H1:3 'a'\r:H2:3 'b'\r:R\ra\rb\r:OK\r"},
      {"SELECT id FROM t WHERE id > 5; SELECT name FROM t\r", ":H1:4 name\r:R\rbob\r!\r:OK\r"},
      {"INSERT INTO t VALUES (3, 'c'); SELECT id FROM nosuch\r", SqlError("no such table: nosuch")},
      {"SELECT id FROM t WHERE id = 3; SELECT nosuch FROM t\r",
       ":H1:2 id\r:R\r3\r" + SqlError("no such column: nosuch")},
  });
}

// An error line quotes names from the schema, which whoever made them chose:
// the bytes that end lines go escaped, so the line cannot end early.
TEST_F(Protocol, AnErrorLineCannotBeEndedByStoredText) {
  Sql("CREATE TABLE forged(\"a\r:OK\r:H1:1 x\r:R\r1\x03\n\" NOT NULL);");
  OpenAs(31);
  Run({{"INSERT INTO forged VALUES(NULL)\r",
        SqlError("NOT NULL constraint failed: forged.a\\x0D:OK\\x0D:H1:1 x\\x0D:R\\x0D" "1"
                 "\\x03\\x0A")}});
}

TEST_F(Protocol, SqlRepliesInHumanLayout) {
  OpenAs(31);
  // The row number runs on through the request, so the second SELECT starts at 3. NULL is spelled
  // out in this layout, and the mode lasts until MACHINE is asked for.
  Run({{":PPRAGMA HUMAN\r", "\r:PPRAGMA HUMAN MODE\r:OK\r"},
       {"SELECT id, name FROM t\r",
        "====( 1 )====\rid = 1\rname = bob\r====( 2 )====\rid = 2\rname = NULL\r:OK\r"},
       {"SELECT id FROM t; SELECT name FROM t\r",
        "====( 1 )====\rid = 1\r====( 2 )====\rid = 2\r"
        "====( 3 )====\rname = bob\r====( 4 )====\rname = NULL\r:OK\r"},
       {"SELECT id FROM t WHERE id > 5\r", ":OK\r"},
       {":PPRAGMA MACHINE\r", "\r:PPRAGMA MACHINE MODE\r:OK\r"},
       {"SELECT name FROM t\r", ":H1:4 name\r:R\rbob\r!\r:OK\r"}});
}

TEST_F(Protocol, EmptyResultWithColumnNamesSendsNoRow) {
  OpenAs(31);  // setting a pragma needs every right
  Run({{"PRAGMA empty_result_callbacks = ON\r", ":OK\r"},
       {"SELECT id FROM t WHERE id > 5\r", ":OK\r"},
       {"SELECT id FROM t WHERE id = 1\r", ":H1:2 id\r:R\r1\r:OK\r"}});
}

struct LimitCase {
  int maxRecords;
  bool human;
  std::string sql;
  std::string reply;
};

const std::string kAborted = ":Err : MAXRECORDS \r" + SqlError("query aborted");

// A limit of n lets n + 1 rows out, and the query is aborted when row n + 2 turns up: with 2,
// three rows pass whole and a fourth gives the abort. In the last case the first SELECT uses two
// of the three, so the second delivers one before it is stopped.
const LimitCase kLimits[] = {
    {2, false, "SELECT i FROM nums WHERE i <= 2\r", ":H1:1 i\r:R\r1\r2\r:OK\r"},
    {2, false, "SELECT i FROM nums WHERE i <= 3\r", ":H1:1 i\r:R\r1\r2\r3\r:OK\r"},
    {2, false, "SELECT i FROM nums WHERE i <= 4\r", ":H1:1 i\r:R\r1\r2\r3\r" + kAborted},
    {2, false, "SELECT i FROM nums\r", ":H1:1 i\r:R\r1\r2\r3\r" + kAborted},
    {0, false, "SELECT i FROM nums WHERE i <= 1\r", ":H1:1 i\r:R\r1\r:OK\r"},
    {0, false, "SELECT i FROM nums WHERE i <= 5\r", ":H1:1 i\r:R\r1\r" + kAborted},
    {1, true, "SELECT i FROM nums WHERE i <= 5\r",
     "====( 1 )====\ri = 1\r====( 2 )====\ri = 2\r" + kAborted},
    // The limit holds for the request, across its statements.
    {2, false, "SELECT i FROM nums WHERE i <= 2; SELECT i FROM nums WHERE i <= 2\r",
     ":H1:1 i\r:R\r1\r2\r:H1:1 i\r:R\r1\r" + kAborted},
};

TEST_F(Protocol, RowLimitDeliversOneRowMoreThanTheLimit) {
  Sql("CREATE TABLE nums(i INTEGER);"
      "INSERT INTO nums VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10);");
  for (const LimitCase& l : kLimits) {
    SCOPED_TRACE(Printable(l.sql));
    OpenAs(31, false, {.maxRecords = l.maxRecords});
    if (l.human) Exchange(":PPRAGMA HUMAN\r");
    EXPECT_EQ(Printable(Exchange(l.sql)), Printable(l.reply));
    // The next request counts from 0 again.
    if (!l.human) {
      EXPECT_EQ(Exchange("SELECT i FROM nums WHERE i <= 1\r"), ":H1:1 i\r:R\r1\r:OK\r");
    }
  }
}

struct AuthCase {
  int level;
  const char* sql;
  std::string reply;
};

const std::string kRefused = SqlError("not authorized");
const std::string kDeletes =
    SqlError("not authorized: the statement may delete rows, which needs the delete bit");

// Some levels are masks with one bit missing: 30 lacks 1, 27 lacks 4 and 23 lacks 8. 5 is select
// and insert, and 13 adds delete, which is what a REPLACE that may remove a row needs. An UPDATE
// with a WHERE reads id, so it needs bit 1 besides bit 2. The word replace in a value or an SQL
// comment changes nothing.
const AuthCase kAuth[] = {
    {1, "SELECT id, name FROM t", ":H1:2 id\r:H2:4 name\r:R\r1\rbob\r2\r!\r:OK\r"},
    {1, "SELECT 1 AS one", ":H1:3 one\r:R\r1\r:OK\r"},
    {1, "INSERT INTO t VALUES (3, 'x')", kRefused},
    {1, "UPDATE t SET name = 'x'", kRefused},
    {1, "DELETE FROM t", kRefused},
    {1, "CREATE TABLE z(a)", kRefused},
    {1, "PRAGMA user_version", kRefused},
    {1, "BEGIN", kRefused},
    {1, "SELECT count(*) FROM t", SqlError("not authorized to use function: count")},
    {30, "SELECT id FROM t", kRefused},
    {2, "UPDATE t SET name = 'x'", ":OK\r"},
    {2, "UPDATE t SET name = 'x' WHERE id = 1", SqlError("access to t.id is prohibited")},
    {3, "UPDATE t SET name = 'x' WHERE id = 1", ":OK\r"},
    {4, "INSERT INTO t VALUES (3, 'x')", ":OK\r"},
    {27, "INSERT INTO t VALUES (3, 'x')", kRefused},
    {8, "DELETE FROM t", ":OK\r"},
    {23, "DELETE FROM t", kRefused},
    {16, "PRAGMA user_version", ":H1:12 user_version\r:R\r0\r:OK\r"},
    {16, "BEGIN; COMMIT", ":OK\r"},
    {16, "CREATE TABLE z(a)", kRefused},  // it also writes the schema table
    {17, "SELECT count(*) AS n FROM t", ":H1:1 n\r:R\r2\r:OK\r"},
    {33, "SELECT count(*) AS n FROM t", ":H1:1 n\r:R\r2\r:OK\r"},
    {33,
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2) "
     "SELECT i FROM n",
     ":H1:1 i\r:R\r1\r2\r:OK\r"},
    {33, "PRAGMA user_version", kRefused},
    {33, "DROP TABLE t", kRefused},
    {1,
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2) "
     "SELECT i FROM n",
     kRefused},
    // t has no key, so REPLACE has nothing to replace: the program tells.
    {5, "INSERT OR REPLACE INTO t VALUES (3, 'x')", ":OK\r"},
    {7, "UPDATE OR REPLACE t SET name = 'x'", ":OK\r"},
    {5, "INSERT OR REPLACE INTO t(rowid, id) VALUES (1, 3)", kDeletes},
    {5, "REPLACE INTO t(rowid, id) VALUES (1, 3)", kDeletes},
    {13, "INSERT OR REPLACE INTO t VALUES (3, 'x')", ":OK\r"},
    {5, "INSERT OR IGNORE INTO t VALUES (3, 'x')", ":OK\r"},
    {5, "INSERT INTO t VALUES (3, 'replace') -- or replace", ":OK\r"},
    {37, "INSERT INTO t VALUES (3, replace('x', 'x', 'y'))", ":OK\r"},
    {31, "CREATE TABLE z(a)", ":OK\r"},
};

TEST_F(Protocol, AuthorizerAllowsEachActionByItsBit) {
  for (const AuthCase& a : kAuth) {
    SCOPED_TRACE(std::to_string(a.level) + ": " + a.sql);
    // Puts t back to its two rows, since an earlier case may have changed it, and drops z so that
    // CREATE TABLE z can succeed each time.
    Sql("DROP TABLE IF EXISTS z; DELETE FROM t; INSERT INTO t VALUES (1, 'bob'), (2, NULL);");
    OpenAs(a.level);
    EXPECT_EQ(Printable(Exchange(std::string(a.sql) + "\r")), Printable(a.reply));
  }
}

// What the compiled program of each statement tells: a row deletion that is
// not half of an UPDATE, wherever it comes from, or a virtual table write.
TEST(ProgramDeletes, TellsEveryWayAWriteCanDeleteARow) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The tables cover the ways a replace can come in: the statement itself, ON CONFLICT REPLACE in
  // a primary or unique key, a trigger's body, and a virtual table, whose module does its own
  // writing. An INSERT can replace a row of nokeys only through an explicit rowid.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE d(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v);"
                         "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
                         "CREATE TABLE r(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, v);"
                         "CREATE TABLE u(k UNIQUE ON CONFLICT REPLACE, v);"
                         "CREATE TABLE nokeys(a, b);"
                         "CREATE TABLE q(x); CREATE TABLE q2(x);"
                         "CREATE TRIGGER tq AFTER INSERT ON q BEGIN"
                         "  INSERT OR REPLACE INTO d(id, k) VALUES(new.x, 'a'); END;"
                         "CREATE TRIGGER tq2 AFTER INSERT ON q2 BEGIN"
                         "  UPDATE d SET v = new.x; INSERT INTO nokeys VALUES(1, 2); END;"
                         "CREATE VIRTUAL TABLE f USING fts4(a);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const struct {
    const char* sql;
    int deletes;
  } cases[] = {
      {"INSERT INTO d VALUES(1, 'a', 2)", 0},
      {"INSERT OR REPLACE INTO d VALUES(1, 'a', 2)", 1},
      {"REPLACE INTO d(id) VALUES(1)", 1},
      {"INSERT OR REPLACE INTO w VALUES('a', 1)", 1},
      {"INSERT INTO r VALUES(1, 2)", 1},
      {"INSERT INTO u VALUES(1, 2)", 1},
      {"INSERT OR REPLACE INTO nokeys VALUES(1, 2)", 0},
      {"INSERT OR REPLACE INTO nokeys(rowid, a) VALUES(1, 2)", 1},
      {"INSERT OR IGNORE INTO d VALUES(1, 'a', 2)", 0},
      {"INSERT INTO d VALUES(1, 'a', 2) ON CONFLICT(k) DO UPDATE SET v = 3", 0},
      {"INSERT INTO d VALUES(1, 'a', 2) ON CONFLICT DO NOTHING", 0},
      {"UPDATE d SET v = 1", 0},
      {"UPDATE d SET id = id + 1", 0},
      {"UPDATE w SET k = 'b'", 0},
      {"UPDATE OR REPLACE d SET k = 'b'", 1},
      {"UPDATE OR REPLACE nokeys SET a = 1", 0},
      {"INSERT INTO q VALUES(5)", 1},  // the trigger's body replaces
      {"INSERT INTO q2 VALUES(5)", 0},
      {"INSERT INTO nokeys SELECT row_number() OVER (ORDER BY a), b FROM nokeys", 0},
      {"INSERT INTO f VALUES('x')", 1},  // a module's write
      {"DELETE FROM d WHERE id = 1", 1},
      {"EXPLAIN INSERT OR REPLACE INTO d VALUES(1, 'a', 2)", 0},  // lists, runs nothing
      {"SELECT * FROM d", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    sqlite3_stmt* stmt = nullptr;
    // The statements are prepared and not stepped: the answer comes from the program alone, the
    // tables stay empty, and no case affects the next.
    ASSERT_EQ(sqlite3_prepare_v2(db, k.sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(VornctProgramDeletes(db, stmt), k.deletes);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

TEST(XAuth, RefusesWithoutTheBitAndKnowsNoExceptions) {
  Vornct c{};
  // kNever: no level has this bit, so no level is allowed.
  constexpr int kNever = 64;
  // Vorn_P appears in three spellings, because its name is recognised without regard to case.
  // Action codes 0, -1 and 9999 stand for ones without a rule of their own and come down to bit
  // 16.
  const struct {
    int action;
    const char* table;
    int allOf;  // every one of these bits is needed
    int anyOf;  // and one of these (0: none)
  } table[] = {{SQLITE_DELETE, "t", 8, 0},
               {SQLITE_INSERT, "t", 4, 0},
               {SQLITE_READ, "t", 1, 0},
               {SQLITE_SELECT, "t", 1, 0},
               {SQLITE_UPDATE, "t", 2, 0},
               {SQLITE_DELETE, "Vorn_P", 8 | 16, 0},
               {SQLITE_INSERT, "vorn_p", 4 | 16, 0},
               {SQLITE_UPDATE, "VORN_P", 2 | 16, 0},
               {SQLITE_READ, "Vorn_P", 1, 0},
               {SQLITE_READ, "sqlite_stmt", 31, 0},
               {SQLITE_PRAGMA, "t", 31, 0},  // with an argument: it sets
               {SQLITE_PRAGMA, "table_info", 16, 0},
               {SQLITE_CREATE_TRIGGER, "t", 31, 0},
               {SQLITE_CREATE_VIEW, "t", 16, 0},
               {SQLITE_CREATE_TEMP_TABLE, "t", kNever, 0},
               {SQLITE_CREATE_TEMP_INDEX, "t", kNever, 0},
               {SQLITE_CREATE_TEMP_TRIGGER, "t", kNever, 0},
               {SQLITE_CREATE_TEMP_VIEW, "t", kNever, 0},
               {SQLITE_FUNCTION, "t", 0, 16 | 32},
               {SQLITE_RECURSIVE, "t", 0, 16 | 32},
               {SQLITE_TRANSACTION, "t", 16, 0},
               {SQLITE_ATTACH, "t", 16, 0},
               {SQLITE_CREATE_TABLE, "t", 16, 0},
               {0, "t", 16, 0},
               {-1, "t", 16, 0},
               {9999, "t", 16, 0}};
  for (const auto& t : table) {
    SCOPED_TRACE(std::to_string(t.action) + " " + t.table);
    for (int level = 0; level <= 63; ++level) {
      c.level = level;
      // Works out the answer for each level from 0 to 63. Deleting from Vorn_P needs 8 and 16, so
      // 24 passes and 8 alone does not; SQLITE_FUNCTION has allOf 0, which any level meets, and
      // then asks for 16 or 32. kNever asks for bit 64, which none of these levels has.
      const bool allowed = (level & t.allOf) == t.allOf && (t.anyOf == 0 || (level & t.anyOf));
      EXPECT_EQ(xAuth(&c, t.action, t.table, "c", "main", nullptr),
                allowed ? SQLITE_OK : SQLITE_DENY)
          << "level " << level;
    }
  }
  EXPECT_EQ(xAuth(nullptr, SQLITE_SELECT, nullptr, nullptr, nullptr, nullptr), SQLITE_DENY);
  // From here the level has every bit, so a denial below comes from the action's arguments: a
  // missing file name, a function's name, upper case included, or a virtual table in temp.
  c.level = 63;
  EXPECT_EQ(xAuth(&c, SQLITE_ATTACH, nullptr, nullptr, nullptr, nullptr), SQLITE_DENY)
      << "an ATTACH whose file name the engine does not pass";
  EXPECT_EQ(xAuth(&c, SQLITE_FUNCTION, nullptr, "fts3_tokenizer", nullptr, nullptr), SQLITE_DENY);
  EXPECT_EQ(xAuth(&c, SQLITE_FUNCTION, nullptr, "LOAD_EXTENSION", nullptr, nullptr), SQLITE_DENY);
  EXPECT_EQ(xAuth(&c, SQLITE_CREATE_VTABLE, "v", "fts4", "temp", nullptr), SQLITE_DENY);
  EXPECT_EQ(xAuth(&c, SQLITE_CREATE_VTABLE, "v", "fts4", "main", nullptr), SQLITE_OK);
}

TEST_F(Protocol, AuthorizerIsInstalledOnlyForTheRequest) {
  Open({});  // level 0: refuses everything
  Sql("CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);"
      "INSERT INTO Vorn_P VALUES (1, 'CREATE TABLE made(a)');");
  // After each request the server's own use of the connection is not held to
  // this client's level.
  Run({{":PPRAGMA EXEC 1 1\r", "\r:Err : PPRAGMA : EXEC Failed at 0\r:OK\r"}});
  // Sql works on the connection that served the request. Were the authorizer still set, level 0
  // would refuse these statements.
  Sql("INSERT INTO t VALUES (8, 'y'); CREATE TABLE after(a); DROP TABLE after;");
  Run({{"SELECT id FROM t\r", kRefused}});
  Sql("INSERT INTO t VALUES (9, 'z'); CREATE TABLE after(a); DROP TABLE after;");
}

struct ExecCase {
  int level;
  const char* args;
  std::string reply;
  const char* ran;  // what the stored statements logged, in order
};

// Numbers are read in C style, so 0x10 and 020 both mean 16. 1 to 10 runs three entries and fails
// at 4, the first that is absent, and what ran before a failure stays. Failed at 0 means that
// nothing was started: first above last, a number out of range, or level 0, which cannot read the
// list. Level 1 reads it and fails on the first insert.
const ExecCase kExec[] = {
    {31, "1 3", "\r:OK\r", "one,two,three"},
    {31, "1 10", "\r:Err : PPRAGMA : EXEC Failed at 4\r:OK\r", "one,two,three"},
    {31, "0x10 020", "\r:OK\r", "sixteen"},
    {31, "20 22", "\r:Err : PPRAGMA : EXEC Failed at 21\r:OK\r", "twenty"},
    {31, "5 4", "\r:Err : PPRAGMA : EXEC Failed at 0\r:OK\r", ""},
    {31, "-1 -1", "\r:OK\r", "minus one"},
    {31, "  +1\t 2 and more", "\r:OK\r", "one,two"},
    {31, "1", "\r:Err : PPRAGMA : EXEC args invalid\r:OK\r", ""},
    {31, "x 2", "\r:Err : PPRAGMA : EXEC args invalid\r:OK\r", ""},
    {31, "99999999999 1", "\r:Err : PPRAGMA : EXEC Failed at 0\r:OK\r", ""},
    {0, "1 3", "\r:Err : PPRAGMA : EXEC Failed at 0\r:OK\r", ""},
    {1, "1 3", "\r:Err : PPRAGMA : EXEC Failed at 1\r:OK\r", ""},  // may select, not insert
    {5, "1 3", "\r:OK\r", "one,two,three"},
};

TEST_F(Protocol, ExecRunsStoredStatementsUnderTheClientsLevel) {
  Sql("CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);"
      "CREATE TABLE ran(n INTEGER PRIMARY KEY, what TEXT);"
      "INSERT INTO Vorn_P VALUES"
      " (-1, 'INSERT INTO ran(what) VALUES (''minus one'')'),"
      " (1, 'INSERT INTO ran(what) VALUES (''one'')'),"
      " (2, 'INSERT INTO ran(what) VALUES (''two'')'),"
      " (3, 'INSERT INTO ran(what) VALUES (''three'')'),"
      " (16, 'INSERT INTO ran(what) VALUES (''sixteen'')'),"
      " (20, 'INSERT INTO ran(what) VALUES (''twenty'')'),"
      " (21, 'INSERT INTO nosuch VALUES (1)'),"
      " (22, 'INSERT INTO ran(what) VALUES (''twenty-two'')');");
  for (const ExecCase& e : kExec) {
    SCOPED_TRACE(std::to_string(e.level) + ": " + e.args);
    Sql("DELETE FROM ran");
    if (e.level == 0) {
      Open({});
    } else {
      OpenAs(e.level);
    }
    EXPECT_EQ(Printable(Exchange(std::string(":PPRAGMA EXEC ") + e.args + "\r")),
              Printable(e.reply));
    // Rows get rising numbers in n as they are added, so ordering by n gives the order of
    // execution. When nothing ran, group_concat yields NULL and Scalar turns that into an empty
    // string.
    EXPECT_EQ(Scalar("SELECT group_concat(what, ',') FROM (SELECT what FROM ran ORDER BY n)"),
              e.ran);
  }
}

TEST_F(Protocol, NewPassSetsAFirstPasswordAndChangesIt) {
  // NEWPASS takes the new password first and the old one second. carol has none yet, so one word
  // is enough the first time; afterwards the old one is needed. Blanks and tabs between the words
  // are skipped, and words after the second are ignored.
  Run({{":PPRAGMA USER carol\r", "\r:PPRAGMA USER carol\r:OK\r"},
       {":PPRAGMA NEWPASS first\r", "\r:PPRAGMA NEWPASS carol\r:OK\r"},
       {":PPRAGMA PASS\x20\r", "\r:PPRAGMA USELEVEL 0\r:OK\r"},  // the empty password no more
       {":PPRAGMA PASS first\r", "\r:PPRAGMA USELEVEL 31\r:OK\r"},
       {":PPRAGMA NEWPASS second wrong\r", "\r:Err : PPRAGMA : NEWPASS failed\r:OK\r"},
       {":PPRAGMA NEWPASS   second \t first  trailing\r", "\r:PPRAGMA NEWPASS carol\r:OK\r"},
       {":PPRAGMA PASS first\r", "\r:PPRAGMA USELEVEL 0\r:OK\r"},
       {":PPRAGMA PASS second\r", "\r:PPRAGMA USELEVEL 31\r:OK\r"}});
}

TEST_F(Protocol, NewPassWorksOnTheNamedUserAndLeavesTheLevel) {
  const std::string w32(32, 'w');
  // A password of 32 bytes is taken and one of 33 refused. NEWPASS goes by the name last given to
  // USER, not by the user who logged in.
  Run({{":PPRAGMA USER alice\r", "\r:PPRAGMA USER alice\r:OK\r"},
       {":PPRAGMA PASS secret\r", "\r:PPRAGMA USELEVEL 7\r:OK\r"},
       {":PPRAGMA NEWPASS " + w32 + " secret\r", "\r:PPRAGMA NEWPASS alice\r:OK\r"},
       {":PPRAGMA NEWPASS x" + w32 + " " + w32 + "\r",
        "\r:Err : PPRAGMA : user/pass max 32 chars\r:OK\r"},
       {":PPRAGMA NEWPASS x\r", "\r:Err : PPRAGMA : NEWPASS failed\r:OK\r"},  // has a password
       {":PPRAGMA USER nobody\r", "\r:PPRAGMA USER nobody\r:OK\r"},
       {":PPRAGMA NEWPASS x\r", "\r:Err : PPRAGMA : NEWPASS failed\r:OK\r"}});
  // Still the 7 from alice's login: neither a changed password nor another name touches it.
  EXPECT_EQ(client->level, 7);
  Run({{":PPRAGMA USER alice\r", "\r:PPRAGMA USER alice\r:OK\r"},
       {":PPRAGMA PASS " + w32 + "\r", "\r:PPRAGMA USELEVEL 7\r:OK\r"}});
}

TEST_F(Protocol, PasswordWithAHighByteCanNeverBeGivenWhole) {
  Run({{":PPRAGMA USER carol\r", "\r:PPRAGMA USER carol\r:OK\r"},
       {":PPRAGMA NEWPASS p\xE9p\r", "\r:PPRAGMA NEWPASS carol\r:OK\r"},
       {":PPRAGMA PASS p\xE9p\r", "\r:PPRAGMA USELEVEL 0\r:OK\r"}});
}

TEST(DoPPragma, ReplyStaysInsideItsBufferAndReportsItsLength) {
  Vornct c{};
  c.term = '\r';
  // The lowest int gives the longest id text, 11 characters. It is written as a subtraction
  // because 2147483648 does not fit an int.
  c.id = -2147483647 - 1;
  memset(c.user, 'u', 32);
  const char* commands[] = {" ID",          " ETX",    " USER ", " NEWPASS ",
                            " NEWPASS x y", " EXEC 1", " HUMAN", " nothing"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    // The 16 bytes past the reply size are marked with # and must be unchanged afterwards; a write
    // just beyond VORNCT_REPLY_BYTES would show there. n leaves out the closing NUL, so it has to
    // be below the size, not equal to it.
    char area[VORNCT_REPLY_BYTES + 16];
    memset(area, '#', sizeof area);
    std::string text = command;
    const int n = DoPPragma(&c, area, text.data());
    EXPECT_EQ(n, static_cast<int>(strlen(area)));
    EXPECT_LT(n, VORNCT_REPLY_BYTES);
    EXPECT_EQ(std::string(area + VORNCT_REPLY_BYTES, 16), std::string(16, '#'));
    memset(c.user, 'u', 32);  // USER emptied it
  }
}

TEST_F(Protocol, ReplyQueuedBehindASlowReaderHoldsBackTheNextRequest) {
  Sql("CREATE TABLE big(v TEXT)");
  std::string rows;
  for (int i = 0; i < 400; ++i) {
    // Each value has 91 to 93 bytes, more than 32, and so is framed with its length. The 400 rows
    // come to over 36000 bytes, far more than the send buffer of 4096 set below.
    const std::string v = std::to_string(i) + std::string(90, static_cast<char>('a' + i % 26));
    Sql("INSERT INTO big VALUES ('" + v + "')");
    rows += ":F" + std::to_string(v.size()) + " " + v + "\r";
  }
  const std::string first = ":H1:1 v\r:R\r" + rows + ":OK\r";
  OpenAs(31, false, {.sendBuffer = 4096});
  FillPeer();
  Send("SELECT v FROM big\r:PPRAGMA ID\r");
  ASSERT_EQ(Poll(), 1);
  ASSERT_GT(Queued(), 0);

  std::string got;
  int held = 0;
  for (int round = 0; round < 10000 && Queued() > 0; ++round) {
    // While output is queued Poll returns -1 and serves nothing, even in the call that sends the
    // rest. Reading at the peer makes room for the next send, and the bound on rounds ends the
    // loop if the queue does not shrink.
    EXPECT_EQ(Poll(), -1);
    ++held;
    got += ReadAvailable();
  }
  ASSERT_EQ(Queued(), 0);
  EXPECT_GT(held, 1);
  got += ReadAvailable();
  EXPECT_EQ(got.size(), first.size()) << "the second reply went out early";
  ASSERT_EQ(Poll(), 1);
  got += ReadReply();
  EXPECT_TRUE(got == first + kId) << Printable(got.substr(0, 200));
}

struct LongReplyCase {
  const char* name;
  int maxRecords;
  std::string sql;
  std::string reply;
};

// Rows 1..n of wide(k, v): v is 24 bytes, so a few thousand rows span several
// sends of the reply.
std::string WideRows(int from, int to) {
  // Both ends are included, and a range with from above to gives an empty string. value- and 18
  // digits make 24 bytes, under the limit of 32, so the fields go unframed; the SQL that fills
  // wide uses the same format.
  std::string out;
  for (int k = from; k <= to; ++k) {
    char v[32];
    snprintf(v, sizeof v, "value-%018d", k);
    out += std::to_string(k) + "\r" + v + "\r";
  }
  return out;
}

TEST_F(Protocol, LongRepliesArriveWholeAndInOrder) {
  Sql("CREATE TABLE wide(k INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO wide SELECT i, printf('value-%018d', i) FROM n;"
      "CREATE TABLE huge(v TEXT); INSERT INTO huge VALUES ('a'), (hex(zeroblob(20000))), ('z');");
  const std::string head = ":H1:1 k\r:H2:1 v\r:R\r";
  const std::string big = std::string(40000, '0');
  const LongReplyCase cases[] = {
      {"rows over several sends", 5000, "SELECT k, v FROM wide\r",
       head + WideRows(1, 3000) + ":OK\r"},
      {"row limit after several sends", 2000, "SELECT k, v FROM wide\r",
       head + WideRows(1, 2001) + kAborted},
      {"failing second statement after several sends", 5000,
       "SELECT k, v FROM wide; SELECT nosuch FROM wide\r",
       head + WideRows(1, 3000) + SqlError("no such column: nosuch")},
      {"a row larger than one send between small ones", 5000, "SELECT v FROM huge\r",
       ":H1:1 v\r:R\ra\r:F40000 " + big + "\rz\r:OK\r"},
  };
  for (const LongReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAs(31, false, {.maxRecords = c.maxRecords});
    const std::string got = Exchange(c.sql);
    // Compared with == so that a failure prints two sizes and not the whole reply. The ID request
    // after it shows that no byte of the long reply is left over.
    EXPECT_TRUE(got == c.reply) << got.size() << " bytes, expected " << c.reply.size();
    EXPECT_EQ(Exchange(":PPRAGMA ID\r"), kId);
  }
}

TEST_F(Protocol, InputLimitBelowTwoReadsIsNeverServed) {
  Open({.inLimit = 2047});
  Send(":PPRAGMA VER\r");
  // 2047 is one less than the read step of 2048. The polls take nothing in, so even a short
  // request stays unanswered and the input block stays empty.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Poll(), 0);
  EXPECT_EQ(ReadAvailable(), "");
  EXPECT_EQ(client->input->used, 0);
  EXPECT_EQ(VornctVer(client), 0);
}

TEST_F(Protocol, SyntaxErrorQuotingAVeryLongTokenArrivesWhole) {
  OpenAs(31);
  const std::string token(200000, 'b');
  const std::string request = "SELECT 1 a " + token + "\r";
  size_t sent = 0;
  int served = 0;
  // The request is over 200000 bytes, so sending and polling take turns: the server has to empty
  // the socket before the peer can send more. The terminator is the last byte, so nothing is
  // served until it is through.
  for (int round = 0; round < 100000 && sent < request.size(); ++round) {
    sent += SendSome(std::string_view(request).substr(sent));
    served += Poll();
  }
  ASSERT_EQ(sent, request.size());
  for (int round = 0; round < 100 && served == 0; ++round) served += Poll();
  ASSERT_EQ(served, 1);
  const std::string reply = ReadReply();
  EXPECT_TRUE(reply == SqlError("near \"" + token + "\": syntax error"))
      << reply.size() << " bytes: " << Printable(reply.substr(0, 100));
}

struct RowSizeCase {
  const char* name;
  int outLimit;
  bool human;
  std::string sql;
  std::string reply;
};

const std::string kTooBig = ":Err : ROWSIZE \r" + SqlError("query aborted");

// With a limit of 2048 the row small goes out, the row of 3000 stops the query, and the row after
// it is not sent. With 1000 the header is missing from the reply as well: it is dropped together
// with a first row that does not fit.
const RowSizeCase kRowSizes[] = {
    {"a row that fits grows the buffer", 8192, false, "SELECT v FROM vals WHERE k = 2\r",
     ":H1:1 v\r:R\r:F3000 " + std::string(3000, 'x') + "\r:OK\r"},
    {"a row past the limit is not sent in part", 2048, false, "SELECT v FROM vals ORDER BY k\r",
     ":H1:1 v\r:R\rsmall\r" + kTooBig},
    {"a limit that never grows", 1000, false, "SELECT v FROM vals WHERE k = 2\r", kTooBig},
    {"header lines count", 1000, false, "SELECT 1 AS " + std::string(1100, 'h') + "\r", kTooBig},
    {"human layout", 2048, true, "SELECT v FROM vals ORDER BY k\r",
     "====( 1 )====\rv = small\r" + kTooBig},
};

TEST_F(Protocol, RowTooBigForTheRowBufferIsRefusedWhole) {
  PutValue(1, "small", 5);
  PutValue(2, std::string(3000, 'x').c_str(), 3000);
  PutValue(3, "after", 5);
  for (const RowSizeCase& r : kRowSizes) {
    SCOPED_TRACE(r.name);
    OpenAs(31, false, {.outLimit = r.outLimit});
    if (r.human) Exchange(":PPRAGMA HUMAN\r");
    EXPECT_EQ(Printable(Exchange(r.sql)), Printable(r.reply));
    // The connection goes on, and the next request's rows count from 1.
    if (!r.human) {
      EXPECT_EQ(Exchange("SELECT v FROM vals WHERE k = 3\r"), ":H1:1 v\r:R\rafter\r:OK\r");
    }
  }
}

TEST_F(Protocol, EveryAllocationFailureWhileServingStillGivesTheWholeReply) {
  OpenAs(31);
  const std::string query = "SELECT id, name FROM t; SELECT nosuch FROM t";
  const std::string reply =
      ":H1:2 id\r:H2:4 name\r:R\r1\rbob\r2\r!\r" + SqlError("no such column: nosuch");
  // A short request is read into the input block as it is and costs no
  // allocation of the server's at all.
  VornAllocFailAt(0);
  EXPECT_EQ(Exchange(query + "\r"), reply);
  EXPECT_EQ(VornAllocCount(), 0);
  // A long one makes the block grow, and gives it back.
  const std::string request = query + " /*" + std::string(3000, '-') + "*/\r";
  VornAllocFailAt(0);
  EXPECT_EQ(Exchange(request), reply);
  const int steps = VornAllocCount();
  ASSERT_GT(steps, 0);
  // Fails the first allocation, then the second, and so on; the extra round at steps + 1 lies past
  // the last one counted.
  for (int k = 1; k <= steps + 1; ++k) {
    SCOPED_TRACE(k);
    Send(request);
    VornAllocFailAt(k);
    int served = 0;
    // A poll whose growth failed leaves the bytes in the socket and serves nothing, so the next
    // poll can try again; three are enough for a single failure.
    for (int i = 0; i < 3 && served == 0; ++i) served = Poll();  // a failed growth reads nothing
    VornAllocFailAt(0);
    ASSERT_EQ(served, 1);
    EXPECT_EQ(Printable(ReadReply()), Printable(reply));
  }
}

}  // namespace
