// The client record's own machinery: construction and its failures, the
// output path and its ordering rule, the liveness probe, escGet.
#include "Vornct.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Alloc.h"
#include "Chink.h"
#include "Chunk.h"
#include "ClientPair.h"
#include "VornctInternal.h"

namespace {

// n bytes that differ from any shifted copy of themselves within a window,
// so a lost, doubled or reordered piece shows as a mismatch.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, 0);
  // The values run from 'A' to 'z', so a pattern never holds the carriage return that ends a
  // request. With seed 0, i = 0 gives 'A', i = 1 gives 'H', and i = 26 gives (182 + 1) % 58 = 9,
  // which is 'J'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 26 + seed * 11) % 58);
  return s;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Adds two bounded waits to the client fixture, so a test whose bytes or hang-up never arrive
// fails with a message instead of hanging.
class VornctOutput : public ClientPair {
 protected:
  // Sends the queue on while the peer reads, until want bytes have arrived
  // (bounded in rounds; fails with what arrived).
  std::string DrainQueue(size_t want) {
    std::string got;
    for (int round = 0; round < 100000 && got.size() < want; ++round) {
      TrySend(client);
      std::string now = ReadAvailable();
      got += now;
      // With an empty queue the missing bytes can only be on their way, so the round waits up to
      // 10 ms for them. While bytes are queued, the next TrySend has work to do and no wait is
      // needed.
      if (now.empty() && Queued() == 0) {
        pollfd p{peer, POLLIN, 0};
        poll(&p, 1, 10);
      }
    }
    EXPECT_EQ(got.size(), want) << "queue not drained: " << Queued() << " bytes left";
    return got;
  }

