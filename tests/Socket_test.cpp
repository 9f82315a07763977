/*
 * Runs the socket helpers against real descriptors: non-blocking mode, sends that raise no signal,
 * and closing. The fixture connects a fresh pair for each test and closes what is left afterwards.
 * A test that closes an end itself sets the member to -1, so TearDown doesn't close that number
 * again.
 */
#include "Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// A connected stream socket pair: a is the server's end, b the peer's.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  void TearDown() override {
    if (a > 0) close(a);
    if (b > 0) close(b);
  }

  // Reads from b until EOF, at most `limit` bytes and 1000 reads.
  std::string ReadToEnd(size_t limit) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000 && got.size() < limit; ++i) {
      ssize_t r = read(b, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  int a = -1;
  int b = -1;
};

TEST_F(SocketPair, SetNonBlockingAddsTheFlag) {
  ASSERT_EQ(SetNonBlocking(a), 0);
  EXPECT_NE(fcntl(a, F_GETFL) & O_NONBLOCK, 0);
  char c;
  errno = 0;
  // Nothing was sent, so a blocking descriptor would hang here.
  EXPECT_EQ(read(a, &c, 1), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(Socket, SetNonBlockingReportsUnreadableFlags) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(SetNonBlocking(fds[0]), -1);
}

TEST_F(SocketPair, SendToAGonePeerFailsWithoutEndingTheProcess) {
  close(b);
  b = -1;
  errno = 0;
  // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test binary.
  EXPECT_EQ(SendNoSignal(a, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(SocketPair, SendOnAFullSocketWouldBlock) {
  ASSERT_EQ(SetNonBlocking(a), 0);
  // The peer never reads, so its buffers must fill. A partial send returns a count, not -1, and
  // the loop goes on until nothing is taken.
  std::string block(65536, 'f');
  int r = 0;
  for (int i = 0; i < 10000; ++i) {
    r = SendNoSignal(a, block.data(), static_cast<int>(block.size()));
    if (r < 0) break;
  }
  ASSERT_EQ(r, -1) << "socket never filled";
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(SocketPair, SendReturnsTheBytesTaken) {
  EXPECT_EQ(SendNoSignal(a, "hello", 5), 5);
  // The empty send must add nothing: the read below finds just the 5 bytes of "hello".
  EXPECT_EQ(SendNoSignal(a, "", 0), 0);
  char buf[8];
  ASSERT_EQ(read(b, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(SocketPair, CloseNowStillDeliversWhatWasSent) {
  ASSERT_EQ(SendNoSignal(a, "bye\r", 4), 4);
  CloseNow(a);
  a = -1;
  EXPECT_EQ(ReadToEnd(100), "bye\r");
}

TEST(Socket, CloseNowIgnoresDescriptorsNotAbove0) {
  // The test may be started with descriptor 0 already closed, so the state before is compared with
  // the state after.
  bool stdinOpen = fcntl(0, F_GETFD) != -1;
  CloseNow(0);
  CloseNow(-1);
  EXPECT_EQ(fcntl(0, F_GETFD) != -1, stdinOpen);
}

}  // namespace
