// The reply reader against a scripted peer on loopback TCP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "LoopbackPeer.h"

namespace {

using gwtest::Etx;
using gwtest::LoopbackPair;
using gwtest::PieceWriter;

// Every callback call as a line of text: "row a=1(1) b=NULL(0)" or "err LINE".
struct Calls {
  std::vector<std::string> lines;
  int rowsToAccept = -1;  // after this many rows the row callback returns 0
  int rows = 0;
};
// The error callback of LinkReadReply gets the line and no argument, unlike the row callback, so
// RecordError finds its Calls object through this pointer. SetUp must set it before a reply with
// an error line is read.
Calls* errorSink = nullptr;

int RecordRow(intptr_t arg, int columns, const char* const* values, const char* const* names,
              const int* lengths) {
  Calls* calls = reinterpret_cast<Calls*>(arg);
  std::string line = "row";
  for (int i = 0; i < columns; i++) {
    // A null pointer is kept apart from an empty value: the first prints NULL(0), the second (0).
    // Building the string from pointer and length keeps NUL bytes inside a value.
    std::string value = values[i] ? Printable(std::string(values[i], lengths[i])) : "NULL";
    line += " " + std::string(names[i]) + "=" + value + "(" + std::to_string(lengths[i]) + ")";
  }
  calls->lines.push_back(line);
  calls->rows++;
  // The row is recorded before it is counted and judged, so the row that brings the refusal is in
  // the list too. With rowsToAccept 1 the first row returns 0; with -1 the answer is 1 throughout.
  return calls->rowsToAccept >= 0 && calls->rows >= calls->rowsToAccept ? 0 : 1;
}

int RecordError(const char* line) {
  errorSink->lines.push_back("err " + Printable(line));
  return 0;
}

// A link over the client's end of a loopback pair, non-blocking as LinkOpen
// leaves it.
struct ReaderPair : ::testing::Test {
  LoopbackPair pair;
  ServerLink link{};
  Calls calls;
  void SetUp() override {
    ASSERT_TRUE(pair.ok());
    LinkSetSocketOptions(pair.ours);
    link.sock = pair.ours;
    link.timeout = 5000;
    errorSink = &calls;
  }
  int Read() {
    return LinkReadReply(&link, reinterpret_cast<intptr_t>(&calls), RecordRow, RecordError);
  }
  // Sends the reply in the given pieces (pausing between them) while reading.
  int ReadPieces(std::vector<std::string> pieces, int pauseMs = 2) {
    PieceWriter writer(pair.peer, std::move(pieces), pauseMs);
    return Read();
  }
  // Points the link at fresh, whose peer has sent sent (and then closed when
  // close), with a budget of timeoutMs and no calls recorded yet.
  void UseFresh(LoopbackPair& fresh, const std::string& sent, bool close, int timeoutMs) {
    ASSERT_TRUE(fresh.ok());
    LinkSetSocketOptions(fresh.ours);
    link.sock = fresh.ours;
    link.timeout = timeoutMs;
    calls = Calls{};
    ASSERT_TRUE(gwtest::WriteAll(fresh.peer, Etx(sent)));
    if (close) fresh.ClosePeer();
  }
};

// Status and calls are checked apart because one does not decide the other: a reply with an error
// line between rows ends in kLinkServerError and still delivers the rows on both sides of it.
struct ReplyCase {
  const char* name;
  std::string reply;  // '|' stands for ETX
  int status;
  std::vector<std::string> calls;
};

// The longest name a header may announce. One case sends it as it is and expects a row; another
// announces 2049 and adds a byte, which gives kLinkHeaderLength.
const std::string kName2048(2048, 'n');

std::vector<ReplyCase> ReplyCases() {
  return {
      {"end line alone", ":OK|", kLinkOk, {}},
      {"headers and :R without values", ":H1:2 id|:H2:4 name|:R|:OK|", kLinkOk, {}},
      {"two rows with a NULL",
       ":H1:2 id|:H2:4 name|:R|1|bob|2|!|:OK|",
       kLinkOk,
       {"row id=1(1) name=bob(3)", "row id=2(1) name=NULL(0)"}},
      {"command reply with its opening lone terminator",
       "|:PPRAGMA VER Vornhold 0.4|:OK|",
       kLinkOk,
       {}},
      {":R before any header", ":R|:OK|", kLinkOutOfSequence, {}},
      {"first header with index 2", ":H2:2 id|:OK|", kLinkOutOfSequence, {}},
      {"header after :R", ":H1:1 a|:R|:H2:1 b|:OK|", kLinkOutOfSequence, {}},
      {"header name of 2048 bytes",
       ":H1:2048 " + kName2048 + "|:R|v|:OK|",
       kLinkOk,
       {"row " + kName2048 + "=v(1)"}},
      {"header length 0", ":H1:0 a|:OK|", kLinkHeaderLength, {}},
      {"header length 2049", ":H1:2049 " + kName2048 + "n|:OK|", kLinkHeaderLength, {}},
      {"header length negative", ":H1:-3 abc|:OK|", kLinkHeaderLength, {}},
      // A name is read by its announced length; bytes that do not fit it
      // leave the reply without a frame to trust.
      {"header without a name", ":H1:3|:R|v|:OK|", kLinkHeaderLength, {}},
      {"name shorter than announced", ":H1:9 ab|:R|v|:OK|", kLinkHeaderLength, {}},
      {"name longer than announced", ":H1:2 abcd|:R|v|:OK|", kLinkHeaderLength, {}},
      {"a name holding separators and a forged end line is read whole",
       ":H1:8 a|:OK||b|:R|v|:OK|",
       kLinkOk,
       {"row a\x03:OK\x03\x03"
        "b=v(1)"}},
      {"each result set under its own header",
       ":H1:1 a|:R|1|2|:H1:1 b|:H2:1 c|:R|3|4|:OK|",
       kLinkOk,
       {"row a=1(1)", "row a=2(1)", "row b=3(1) c=4(1)"}},
      {"a header inside a row", ":H1:1 a|:H2:1 b|:R|1|:H1:1 c|:OK|", kLinkOutOfSequence, {}},
      {"a later set's header must start at column 1",
       ":H1:1 a|:R|1|:H2:1 b|:OK|",
       kLinkOutOfSequence,
       {"row a=1(1)"}},
      {"value kinds",
       ":H1:1 a|:R|!|:F0 |:F5 hello|plain|:OK|",
       kLinkOk,
       {"row a=NULL(0)", "row a=NULL(0)", "row a=hello(5)", "row a=plain(5)"}},
      // A frame is read by its length: every byte of it is the value's.
      {"framed values hold separators, NUL bytes and frame headers",
       std::string(":H1:1 a|:H2:1 b|:R|:F4 x\ry\n|:F5 in|OK|:F3 a\0b|:F7 :F3 abc|:OK|", 62),
       kLinkOk,
       {"row a=x\\ry\\n(4) b=in\\x03OK(5)", "row a=a\\x00b(3) b=:F3 abc(7)"}},
      {"a forged end line inside a frame is a value",
       ":H1:1 a|:R|:F4 :OK||after|:OK|",
       kLinkOk,
       {"row a=:OK\\x03(4)", "row a=after(5)"}},
      {"frame with leading and trailing spaces keeps them",
       ":H1:1 a|:R|:F4  ab |:OK|",
       kLinkOk,
       {"row a= ab (4)"}},
      {"frame in line mode ends at its CR",
       ":H1:1 a\r:R\r:F3 a\rb\r:OK\r",
       kLinkOk,
       {"row a=a\\rb(3)"}},
      {"frame before :R is skipped whole", ":H1:1 a|:F5 :R|v||:R|w|:OK|", kLinkOk, {"row a=w(1)"}},
      {"frame length that is not a number", ":H1:1 a|:R|:Fx|:OK|", kLinkOutOfSequence, {}},
      {"frame without a length", ":H1:1 a|:R|:F|:OK|", kLinkOutOfSequence, {}},
      {"frame with a negative length", ":H1:1 a|:R|:F-4 cd|:OK|", kLinkOutOfSequence, {}},
      {"frame length without its space", ":H1:1 a|:R|:F2ab|:OK|", kLinkOutOfSequence, {}},
      {"frame length past INT_MAX", ":H1:1 a|:R|:F2147483648 x|:OK|", kLinkOutOfSequence, {}},
      {"frame length of eleven digits", ":H1:1 a|:R|:F00000000001 x|:OK|", kLinkOutOfSequence, {}},
      {"frame not followed by a separator", ":H1:1 a|:R|:F2 abc|:OK|", kLinkOutOfSequence, {}},
      {"value line before :R fills no column", ":H1:1 a|stray|:R|v|:OK|", kLinkOk, {"row a=v(1)"}},
      {"error line between rows",
       ":H1:1 a|:R|x|:Err : boom|y|:OK|",
       kLinkServerError,
       {"row a=x(1)", "err :Err : boom", "row a=y(1)"}},
      {"row limit error then SQL error",
       ":H1:1 a|:R|1|2|3|:Err : MAXRECORDS |:Err : SQL error : interrupted|:OK|",
       kLinkServerError,
       {"row a=1(1)", "row a=2(1)", "row a=3(1)", "err :Err : MAXRECORDS ",
        "err :Err : SQL error : interrupted"}},
      {"error line without rows",
       ":Err : SQL error : no such table: t|:OK|",
       kLinkServerError,
       {"err :Err : SQL error : no such table: t"}},
      // Every value line ends with exactly one terminator, so a terminator
      // right after one is the empty value, in its own column.
      {"empty value holds its column",
       ":H1:1 a|:H2:1 b|:R|1||2|b|:OK|",
       kLinkOk,
       {"row a=1(1) b=(0)", "row a=2(1) b=b(1)"}},
      {"empty values first, last and in a row of their own",
       ":H1:1 a|:H2:1 b|:R||x|y|||||:F0 |:OK|",
       kLinkOk,
       {"row a=(0) b=x(1)", "row a=y(1) b=(0)", "row a=(0) b=(0)", "row a=(0) b=NULL(0)"}},
      {"end line mid-row drops the incomplete row",
       ":H1:1 a|:H2:1 b|:R|1|2|3|:OK|",
       kLinkOk,
       {"row a=1(1) b=2(1)"}},
      {"repeated :R starts the row afresh",
       ":H1:1 a|:H2:1 b|:R|x|:R|1|2|:OK|",
       kLinkOk,
       {"row a=1(1) b=2(1)"}},
      {"CR and LF end lines before any ETX",
       ":H1:1 a\r:R\nx\r\ny\r:OK\r",
       kLinkOk,
       {"row a=x(1)", "row a=y(1)"}},
      {"after an ETX a line keeps its CR and LF",
       ":H1:1 a|:R|l1\r\nl2|:OK|",
       kLinkOk,
       {"row a=l1\\r\\nl2(6)"}},
      {"line-mode reply of the ETX command", "\r:PPRAGMA ETX MODE |:OK|", kLinkOk, {}},
      {"NUL separates lines", std::string(":H1:1 a\0:R\0v\0:OK\0", 18), kLinkOk, {"row a=v(1)"}},
      {"unknown control lines are ignored",
       ":PPRAGMA HUMAN MODE|:Zz|:H1:1 a|:R|:Q|v|:OK|",
       kLinkOk,
       {"row a=v(1)"}},
      {"bytes after the end line are dropped", ":OK|:Err : late|", kLinkOk, {}},
  };
}

TEST_F(ReaderPair, RepliesInOnePieceGiveTheirCalls) {
  for (const ReplyCase& c : ReplyCases()) {
    SCOPED_TRACE(c.name);
    // Some replies end in an error with bytes still to come, so every case gets its own connection
    // and nothing left in a socket reaches the next one.
    LoopbackPair fresh;
    ASSERT_TRUE(fresh.ok());
    LinkSetSocketOptions(fresh.ours);
    link.sock = fresh.ours;
    // Assigning in place keeps the address, so errorSink still points at this object.
    calls = Calls{};
    ASSERT_TRUE(gwtest::WriteAll(fresh.peer, Etx(c.reply)));
    EXPECT_EQ(Read(), c.status);
    EXPECT_EQ(calls.lines, c.calls);
  }
}

TEST_F(ReaderPair, RepliesSplitAtEveryByteBoundaryGiveTheSameCalls) {
  for (const ReplyCase& c : ReplyCases()) {
    std::string reply = Etx(c.reply);
    if (reply.size() > 200) continue;  // the long-name cases: covered whole
    // Both pieces hold at least one byte: the four bytes of :OK| are cut at 1, 2 and 3. Cuts fall
    // inside headers, frame lengths and framed values alike, so the reader may not judge a line
    // until all of it is there.
    for (size_t at = 1; at < reply.size(); at++) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(at));
      LoopbackPair fresh;
      ASSERT_TRUE(fresh.ok());
      LinkSetSocketOptions(fresh.ours);
      link.sock = fresh.ours;
      calls = Calls{};
      // Declared after fresh, the writer is destroyed first, while the pair it writes to still
      // exists.
      PieceWriter writer(fresh.peer, {reply.substr(0, at), reply.substr(at)}, 1);
      EXPECT_EQ(Read(), c.status);
      EXPECT_EQ(calls.lines, c.calls);
    }
  }
}