  // Waits (bounded) until the record's socket sees the peer's FIN or reset.
  void AwaitPeerEnd() {
    for (int i = 0; i < 500; ++i) {
      // POLLRDHUP shows the peer's end even while its bytes are still unread; POLLIN would be set
      // by those bytes alone. The 500 rounds of 10 ms give up after about 5 seconds.
      pollfd p{sock, POLLRDHUP, 0};
      if (poll(&p, 1, 10) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
    ADD_FAILURE() << "the peer's end never reached the record's socket";
  }
};

TEST_F(VornctOutput, PutWithNothingQueuedGoesStraightToTheSocket) {
  EXPECT_EQ(VornctPut(client, "hello", 5), 5);
  EXPECT_EQ(Queued(), 0);
  EXPECT_EQ(ReadExactly(5), "hello");
}

TEST_F(VornctOutput, PutOfNothingReturnsZeroAndQueuesNothing) {
  EXPECT_EQ(VornctPut(client, "x", 0), 0);
  EXPECT_EQ(Queued(), 0);
  EXPECT_EQ(TrySend(client), 0);
  EXPECT_EQ(ReadAvailable(), "");
}

TEST_F(VornctOutput, PartialSendQueuesExactlyTheRest) {
  // The small send buffer makes the socket take just part of the 300000 bytes, so one put uses
  // both paths: straight out and into the queue.
  Open({.sendBuffer = 4096});
  const std::string data = Pattern(300000);
  VornctPut(client, data.data(), static_cast<int>(data.size()));
  const long queued = Queued();
  ASSERT_GT(queued, 0);
  ASSERT_LT(queued, static_cast<long>(data.size()));

  // The front part went out directly and the tail was queued: with 290000 bytes queued, the first
  // 10000 must already be readable and the rest must start at offset 10000.
  const size_t direct = data.size() - static_cast<size_t>(queued);
  EXPECT_EQ(ReadExactly(direct), data.substr(0, direct));
  EXPECT_EQ(ReadAvailable(), "") << "bytes beyond what the socket took went out";
  EXPECT_EQ(Queued(), queued);

  EXPECT_EQ(DrainQueue(static_cast<size_t>(queued)), data.substr(direct));
  EXPECT_EQ(Queued(), 0);
}

TEST_F(VornctOutput, LaterPutGoesBehindTheQueueEvenWhenTheSocketHasRoom) {
  ASSERT_GT(FillPeer(), 0u);
  EXPECT_LE(VornctPut(client, "first|", 6), 0);
  EXPECT_EQ(Queued(), 6);
  DrainFiller();  // the socket has room again, but the queue still holds "first|"
  // The put joins the queue behind "first|" and the whole queue is then sent, which leaves 0
  // bytes. Sending "second" directly would let it overtake the older bytes.
  EXPECT_EQ(VornctPut(client, "second", 6), 0);
  EXPECT_EQ(Queued(), 0);
  EXPECT_EQ(ReadExactly(12), "first|second");
}

TEST_F(VornctOutput, TrySendThatTakesNothingKeepsTheQueue) {
  FillPeer();
  VornctPut(client, Pattern(100).data(), 100);
  ASSERT_EQ(Queued(), 100);
  // A refused send must not drop bytes: all 100 stay queued and go out unchanged once the peer has
  // made room.
  EXPECT_LE(TrySend(client), 0);
  EXPECT_EQ(Queued(), 100);
  DrainFiller();
  EXPECT_EQ(TrySend(client), 0);
  EXPECT_EQ(ReadExactly(100), Pattern(100));
}

TEST_F(VornctOutput, PeerSeesBytesInCallOrderWhateverTheSocketTakes) {
  Open({.sendBuffer = 4096});
  // Tiny, empty and large pieces alternate, so that small puts also arrive while a large one may
  // still be queued. Together they make 147794 bytes.
  const size_t sizes[] = {1, 5000, 3, 70000, 0, 12, 40000, 7, 16384, 16385, 2};
  std::string expected;
  std::string got;
  int seed = 0;
  for (size_t n : sizes) {
    // A new seed for each piece shifts its letters, so two pieces that changed places would not
    // compare equal.
    const std::string piece = Pattern(n, ++seed);
    VornctPut(client, piece.data(), static_cast<int>(piece.size()));
    expected += piece;
    got += ReadAvailable();  // a reader that keeps up only now and then
  }
  got += DrainQueue(expected.size() - got.size());
  EXPECT_TRUE(got == expected) << "first difference at "
                               << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                      got.begin();
}

TEST_F(VornctOutput, SendToAPeerThatHasGoneIsNoErrorAndEndsNothing) {
  ClosePeer();
  VornctPut(client, "lost", 4);  // must not raise SIGPIPE
  // The put itself reports no error to rely on; the probe is what tells the caller that the
  // connection is dead, with -1.
  EXPECT_EQ(VornctVer(client), -1);
}

TEST_F(VornctOutput, ProbeOfALiveIdleConnectionIsZero) { EXPECT_EQ(VornctVer(client), 0); }

TEST_F(VornctOutput, ProbeReportsQueuedBytes) {
  FillPeer();
  VornctPut(client, Pattern(120).data(), 120);
  // The probe answers -1 for a dead connection and otherwise the number of queued bytes, so 0
  // means alive with nothing waiting to go out.
  EXPECT_EQ(VornctVer(client), 120);
  EXPECT_EQ(ReadAvailable().size(), 0u) << "the probe sent something";
}

// What the probe says about a peer that ended its side after sending bytes.
enum class PeerEnd { Close, ShutWrite, Reset };

// One way for a peer to end its side, with the state of the input at that moment. The probe must
// answer -1 when dead is set and 0 otherwise.
struct ProbeCase {
  const char* name;
  bool tcp;
  int inLimit;
  std::string sent;  // bytes the peer sent before ending
  bool pollFirst;    // a serving poll ran before the peer ended
  PeerEnd end;
  bool dead;
};

const std::string kNoBreak(3000, 'q');  // more than a 2048-byte input buffer can hold

// A peer that closed still counts as alive while its unread bytes could yet become a request, so
// the input must have room for them. It is dead when nothing is unread or when the input can take
// no more, as with a limit of 1024, where even a complete request stays in the socket. After a
// reset it is dead in each row, whatever it had sent.
const ProbeCase kProbeCases[] = {
    {"closed, nothing unread", false, 1 << 20, "", false, PeerEnd::Close, true},
    {"closed, nothing unread (TCP)", true, 1 << 20, "", false, PeerEnd::Close, true},
    {"closed with a request unread", false, 1 << 20, ":PPRAGMA VER\r", false, PeerEnd::Close,
     false},
    {"closed with bytes that still fit the input", false, 1 << 20, kNoBreak, false, PeerEnd::Close,
     false},
    {"closed with bytes the full input can never take", false, 2048, kNoBreak, true, PeerEnd::Close,
     true},
    {"shut write with bytes the full input can never take", false, 2048, kNoBreak, true,
     PeerEnd::ShutWrite, true},
    {"closed with bytes the full input can never take (TCP)", true, 2048, kNoBreak, true,
     PeerEnd::Close, true},
    {"closed with a request while the input limit takes nothing", false, 1024, ":PPRAGMA VER\r",
     false, PeerEnd::Close, true},
    {"reset, nothing unread", true, 1 << 20, "", false, PeerEnd::Reset, true},
    {"reset with a request unread", true, 1 << 20, ":PPRAGMA VER\r", false, PeerEnd::Reset, true},
    {"reset with bytes that still fit the input", true, 1 << 20, kNoBreak, true, PeerEnd::Reset,
     true},
};

TEST_F(VornctOutput, ProbeOfAPeerThatEndedItsSide) {
  for (const ProbeCase& pc : kProbeCases) {
    SCOPED_TRACE(pc.name);
    // Each row needs a fresh connection, because the row before has ended its peer.
    Open({.inLimit = pc.inLimit, .tcp = pc.tcp});
    Send(pc.sent);
    if (pc.pollFirst) {
      // The poll moves bytes from the socket into the input. It answers 0 because kNoBreak has no
      // terminator and so completes no request.
      EXPECT_EQ(Poll(), 0);
    }
    EXPECT_EQ(VornctVer(client), 0) << "dead before the peer ended";
    switch (pc.end) {
      case PeerEnd::Close:
        ClosePeer();
        break;
      case PeerEnd::ShutWrite:
        ShutdownPeer();
        break;
      case PeerEnd::Reset:
        ResetPeer();
        break;
    }
    // The end may take a moment to arrive, above all over TCP; a probe made too early would still
    // find the peer alive.
    AwaitPeerEnd();
    // Zero plans no failure and restarts the count, so the count below covers the probe alone.
    VornAllocFailAt(0);
    EXPECT_EQ(VornctVer(client), pc.dead ? -1 : 0);
    EXPECT_EQ(VornAllocCount(), 0) << "the probe allocated";
  }
}

TEST_F(VornctOutput, ProbeOfAHalfClosedPeerWhoseBytesStillFitLeavesTheInputAsItIs) {
  // The input holds part of a request and could grow for the next read; the
  // probe must only ask whether it could, not make it so.
  Send(std::string(1500, 'q'));
  EXPECT_EQ(Poll(), 0);
  Send(std::string(1000, 'q'));
  ShutdownPeer();
  AwaitPeerEnd();
  // 1500 bytes are in the input and 1000 still in the socket. The size must be the same after the
  // probe, and the later poll then brings used to 2500.
  const int size = client->input->size;
  VornAllocFailAt(0);
  EXPECT_EQ(VornctVer(client), 0);
  EXPECT_EQ(VornctInterest(client), VornctWantsInput);
  EXPECT_EQ(VornAllocCount(), 0) << "the probe allocated";
  EXPECT_EQ(client->input->size, size);
  EXPECT_EQ(Poll(), 0);  // the read loop takes the rest in
  EXPECT_EQ(client->input->used, 2500);
}

// Walks through the states that decide what a serving loop should wait for. A queued reply comes
// before a held request, and an input that can take no more leaves just the hang-up to watch for.
TEST_F(VornctOutput, InterestFollowsTheBuffers) {
  SCOPED_TRACE("fresh");
  EXPECT_EQ(VornctInterest(client), VornctWantsInput);
  {
    SCOPED_TRACE("an input limit that never takes a read");
    Open({.inLimit = 1024});
    EXPECT_EQ(VornctInterest(client), VornctWantsHangUp);
  }
  {
    SCOPED_TRACE("a full input without a request");
    Open({.inLimit = 2048});
    Send(kNoBreak);
    EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(VornctInterest(client), VornctWantsHangUp);
  }
  {
    SCOPED_TRACE("a complete request held");
    Open({});
    Send(":PPRAGMA VER\r:PPRAGMA ID\r");
    // One poll reads both requests but serves one, so the second is held in the input. Waiting for
    // the socket to become readable would then miss it, which is why this state has its own
    // answer.
    EXPECT_EQ(Poll(), 1);
    EXPECT_EQ(VornctInterest(client), VornctHoldsRequest);
    ReadReply();
    EXPECT_EQ(Poll(), 1);
    EXPECT_EQ(VornctInterest(client), VornctWantsInput);
  }
  {
    SCOPED_TRACE("a reply queued, with a request held behind it");
    Open({});
    FillPeer();
    Send(":PPRAGMA VER\r:PPRAGMA ID\r");
    EXPECT_EQ(Poll(), 1);
    ASSERT_GT(Queued(), 0);
    EXPECT_EQ(VornctInterest(client), VornctWantsRoom);
    // A complete request is held, yet the poll answers -1 instead of 1: the queued reply has to
    // leave first.
    EXPECT_EQ(Poll(), -1);
  }
}

TEST_F(VornctOutput, ClosedPeerWithAnUnreadRequestIsServedThenFoundDead) {
  Send(":PPRAGMA VER\r");
  ClosePeer();
  // The unread request keeps the record alive although the peer has closed. Once it is served,
  // nothing is left to do and the second probe answers -1.
  EXPECT_EQ(VornctVer(client), 0);
  EXPECT_EQ(Poll(), 1);  // its reply goes nowhere, quietly
  EXPECT_EQ(VornctVer(client), -1);
}

TEST_F(VornctOutput, HalfClosedPeerStaysAliveUntilItsBufferedRequestsAreServed) {
  Send(":PPRAGMA VER\r:PPRAGMA ID\r:PPRAGMA VER\r");
  ShutdownPeer();
  EXPECT_EQ(Poll(), 1);  // reads all three, serves the first; the socket is now at its end
  EXPECT_EQ(ReadReply(), "\r:PPRAGMA VER Vornhold 0.4\r:OK\r");
  // The end of the socket alone doesn't make the record dead: two of the three requests are still
  // in the input, and the peer can still read. The answer turns to -1 after the third reply.
  EXPECT_EQ(VornctVer(client), 0) << "requests it sent before closing are still owed";
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(ReadReply(), "\r:PPRAGMA ID 7\r:OK\r");  // the fixture's client number
  EXPECT_EQ(VornctVer(client), 0);
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(ReadReply(), "\r:PPRAGMA VER Vornhold 0.4\r:OK\r");
  EXPECT_EQ(VornctVer(client), -1);
}

TEST_F(VornctOutput, ClosedPeerWhoseReplyCannotBeSentIsDeadDespiteBufferedRequests) {
  Send(":PPRAGMA VER\r:PPRAGMA ID\r");
  ClosePeer();
  EXPECT_EQ(Poll(), 1);  // the reply finds nobody and stays queued
  EXPECT_EQ(VornctVer(client), -1);
}

TEST_F(VornctOutput, HalfClosedPeerWithACompleteRequestInAFullInputStillGetsItsReply) {
  Open({.inLimit = 2048});
  // The 13-byte request and 3000 further bytes exceed the 2048-byte limit, so the input fills up.
  // The request at its front is complete and must still be served.
  Send(":PPRAGMA VER\r" + kNoBreak);
  ShutdownPeer();
  EXPECT_EQ(VornctVer(client), 0);
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(ReadReply(), "\r:PPRAGMA VER Vornhold 0.4\r:OK\r");
  // What is left can never become a request, and the peer sends no more.
  EXPECT_EQ(VornctVer(client), -1);
}

TEST_F(VornctOutput, ProbeSeesAWholeRequestInTheInputAsWork) {
  EXPECT_EQ(VornctHasRequest(client), 0);
  // Four break bytes and an unfinished request: neither may count as a request, and the poll
  // serves nothing.
  Send("\r\n\r\n:PPRAGMA V");
  EXPECT_EQ(Poll(), 0);
  EXPECT_EQ(VornctHasRequest(client), 0) << "leading break bytes are no request";
  Send("ER\r");
  pollfd p{sock, POLLIN, 0};
  // Waits until the last bytes have surely reached the socket, so that the 0 below shows that the
  // check looks at the input alone.
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(VornctHasRequest(client), 0) << "bytes still in the socket are not in the buffer";
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(VornctHasRequest(client), 0);
  EXPECT_EQ(ReadReply(), "\r:PPRAGMA VER Vornhold 0.4\r:OK\r");
}

TEST_F(VornctOutput, HasRequestLeavesTheInputAsItWas) {
  Send(":PPRAGMA VER\r:PPRAGMA ID\r");
  // The poll serves the first request and leaves the second in the input, which gives the check
  // something to find and, if it were wrong, to change.
  ASSERT_EQ(Poll(), 1);
  ReadReply();
  const std::string before(client->input->data, static_cast<size_t>(client->input->used));
  EXPECT_NE(VornctHasRequest(client), 0);
  EXPECT_EQ(std::string(client->input->data, static_cast<size_t>(client->input->used)), before);
}

TEST(VornctInit, DescriptorWhoseFlagsCannotBeReadGivesNull) {
  // Duplicating a descriptor and closing the copy yields a number that was valid and is now free,
  // so reading its flags fails.
  const int unused = dup(0);
  ASSERT_GE(unused, 0);
  close(unused);
  for (int fd : {unused, -1}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(VornctInit(nullptr, 1, fd, nullptr, 31, 0, 4096, 4096, 10), nullptr);
  }
}

TEST(VornctInit, SetsTheRecordUp) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  // Nearly all the numbers passed in differ, so two arguments stored in each other's place would
  // show below.
  Vornct* c = VornctInit(nullptr, 9, ends[0], nullptr, 21, 5, 3000, 4000, 50);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(fcntl(ends[0], F_GETFL) & O_NONBLOCK, 0);
  linger lg{};
  socklen_t len = sizeof lg;
  ASSERT_EQ(getsockopt(ends[0], SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 20);
  EXPECT_EQ(c->id, 9);
  EXPECT_EQ(c->netLevel, 21);
  EXPECT_EQ(c->level, 0);
  EXPECT_EQ(c->spare, 5);
  EXPECT_EQ(c->outLimit, 3000);
  EXPECT_EQ(c->inLimit, 4000);
  EXPECT_EQ(c->maxRecords, 50);
  EXPECT_EQ(c->term, 13);
  EXPECT_EQ(c->human, 0);
  EXPECT_STREQ(c->user, "");
  EXPECT_STREQ(c->pass, "");
  EXPECT_EQ(c->input, nullptr);
  ASSERT_NE(c->rowBuf, nullptr);
  // The row buffer takes its limit from the output limit, not from the input limit of 4000.
  EXPECT_EQ(c->rowBuf->limit, 3000);
  VornctDestroy(c);
  // Destroying the record also closes its socket, so the test closes just the peer's end. A null
  // record is accepted.
  EXPECT_FALSE(IsOpen(ends[0])) << "destroy leaves the socket open";
  close(ends[1]);
  VornctDestroy(nullptr);
}

// The first run succeeds and counts the allocations; the loop then fails each in turn. With 3
// allocations, k would run through 1, 2 and 3.
TEST(VornctInit, EveryAllocationFailureGivesNullAndLeavesTheSocketOpen) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  VornAllocFailAt(0);
  Vornct* c = VornctInit(nullptr, 1, ends[0], nullptr, 31, 0, 4096, 4096, 10);
  const int steps = VornAllocCount();
  ASSERT_NE(c, nullptr);
  VornctDestroy(c);
  close(ends[1]);
  ASSERT_GT(steps, 0);

  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    VornAllocFailAt(k);
    c = VornctInit(nullptr, 1, ends[0], nullptr, 31, 0, 4096, 4096, 10);
    // Cleared at once, so the planned failure can't strike in the cleanup or in the next round's
    // setup.
    VornAllocFailAt(0);
    EXPECT_EQ(c, nullptr) << "every allocation of the constructor is needed";
    if (c) {
      VornctDestroy(c);
    } else {
      // A failed constructor leaves the socket with the caller, who must close it. The write shows
      // that the connection still works, not merely that the number is still open.
      ASSERT_TRUE(IsOpen(ends[0]));
      EXPECT_EQ(write(ends[0], "x", 1), 1) << "the caller's socket no longer works";
      close(ends[0]);
    }
    close(ends[1]);
  }
}

TEST_F(VornctOutput, InputBufferThatCannotBeMadeIsTriedAgainOnTheNextPoll) {
  Send(":PPRAGMA VER\r");
  VornAllocFailAt(1);
  // A poll that runs out of memory answers -2. The request stays unread in the socket, so the next
  // poll can make the buffer and serve it.
  EXPECT_EQ(Poll(), -2);
  VornAllocFailAt(0);
  EXPECT_EQ(client->input, nullptr);
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(ReadReply(), "\r:PPRAGMA VER Vornhold 0.4\r:OK\r");
}

TEST_F(VornctOutput, QueueThatRefusesBytesSaysSoOnStandardErrorAndEndsTheConnection) {
  const size_t fill = FillPeer();
  ASSERT_GT(fill, 0u);
  testing::internal::CaptureStderr();
  // The peer is full, so the put has to queue its 100 bytes, and the first allocation it needs for
  // that fails.
  VornAllocFailAt(1);
  VornctPut(client, Pattern(100).data(), 100);
  VornAllocFailAt(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nMemory error not yet handled\n");
  EXPECT_EQ(Queued(), 0);
  // Nothing after the lost bytes may reach the peer: it would read a reply
  // with a hole in it as a whole one.
  VornctPut(client, "after", 5);
  TrySend(client);
  DrainFiller();
  EXPECT_EQ(ReadAvailable(), "");
  char b;
  // A result of 0 is an orderly end of the stream, so the peer learns that its reply is
  // incomplete.
  EXPECT_EQ(recv(peer, &b, 1, 0), 0) << "the peer sees the connection end";
  EXPECT_EQ(VornctVer(client), -1);
}

#ifndef NDEBUG
TEST_F(VornctOutput, ABrokenRecordStopsTheNextChangeInACheckedBuild) {
  // The death test runs its block in a child process, so the changed term does not reach the
  // record used by the next block.
  EXPECT_DEATH(
      {
        client->term = 'x';
        VornctPut(client, "x", 1);
      },
      "");
  EXPECT_DEATH(
      {
        ASSERT_EQ(Poll(), 0);
        client->input->break1 = 3;  // the input breaks no longer match the terminator
        Send(":PPRAGMA VER\r");
        Poll();
      },
      "");
}
#endif

// Only the first len bytes of in are decoded. The buffer can be longer, and out shows the bytes
// after them as well.
struct EscCase {
  std::string in;
  unsigned int len;
  std::string out;  // the whole buffer afterwards
  int result;
};

TEST(EscGet, DecodesPercentEscapesInPlace) {
  // Decoded text is shorter than its source and no terminator is written, so old bytes stay behind
  // it. "a%41b" becomes 'a', 'A', 'b' in the first 3 places, and the former "1b" remains, giving
  // "aAb1b". One digit is enough for an escape, but a '%' with no digit after it gives -1.
  const EscCase cases[] = {
      {"a%41b", 5, "aAb1b", 0},
      {"%G1", 3, "%G1", -1},
      {"%41%42", 6, "AB1%42", 0},
      {"a+b", 3, "a+b", 0},
      {"%7e%FF", 6,
       "~\xFF"
       "e%FF",
       0},
      {"%4", 2,
       "\x04"
       "4",
       0},
      {"%41", 2,
       "\x04"
       "41",
       0},  // digits only from within the first len bytes
      {"x%41", 1, "x%41", 0},
      {"ab%", 3, "ab%", -1},
      {"%41%zz", 6, "A41%zz", -1},  // what was decoded so far stays in place
      {"", 0, "", 0},
  };
  for (const EscCase& e : cases) {
    SCOPED_TRACE(Printable(e.in));
    std::string buf = e.in;
    const unsigned int len = e.len;
    EXPECT_EQ(escGet(buf.data(), &len), e.result);
    // The length is not updated to the shorter result.
    EXPECT_EQ(len, e.len);
    EXPECT_EQ(Printable(buf), Printable(e.out));
  }
}

}  // namespace

TEST(VornctLogText, ControlBytesAreEscapedAndLongTextCut) {
  // max counts bytes of the input, not of the output, and "..." marks a cut. A backslash is
  // doubled so that it can't be mistaken for the start of an escape.
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } kCases[] = {
      {"SELECT 1", 200, "SELECT 1"},
      {std::string("a\tb\r\nc\x1b[2J\x7f", 11), 200, "a\\x09b\\x0D\\x0Ac\\x1B[2J\\x7F"},
      {"back\\slash", 200, "back\\\\slash"},
      {"abcdef", 3, "abc..."},
      {"caf\xc3\xa9", 200, "caf\xc3\xa9"},  // bytes of UTF-8 text stay as they are
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.in);
    // Room for the longest case allowed here: 200 bytes at 4 characters each make 800, plus "..."
    // and the terminator.
    char out[900];
    VornctLogText(k.in.c_str(), k.max, out, sizeof out);
    EXPECT_EQ(std::string(out), k.out);
  }
  // A buffer too small for every escape: cut, never overrun.
  char small[16];
  memset(small, 'Z', sizeof small);
  // Each escape takes 4 characters. Two of them, the "..." and the terminator fill the 12 bytes
  // exactly, so a third escape has no room, and small[12] must keep its marker.
  VornctLogText("\x01\x02\x03\x04\x05\x06", 200, small, 12);
  EXPECT_EQ(std::string(small), "\\x01\\x02...");
  EXPECT_EQ(small[12], 'Z');
}

