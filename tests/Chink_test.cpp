/*
 * Checks the growable byte buffer that collects requests: cutting at break bytes, consuming,
 * growth up to a limit, shrinking, framed requests and behaviour when memory runs out. Bytes enter
 * through ChinkAdd or are written at ChinkIns. ChinkBreak then ends the first request with a NUL
 * and returns its length, which goes to ChinkConsume before the next cut. Most tests share the
 * fixture's one buffer, and table tests make and destroy it for each row. The VornAlloc calls arm
 * failures and count allocations for the whole program, so a test that arms a failure has to
 * switch it off again.
 */
#include "Chink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Alloc.h"

namespace {

using namespace std::string_literals;

// Built from the count and not as a C string, because the used bytes may hold NULs and a
// comparison would otherwise stop at the first one.
std::string Used(const Chink* c) { return std::string(c->data, static_cast<size_t>(c->used)); }

// One Chink per test, destroyed at the end; allocation failing is switched off
// again whatever the test armed.
class ChinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    VornAllocFailAt(0);
    if (c) ChinkDestroy(c);
  }

  // A Chink holding exactly `bytes`; etx switches both break characters to 3.
  void Make(int limit, const std::string& bytes = "", bool etx = false) {
    // Overwrites c without destroying what it held, so a test that calls Make in a loop must
    // destroy the buffer and set c to null before the next round.
    c = ChinkMake(limit);
    // A failed ASSERT in this helper returns from Make only; the calling test carries on.
    ASSERT_NE(c, nullptr);
    if (etx) c->break1 = c->break2 = 3;
    // The size is passed explicitly so that NULs inside bytes go in too; a count of -1 would stop
    // at the first.
    ASSERT_GE(ChinkAdd(c, bytes.data(), static_cast<int>(bytes.size())), 0);
  }

  Chink* c = nullptr;
};

TEST_F(ChinkTest, FreshChinkIsEmptyWithLineBreaks) {
  Make(4096);
  EXPECT_EQ(c->size, 1024);
  EXPECT_EQ(c->used, 0);
  EXPECT_EQ(c->limit, 4096);
  EXPECT_EQ(c->break1, 13);
  EXPECT_EQ(c->break2, 10);
  EXPECT_EQ(ChinkIns(c), c->data);
  EXPECT_EQ(ChinkBreak(c), 0);
  EXPECT_EQ(c->used, 0);
}

struct BreakCase {
  const char* name;
  std::string bytes;
  bool etx;
  int want;             // ChinkBreak's result
  std::string request;  // the NUL-terminated text at data when want > 0
  std::string after;    // the used bytes afterwards
};

