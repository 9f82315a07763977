// The poller on its own, over Unix socket pairs: level-triggered reports,
// each interest, hang-ups, time-outs, removal, more ready descriptors than a
// wait hands out, and allocation failures. Runs against whichever backend the
// build chose.
#include "Poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "Alloc.h"

namespace {

// Gives each test its own poller and a list of descriptors to close. Pair enters both ends in that
// list, so a test that closes one itself must take it out again.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p = PollerMake();
    ASSERT_NE(p, nullptr);
  }
  // Also runs when SetUp failed and p is null, which PollerDestroy has to accept. Resetting the
  // allocation failure keeps an armed one from reaching the next test.
  void TearDown() override {
    PollerDestroy(p);
    for (int fd : open) close(fd);
    VornAllocFailAt(0);
  }

  // A connected pair: *mine is watched by the tests, *theirs plays the peer.
  void Pair(int* mine, int* theirs) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    *mine = fds[0];
    *theirs = fds[1];
    open.push_back(fds[0]);
    open.push_back(fds[1]);
  }

  // What one wait of timeoutMs reports, by descriptor.
  std::map<int, unsigned> Wait(int timeoutMs = 0, int max = 64) {
    std::vector<PollEvent> out(static_cast<size_t>(max));
    const int n = PollerWait(p, timeoutMs, out.data(), max);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, max);
    std::map<int, unsigned> got;
    for (int i = 0; i < n; ++i) {
      // A backend must merge everything it knows about a descriptor into one event. Two events for
      // the same one would overwrite each other in the map.
      EXPECT_EQ(got.count(out[i].fd), 0u) << "fd " << out[i].fd << " reported twice";
      EXPECT_NE(out[i].what, 0u);
      got[out[i].fd] = out[i].what;
    }
    return got;
  }

  Poller* p = nullptr;
  // Closing a number twice could hit a descriptor that has since been given the same number.
  std::vector<int> open;
};

TEST_F(PollerTest, WaitTimesOutWhenNothingIsReadyAndLooksOnlyWithZero) {
  int a, b;
  Pair(&a, &b);
  ASSERT_EQ(PollerAdd(p, a, PollForInput), 0);
  EXPECT_TRUE(Wait(0).empty());
  const auto start = std::chrono::steady_clock::now();
  // The bound checked below is 35 ms for a wait of 40, which leaves 5 ms of slack for rounding
  // between clocks.
  EXPECT_TRUE(Wait(40).empty());
  // A time-out never ends early; how late it may end is not this test's business.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(35));
}

TEST_F(PollerTest, InputIsReportedUntilItIsRead) {
  int a, b;
  Pair(&a, &b);
  ASSERT_EQ(PollerAdd(p, a, PollForInput), 0);
  ASSERT_EQ(write(b, "xy", 2), 2);
  // The second round reads nothing in between, so a poller that reports only changes would fail
  // it. The exact comparison also shows that room to send is not mentioned when only input was
  // asked for.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = Wait(1000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[a], static_cast<unsigned>(PollReadable));
  }
  char buf[4];
  ASSERT_EQ(read(a, buf, sizeof buf), 2);
  EXPECT_TRUE(Wait(0).empty());
}

TEST_F(PollerTest, InterestDecidesWhatIsNews) {
  int a, b;
  Pair(&a, &b);
  ASSERT_EQ(write(b, "x", 1), 1);  // a has a byte to read and room to send
  struct Case {
    const char* name;
    PollInterest interest;
    unsigned what;  // 0: nothing reported
  };
  const Case cases[] = {
      {"input", PollForInput, PollReadable},
      {"room", PollForRoom, PollWritable},
      {"hang-up only", PollForHangUp, 0},
      {"input again", PollForInput, PollReadable},
  };
  // Starts from hang-up only and changes the interest in place for each row. The order matters:
  // the last row shows that input comes back after it was switched off.
  ASSERT_EQ(PollerAdd(p, a, PollForHangUp), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PollerSet(p, a, c.interest), 0);
    // Rows that expect news may wait a full second but return as soon as it is there; the silent
    // row costs 20 ms.
    auto got = Wait(c.what ? 1000 : 20);
    if (c.what == 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[a], c.what);
    }
  }
}