TEST_F(ReaderPair, ReplySentByteByByteGivesTheSameCalls) {
  // The frame holds the three bytes :F! and fills the id of a third row. The end line comes before
  // that row has a name, so the row is dropped and no call shows it.
  std::string reply = Etx(":H1:2 id|:H2:4 name|:R|1|bob|2|!|:Err : x|:F3 :F!|:OK|");
  std::vector<std::string> bytes;
  for (char ch : reply) bytes.push_back(std::string(1, ch));
  EXPECT_EQ(ReadPieces(bytes, 1), kLinkServerError);
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"row id=1(1) name=bob(3)",
                                                   "row id=2(1) name=NULL(0)", "err :Err : x"}));
}

// Three replies run over one link. Each read must stop at its own end line, and an ID line must
// change the id without touching the level stored by an earlier reply.
TEST_F(ReaderPair, RecordsAnnouncedLevelAndClientIdInAnyReply) {
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, Etx("|:PPRAGMA USELEVEL 31|:OK|")));
  EXPECT_EQ(Read(), kLinkOk);
  EXPECT_EQ(link.level, 31);
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, Etx("|:PPRAGMA ID 7|:OK|")));
  EXPECT_EQ(Read(), kLinkOk);
  EXPECT_EQ(link.id, 7);
  EXPECT_EQ(link.level, 31);
  // The ID line stands where a value could be but fills no column: v is still the row's only
  // value.
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, Etx(":H1:1 a|:R|:PPRAGMA ID 9|v|:OK|")));
  EXPECT_EQ(Read(), kLinkOk);
  EXPECT_EQ(link.id, 9);
  EXPECT_EQ(calls.lines, std::vector<std::string>{"row a=v(1)"});
}