// In the first row the four leading break bytes are dropped and the CR behind abc becomes the NUL,
// while its LF stays. That leaves five used bytes, abc, NUL, LF, and the result 3.
TEST_F(ChinkTest, BreakCutsTheFirstRequest) {
  const BreakCase cases[] = {
      {"leading CR LF pairs are skipped", "\r\n\r\nabc\r\n", false, 3, "abc", "abc\0\n"s},
      {"no break byte waits for more", "abc", false, 0, "", "abc"},
      {"only break bytes empty the buffer", "\r\n\0\n\r\r"s, false, 0, "", ""},
      {"NUL ends a request like LF", "ab\0cd\n"s, false, 2, "ab", "ab\0cd\n"s},
      {"a lone CR ends a request", "x\ry", false, 1, "x", "x\0y"s},
      {"ETX mode keeps CR and LF in the request", "a\r\nb\x03", true, 4, "a\r\nb", "a\r\nb\0"s},
      {"ETX mode skips leading ETX but not CR", "\x03\x03\rab\x03", true, 3, "\rab", "\rab\0"s},
      {"ETX mode still breaks at NUL", "ab\0cd\x03"s, true, 2, "ab", "ab\0cd\x03"s},
      {"ETX mode without ETX waits", "ab\r\n", true, 0, "", "ab\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Make(4096, k.bytes, k.etx);
    EXPECT_EQ(ChinkBreak(c), k.want);
    // With a result of 0 no request was cut, so the bytes at data need not end in a NUL and must
    // not be read as a C string.
    if (k.want > 0) {
      EXPECT_STREQ(c->data, k.request.c_str());
    }
    EXPECT_EQ(Used(c), k.after);
    ChinkDestroy(c);
    // Without this, TearDown would destroy the last row's buffer a second time.
    c = nullptr;
  }
}

struct ConsumeCase {
  const char* name;
  std::string bytes;
  bool etx;
  int n;
  std::string after;
};

// In the second row ab goes first, then NUL, LF and CR as the three break bytes, which leaves LF
// CR cd. A count of zero or less removes nothing, not even a leading break byte.
TEST_F(ChinkTest, ConsumeTakesUpToThreeTrailingBreakBytes) {
  const ConsumeCase cases[] = {
      {"request, its NUL and the LF", "abc\0\n"s, false, 3, ""},
      {"three of five break bytes go", "ab\0\n\r\n\rcd"s, false, 2, "\n\rcd"},
      {"an ordinary byte stops the run", "ab\rx\ncd", false, 2, "x\ncd"},
      {"no break behind the part", "abc", false, 1, "bc"},
      {"exactly used", "abc", false, 3, ""},
      {"more than used empties", "abc", false, 10, ""},
      {"zero removes nothing", "\nabc", false, 0, "\nabc"},
      {"negative removes nothing", "abc", false, -5, "abc"},
      {"ETX mode keeps CR LF behind the part", "ab\r\ncd", true, 2, "\r\ncd"},
      {"ETX mode takes ETX and NUL", "ab\x03\0\x03\x03z"s, true, 2, "\x03z"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Make(4096, k.bytes, k.etx);
    ChinkConsume(c, k.n);
    EXPECT_EQ(Used(c), k.after);
    EXPECT_EQ(c->size, 1024);
    ChinkDestroy(c);
    c = nullptr;
  }
}

TEST_F(ChinkTest, RequestsAreCutOneAfterAnother) {
  // After ef the consume takes the NUL, LF and CR, and the LF and CR still before gh are skipped
  // by the next ChinkBreak. The limit of three therefore loses no request and yields no empty one.
  Make(4096, "\r\n\r\nabc\r\n"s + "ab\0cd\n"s + "ef\r\n\r\n\rgh\n");
  const char* want[] = {"abc", "ab", "cd", "ef", "gh"};
  for (const char* w : want) {
    SCOPED_TRACE(w);
    int n = ChinkBreak(c);
    ASSERT_EQ(n, static_cast<int>(strlen(w)));
    EXPECT_STREQ(c->data, w);
    ChinkConsume(c, n);
  }
  EXPECT_EQ(ChinkBreak(c), 0);
  EXPECT_EQ(c->used, 0);
}

TEST_F(ChinkTest, PartialRequestCompletesWhenItsBreakArrives) {
  Make(4096, "abc");
  EXPECT_EQ(ChinkBreak(c), 0);
  EXPECT_EQ(Used(c), "abc");
  ASSERT_GE(ChinkAdd(c, "\n", 1), 0);
  EXPECT_EQ(ChinkBreak(c), 3);
  EXPECT_STREQ(c->data, "abc");
}

TEST_F(ChinkTest, StripbreaksRemovesAnyMixOfLeadingBreakBytes) {
  Make(4096, "\0\r\n\r\0ab\n"s);
  EXPECT_EQ(stripbreaks(c), c->data);
  EXPECT_EQ(Used(c), "ab\n");
  EXPECT_EQ(stripbreaks(c), c->data);
  EXPECT_EQ(Used(c), "ab\n");
}

struct BuffForCase {
  const char* name;
  int limit;
  int grownTo;  // size reached before the call (1024: fresh)
  int used;
  int n;
  // Free bytes left after room for n was made, or -1 when refused.
  int want;
  int sizeAfter;
};

// With 2048 bytes and 1000 used, 1048 are free, so 2048 more are short by 1000. The block grows by
// the minimum of 1024 to 3072, leaving 2072 - 2048 = 24. A limit of 3071 refuses this although
// 3048 bytes would have been enough.
TEST_F(ChinkTest, BuffForGrowsByAtLeast1024UpToLimit) {
  const BuffForCase cases[] = {
      {"fresh, limit 2048", 2048, 1024, 0, 2048, 0, 2048},
      {"fresh, limit 2047 refuses", 2047, 1024, 0, 2048, -1, 1024},
      {"grows by 1024 and reports 24", 8192, 2048, 1000, 2048, 24, 3072},
      {"a block of exactly limit is allowed", 3072, 2048, 1000, 2048, 24, 3072},
      {"one byte over limit refuses", 3071, 2048, 1000, 2048, -1, 2048},
      {"short by more than 1024 grows by the shortage", 100000, 1024, 0, 5000, 0, 5000},
      {"fits: free bytes minus n", 2048, 1024, 100, 900, 24, 1024},
      {"fits exactly", 2048, 1024, 24, 1000, 0, 1024},
      {"zero reserves nothing", 0, 1024, 0, 0, 1024, 1024},
      {"limit below 1024 keeps the first block", 10, 1024, 0, 1024, 0, 1024},
      {"limit below 1024 never grows", 10, 1024, 0, 1025, -1, 1024},
      {"negative n refused", 4096, 1024, 0, -1, -1, 1024},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Make(k.limit);
    if (k.grownTo > 1024) {
      // Asking for grownTo bytes while the buffer is empty makes the block exactly that size, as
      // the 2048 used here is 1024 more than the first block.
      ASSERT_GE(ChinkBuffFor(c, k.grownTo), 0);
    }
    ASSERT_EQ(c->size, k.grownTo);
    ASSERT_GE(ChinkAdd(c, std::string(static_cast<size_t>(k.used), 'u').data(), k.used), 0);
    // Asking whether the room could be made follows the same rule, and only looks.
    VornAllocFailAt(0);
    EXPECT_EQ(ChinkCanTake(c, k.n) != 0, k.want >= 0);
    // Arming with 0 also restarts the count, so the allocations made by the setup above are not
    // included.
    EXPECT_EQ(VornAllocCount(), 0);
    EXPECT_EQ(c->size, k.grownTo);
    EXPECT_EQ(ChinkBuffFor(c, k.n), k.want);
    EXPECT_EQ(c->size, k.sizeAfter);
    EXPECT_EQ(c->used, k.used);
    ChinkDestroy(c);
    c = nullptr;
  }
}

TEST_F(ChinkTest, ReceivedBytesGoAtTheInsertionPoint) {
  Make(8192, "ab");
  ASSERT_GE(ChinkBuffFor(c, 2048), 0);
  // Taken only after room was made, since growing may move the block and leave an earlier pointer
  // stale.
  char* ins = ChinkIns(c);
  EXPECT_EQ(ins, c->data + 2);
  memcpy(ins, "cd\n", 3);
  // Bytes written straight into the block are unknown to the buffer until the writer moves used
  // forward.
  c->used += 3;
  EXPECT_EQ(ChinkBreak(c), 4);
  EXPECT_STREQ(c->data, "abcd");
}

// A request that arrives a few bytes at a time is found where it ends, the
// look resuming behind what was looked at; dropped bytes and a change of the
// break characters keep the answer right.
TEST_F(ChinkTest, FindRequestFollowsPiecesDropsAndBreakChanges) {
  Make(4096, "\r\n");
  int start = -1;
  for (const char* piece : {"SEL", "ECT ", "1"}) {
    ASSERT_GE(ChinkAdd(c, piece, -1), 0);
    EXPECT_EQ(ChinkFindRequest(c, &start), 0) << piece;
    EXPECT_FALSE(ChinkHoldsRequest(c));
  }
  ASSERT_GE(ChinkAdd(c, "\nnext", -1), 0);
  // The result is the offset of the break byte, not a length: two leading breaks and the eight
  // bytes of SELECT 1 put the LF at 10.
  EXPECT_EQ(ChinkFindRequest(c, &start), 10);
  EXPECT_EQ(start, 2);
  EXPECT_EQ(ChinkBreak(c), 8);  // the leading breaks are dropped first
  EXPECT_STREQ(c->data, "SELECT 1");
  ChinkConsume(c, 8);
  EXPECT_EQ(Used(c), "next");
  EXPECT_FALSE(ChinkHoldsRequest(c));
  // In ETX mode CR and LF no longer end a request; ETX does.
  ASSERT_GE(ChinkAdd(c, "\r", -1), 0);
  EXPECT_TRUE(ChinkHoldsRequest(c));
  // The CR at offset 4 was just found as an end. After the switch it is an ordinary byte, so that
  // finding must not be reused, and the ETX at offset 5 ends the request instead.
  c->break1 = c->break2 = 3;
  EXPECT_FALSE(ChinkHoldsRequest(c));
  ASSERT_GE(ChinkAdd(c, "\x03", -1), 0);
  EXPECT_EQ(ChinkFindRequest(c, &start), 5);
  EXPECT_EQ(start, 0);
  // Only break bytes: no request, and the run is remembered as breaks.
  ChinkReset(c);
  ASSERT_GE(ChinkAdd(c, "\x03\x03", -1), 0);
  EXPECT_FALSE(ChinkHoldsRequest(c));
  ASSERT_GE(ChinkAdd(c, "x\x03", -1), 0);
  EXPECT_EQ(ChinkFindRequest(c, &start), 3);
  EXPECT_EQ(start, 2);
}

// A framed request is measured by its header, whatever bytes its body
// holds, and ends at the byte after its body once that byte has come.
TEST_F(ChinkTest, FramedRequestsAreMeasuredNotSearched) {
  // In the first row the ETX at 0 is skipped, the header takes offsets 1 to 4 and the five body
  // bytes 5 to 9, so the request ends at 10. Without framed, the same kind of request already ends
  // at the ETX inside its body, at offset 5.
  const struct {
    const char* name;
    std::string bytes;
    int framed;  // the input takes framed requests (TYPED)
    int end;     // what ChinkFindRequest returns
    int start;
  } cases[] = {
      {"whole, breaks and NUL inside", "\3:Q5 a\3\r\0b\3"s, 1, 10, 1},
      {"body complete, terminator not yet", ":Q5 a\3\r\0b"s, 1, 0, 0},
      {"body cut short", ":Q5 a\3"s, 1, 0, 0},
      {"header cut short", ":Q1"s, 1, 0, 0},
      {"a lone colon may begin one", ":"s, 1, 0, 0},
      {"empty body", ":Q0 \3"s, 1, 4, 0},
      {"no digits: a line", ":Q x\3"s, 1, 4, 0},
      {"another command: a line", ":PPRAGMA VER\3"s, 1, 12, 0},
      {"eleven digits: a line", ":Q12345678901 x\3"s, 1, 15, 0},
      {"not taken without TYPED: a line", ":Q5 a\3\r\0b\3"s, 0, 5, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Make(4096, k.bytes, true);
    c->framed = k.framed;
    int start = -1;
    EXPECT_EQ(ChinkFindRequest(c, &start), k.end);
    if (k.end > 0) {
      EXPECT_EQ(start, k.start);
    }
    ChinkDestroy(c);
    c = nullptr;
  }
  int header = 0;
  // The header of 5 bytes and the body of 12 give 17. The last call below would need 13 +
  // 2147483647 bytes, more than an int can count.
  EXPECT_EQ(ChinkFramedLength(":Q12 123456789012", 17, &header), 17);
  EXPECT_EQ(header, 5);
  EXPECT_EQ(ChinkFramedLength(":Q1000 x", 8, nullptr), 0);  // the rest may still come
  EXPECT_EQ(ChinkFramedLength(":Q2147483647 x", 14, nullptr), -1);  // could never be held
}

// The limits lie on both sides of the first growth step: 1025 bytes need a block of 2048, which a
// limit of 2047 refuses and 2048 allows.
TEST(ChinkFresh, CanTakeWhatAMadeChinkCan) {
  for (int limit : {1024, 2047, 2048, 4096}) {
    Chink* c = ChinkMake(limit);
    ASSERT_NE(c, nullptr);
    for (int n : {-1, 0, 1024, 1025, 2048, 4096}) {
      EXPECT_EQ(ChinkFreshCanTake(limit, n), ChinkCanTake(c, n)) << limit << " " << n;
    }
    ChinkDestroy(c);
  }
}

TEST_F(ChinkTest, AddWithNegativeCountTakesTheTextWithoutItsNul) {
  Make(4096);
  // A marker right behind where the text will end; it would be overwritten if the terminating NUL
  // were copied along.
  c->data[3] = 'Z';
  EXPECT_GE(ChinkAdd(c, "abc", -1), 0);
  EXPECT_EQ(c->used, 3);
  EXPECT_EQ(Used(c), "abc");
  EXPECT_EQ(c->data[3], 'Z');
  EXPECT_GE(ChinkAdd(c, "", -1), 0);
  EXPECT_GE(ChinkAdd(c, "x", 0), 0);
  EXPECT_EQ(Used(c), "abc");
}

TEST_F(ChinkTest, AddAtLimitRefusesWholeAndKeepsContents) {
  Make(1500, std::string(1000, 'a'));
  // 25 bytes on top of 1000 are one too many for the block, and the smallest growth, to 2048, is
  // over the limit of 1500. Nothing is added, not even the 24 bytes that would fit.
  EXPECT_EQ(ChinkAdd(c, std::string(25, 'b').data(), 25), -1);
  EXPECT_EQ(Used(c), std::string(1000, 'a'));
  EXPECT_EQ(c->size, 1024);
  EXPECT_GE(ChinkAdd(c, std::string(24, 'b').data(), 24), 0);
  EXPECT_EQ(Used(c), std::string(1000, 'a') + std::string(24, 'b'));
  EXPECT_EQ(ChinkAdd(c, "c", 1), -1);
  EXPECT_EQ(c->used, 1024);
}

TEST_F(ChinkTest, AddGrowsPastTheFirstBlockUnderLimit) {
  Make(1 << 20);
  std::string all;
  // The pieces come to 20 + 270 + 800 = 1090 bytes, so the block has to grow on the way.
  for (int i = 0; i < 300; ++i) {
    std::string piece = std::to_string(i) + ",";
    ASSERT_GE(ChinkAdd(c, piece.data(), static_cast<int>(piece.size())), 0);
    all += piece;
  }
  EXPECT_EQ(Used(c), all);
  EXPECT_GE(c->size, c->used);
  EXPECT_LE(c->size, c->used + 1024);
}

TEST_F(ChinkTest, ResetBringsAGrownBlockBackTo1024) {
  Make(8192, std::string(3000, 'r'));
  ASSERT_GT(c->size, 1024);
  ChinkReset(c);
  EXPECT_EQ(c->size, 1024);
  EXPECT_EQ(c->used, 0);
  EXPECT_EQ(c->data[0], 0);
}

TEST_F(ChinkTest, ResetAndConsumeOfABlockAtItsSizeAlreadyEmptyWithoutAllocating) {
  // The row buffer is reset once per result row, the input buffer consumed
  // once per request; both are nearly always at 1024 bytes.
  Make(8192, "row of bytes\nmore");
  ASSERT_EQ(c->size, 1024);
  VornAllocFailAt(0);
  ASSERT_EQ(ChinkBreak(c), 12);
  ChinkConsume(c, 12);
  EXPECT_EQ(Used(c), "more");
  ChinkReset(c);
  EXPECT_EQ(VornAllocCount(), 0);
  EXPECT_EQ(c->size, 1024);
  EXPECT_EQ(c->used, 0);
  EXPECT_EQ(c->data[0], 0);
}

TEST_F(ChinkTest, ConsumeShrinksToWhatIsLeftButNotBelow1024) {
  Make(16384, std::string(5000, 'x') + "\n" + std::string(3000, 'y'));
  ASSERT_GE(c->size, 8001);
  // Consuming nothing also leaves the size alone; the 8001 bytes are 5000, the LF and 3000.
  ChinkConsume(c, 0);
  EXPECT_EQ(c->size, 8001);
  ASSERT_EQ(ChinkBreak(c), 5000);
  ChinkConsume(c, 5000);
  EXPECT_EQ(Used(c), std::string(3000, 'y'));
  EXPECT_EQ(c->size, 3000);
  ChinkConsume(c, 2500);
  EXPECT_EQ(Used(c), std::string(500, 'y'));
  EXPECT_EQ(c->size, 1024);
}

// Out of memory: every step fails in turn and the Chink stays whole.

TEST(ChinkAlloc, MakeFailsCleanlyAtEachStep) {
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    VornAllocFailAt(step);
    Chink* c = ChinkMake(4096);
    // Must be read before the seam is reset, which restarts the count. The loop ends at the first
    // step that ChinkMake no longer reaches.
    bool reached = VornAllocCount() >= step;
    VornAllocFailAt(0);
    if (!reached) {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(step, 3);  // the record and its block
      ChinkDestroy(c);
      break;
    }
    EXPECT_EQ(c, nullptr);
    ASSERT_LT(step, 10);
  }
}

TEST_F(ChinkTest, FailedGrowthLeavesChinkUnchanged) {
  Make(65536, "keep\n");
  char* block = c->data;
  VornAllocFailAt(1);
  EXPECT_EQ(ChinkBuffFor(c, 4096), -1);
  // Armed again because FailAt fails a single allocation, and the call before has used it up.
  VornAllocFailAt(1);
  EXPECT_EQ(ChinkAdd(c, std::string(4096, 'z').data(), 4096), -1);
  VornAllocFailAt(0);
  EXPECT_EQ(c->data, block);
  EXPECT_EQ(c->size, 1024);
  EXPECT_EQ(Used(c), "keep\n");
  // Memory back: the same piece goes in whole.
  EXPECT_GE(ChinkAdd(c, std::string(4096, 'z').data(), 4096), 0);
  EXPECT_EQ(Used(c), "keep\n" + std::string(4096, 'z'));
}

TEST_F(ChinkTest, AddThatFitsNeedsNoMemory) {
  Make(4096, "ab");
  VornAllocFailFrom(1);
  EXPECT_GE(ChinkAdd(c, "cd", 2), 0);
  // Four of 1024 bytes are used, so exactly 1020 fit and none is left over.
  EXPECT_EQ(ChinkBuffFor(c, 1020), 0);
  EXPECT_EQ(VornAllocCount(), 0);
}

struct ResetFailCase {
  const char* name;
  int failAt;      // first failing allocation
  bool failLater;  // and every one after it
  int sizeAfter;
};

TEST_F(ChinkTest, ResetEmptiesEvenWhenNoMemoryCanBeHad) {
  const ResetFailCase cases[] = {
      {"fresh block fails, shrink in place works", 1, false, 1024},
      {"fresh block works, shrink fails", 2, false, 1024},
      {"both fail: old block stays", 1, true, 3000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Make(8192, std::string(3000, 'r'));
    ASSERT_EQ(c->size, 3000);
    if (k.failLater) {
      VornAllocFailFrom(k.failAt);
    } else {
      VornAllocFailAt(k.failAt);
    }
    ChinkReset(c);
    // Two attempts in every row: whichever way the first goes, a second allocation follows.
    EXPECT_EQ(VornAllocCount(), 2);
    VornAllocFailAt(0);
    EXPECT_EQ(c->size, k.sizeAfter);
    EXPECT_EQ(c->used, 0);
    EXPECT_EQ(c->data[0], 0);
    // The block still holds size bytes (the sanitizer build checks the write).
    c->data[c->size - 1] = 'e';
    ChinkDestroy(c);
    c = nullptr;
  }
}

TEST_F(ChinkTest, FailedShrinkKeepsTheLargerBlock) {
  Make(16384, std::string(5000, 'x') + "\nrest");
  int grown = c->size;
  ASSERT_EQ(ChinkBreak(c), 5000);
  VornAllocFailAt(1);
  ChinkConsume(c, 5000);
  VornAllocFailAt(0);
  EXPECT_EQ(Used(c), "rest");
  // The size must go on describing the block really held: a failed shrink that still recorded 1024
  // would misstate the room. The write below touches the last byte to prove it is there.
  EXPECT_EQ(c->size, grown);
  c->data[c->size - 1] = 'e';
}

#ifndef NDEBUG
// Builds with assertions check the invariants after every change, so a
// corrupted buffer stops the program at the next call rather than later.
TEST(ChinkCheckDeathTest, ABrokenInvariantStopsTheNextChange) {
  struct Case {
    const char* name;
    void (*spoil)(Chink*);
  };
  const Case cases[] = {
      {"used beyond size", [](Chink* c) { c->used = c->size + 1; }},
      {"negative used", [](Chink* c) { c->used = -1; }},
      {"size below the first block", [](Chink* c) { c->size = 512; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The statement runs in a child process, so the spoiled buffer never reaches the other rows.
    // The empty pattern accepts whatever message the child dies with.
    EXPECT_DEATH(
        {
          Chink* c = ChinkMake(4096);
          k.spoil(c);
          stripbreaks(c);
        },
        "");
  }
}
#endif

}  // namespace
