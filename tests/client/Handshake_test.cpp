// LinkOpen and LinkQuery against a scripted server on loopback.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "LoopbackPeer.h"

namespace {

using gwtest::Etx;
using gwtest::FakeServer;

// Both sides of a comparison go through Printable in the same order, so two lists match here
// exactly when their printable forms do.
std::vector<std::string> Shown(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(Printable(s));
  return out;
}

// Shared by the whole test binary because RecordError gets only the line and no context pointer. A
// test that checks it has to clear it before the call, or lines from an earlier test count too.
std::vector<std::string> errorLines;
int RecordError(const char* line) {
  errorLines.push_back(line);
  return 0;
}

// VER and ETX still end in a carriage return, while USER and PASS end in the ETX byte, so the
// break byte changes only after the second command has gone out.
TEST(LinkOpen, SendsTheFourCommandsEachWithOneBreakByte) {
  FakeServer server(FakeServer::Handshake("alice", 1));
  int status = -1;
  ServerLink* link = LinkOpen("alice", "secret", "127.0.0.1", server.port(), 5000, &status);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(status, kLinkOk);
  EXPECT_EQ(link->level, 1);
  EXPECT_EQ(link->id, 0);
  EXPECT_EQ(link->timeout, 5000);
  LinkClose(link);
  server.Join();
  EXPECT_EQ(Shown(server.requests()),
            Shown({":PPRAGMA VER\r", ":PPRAGMA ETX\r", Etx(":PPRAGMA USER alice|"),
                   Etx(":PPRAGMA PASS secret|")}));
}

TEST(LinkOpen, SendsLongUserNamesAndPasswordsWhole) {
  // Each length is used for both the name and the password, so a cut in either one shows up in
  // requests 2 and 3.
  for (size_t n : {62u, 63u, 300u, 5000u}) {
    SCOPED_TRACE(n);
    std::string user(n, 'u'), pass(n, 'p');
    FakeServer server(FakeServer::Handshake(user, 0));
    int status = -1;
    ServerLink* link =
        LinkOpen(user.c_str(), pass.c_str(), "127.0.0.1", server.port(), 5000, &status);
    ASSERT_NE(link, nullptr);
    LinkClose(link);
    server.Join();
    ASSERT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(server.requests()[2], Etx(":PPRAGMA USER " + user + "|"));
    EXPECT_EQ(server.requests()[3], Etx(":PPRAGMA PASS " + pass + "|"));
    if (n == 62) {
      // 14 bytes of ":PPRAGMA USER ", 62 of name and one break byte make 77; Etx turns the bar
      // into a single byte.
      EXPECT_EQ(server.requests()[2].size(), 77u);
    }
  }
}

TEST(LinkOpen, NoServerListeningGivesStatus4) {
  int port;
  {
    gwtest::Listener l;  // a port that was free a moment ago and is closed now
    port = l.port;
  }
  // Starting at -1 means the later check can only pass if LinkOpen itself stored the status.
  int status = -1;
  EXPECT_EQ(LinkOpen("u", "p", "127.0.0.1", port, 5000, &status), nullptr);
  EXPECT_EQ(status, kLinkNoConnect);
}

TEST(LinkOpen, UnresolvableHostGivesStatus3WithoutConnecting) {
  int status = -1;
  // The top-level name "invalid" is reserved and never resolves, so the lookup fails whatever
  // network the test runs on.
  EXPECT_EQ(LinkOpen("u", "p", "no-such-host.invalid", 3002, 5000, &status), nullptr);
  EXPECT_EQ(status, kLinkNoAddress);
}

struct HandshakeFailure {
  const char* name;
  // Each step pairs the byte that ends a request with the reply sent for it. An empty reply means
  // silence, which leaves the client to its time-out.
  std::vector<FakeServer::Step> steps;
  // Equal to the number of steps in each case below, since the last step is the one that fails and
  // nothing may be sent after it.
  int requestsSeen;  // how far the handshake got
};

TEST(LinkOpen, AFailingHandshakeStepGivesStatus5AndShowsNothing) {
  auto hs = FakeServer::Handshake("u", 1);
  const HandshakeFailure cases[] = {
      {"error line to VER", {{'\r', "\r:Err : PPRAGMA : Unknown command\r:OK\r"}}, 1},
      {"error line to PASS",
       {hs[0], hs[1], hs[2], {'\3', Etx("|:Err : PPRAGMA : user/pass max 32 chars|:OK|")}},
       4},
      {"out of sequence reply to USER", {hs[0], hs[1], {'\3', Etx(":R|:OK|")}}, 3},
      {"no answer to ETX", {hs[0], {'\r', ""}}, 2},
      {"no answer at all", {{'\r', ""}}, 1},
  };
  for (const HandshakeFailure& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.steps);
    int status = -1;
    long long t0 = ClockNowMs();
    EXPECT_EQ(LinkOpen("u", "p", "127.0.0.1", server.port(), 200, &status), nullptr);
    EXPECT_EQ(status, kLinkHandshake);
    if (c.steps.back().reply.empty()) {
      EXPECT_GE(ClockNowMs() - t0, 200);
    }
    server.Join();
    EXPECT_EQ(static_cast<int>(server.requests().size()), c.requestsSeen);
  }
}