// The refusal stops the callbacks, not the reading. If the reader stopped at the refused row, the
// rest of the reply would be taken as the start of the next one.
TEST_F(ReaderPair, RowCallbackReturningZeroGetsNoMoreRowsButTheReplyIsRead) {
  calls.rowsToAccept = 1;
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, Etx(":H1:1 a|:R|1|2|3|:PPRAGMA ID 4|:OK|")));
  EXPECT_EQ(Read(), kLinkOk);
  EXPECT_EQ(calls.lines, std::vector<std::string>{"row a=1(1)"});
  EXPECT_EQ(link.id, 4);  // read on past the rows it dropped
}

TEST_F(ReaderPair, NullCallbacksReadTheReplyAndDropItsRows) {
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, Etx(":H1:1 a|:R|1|:Err : e|2|:OK|")));
  EXPECT_EQ(LinkReadReply(&link, 0, nullptr, nullptr), kLinkServerError);
  EXPECT_TRUE(calls.lines.empty());
}

// Many rows, values of every size from empty-framed to several times the
// first buffer, so the buffer grows and moves while rows are half filled.
TEST_F(ReaderPair, ManyRowsFarLargerThanTheBufferArriveIntact) {
  const int kRows = 3000;
  auto value = [](int row, int col) {
    // 37 shares no factor with 1500, so over 3000 rows each column takes every length from 0 to
    // 1499 twice. Row 0 starts with lengths 0, 101 and 202.
    int len = (row * 37 + col * 101) % 1500;
    std::string v;
    for (int i = 0; i < len; i++) v.push_back(static_cast<char>('a' + (row + col + i) % 26));
    return v;
  };
  std::string reply = Etx(":H1:1 a|:H2:1 b|:H3:1 c|:R|");
  for (int r = 0; r < kRows; r++) {
    for (int c = 0; c < 3; c++) {
      std::string v = value(r, c);
      // Lengths 1 to 32 go as plain lines, the others as frames. Plain lines work because the
      // values are letters alone, with no separator or opening colon. A plain empty value would
      // arrive as empty text, while :F0 arrives as NULL, which is what the row check expects.
      if (v.size() > 32 || v.empty()) {
        reply += ":F" + std::to_string(v.size()) + " " + v + "\x03";
      } else {
        reply += v + "\x03";
      }
    }
  }
  reply += Etx(":OK|");
  // Uneven pieces: the reader sees lines cut everywhere.
  std::vector<std::string> pieces;
  // The steps run 1, 8, 57, 400, 2801 and so on. Adding 1 after the remainder keeps each step
  // between 1 and 9973, so the loop always moves on; substr shortens the last piece.
  for (size_t at = 0, step = 1; at < reply.size(); at += step, step = step * 7 % 9973 + 1) {
    pieces.push_back(reply.substr(at, step));
  }

  struct Check {
    int rows = 0;
    int bad = 0;
    std::string firstBad;
  } check;
  // The row lambda captures nothing, so it reaches the test's locals through these statics. They
  // must be set before the read starts.
  static std::string (*expected)(int, int) = nullptr;
  static Check* sink = nullptr;
  expected = +value;
  sink = &check;
  RowCallback onRow = [](intptr_t, int columns, const char* const* values, const char* const*,
                         const int* lengths) {
    for (int c = 0; c < columns; c++) {
      std::string want = expected(sink->rows, c);
      bool isNull = values[c] == nullptr;
      // An empty framed value reads as NULL; every other one as its text.
      bool ok = want.empty()
                    ? isNull && lengths[c] == 0
                    : !isNull && values[c] == want && lengths[c] == static_cast<int>(want.size());
      // Every mismatch is counted, but only the first finds bad at 0 and gets described, so the
      // message names the earliest wrong value.
      if (!ok && sink->bad++ == 0) {
        sink->firstBad = "row " + std::to_string(sink->rows) + " col " + std::to_string(c);
      }
    }
    sink->rows++;
    return 1;
  };
  PieceWriter writer(pair.peer, pieces, 0);
  EXPECT_EQ(LinkReadReply(&link, 0, onRow, nullptr), kLinkOk);
  EXPECT_EQ(check.rows, kRows);
  EXPECT_EQ(check.bad, 0) << check.firstBad;
}