TEST_F(PollerTest, HangUpIsNewsUnderEveryInterest) {
  struct Case {
    const char* name;
    PollInterest interest;
    bool shutOnly;  // the peer shuts its sending side instead of closing
  };
  const Case cases[] = {
      {"input, closed", PollForInput, false},    {"room, closed", PollForRoom, false},
      {"hang-up, closed", PollForHangUp, false}, {"input, shut", PollForInput, true},
      {"hang-up, shut", PollForHangUp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int a, b;
    Pair(&a, &b);
    // The bytes are never read, so the hang-up has to be reported while input is still pending,
    // not after it is drained.
    ASSERT_EQ(write(b, "unread", 6), 6);
    ASSERT_EQ(PollerAdd(p, a, c.interest), 0);
    if (c.interest == PollForHangUp) {
      EXPECT_EQ(Wait(20).count(a), 0u) << "unread bytes are no news";
    }
    if (c.shutOnly) {
      ASSERT_EQ(shutdown(b, SHUT_WR), 0);
    } else {
      close(b);
      open.erase(std::find(open.begin(), open.end(), b));
    }
    auto got = Wait(1000);
    ASSERT_EQ(got.count(a), 1u);
    // Tests the bit alone, because readable or writable may be reported along with it.
    EXPECT_NE(got[a] & PollHangUp, 0u);
    // Level-triggered: still news on the next wait.
    EXPECT_NE(Wait(1000)[a] & PollHangUp, 0u);
    // The descriptor stays open until TearDown and its hang-up stays news, which would end the
    // next case's waits early if it were still watched.
    PollerRemove(p, a);
  }
}

TEST_F(PollerTest, RemovedDescriptorsAreNotReportedAndBadCallsAreRefused) {
  int a, b, c, d;
  Pair(&a, &b);
  Pair(&c, &d);
  ASSERT_EQ(PollerAdd(p, a, PollForRoom), 0);
  ASSERT_EQ(PollerAdd(p, c, PollForRoom), 0);
  // The refused second add must leave the poller usable: after a is removed, c alone is reported.
  EXPECT_EQ(PollerAdd(p, a, PollForInput), -1) << "watched twice";
  EXPECT_EQ(PollerAdd(p, 0, PollForInput), -1);
  EXPECT_EQ(PollerAdd(p, -1, PollForInput), -1);
  EXPECT_EQ(PollerSet(p, b, PollForInput), -1) << "b is not watched";
  PollerRemove(p, b);  // not watched: nothing happens
  PollerRemove(p, a);
  auto got = Wait(1000);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count(c), 1u);
  EXPECT_EQ(PollerSet(p, a, PollForInput), -1) << "a was removed";
  ASSERT_EQ(PollerAdd(p, a, PollForRoom), 0) << "a removed descriptor can be watched again";
  EXPECT_EQ(Wait(1000).size(), 2u);
}

// Nothing is read or sent, so all 150 stay ready. A poller that handed out the same first 16 each
// time would never get past 16 seen; one that takes turns needs at least 10 waits, and 30 are
// allowed.
TEST_F(PollerTest, MoreReadyThanAWaitHandsOutAreAllReportedInTurn) {
  // Enough descriptors to pass any table a backend starts with.
  std::set<int> mine;
  for (int i = 0; i < 150; ++i) {
    int a, b;
    Pair(&a, &b);
    ASSERT_EQ(PollerAdd(p, a, PollForRoom), 0);
    mine.insert(a);
  }
  std::set<int> seen;
  for (int round = 0; round < 30 && seen.size() < mine.size(); ++round) {
    for (const auto& [fd, what] : Wait(1000, 16)) {
      EXPECT_EQ(mine.count(fd), 1u);
      EXPECT_EQ(what, static_cast<unsigned>(PollWritable));
      seen.insert(fd);
    }
  }
  EXPECT_EQ(seen.size(), mine.size()) << "some ready descriptors were passed over";
}

// Lets the k-th allocation fail, for k from 1 up. Each try must give null or a poller that really
// works, which one add and one wait on a socket pair prove.
TEST(Poller, EveryAllocationFailureOfMakeGivesNullOrAWorkingPoller) {
  bool made = false;
  for (int k = 1; k <= 10 && !made; ++k) {
    SCOPED_TRACE(k);
    VornAllocFailAt(k);
    Poller* p = PollerMake();
    const int attempts = VornAllocCount();
    VornAllocFailAt(0);
    if (!p) continue;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(PollerAdd(p, fds[0], PollForRoom), 0);
    PollEvent e;
    EXPECT_EQ(PollerWait(p, 1000, &e, 1), 1);
    PollerDestroy(p);
    close(fds[0]);
    close(fds[1]);
    // Fewer allocations than k means that the failure was never reached, so all the points where
    // it could strike have been tried. If making a poller takes two allocations, the loop ends at
    // k = 3.
    made = attempts < k;
  }
  EXPECT_TRUE(made);
  PollerDestroy(nullptr);
}

}  // namespace
