// The platform layer's contract, which every platform's file must keep.
#include "Net.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Link.h"
#include "LoopbackPeer.h"

namespace {

using gwtest::LoopbackPair;

// Both socket settings are made before each test body runs. Without the non-blocking one, the
// first NetRecv below would hang, since the peer has sent nothing yet.
struct NonBlockingPair : ::testing::Test {
  LoopbackPair pair;
  void SetUp() override {
    ASSERT_TRUE(pair.ok());
    NetSetNonBlocking(pair.ours);
    NetSetLingerOff(pair.ours);
  }
};

// One socket gives the three outcomes in turn. The three bytes are read out before the peer
// closes, so the next read meets the end of the stream, and reading again must still say closed
// rather than would-block.
TEST_F(NonBlockingPair, RecvTellsNothingYetFromClosedFromFailed) {
  char buf[16];
  EXPECT_EQ(NetRecv(pair.ours, buf, sizeof buf), kNetWouldBlock);
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, "abc"));
  ASSERT_TRUE(gwtest::WaitReadable(pair.ours, 2000));
  EXPECT_EQ(NetRecv(pair.ours, buf, sizeof buf), 3);
  pair.ClosePeer();
  ASSERT_TRUE(gwtest::WaitReadable(pair.ours, 2000));
  EXPECT_EQ(NetRecv(pair.ours, buf, sizeof buf), kNetClosed);
  EXPECT_EQ(NetRecv(pair.ours, buf, sizeof buf), kNetClosed);
}

TEST_F(NonBlockingPair, RecvAfterAResetFails) {
  pair.ResetPeer();
  ASSERT_TRUE(gwtest::WaitReadable(pair.ours, 2000));
  char buf[16];
  EXPECT_EQ(NetRecv(pair.ours, buf, sizeof buf), kNetFailed);
}

TEST_F(NonBlockingPair, WaitsEndAtTheirTimeLimitOrWhenReady) {
  long long t0 = ClockNowMs();
  EXPECT_EQ(NetWaitReadable(pair.ours, 100), 0);
  EXPECT_GE(ClockNowMs() - t0, 100);
  EXPECT_EQ(NetWaitReadable(pair.ours, 0), 0);
  EXPECT_EQ(NetWaitWritable(pair.ours, 1000), 1);
  ASSERT_TRUE(gwtest::WriteAll(pair.peer, "x"));
  EXPECT_EQ(NetWaitReadable(pair.ours, 5000), 1);
}

TEST(NetClock, IsMonotonicAndCountsSleptMilliseconds) {
  int64_t t0 = NetNowMs();
  NetSleepMs(50);
  int64_t t1 = NetNowMs();
  EXPECT_GE(t1 - t0, 50);
  NetSleepMs(0);
  NetSleepMs(-5);
  EXPECT_GE(NetNowMs(), t1);
}

// EXPECT_EXIT runs the block in a child process, so closing descriptor 0 leaves the test program's
// own input alone. The system hands out the lowest free number, so a plain socket call there would
// get 0.
TEST(NetTcpSocket, NeverHandsOutDescriptorZero) {
  // A CGI program may be started with standard input closed; the socket
  // then must not be descriptor 0, which a link reads as "no socket".
  EXPECT_EXIT(
      {
        close(0);
        NetSocket s = NetTcpSocket();
        exit(s > 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NetResolveName, FindsLoopbackAndRefusesUnknownNames) {
  uint32_t a = 0x12345678;
  ASSERT_EQ(NetResolveName("localhost", &a), 0);
  EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
  // The marker is put back so that a lookup that wrote before failing would show.
  a = 0x12345678;
  EXPECT_EQ(NetResolveName("no-such-host.invalid", &a), 1);
  EXPECT_EQ(a, 0x12345678u);
}

}  // namespace