// A reply of a few megabytes that arrives quickly needs thousands of
// receiving cycles; the budget is elapsed time, so it completes.
TEST_F(ReaderPair, LongFastReplyIsNotATimeout) {
  std::string reply = Etx(":H1:1 a|:H2:1 b|:R|");
  // Each row is 22 bytes of fixed value and terminator plus the number and its own terminator, so
  // 100000 rows make about 2.8 million bytes, above the 2097152 checked below.
  const int kRows = 100000;
  for (int r = 0; r < kRows; r++) reply += std::to_string(r) + "\x03" + "the-value-of-this-row\x03";
  reply += Etx(":OK|");
  ASSERT_GT(reply.size(), 2u << 20);
  int rows = 0;
  static int* count = nullptr;
  count = &rows;
  RowCallback onRow = [](intptr_t, int, const char* const*, const char* const*, const int*) {
    ++*count;
    return 1;
  };
  PieceWriter writer(pair.peer, {reply}, 0);
  EXPECT_EQ(LinkReadReply(&link, 0, onRow, nullptr), kLinkOk);
  EXPECT_EQ(rows, kRows);
}

TEST_F(ReaderPair, ReplyWithAPauseMidLineWaitsForTheRest) {
  EXPECT_EQ(ReadPieces({Etx(":H1:1 a|:R|hel"), Etx("lo|:OK|")}, 300), kLinkOk);
  EXPECT_EQ(calls.lines, std::vector<std::string>{"row a=hello(5)"});
}

