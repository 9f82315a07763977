/*
 * Exercises a byte queue that stores its contents in blocks: ChunkAdd copies bytes in at the back,
 * ChunkLead and ChunkLeadSz expose the front block, and ChunkConsume removes bytes from it.
 * ChunkGrossSize gives the total across the blocks. The tests check that bytes leave in the order
 * they came, that an add either succeeds whole or changes nothing, and that small adds reuse room
 * already held. Fixed scenarios come first, then random operations are compared with a std::deque.
 */
#include "Chunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "Alloc.h"

namespace {

class ChunkTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, and TearDown then finds q null.
  void SetUp() override { ASSERT_NE(q = MakeChunk(), nullptr); }
  void TearDown() override {
    VornAllocFailAt(0);
    if (q) ChunkDestroy(q);
  }

  // Returns 0 when all of s was queued and nonzero when nothing was.
  int Add(const std::string& s) { return ChunkAdd(q, s.data(), static_cast<int>(s.size())); }

  // Takes everything off the queue the way the send loop does, at most `step`
  // bytes per call, checking that every front block is nonempty.
  std::string Drain(int step) {
    std::string out;
    for (int guard = 0; ChunkLeadSz(q) > 0; ++guard) {
      if (guard > 1000000) {
        ADD_FAILURE() << "queue does not drain";
        break;
      }
      int n = ChunkLeadSz(q) < step ? ChunkLeadSz(q) : step;
      // The bytes are copied out before ChunkConsume, which may release the block they lie in.
      out.append(ChunkLead(q), static_cast<size_t>(n));
      ChunkConsume(q, n);
    }
    // A front size of 0 must mean that the whole queue is empty; otherwise a send loop would stop
    // with bytes still waiting.
    EXPECT_EQ(ChunkGrossSize(q), 0);
    return out;
  }

  Chunk* q = nullptr;
};

// The bytes repeat every 251 positions, which does not divide 16384, so a block lost, doubled or
// out of place shows up in a comparison. The values include 0, so nothing may treat the data as
// text.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) % 251);
  return s;
}

TEST_F(ChunkTest, NewQueueIsEmpty) {
  EXPECT_EQ(ChunkGrossSize(q), 0);
  EXPECT_EQ(ChunkLeadSz(q), 0);
}

// A zero add must not leave an empty block in front, since a front size of 0 is read as the end of
// the queue.
TEST_F(ChunkTest, ZeroBytesAddNothing) {
  EXPECT_EQ(ChunkAdd(q, "x", 0), 0);
  EXPECT_EQ(ChunkGrossSize(q), 0);
  EXPECT_EQ(ChunkLeadSz(q), 0);
}

TEST_F(ChunkTest, CallerMayReuseItsBufferAtOnce) {
  char buf[] = "first";
  ASSERT_EQ(ChunkAdd(q, buf, 5), 0);
  memcpy(buf, "XXXXX", 5);
  EXPECT_EQ(Drain(1 << 30), "first");
}

TEST_F(ChunkTest, PartialConsumeLeavesTheRestOfTheFrontBlock) {
  ASSERT_EQ(Add("hello world"), 0);
  ASSERT_EQ(ChunkLeadSz(q), 11);
  ChunkConsume(q, 6);
  EXPECT_EQ(ChunkLeadSz(q), 5);
  EXPECT_EQ(ChunkGrossSize(q), 5);
  EXPECT_EQ(std::string(ChunkLead(q), 5), "world");
  ChunkConsume(q, 5);
  EXPECT_EQ(ChunkLeadSz(q), 0);
  EXPECT_EQ(ChunkGrossSize(q), 0);
}

TEST_F(ChunkTest, BytesLeaveInOrderAcrossManyBlocks) {
  const int steps[] = {1, 7, 1000, 16384, 100000};
  for (int step : steps) {
    SCOPED_TRACE(step);
    std::string all;
    // The sizes lie just below, at and just above 16384, mixed with tiny and much larger ones.
    // Three rounds make 477789 bytes, so even a step of 1 stays under the guard in Drain.
    const size_t sizes[] = {1, 100, 16383, 16384, 16385, 3, 70000, 5, 40000, 2};
    for (int round = 0; round < 3; ++round) {
      for (size_t n : sizes) {
        std::string piece = Pattern(n, static_cast<int>(all.size()));
        ASSERT_EQ(Add(piece), 0);
        all += piece;
      }
    }
    EXPECT_EQ(ChunkGrossSize(q), static_cast<long>(all.size()));
    EXPECT_EQ(Drain(step), all);
  }
}

TEST_F(ChunkTest, AddsBetweenConsumesKeepOrder) {
  std::string sent, want;
  for (int i = 0; i < 2000; ++i) {
    std::string piece = std::to_string(i) + ";";
    ASSERT_EQ(Add(piece), 0);
    want += piece;
    // Half of a single byte would be 0, so the front block needs at least two. At i = 0 the queue
    // holds "0;" and gives up "0", and the next add lands behind a partly consumed block.
    if (i % 3 == 0 && ChunkLeadSz(q) > 1) {
      int n = ChunkLeadSz(q) / 2;
      sent.append(ChunkLead(q), static_cast<size_t>(n));
      ChunkConsume(q, n);
    }
  }
  sent += Drain(13);
  EXPECT_EQ(sent, want);
}

