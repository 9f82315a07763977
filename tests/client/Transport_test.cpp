// The link's transport: address resolution, the timed send, close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Link.h"
#include "LoopbackPeer.h"

namespace {

using gwtest::LoopbackPair;

std::string Dotted(const sockaddr_in& a) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&a.sin_addr.s_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

struct ResolveCase {
  const char* host;
  const char* address;  // as the octets go on the wire
};

TEST(LinkResolve, ReadsFourPercentINumbersWithoutALookup) {
  const ResolveCase cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"0x0a.1.2.3", "10.1.2.3"},
      {"010.1.2.3", "8.1.2.3"},
      {"1.2.3.256", "1.2.4.0"},  // a part above 255 carries into the octet above
      {"1.2.256.3", "1.3.0.3"},
      {"127.0.0.1:80", "127.0.0.1"},  // whatever follows the fourth number is ignored
      {"1.2.3.-1", "1.2.2.255"},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.host);
    sockaddr_in a;
    memset(&a, 0xee, sizeof a);
    ASSERT_EQ(LinkResolve(&a, c.host, 3002), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(Dotted(a), c.address);
  }
}

TEST(LinkResolve, StoresTheLow16BitsOfThePortInNetworkOrder) {
  for (int port : {3002, 65536 + 3002}) {
    SCOPED_TRACE(port);
    sockaddr_in a{};
    ASSERT_EQ(LinkResolve(&a, "127.0.0.1", port), 0);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&a.sin_port);
    EXPECT_EQ(p[0], 0x0b);
    EXPECT_EQ(p[1], 0xba);
  }
}

TEST(LinkResolve, LooksUpNamesAndTextsThatAreNotFourNumbers) {
  sockaddr_in a{};
  ASSERT_EQ(LinkResolve(&a, "localhost", 1), 0);
  EXPECT_EQ(Dotted(a), "127.0.0.1");
  // Three parts are no dotted quad for the pattern; the system's lookup reads
  // them its own way (a.b.c as a.b.0.c).
  ASSERT_EQ(LinkResolve(&a, "1.2.3", 1), 0);
  EXPECT_EQ(Dotted(a), "1.2.0.3");
}

TEST(LinkResolve, UnknownNameLeavesTheAddressAsItWas) {
  sockaddr_in a;
  memset(&a, 0x5a, sizeof a);
  sockaddr_in before = a;
  EXPECT_EQ(LinkResolve(&a, "no-such-host.invalid", 3002), 1);
  EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
  EXPECT_EQ(LinkResolve(&a, nullptr, 3002), 1);
}

// A link over the client's end of a loopback pair, made as LinkOpen makes it.
struct SendPair : ::testing::Test {
  LoopbackPair pair;
  ServerLink link{};
  void SetUp() override {
    ASSERT_TRUE(pair.ok());
    LinkSetSocketOptions(pair.ours);
    link.sock = pair.ours;
    link.timeout = 5000;
  }
  // Fills the socket buffers so the peer, which reads nothing, takes nothing more.
  // The kernel keeps moving queued bytes towards the peer for a while, so
  // fill until a pause brings no room at all.
  void FillPeer() {
    std::string block(65536, 'x');
    for (int round = 0; round < 1000; round++) {
      long taken = 0;
      for (int size : {65536, 1}) {
        int r;
        while ((r = NetSend(pair.ours, block.data(), size)) > 0) taken += r;
      }
      if (round > 0 && taken == 0) return;
      NetWaitWritable(pair.ours, 200);
    }
    FAIL() << "the peer's end never filled up";
  }
};

struct SendCase {
  const char* name;
  const char* text;
  int count;
  std::string wire;       // what the peer receives
  std::string textAfter;  // the caller's buffer afterwards (as many bytes as before + NUL)
};