TEST_F(ReaderPair, FrameLongerThanWhatArrivesIsATimeout) {
  link.timeout = 150;
  // The frame announces 99 bytes and only seven follow its header. The :OK among them counts as
  // value bytes, so no end line is ever seen and the budget runs out.
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, Etx(":H1:1 a|:R|:F99 ab|:OK|")));
  EXPECT_EQ(Read(), kLinkTimeout);
  EXPECT_TRUE(calls.lines.empty());
}

// A value of several megabytes with every byte value in it arrives whole,
// in uneven pieces, without thousands of small reallocations.
TEST_F(ReaderPair, LargeFramedValueWithEveryByteArrivesWhole) {
  std::string value;
  // Since 7 shares no factor with 256, each run of 256 bytes holds every byte value once, with
  // NUL, CR, LF and ETX among them. Only the announced length can tell where the value ends.
  for (int i = 0; i < 3 << 20; i++) value.push_back(static_cast<char>((i * 7) % 256));
  std::string reply =
      Etx(":H1:1 a|:R|") + ":F" + std::to_string(value.size()) + " " + value + Etx("|tail|:OK|");
  std::vector<std::string> pieces;
  for (size_t at = 0, step = 1; at < reply.size(); at += step, step = step * 13 % 65521 + 1) {
    pieces.push_back(reply.substr(at, step));
  }
  static std::string* got = nullptr;
  std::string seen;
  got = &seen;
  RowCallback onRow = [](intptr_t, int, const char* const* values, const char* const*,
                         const int* lengths) {
    *got += values[0] ? std::string(values[0], lengths[0]) + "/" : "NULL/";
    return 1;
  };
  PieceWriter writer(pair.peer, pieces, 0);
  EXPECT_EQ(LinkReadReply(&link, 0, onRow, nullptr), kLinkOk);
  // The six extra bytes are the slash after the large value and the five of tail/.
  ASSERT_EQ(seen.size(), value.size() + 6);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(seen == value + "/tail/");
}