TEST(LinkQuery, SendsTheTextWithETXAndReadsItsReply) {
  auto steps = FakeServer::Handshake("alice", 1);
  steps.push_back({'\3', Etx(":H1:1 a|:R|v|:OK|")});
  FakeServer server(steps);
  int status = -1;
  ServerLink* link = LinkOpen("alice", "pw", "127.0.0.1", server.port(), 5000, &status);
  ASSERT_NE(link, nullptr);
  // A writable array, not a pointer to a literal, because LinkQuery overwrites the terminator at
  // index 8. Afterwards the text is no longer a C string.
  char text[] = "SELECT 1";
  EXPECT_EQ(LinkQuery(link, text, nullptr, 0, nullptr), kLinkOk);
  EXPECT_EQ(text[8], '\x03');  // the NUL became the ETX that went out
  LinkClose(link);
  server.Join();
  ASSERT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(Printable(server.requests()[4]), Printable("SELECT 1\x03"));
}

TEST(LinkQuery, RefusedLoginGivesLevel0AndTheQueryStatus7) {
  auto steps = FakeServer::Handshake("bob", 0);
  steps.push_back({'\3', Etx(":Err : SQL error : not authorized|:OK|")});
  FakeServer server(steps);
  int status = -1;
  ServerLink* link = LinkOpen("bob", "wrong", "127.0.0.1", server.port(), 5000, &status);
  ASSERT_NE(link, nullptr);
  // A refused login is not a failed open: the link is usable at level 0, and the refusal only
  // shows when the query is answered with an error line.
  EXPECT_EQ(link->level, 0);
  errorLines.clear();
  char text[] = "SELECT * FROM t";
  EXPECT_EQ(LinkQuery(link, text, nullptr, 0, RecordError), kLinkServerError);
  EXPECT_EQ(errorLines, std::vector<std::string>{":Err : SQL error : not authorized"});
  LinkClose(link);
}

TEST(LinkQuery, SendThatRunsOutOfTimeReadsNothing) {
  auto steps = FakeServer::Handshake("u", 1);
  steps.push_back({'\3', ""});  // reads the query's start, then never again
  FakeServer server(steps, 3000);
  int status = -1;
  ServerLink* link = LinkOpen("u", "p", "127.0.0.1", server.port(), 5000, &status);
  ASSERT_NE(link, nullptr);
  // Lowered only now, so the handshake keeps its 5 s and just the send is held to 100 ms.
  LinkSetTimeout(link, 100);
  // More than the socket buffers hold while the server reads only up to an
  // ETX that never comes.
  std::string big(32 << 20, 'x');
  EXPECT_EQ(LinkQuery(link, big.data(), nullptr, 0, nullptr), kLinkTimeout);
  LinkClose(link);
}

}  // namespace