TEST_F(SendPair, CountChoosesWhatIsSent) {
  const SendCase cases[] = {
      {"negative appends ETX in place of the NUL", "SELECT 1", -1, "SELECT 1\x03",
       std::string("SELECT 1\x03", 9)},
      {"negative with empty text sends one ETX", "", -5, "\x03", "\x03"},
      {"zero sends up to the NUL", "abc", 0, "abc", std::string("abc\0", 4)},
      {"zero with empty text sends nothing", "", 0, "", std::string("\0", 1)},
      {"positive sends that many bytes", "abcdef", 4, "abcd", std::string("abcdef\0", 7)},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.text, strlen(c.text) + 1);
    EXPECT_EQ(LinkSend(&link, buf.data(), c.count), kLinkOk);
    // A marker after the case shows exactly where its bytes end on the wire.
    char marker[] = "#";
    ASSERT_EQ(LinkSend(&link, marker, 0), kLinkOk);
    std::string got = gwtest::ReadFor(pair.peer, c.wire.size() + 1, 2000);
    EXPECT_EQ(Printable(got), Printable(c.wire + "#"));
    EXPECT_EQ(Printable(buf), Printable(c.textAfter));
  }
}

TEST_F(SendPair, NullTextSendsNothingAndTouchesNoSocket) {
  ServerLink none{};
  none.sock = 0;
  none.timeout = 5000;
  EXPECT_EQ(LinkSend(&none, nullptr, -1), kLinkOk);
  EXPECT_EQ(LinkSend(&link, nullptr, 10), kLinkOk);
  char marker[] = "#";
  ASSERT_EQ(LinkSend(&link, marker, 0), kLinkOk);
  EXPECT_EQ(gwtest::ReadFor(pair.peer, 1, 2000), "#");
}

TEST_F(SendPair, ZeroBudgetToAPeerThatTakesNothingTimesOutAfterOneTry) {
  FillPeer();
  link.timeout = 0;
  char text[] = "more";
  EXPECT_EQ(LinkSend(&link, text, 0), kLinkTimeout);
}

TEST_F(SendPair, PeerThatTakesNothingTimesOutOnceTheBudgetIsUsed) {
  FillPeer();
  link.timeout = 150;
  char text[] = "more";
  long long t0 = ClockNowMs();
  EXPECT_EQ(LinkSend(&link, text, 0), kLinkTimeout);
  EXPECT_GE(ClockNowMs() - t0, 150);
}

TEST_F(SendPair, LargeSendCompletesWhileThePeerDrains) {
  // Far more than the socket buffers hold: the send must wait for room and
  // resume, never losing or repeating a byte.
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
  std::string got;
  std::thread reader([&] { got = gwtest::ReadFor(pair.peer, big.size(), 20000); });
  EXPECT_EQ(LinkSend(&link, big.data(), static_cast<int>(big.size())), kLinkOk);
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST_F(SendPair, SendToAResetPeerTimesOutInsteadOfRaisingASignal) {
  pair.ResetPeer();
  link.timeout = 100;
  std::string text(1 << 20, 'z');
  int rc = kLinkOk;
  for (int i = 0; i < 3 && rc == kLinkOk; i++) rc = LinkSend(&link, text.data(), 0);
  EXPECT_EQ(rc, kLinkTimeout);
}

TEST(LinkClose, AcceptsNullAndALinkWithoutSocket) {
  LinkClose(nullptr);
  ServerLink* link = static_cast<ServerLink*>(malloc(sizeof(ServerLink)));
  ASSERT_NE(link, nullptr);
  *link = ServerLink{};
  LinkClose(link);  // only frees the record; the sanitizer build checks the rest
}

TEST(LinkClose, ClosesTheLinksSocket) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  ServerLink* link = static_cast<ServerLink*>(malloc(sizeof(ServerLink)));
  ASSERT_NE(link, nullptr);
  *link = ServerLink{};
  link->sock = pair.ours;
  pair.ours = -1;  // the link owns it now
  LinkClose(link);
  char c;
  ASSERT_TRUE(gwtest::WaitReadable(pair.peer, 2000));
  EXPECT_EQ(recv(pair.peer, &c, 1, 0), 0);  // the peer sees the close
}

TEST(LinkSetTimeout, SetsTheBudgetOfLaterCalls) {
  ServerLink link{};
  LinkSetTimeout(&link, 1234);
  EXPECT_EQ(link.timeout, 1234);
}

}  // namespace