// The reader for programs that go on: a reset is a status, and the tap sees
// the reply's bytes exactly as they came.
TEST_F(ReaderPair, NoExitReaderReportsAResetAndTapsTheBytes) {
  std::string reply = Etx(":H1:1 a|:R|:F3 x|y|v|:Err : e|:OK|");
  PieceWriter writer(pair.peer, {reply.substr(0, 7), reply.substr(7)}, 5);
  static std::string* tapped = nullptr;
  std::string bytes;
  tapped = &bytes;
  ReceiveTap tap = [](intptr_t, const char* b, int n) { tapped->append(b, n); };
  ErrorLineCallback onError = [](intptr_t a, const char* line) {
    reinterpret_cast<Calls*>(a)->lines.push_back("err " + Printable(line));
  };
  EXPECT_EQ(LinkReadReplyNoExit(&link, reinterpret_cast<intptr_t>(&calls), RecordRow, onError, tap),
            kLinkServerError);
  // The writer must be done with the peer's end before the test writes to it again below.
  writer.Join();
  EXPECT_EQ(Printable(bytes), Printable(reply));
  EXPECT_EQ(calls.lines,
            (std::vector<std::string>{"row a=x\\x03y(3)", "row a=v(1)", "err :Err : e"}));

  // No end line is sent, so the reader is still waiting when the reset comes 100 ms later, long
  // before its 5000 ms are up.
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, Etx(":H1:1 a|:R|x|")));
  std::thread resetter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.ResetPeer();
  });
  EXPECT_EQ(LinkReadReplyNoExit(&link, 0, nullptr, nullptr, nullptr), kLinkConnectionLost);
  resetter.join();
}

struct SilentCase {
  const char* name;
  std::string sent;  // before the peer goes quiet
  bool close;        // the peer then closes its side
};

TEST_F(ReaderPair, SilentOrClosedPeerEndsInTimeoutOnceTheBudgetIsUsed) {
  const SilentCase cases[] = {
      {"silent from the start", "", false},
      {"silent mid-reply", ":H1:1 a|:R|x|", false},
      {"silent mid-line", ":H1:1 a|:R|x", false},
      {"closed from the start", "", true},
      {"closed mid-reply without :OK", ":H1:1 a|:R|x|y|", true},
  };
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair fresh;
    UseFresh(fresh, c.sent, c.close, 150);
    long long t0 = ClockNowMs();
    EXPECT_EQ(Read(), kLinkTimeout);
    EXPECT_GE(ClockNowMs() - t0, 150);
  }
}