namespace {

// The engine's own text of a REAL, as a result row carries it.
std::string EngineText(sqlite3_stmt* select, double v) {
  sqlite3_reset(select);
  sqlite3_bind_double(select, 1, v);
  if (sqlite3_step(select) != SQLITE_ROW) return "(no row)";
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(select, 0))) : "(null)";
}

// Reals are written from their numbers only where the text is the engine's
// byte for byte: every value either gets exactly the engine's text or is left
// to the engine. Random bit patterns over the whole range, random short
// decimals (the values tables hold), values at and beside half-way between two
// 15-digit texts, and the edges.
constexpr int kRealCases = 200000;

TEST(RealText, IsTheEnginesTextWheneverItIsWritten) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?1", -1, &select, nullptr), SQLITE_OK);
  std::vector<double> values = {0.0,    -0.0,    1.0,     -1.0,   0.1,     100.0,   1e14,
                                1e15,   9.5e14,  1e-4,    1e-5,   0.00123, 1e100,   1e-100,
                                1e300,  1e-300,  2.5e-300, 1.7976931348623157e308, 5e-324,
                                99999999999999.95, 999999999999999.5, 123456789012345678.0,
                                0.30000000000000004, 1.0 / 3, 2.0 / 3, -12.5, 4.35};
  uint64_t x = 0x9E3779B97F4A7C15u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < kRealCases; ++i) {
    double d;
    const uint64_t bits = next();
    memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  const size_t decimalsFrom = values.size();
  for (int i = 0; i < kRealCases; ++i) {
    const double scale[] = {1, 10, 100, 1000, 1e6, 1e-3};
    values.push_back(static_cast<double>(next() % 2000000000) / 100.0 * scale[i % 6]);
  }
  const size_t decimalsTo = values.size();
  for (int i = 0; i < 20000; ++i) {  // d.dddddddddddddd5 and its neighbours
    char text[64];
    snprintf(text, sizeof text, "%llu.%014llu5e%d", static_cast<unsigned long long>(next() % 9 + 1),
             static_cast<unsigned long long>(next() % 100000000000000ull),
             static_cast<int>(next() % 40) - 20);
    const double h = strtod(text, nullptr);
    values.insert(values.end(), {h, std::nextafter(h, 0.0), std::nextafter(h, 1e300)});
  }
  size_t decimalsWritten = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    char out[VORNCT_REAL_TEXT];
    const size_t n = VornctRealText(values[i], out);
    if (n == 0) continue;
    if (i >= decimalsFrom && i < decimalsTo) ++decimalsWritten;
    ASSERT_EQ(std::string(out, n), EngineText(select, values[i])) << "for the value " << values[i];
  }
  // Nearly every value a table holds is written without the engine.
  EXPECT_GT(decimalsWritten, (decimalsTo - decimalsFrom) * 9 / 10);
  char out[VORNCT_REAL_TEXT];
  EXPECT_EQ(VornctRealText(HUGE_VAL, out), 0u);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

}  // namespace