namespace {

std::vector<std::string> rowCalls;
// Joins one row into a string with a semicolon after each column, so values "1" and "two" give
// "1;two;". The lengths are used rather than a terminator, which keeps zero bytes inside a value.
int RecordRow(intptr_t, int columns, const char* const* values, const char* const*,
              const int* lengths) {
  std::string row;
  for (int i = 0; i < columns; i++) {
    row += values[i] ? std::string(values[i], static_cast<size_t>(lengths[i])) : "(NULL)";
    row += ";";
  }
  rowCalls.push_back(row);
  // Returning 1 lets the rows continue; the last test relies on it to get two calls from one
  // reply.
  return 1;
}

// What a caller can observe of one conversation. Both functions below start it zeroed, so when the
// open fails InTurn leaves queryStatus and level at 0, and AtOnce has to end with the same values.
struct Outcome {
  bool opened;
  int status, queryStatus, level;
  std::vector<std::string> rows, errors;
};

// The same conversation two ways: a reply awaited before each request goes
// out, and everything sent at once.
Outcome InTurn(const std::vector<FakeServer::Step>& steps) {
  FakeServer server(steps, 300);
  Outcome o{};
  rowCalls.clear();
  errorLines.clear();
  ServerLink* link = LinkOpen("u", "p", "127.0.0.1", server.port(), 300, &o.status);
  o.opened = link != nullptr;
  if (link != nullptr) {
    char text[] = "q";
    o.queryStatus = LinkQuery(link, text, RecordRow, 0, RecordError);
    // Read before LinkClose, and after the query, so it is the level the link ends with.
    o.level = link->level;
  }
  LinkClose(link);
  o.rows = rowCalls;
  o.errors = errorLines;
  return o;
}

// Uses the same user, password, query text and time-out as InTurn, so a difference in the outcome
// comes from how the requests were sent.
Outcome AtOnce(const std::vector<FakeServer::Step>& steps) {
  FakeServer server(steps, 300);
  Outcome o{};
  rowCalls.clear();
  errorLines.clear();
  ServerLink* link = LinkOpenQuery("u", "p", "127.0.0.1", server.port(), 300, nullptr, nullptr, 0,
                                   "q", RecordRow, 0, RecordError, &o.status, &o.queryStatus);
  o.opened = link != nullptr;
  if (link != nullptr) o.level = link->level;
  LinkClose(link);
  o.rows = rowCalls;
  o.errors = errorLines;
  return o;
}

TEST(LinkOpenQuery, EveryReplySequenceEndsAsTheExchangesInTurnEnd) {
  auto hs = FakeServer::Handshake("u", 31);
  auto refused = FakeServer::Handshake("u", 0);
  // Four values under two headers make two rows. The third is three bytes, x, carriage return and
  // y, which shows that a carriage return is plain data once ETX is the break byte.
  const std::string rows = Etx(":H1:1 a|:H2:1 b|:R|1|!|:F3 x\ry|two|:OK|");
  const struct {
    const char* name;
    std::vector<FakeServer::Step> steps;
  } cases[] = {
      {"rows", {hs[0], hs[1], hs[2], hs[3], {'\3', rows}}},
      {"a refused login, then the refused query",
       {refused[0],
        refused[1],
        refused[2],
        refused[3],
        {'\3', Etx(":Err : SQL error : not authorized|:OK|")}}},
      {"an error line to VER", {{'\r', "\r:Err : PPRAGMA : Unknown command\r:OK\r"}}},
      {"an error line to PASS",
       {hs[0], hs[1], hs[2], {'\3', Etx("|:Err : PPRAGMA : user/pass max 32 chars|:OK|")}}},
      {"out of sequence reply to USER", {hs[0], hs[1], {'\3', Etx(":R|:OK|")}}},
      {"no answer to ETX", {hs[0], {'\r', ""}}},
      {"no answer to the query", {hs[0], hs[1], hs[2], hs[3], {'\3', ""}}},
      {"rows, then out of sequence", {hs[0], hs[1], hs[2], hs[3], {'\3', Etx(":H1:1 a|:R|v|:R|")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // InTurn finishes before AtOnce starts, which matters because both record into the same global
    // vectors and copy them out at the end.
    Outcome a = InTurn(c.steps), b = AtOnce(c.steps);
    EXPECT_EQ(a.opened, b.opened);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.queryStatus, b.queryStatus);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(Shown(a.rows), Shown(b.rows));
    EXPECT_EQ(a.errors, b.errors);
  }
}

TEST(LinkOpenQuery, SendsEverythingBeforeAnyReplyAndReadsRepliesThatCameInOnePiece) {
  gwtest::Listener l;
  // Filled by the server thread and read by the test only after the join, so it needs no lock.
  std::string received;
  std::thread server([&] {
    int fd = l.Accept(10000);
    if (fd < 0) return;
    // Nothing is answered until the query has come too.
    for (char stop : {'\r', '\r', '\3', '\3', '\3'}) received += gwtest::ReadUntil(fd, stop, 5000);
    // The four handshake replies and the query's reply go out in one write, so the client has to
    // split them at their break bytes and keep what follows each one for the next step.
    std::string all;
    for (const auto& s : FakeServer::Handshake("u", 7)) all += s.reply;
    gwtest::WriteAll(fd, all + Etx(":H1:1 a|:R|v|w|:OK|"));
    gwtest::ReadFor(fd, 1, 5000);  // until the gateway closes
    close(fd);
  });
  int status = -1, queryStatus = -1;
  rowCalls.clear();
  ServerLink* link = LinkOpenQuery("u", "p", "127.0.0.1", l.port, 5000, nullptr, nullptr, 0,
                                   "SELECT 1", RecordRow, 0, nullptr, &status, &queryStatus);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(status, kLinkOk);
  EXPECT_EQ(queryStatus, kLinkOk);
  EXPECT_EQ(link->level, 7);
  // Has to come before the join: the server thread waits up to 5 s for the connection to close.
  LinkClose(link);
  server.join();
  EXPECT_EQ(Printable(received), Printable(":PPRAGMA VER\r:PPRAGMA ETX\r" +
                                           Etx(":PPRAGMA USER u|:PPRAGMA PASS p|SELECT 1|")));
  // One header makes each value a row of its own, hence two calls.
  EXPECT_EQ(rowCalls, (std::vector<std::string>{"v;", "w;"}));
}

}  // namespace