// The reader for programs that go on does not wait out its budget for a peer
// that has closed: the rows that came are handed out, then kLinkPeerClosed,
// long before the (here 30 s) budget; a complete reply still ends as usual.
TEST_F(ReaderPair, NoExitReaderEndsAtOnceWhenThePeerCloses) {
  const struct {
    const char* name;
    std::string sent;
    int status;
    size_t rows;
  } cases[] = {
      {"closed from the start", "", kLinkPeerClosed, 0},
      {"closed mid-reply without :OK", ":H1:1 a|:R|x|y|", kLinkPeerClosed, 2},
      {"closed mid-line", ":H1:1 a|:R|x|y", kLinkPeerClosed, 1},
      {"closed after a whole reply", ":H1:1 a|:R|x|:OK|", kLinkOk, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair fresh;
    UseFresh(fresh, c.sent, true, 30000);
    const long long t0 = ClockNowMs();
    EXPECT_EQ(
        LinkReadReplyNoExit(&link, reinterpret_cast<intptr_t>(&calls), RecordRow, nullptr, nullptr),
        c.status);
    EXPECT_LT(ClockNowMs() - t0, 10000);
    EXPECT_EQ(calls.lines.size(), c.rows);
  }
}

struct ZeroBudgetCase {
  const char* name;
  std::string waiting;  // already in the socket when the call starts
  int status;
};

// With no budget the reader handles one line, and separators before it cost nothing. So separators
// followed by :OK succeed, while :Err : x|:OK| times out although the end line is already in the
// socket.
TEST_F(ReaderPair, ZeroBudgetMakesExactlyOneCycle) {
  const ZeroBudgetCase cases[] = {
      {"end line first", ":OK|", kLinkOk},
      {"separators then the end line", "\r\n\r|:OK|", kLinkOk},
      {"one other line before the end line", "|:PPRAGMA VER Vornhold 0.4|:OK|", kLinkTimeout},
      {"an error line before the end line", ":Err : x|:OK|", kLinkTimeout},
      {"nothing", "", kLinkTimeout},
  };
  for (const ZeroBudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair fresh;
    ASSERT_TRUE(fresh.ok());
    LinkSetSocketOptions(fresh.ours);
    link.sock = fresh.ours;
    link.timeout = 0;
    calls = Calls{};
    ASSERT_TRUE(gwtest::WriteAll(fresh.peer, Etx(c.waiting)));
    // The bytes must have arrived before the single cycle starts, or a slow delivery would look
    // like a timeout. The empty case skips the wait, which could only fail.
    if (!c.waiting.empty()) {
      ASSERT_TRUE(gwtest::WaitReadable(fresh.ours, 2000));
    }
    EXPECT_EQ(Read(), c.status);
  }
}

TEST_F(ReaderPair, ResetConnectionEndsTheProgramWithStatusZero) {
  // The child runs this whole test afresh (threadsafe style), so its pair is
  // its own: its thread's close of the peer really resets the connection,
  // once the reader has had time to handle the row. The reader then never
  // returns but ends the program with exit status 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, Etx(":H1:1 a|:R|x|")));
  // Exit status 3 marks a reader that returned. The text row x on standard error shows that the
  // row was handled before the program ended.
  EXPECT_EXIT(
      {
        std::thread resetter([this] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          pair.ResetPeer();
        });
        resetter.detach();
        RowCallback onRow = [](intptr_t, int, const char* const* v, const char* const*,
                               const int*) {
          fprintf(stderr, "row %s\n", v[0]);
          return 1;
        };
        LinkReadReply(&link, 0, onRow, nullptr);
        fprintf(stderr, "returned\n");
        exit(3);
      },
      ::testing::ExitedWithCode(0), "row x");
}

}  // namespace

namespace {

TEST_F(ReaderPair, PeerStreamingWithoutSeparatorsIsOutOfSequenceAtTheBufferBound) {
  std::thread writer([fd = pair.peer] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 100 && gwtest::WriteAll(fd, chunk); i++) {
    }
  });
  link.timeout = 60000;
  EXPECT_EQ(Read(), kLinkOutOfSequence);
  // Closing with bytes unread resets the connection: the writer's send fails.
  close(pair.ours);
  pair.ours = -1;
  writer.join();
}

}  // namespace