TEST_F(ChunkTest, SmallAppendsFillTheTailBlockWithoutAllocating) {
  ASSERT_EQ(Add("x"), 0);
  // From here every allocation fails, so the 10000 further bytes must fit in the block that the
  // first byte brought.
  VornAllocFailFrom(1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Add("0123456789"), 0) << i;
  EXPECT_EQ(VornAllocCount(), 0);
  VornAllocFailAt(0);
  EXPECT_EQ(ChunkGrossSize(q), 10001);
}

// Consuming the last byte must leave room for a small add, so that a short reply can be queued
// even when memory has run out.
TEST_F(ChunkTest, EmptiedQueueTakesSmallRepliesWithoutAllocating) {
  ASSERT_EQ(Add(Pattern(100, 1)), 0);
  ChunkConsume(q, 100);
  VornAllocFailFrom(1);
  EXPECT_EQ(Add("ok"), 0);
  VornAllocFailAt(0);
  EXPECT_EQ(Drain(100), "ok");
}

// Each piece is too large for the room left behind "head:", so the add needs memory. The part that
// would have fitted must not stay behind, or the queue would hold a truncated piece.
TEST_F(ChunkTest, FailedAddLeavesTheQueueAsItWas) {
  ASSERT_EQ(Add("head:"), 0);
  const size_t sizes[] = {20000, 16 * 1024, 200000};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    VornAllocFailFrom(1);
    EXPECT_NE(Add(Pattern(n, 3)), 0);
    VornAllocFailAt(0);
    EXPECT_EQ(ChunkGrossSize(q), 5);
    EXPECT_EQ(ChunkLeadSz(q), 5);
  }
  ASSERT_EQ(Add("tail"), 0);
  EXPECT_EQ(Drain(2), "head:tail");
}

TEST_F(ChunkTest, DestroyReleasesQueuedBytes) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Add(Pattern(30000, i)), 0);
  ChunkConsume(q, 10);
  // The sanitizer build's leak check sees anything left behind.
  ChunkDestroy(q);
  // Keeps TearDown from destroying the queue again.
  q = nullptr;
}

TEST(ChunkAlloc, MakeFailsCleanly) {
  VornAllocFailAt(1);
  EXPECT_EQ(MakeChunk(), nullptr);
  VornAllocFailAt(0);
}

// The queue against a std::deque, over random adds (some while memory fails)
// and random partial consumes.
class ChunkModel : public ChunkTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ChunkModel, BehavesLikeADeque) {
  std::mt19937 rng(GetParam());
  std::deque<char> model;
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int op = 0; op < 4000; ++op) {
    // Kind 0 adds up to 70000 bytes and 1 to 4 add up to 300; 5 to 8 consume part or all of the
    // front block and 9 all of it. A consume on an empty queue does nothing.
    int kind = pick(0, 9);
    if (kind < 5) {
      int len = kind == 0 ? pick(0, 70000) : pick(0, 300);
      std::string piece = Pattern(static_cast<size_t>(len), op);
      bool failing = pick(0, 9) == 0;
      if (failing) VornAllocFailFrom(1);
      int rc = Add(piece);
      int attempts = VornAllocCount();
      VornAllocFailAt(0);
      // An add may succeed even while memory fails, if it fits in the room already held. A refusal
      // is accepted only when failing was armed and an allocation was really tried.
      if (rc == 0) {
        model.insert(model.end(), piece.begin(), piece.end());
      } else {
        ASSERT_TRUE(failing) << "op " << op;
        ASSERT_GE(attempts, 1) << "refused without asking for memory, op " << op;
      }
    } else if (ChunkLeadSz(q) > 0) {
      int lead = ChunkLeadSz(q);
      int n = kind == 9 ? lead : pick(1, lead);
      ASSERT_GE(static_cast<long>(model.size()), n);
      ASSERT_TRUE(std::equal(ChunkLead(q), ChunkLead(q) + n, model.begin())) << "op " << op;
      ChunkConsume(q, n);
      model.erase(model.begin(), model.begin() + n);
    }
    ASSERT_EQ(ChunkGrossSize(q), static_cast<long>(model.size())) << "op " << op;
    // The front size is 0 exactly when the queue is empty, checked after each operation because
    // consumers rely on it to stop.
    ASSERT_EQ(ChunkLeadSz(q) == 0, model.empty()) << "op " << op;
    ASSERT_LE(ChunkLeadSz(q), static_cast<long>(model.size()));
  }
  std::string rest = Drain(4096);
  EXPECT_EQ(rest, std::string(model.begin(), model.end()));
}

// Fixed seeds make a failing run repeatable.
INSTANTIATE_TEST_SUITE_P(Seeds, ChunkModel, ::testing::Values(1u, 2u, 3u, 20240601u));

}  // namespace
