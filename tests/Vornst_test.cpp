#include "Vornst.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Alloc.h"
#include "Chunk.h"
#include "Descriptors.h"
#include "HeldPort.h"
#include "ServerProcess.h"
#include "Socket.h"
#include "TestLog.h"
#include "Vornct.h"

namespace {

bool LogHas(const std::string& line) {
  std::vector<std::string> lines = TestLogLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int LogCount(const std::string& line) {
  std::vector<std::string> lines = TestLogLines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::string LogDump() {
  std::string out;
  for (const std::string& l : TestLogLines()) out += "  " + l + "\n";
  return out;
}

// Waits up to 5 s for fd to report any of events; false on time-out.
bool WaitFor(int fd, short events) {
  pollfd p = {fd, events, 0};
  return poll(&p, 1, 5000) > 0;
}

// True once the peer end of a socket pair or connection has seen the other
// side close: readable, and a read returns 0 or a reset.
bool PeerSeesClose(int fd) {
  if (!WaitFor(fd, POLLIN)) return false;
  char c;
  ssize_t r = recv(fd, &c, 1, MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

// Appends what fd holds to *got; true once the peer has closed.
bool PeerSeesCloseAfter(int fd, std::string* got) {
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) return false;
    const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0) return false;
    got->append(buf, static_cast<size_t>(r));
  }
}

// True when nothing has arrived on fd and the connection is still up.
bool PeerStillOpen(int fd) {
  char c;
  ssize_t r = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The clients in list order, checking on the way that prev and next agree.
std::vector<Vornct*> ListInOrder(const Vornst* server) {
  std::vector<Vornct*> out;
  const ClientNode* prev = nullptr;
  for (const ClientNode* n = server->clients; n; n = n->next) {
    EXPECT_EQ(n->prev, prev) << "prev link broken at position " << out.size();
    out.push_back(n->client);
    prev = n;
  }
  return out;
}

TEST(VornstDestroy, AcceptsNull) { VornstDestroy(nullptr); }

// --- start-up failures -----------------------------------------------------

class ServerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLogClear();
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(WriteAclDb(acl, {{"127.0.0.0", "255.0.0.0", LevelAll}}, {}));
    ASSERT_TRUE(WriteServedDb(db, "CREATE TABLE t(x);"));
  }
  void TearDown() override { VornAllocFailAt(0); }

  Vornst* Init(int port, const std::string& dbPath, const std::string& aclPath) {
    return VornstInit(TestLogFn, dbPath.c_str(), aclPath.c_str(), port, 4, 0, 4096, 4096, 100);
  }

  TempDir dir;
  std::string db = dir.File("served.db");
  std::string acl = dir.File("acl.db");
};

TEST_F(ServerFiles, InitOnAPortInUseLogsCouldNotBindAndLeavesNothingOpen) {
  HeldPort blocker;  // on every local address, as the server binds
  ASSERT_TRUE(blocker.ok());
  int before = OpenDescriptorCount();

  EXPECT_EQ(Init(blocker.port(), db, acl), nullptr);

  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(TestLogLines(),
            (std::vector<std::string>{"Vornsec|Sec db opened", "Vornst|db opened",
                                      "Vornst|Could not bind socket: 0.0.0.0:" + blocker.text() +
                                          ": the port is in use by another program"}));
}

TEST_F(ServerFiles, InitFailsWhenAFileCannotBeOpenedAndClosesWhatItOpened) {
  struct Case {
    const char* name;
    std::string db;
    std::string acl;
    std::vector<std::string> log;
  };
  const std::string nowhere = dir.File("no-such-dir/x.db");
  const Case cases[] = {
      {"store",
       db,
       nowhere,
       {"Vornsec|Sec db open error: cannot create " + nowhere + ": No such file or directory"}},
      {"served database",
       nowhere,
       acl,
       {"Vornsec|Sec db opened", "Vornst|Open db failed: " + nowhere +
                                     ": unable to open database file (No such file or directory)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogClear();
    int before = OpenDescriptorCount();
    EXPECT_EQ(Init(0, c.db, c.acl), nullptr);
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(TestLogLines(), c.log);
  }
}

TEST_F(ServerFiles, InitWithoutMemoryForTheServerRecordLogsNothing) {
  VornAllocFailAt(1);
  EXPECT_EQ(Init(0, db, acl), nullptr);
  VornAllocFailAt(0);
  EXPECT_TRUE(TestLogLines().empty()) << LogDump();
}

TEST_F(ServerFiles, InitFailingEachAllocationInTurnReturnsNullOrAServer) {
  int before = OpenDescriptorCount();
  bool succeeded = false;
  for (int k = 1; k <= 50 && !succeeded; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    VornAllocFailAt(k);
    Vornst* s = Init(0, db, acl);
    int attempts = VornAllocCount();
    VornAllocFailAt(0);
    if (s) {
      EXPECT_GT(s->listenSocket, 0);
      VornstDestroy(s);
      succeeded = attempts < k;
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  EXPECT_TRUE(succeeded) << "the constructor never got past its allocations";
}

TEST_F(ServerFiles, InitWithoutAFreeDescriptorLogsFailedToOpenServerSocket) {
  // The store and the served database each take one descriptor; the next
  // free number is made the first one beyond the limit.
  std::vector<int> freeNumbers;
  for (int fd = 0; freeNumbers.size() < 3 && fd < 100000; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) freeNumbers.push_back(fd);
  }
  ASSERT_EQ(freeNumbers.size(), 3u);
  int before = OpenDescriptorCount();
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(freeNumbers[2]);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  Vornst* s = Init(0, db, acl);

  setrlimit(RLIMIT_NOFILE, &saved);
  int after = OpenDescriptorCount();
  EXPECT_EQ(s, nullptr);
  if (s) VornstDestroy(s);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(LogHas("Vornst|Failed to open server socket")) << LogDump();
}

// --- a real server in this process -------------------------------------------

// VornstInit on a free port with an access-control file that admits loopback
// at level 31 and refuses 127.0.0.2; polled by hand.
class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override { Start(4); }

  void Start(int maxClients, int inLimit = 65536) {
    TestLogClear();
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(
        WriteAclDb(dir.File("acl.db"),
                   {{"127.0.0.0", "255.0.0.0", LevelAll}, {"127.0.0.2", "255.255.255.255", 0}},
                   {{"alice", "secret", LevelAll}}));
    ASSERT_TRUE(WriteServedDb(dir.File("served.db"), "CREATE TABLE IF NOT EXISTS t(x);"));
    served = dir.File("served.db");
    server = VornstInit(TestLogFn, served.c_str(), dir.File("acl.db").c_str(), 0, maxClients, 0,
                        1 << 20, inLimit, 1000000);
    ASSERT_NE(server, nullptr) << LogDump();
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(server->listenSocket, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }

  void TearDown() override {
    VornAllocFailAt(0);
    VornstDestroy(server);
    for (int fd : peers) close(fd);
  }

  // A connected peer, not yet admitted; it stays open until the test ends.
  int Connect(const char* from = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    peers.push_back(fd);
    return fd;
  }

  // Waits until the listener's accept queue holds n connections.
  bool WaitPending(unsigned n) {
    for (int i = 0; i < 1000; ++i) {
      tcp_info info;
      socklen_t len = sizeof info;
      if (getsockopt(server->listenSocket, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          info.tcpi_unacked >= n) {
        return true;
      }
      usleep(2000);
    }
    return false;
  }

  // Connects and admits one peer with a probe pass (which reads nothing).
  Vornct* Admit(int* peer = nullptr) {
    int fd = Connect();
    if (peer) *peer = fd;
    EXPECT_TRUE(WaitPending(1));
    VornstPoll(server, 0);
    return server->clients ? server->clients->client : nullptr;
  }

  int Count() const {
    int n = 0;
    for (ClientNode* c = server->clients; c; c = c->next) ++n;
    return n;
  }

  // Sends text on peer and serves once.
  std::string Exchange(int peer, const std::string& text) {
    EXPECT_EQ(send(peer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    for (int i = 0; i < 100; ++i) {
      WaitFor(server->clients->client->sock, POLLIN);
      VornstPoll(server, 1);
      if (WaitFor(peer, POLLIN)) break;
    }
    char buf[4096];
    ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
  }

  TempDir dir;
  std::string served;
  Vornst* server = nullptr;
  int port = 0;
  std::vector<int> peers;
};

TEST_F(LiveServer, OnePollAdmitsEveryPendingPeerUpToTheLimitAndTurnsTheRestAwayAtOnce) {
  // Six peers at a limit of four: none may wait for a later poll.
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) fds.push_back(Connect());
  ASSERT_TRUE(WaitPending(6));
  VornstPoll(server, 0);
  EXPECT_EQ(Count(), 4);
  EXPECT_EQ(LogCount("Vornst|New connection from 127.0.0.1"), 4);
  EXPECT_EQ(LogCount("Vornhold|Too many clients\n"), 2);
  int busy = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (poll(&p, 1, 0) == 1 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 47) ++busy;
  }
  EXPECT_EQ(busy, 2);
}

TEST_F(LiveServer, ClientNumbersRiseAndAFailedCreationUsesOneUp) {
  Vornct* first = Admit();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 1);

  // Fail the allocations of an admission one at a time until the client
  // record itself is what fails: its number is gone, its socket closed.
  bool creationFailed = false;
  for (int k = 1; k <= 10 && !creationFailed; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    int peer = Connect();
    ASSERT_TRUE(WaitPending(1));
    int lastId = server->lastId;
    VornAllocFailAt(k);
    VornstPoll(server, 0);
    VornAllocFailAt(0);
    ASSERT_EQ(Count(), 1) << "the admission succeeded although allocation " << k << " failed";
    EXPECT_TRUE(PeerSeesClose(peer));
    creationFailed = server->lastId == lastId + 1;
    if (!creationFailed) {
      EXPECT_EQ(server->lastId, lastId) << "a number went without a record";
    }
  }
  ASSERT_TRUE(creationFailed);
  EXPECT_EQ(server->lastId, 2);

  int peer = -1;
  Vornct* third = Admit(&peer);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->id, 3);
  EXPECT_EQ(Exchange(peer, ":PPRAGMA ID\n"), "\r:PPRAGMA ID 3\r:OK\r");
}

TEST_F(LiveServer, NetworkLevelZeroIsClosedWithoutAByteOrALogLine) {
  int peer = Connect("127.0.0.2");
  ASSERT_TRUE(WaitPending(1));
  VornstPoll(server, 1);
  EXPECT_EQ(Count(), 0);
  ASSERT_TRUE(WaitFor(peer, POLLIN));
  char buf[64];
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 0) << "the refused peer received bytes";
  EXPECT_EQ(server->lastId, 0);
  const std::vector<std::string> startOnly = {"Vornsec|Sec db opened", "Vornst|db opened"};
  EXPECT_EQ(TestLogLines(), startOnly);
}

TEST_F(LiveServer, AdmittedClientsHaveNoDelayAndThePeerAddress) {
  Vornct* c = Admit();
  ASSERT_NE(c, nullptr);
  int one = 0;
  socklen_t len = sizeof one;
  ASSERT_EQ(getsockopt(c->sock, IPPROTO_TCP, TCP_NODELAY, &one, &len), 0);
  EXPECT_NE(one, 0);
  EXPECT_STREQ(c->peer, "127.0.0.1");
  EXPECT_EQ(c->netLevel, LevelAll);
}

TEST_F(LiveServer, ProbePassRemovesTheDeadMiddleClientAndKeepsTheOthers) {
  int peer[3];
  Vornct* c[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = Admit(&peer[i]);
    ASSERT_NE(c[i], nullptr);
  }
  // The list runs newest first: c[2], c[1], c[0].
  close(peer[1]);
  peers.erase(std::find(peers.begin(), peers.end(), peer[1]));
  ASSERT_TRUE(WaitFor(c[1]->sock, POLLIN));
  TestLogClear();

  VornstPoll(server, 0);

  EXPECT_EQ(ListInOrder(server), (std::vector<Vornct*>{c[2], c[0]}));
  EXPECT_EQ(TestLogLines(), std::vector<std::string>{"Vornst|Removing dead client from 127.0.0.1"});
  EXPECT_TRUE(PeerStillOpen(peer[0]));
  EXPECT_TRUE(PeerStillOpen(peer[2]));
}

TEST_F(LiveServer, ServePassKeepsADeadClientUntilTheNextProbe) {
  int peer = -1;
  Vornct* c = Admit(&peer);
  ASSERT_NE(c, nullptr);
  close(peer);
  peers.erase(std::find(peers.begin(), peers.end(), peer));
  ASSERT_TRUE(WaitFor(c->sock, POLLIN));

  VornstPoll(server, 1);
  EXPECT_EQ(Count(), 1);
  VornstPoll(server, 0);
  EXPECT_EQ(Count(), 0);
}

TEST_F(LiveServer, DestroyClosesEveryClientSocketAndTheListener) {
  VornstDestroy(server);
  server = nullptr;
  const int before = OpenDescriptorCount();
  Start(4);
  int peerA = -1, peerB = -1;
  ASSERT_NE(Admit(&peerA), nullptr);
  ASSERT_NE(Admit(&peerB), nullptr);

  VornstDestroy(server);
  server = nullptr;

  EXPECT_TRUE(PeerSeesClose(peerA));
  EXPECT_TRUE(PeerSeesClose(peerB));
  // Two peers of ours remain; the server's listener, its poller and its two
  // database files are gone.
  EXPECT_EQ(OpenDescriptorCount(), before + 2);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST_F(LiveServer, WaitTimesOutWithNothingToDoAndWakesForAConnection) {
  EXPECT_EQ(VornstWait(server, 20), 0);
  Connect();
  EXPECT_EQ(VornstWait(server, 10000), 1);
}

// Requests that came in one read beyond what one pass serves.
std::string ManyIds(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += ":PPRAGMA ID\n";
  return text;
}

TEST_F(LiveServer, WaitReturnsAtOnceWhileAClientHoldsARequest) {
  int peer = -1;
  ASSERT_NE(Admit(&peer), nullptr);
  const std::string more = ManyIds(VORNST_REQUESTS_PER_PASS + 1);
  ASSERT_EQ(send(peer, more.data(), more.size(), 0), static_cast<ssize_t>(more.size()));
  ASSERT_TRUE(WaitFor(server->clients->client->sock, POLLIN));
  VornstPoll(server, 1);  // reads them all, serves as many as a pass may

  // Nothing is left unread on the socket, so only the held request can make
  // this return before its very long time-out.
  EXPECT_EQ(VornstWait(server, 60000), 1);
  ASSERT_TRUE(VornctHasRequest(server->clients->client));
  VornstPoll(server, 1);
  EXPECT_FALSE(VornctHasRequest(server->clients->client));
}

TEST_F(LiveServer, WaitReportsAHangUp) {
  int peer = -1;
  ASSERT_NE(Admit(&peer), nullptr);
  close(peer);
  peers.erase(std::find(peers.begin(), peers.end(), peer));
  EXPECT_EQ(VornstWait(server, 10000), 2);
}

TEST_F(LiveServer, WaitIgnoresInputThatAFullBufferCannotTake) {
  VornstDestroy(server);
  server = nullptr;
  Start(4, 2048);
  int peer = -1;
  ASSERT_NE(Admit(&peer), nullptr);
  // More than the input limit, with no break byte anywhere.
  std::string flood(8000, 'x');
  ASSERT_EQ(send(peer, flood.data(), flood.size(), 0), static_cast<ssize_t>(flood.size()));
  ASSERT_TRUE(WaitFor(server->clients->client->sock, POLLIN));
  VornstPoll(server, 1);  // fills the buffer; the rest stays on the socket

  // Readable for ever, yet nothing can be taken in: the wait must not wake.
  EXPECT_EQ(VornstWait(server, 50), 0);

  // The peer giving up is news, and the probe then finds the client dead.
  close(peer);
  peers.erase(std::find(peers.begin(), peers.end(), peer));
  EXPECT_EQ(VornstWait(server, 10000), 2);
  VornstPoll(server, 0);
  EXPECT_EQ(Count(), 0);
}

// The host's loop in small: wait, then serve, until peer has bytes or the
// passes (at most about 10 s of them) run out; then what peer has.
std::string ServeUntilReply(Vornst* server, int peer, int passes = 200) {
  for (int i = 0; i < passes; ++i) {
    if (VornstWait(server, 20) < 0) break;
    VornstPoll(server, 1);
    pollfd p = {peer, POLLIN, 0};
    if (poll(&p, 1, 30) > 0) break;
  }
  char buf[4096];
  ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
  return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
}

TEST_F(LiveServer, RequestsThatCameTogetherAreServedInOnePassAndLeaveInOneSend) {
  int idle = -1, busy = -1;
  ASSERT_NE(Admit(&idle), nullptr);
  ASSERT_NE(Admit(&busy), nullptr);
  const std::string three = ":PPRAGMA ID\n:PPRAGMA VER\n:PPRAGMA ID\n";
  ASSERT_EQ(send(busy, three.data(), three.size(), 0), static_cast<ssize_t>(three.size()));
  ASSERT_TRUE(WaitFor(server->clients->client->sock, POLLIN));
  const std::string id = "\r:PPRAGMA ID 2\r:OK\r";
  EXPECT_EQ(VornstWait(server, 5000), 1);
  VornstPoll(server, 1);
  // One pass, one send: one receive takes all three replies in order.
  ASSERT_TRUE(WaitFor(busy, POLLIN));
  char buf[4096];
  ssize_t r = recv(busy, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, r > 0 ? static_cast<size_t>(r) : 0),
            id + "\r:PPRAGMA VER Vornhold 0.4\r:OK\r" + id);

  // More than a pass may serve: the rest waits for the next pass, which needs
  // no new byte from the socket.
  const std::string more = ManyIds(VORNST_REQUESTS_PER_PASS + 2);
  ASSERT_EQ(send(busy, more.data(), more.size(), 0), static_cast<ssize_t>(more.size()));
  ASSERT_TRUE(WaitFor(server->clients->client->sock, POLLIN));
  const int counts[] = {VORNST_REQUESTS_PER_PASS, 2};
  for (int count : counts) {
    EXPECT_EQ(VornstWait(server, 5000), 1);
    VornstPoll(server, 1);
    ASSERT_TRUE(WaitFor(busy, POLLIN));
    r = recv(busy, buf, sizeof buf, MSG_DONTWAIT);
    std::string want;
    for (int i = 0; i < count; ++i) want += id;
    EXPECT_EQ(std::string(buf, r > 0 ? static_cast<size_t>(r) : 0), want);
  }
  EXPECT_EQ(VornstWait(server, 50), 0);
  EXPECT_EQ(ServeUntilReply(server, idle, 3).size(), 0u) << "the idle client got bytes";
  ASSERT_EQ(send(idle, "\n:PPRAGMA ID\n", 13, 0), 13);
  EXPECT_EQ(ServeUntilReply(server, idle), "\r:PPRAGMA ID 1\r:OK\r");
}

TEST_F(LiveServer, ManyClientsAreEachServedAndProbed) {
  VornstDestroy(server);
  server = nullptr;
  // Enough clients that their descriptors pass the 256 the books start with.
  const int clients = 160;
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2 * clients + 64) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
  Start(clients);
  std::vector<int> mine;
  for (int i = 0; i < clients; ++i) {
    int peer = -1;
    ASSERT_NE(Admit(&peer), nullptr) << "client " << i;
    mine.push_back(peer);
  }
  ASSERT_EQ(Count(), clients);
  ASSERT_GT(server->clients->client->sock, 256);
  // Every fifth asks for its number; all of them at once.
  for (int i = 0; i < clients; i += 5) {
    ASSERT_EQ(send(mine[i], ":PPRAGMA ID\n", 12, 0), 12);
  }
  for (int i = 0; i < clients; i += 5) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ServeUntilReply(server, mine[i]),
              "\r:PPRAGMA ID " + std::to_string(i + 1) + "\r:OK\r");
  }
  // Every third goes away; one probe pass after the wait removes exactly those.
  int gone = 0;
  for (int i = 0; i < clients; i += 3, ++gone) {
    close(mine[i]);
    peers.erase(std::find(peers.begin(), peers.end(), mine[i]));
  }
  for (int round = 0; round < 100 && Count() > clients - gone; ++round) {
    VornstWait(server, 50);
    VornstPoll(server, 0);
  }
  EXPECT_EQ(Count(), clients - gone);
  EXPECT_EQ(LogCount("Vornst|Removing dead client from 127.0.0.1"), gone);
  for (int i = 1; i < clients; i += 3) EXPECT_TRUE(PeerStillOpen(mine[i])) << i;
}

// --- the list, built by MakeNewClient over loopback connections ----------

// Three clients, each made by MakeNewClient from a connection the test
// accepted itself on the live server's listener. ends[i] is the far end of
// clients[i]'s socket; clients[0] was made last and so heads the list.
class ClientList : public LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    for (int i = 2; i >= 0; --i) {
      clients[i] = Join(&ends[i]);
      ASSERT_NE(clients[i], nullptr);
    }
  }

  // Connects a peer, accepts it (bounded wait) and hands the socket to
  // MakeNewClient; the new client at the list's head, or null.
  Vornct* Join(int* peer) {
    *peer = Connect();
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i) {
      fd = SocketAccept(server->listenSocket);
      if (fd < 0) usleep(1000);
    }
    EXPECT_GT(fd, 0) << "nothing to accept";
    if (fd < 0) return nullptr;
    ClientNode* head = server->clients;
    MakeNewClient(server, fd);
    return server->clients != head ? server->clients->client : nullptr;
  }

  Vornct* clients[3] = {};
  int ends[3] = {-1, -1, -1};
};

TEST_F(ClientList, RemoveClientUnlinksAnyPositionAndClosesOnlyThatSocket) {
  ASSERT_EQ(ListInOrder(server), (std::vector<Vornct*>{clients[0], clients[1], clients[2]}));
  struct Case {
    const char* name;
    int remove;
  };
  // Removing in this order takes the middle, then the tail, then the head.
  const Case cases[] = {{"middle", 1}, {"tail", 2}, {"only one left", 0}};
  std::vector<Vornct*> expected = {clients[0], clients[1], clients[2]};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveClient(server, clients[c.remove]);
    expected.erase(std::find(expected.begin(), expected.end(), clients[c.remove]));
    EXPECT_EQ(ListInOrder(server), expected);
    EXPECT_TRUE(PeerSeesClose(ends[c.remove]));
    for (int i = 0; i < 3; ++i) {
      if (std::find(expected.begin(), expected.end(), clients[i]) != expected.end()) {
        EXPECT_TRUE(PeerStillOpen(ends[i])) << "client " << i << " was closed too";
      }
    }
  }
  EXPECT_EQ(server->clients, nullptr);
}

TEST_F(ClientList, RemoveClientOfTheHeadMakesTheNextNodeTheHead) {
  RemoveClient(server, clients[0]);
  ASSERT_NE(server->clients, nullptr);
  EXPECT_EQ(server->clients->prev, nullptr);
  EXPECT_EQ(ListInOrder(server), (std::vector<Vornct*>{clients[1], clients[2]}));
}

TEST_F(ClientList, RemoveClientOfARecordNotInTheListChangesNothing) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int strangerPeer = pair[1];
  Vornct* stranger = VornctInit(server->db, 99, pair[0], server->sec, LevelAll, 0, 4096, 4096, 10);
  ASSERT_NE(stranger, nullptr);

  RemoveClient(server, stranger);
  RemoveClient(server, nullptr);

  EXPECT_EQ(ListInOrder(server), (std::vector<Vornct*>{clients[0], clients[1], clients[2]}));
  EXPECT_TRUE(PeerStillOpen(strangerPeer)) << "the record was destroyed";
  for (int fd : ends) EXPECT_TRUE(PeerStillOpen(fd));
  VornctDestroy(stranger);
  close(strangerPeer);
}

TEST_F(ClientList, DestroyClosesEveryClientSocket) {
  VornstDestroy(server);
  server = nullptr;
  for (int fd : ends) EXPECT_TRUE(PeerSeesClose(fd));
}

TEST_F(ClientList, ClientsMadeByMakeNewClientAreServedAndProbedWithTheAdmittedOnes) {
  int admitted = -1;
  ASSERT_NE(Admit(&admitted), nullptr);
  ASSERT_EQ(send(ends[1], ":PPRAGMA ID\n", 12, 0), 12);
  EXPECT_EQ(ServeUntilReply(server, ends[1]), "\r:PPRAGMA ID 2\r:OK\r");
  ASSERT_EQ(send(admitted, ":PPRAGMA ID\n", 12, 0), 12);
  EXPECT_EQ(ServeUntilReply(server, admitted), "\r:PPRAGMA ID 4\r:OK\r");
  close(ends[1]);
  peers.erase(std::find(peers.begin(), peers.end(), ends[1]));
  ends[1] = -1;
  for (int round = 0; round < 100 && Count() > 3; ++round) {
    VornstWait(server, 50);
    VornstPoll(server, 0);
  }
  EXPECT_EQ(ListInOrder(server),
            (std::vector<Vornct*>{server->clients->client, clients[0], clients[2]}));
  EXPECT_EQ(server->clients->client->id, 4);
}

TEST_F(LiveServer, WaitAsksOnlyForRoomWhileAReplyIsQueued) {
  Client peer;
  ASSERT_TRUE(peer.Connect(port, "127.0.0.1", 4096));
  ASSERT_TRUE(WaitPending(1));
  VornstPoll(server, 0);
  ASSERT_EQ(Count(), 1);
  Vornct* c = server->clients->client;

  auto serveUntilReply = [&](std::string* reply) {
    for (int i = 0; i < 200; ++i) {
      if (VornstWait(server, 5000) < 0) break;
      VornstPoll(server, 1);
      if (peer.ReadReply(reply, '\r', 10)) return true;
    }
    return false;
  };
  std::string reply;
  ASSERT_TRUE(peer.Send(":PPRAGMA USER alice\n"));
  ASSERT_TRUE(serveUntilReply(&reply));
  ASSERT_TRUE(peer.Send(":PPRAGMA PASS secret\n"));
  ASSERT_TRUE(serveUntilReply(&reply));
  ASSERT_EQ(reply, "\r:PPRAGMA USELEVEL " + std::to_string(LevelAll) + "\r:OK\r");

  // A result far larger than the socket buffers, and the peer stops reading.
  ASSERT_TRUE(
      peer.Send("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                "SELECT i, hex(zeroblob(500)) FROM n;\n"));
  ASSERT_TRUE(WaitFor(c->sock, POLLIN));
  VornstPoll(server, 1);
  ASSERT_GT(ChunkGrossSize(c->queue), 0) << "the reply did not back up";
  // The server cannot read this while its reply is queued; nor must it wake
  // for it.
  ASSERT_TRUE(peer.Send(":PPRAGMA VER\n"));
  EXPECT_EQ(VornstWait(server, 50), 0);
}

// Guesses sent in one go are served in one pass: the closing line after the
// fifth failure follows the replies before it, and nothing after it is served.
TEST_F(LiveServer, PipelinedGuessesEndWithTheClosingLineInOrder) {
  int peer = -1;
  ASSERT_NE(Admit(&peer), nullptr);
  std::string guesses = ":PPRAGMA USER alice\n";
  for (int i = 0; i < 7; ++i) guesses += ":PPRAGMA PASS guess\n";
  ASSERT_EQ(send(peer, guesses.data(), guesses.size(), 0), static_cast<ssize_t>(guesses.size()));
  std::string got;
  for (int i = 0; i < 50 && !PeerSeesCloseAfter(peer, &got); ++i) {
    VornstWait(server, 20);
    VornstPoll(server, 1);
    VornstPoll(server, 0);
  }
  std::string want = "\r:PPRAGMA USER alice\r:OK\r";
  for (int i = 0; i < 5; ++i) want += "\r:PPRAGMA USELEVEL 0\r:OK\r";
  want += ":Err : PPRAGMA : too many failed logins\r:OK\r";
  EXPECT_EQ(got, want);
}

// --- group commit ------------------------------------------------------------

// Four logged-in clients on a live server and a table g; each pass is driven
// by hand, so requests sent before it are ready in the same pass.
class GroupCommit : public LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    for (int i = 0; i < 4; ++i) {
      int fd = -1;
      ASSERT_NE(Admit(&fd), nullptr);
      fds.push_back(fd);
      Talk(fd, ":PPRAGMA USER alice\n:PPRAGMA PASS secret\n");
    }
    ASSERT_EQ(Talk(fds[0], "CREATE TABLE g(k INTEGER PRIMARY KEY, who TEXT)\n"), ":OK\r");
    ASSERT_EQ(Talk(fds[0], "INSERT INTO g VALUES(1, 'first')\n"), ":OK\r");
    ASSERT_EQ(sqlite3_open(served.c_str(), &outside), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(outside);
    LiveServer::TearDown();
  }

  // Sends text on fd alone and serves until its reply is in.
  std::string Talk(int fd, const std::string& text) {
    EXPECT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    for (int i = 0; i < 100 && !WaitForMs(fd, 0); ++i) {
      VornstWait(server, 20);
      VornstPoll(server, 1);
    }
    return Replies({{fd, ""}})[0];
  }
  static bool WaitForMs(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  // Sends each text on its peer, lets the bytes arrive, serves one pass and
  // returns what each peer received (empty: no reply yet).
  std::vector<std::string> OnePass(const std::vector<std::pair<int, std::string>>& sends) {
    for (const auto& [fd, text] : sends) {
      EXPECT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    for (ClientNode* n = server->clients; n; n = n->next) WaitForMs(n->client->sock, 20);
    usleep(20000);
    VornstWait(server, 1000);
    VornstPoll(server, 1);
    return Replies(sends);
  }
  std::vector<std::string> Replies(const std::vector<std::pair<int, std::string>>& sends) {
    std::vector<std::string> out;
    for (const auto& send : sends) {
      std::string got;
      char buf[4096];
      while (WaitForMs(send.first, got.empty() ? 100 : 10)) {
        const ssize_t r = recv(send.first, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      out.push_back(got);
    }
    return out;
  }

  // The served file's change counter: one more for every committed write
  // transaction.
  uint32_t Commits() {
    unsigned char header[28] = {};
    int fd = open(served.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    close(fd);
    return (uint32_t{header[24]} << 24) | (header[25] << 16) | (header[26] << 8) | header[27];
  }

  std::string Rows() {
    std::string rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(outside, "SELECT k, who FROM g ORDER BY k", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows += std::to_string(sqlite3_column_int(st, 0)) + ":" +
              reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " ";
    }
    sqlite3_finalize(st);
    return rows;
  }

  std::vector<int> fds;
  sqlite3* outside = nullptr;  // another connection to the served file
};

TEST_F(GroupCommit, WritesReadyTogetherShareOneCommitAndAFailingOneIsUndoneAlone) {
  const std::string unique = ":Err : SQL error : UNIQUE constraint failed: g.k\r:OK\r";
  struct Case {
    int group;
    uint32_t commits;  // for the two writes that succeed
  } cases[] = {{0, 2}, {1, 1}};
  int key = 2;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.group ? "group commit" : "one commit per write");
    server->groupCommit = k.group;
    const uint32_t before = Commits();
    const std::string next = std::to_string(key++);
    const auto replies = OnePass({{fds[0], "INSERT INTO g VALUES(" + next + ", 'a')\n"},
                                  {fds[1], "INSERT INTO g VALUES(1, 'b')\n"},
                                  {fds[2], "UPDATE g SET who = who || '+' WHERE k = 1\n"},
                                  {fds[3], "INSERT INTO g VALUES(100, 'x'); SELECT 1\n"}});
    // The same bytes either way; the last one, two statements, is never grouped.
    EXPECT_EQ(replies,
              (std::vector<std::string>{":OK\r", unique, ":OK\r", ":H1:1 1\r:R\r1\r:OK\r"}));
    EXPECT_EQ(Commits() - before, k.commits + 1);
    ASSERT_EQ(Talk(fds[0], "DELETE FROM g WHERE k = 100\n"), ":OK\r");
  }
  EXPECT_EQ(Rows(), "1:first++ 2:a 3:a ");
}

// The commit cannot happen while another connection reads the file: no
// member may have been told of its write, and a reader in the same pass
// sees none of them.
TEST_F(GroupCommit, NoAcknowledgementBeforeTheCommitAndNoReadOfUncommittedWrites) {
  server->groupCommit = 1;
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN; SELECT count(*) FROM g", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const uint32_t before = Commits();
  const std::string locked = ":Err : SQL error : database is locked\r:OK\r";
  auto replies = OnePass({{fds[0], "INSERT INTO g VALUES(10, 'a')\n"},
                          {fds[1], "INSERT INTO g VALUES(11, 'b')\n"},
                          {fds[2], "SELECT count(*) FROM g\n"}});
  EXPECT_EQ(replies, (std::vector<std::string>{locked, locked, ":H1:8 count(*)\r:R\r1\r:OK\r"}));
  EXPECT_EQ(Commits(), before);
  ASSERT_EQ(sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  replies = OnePass(
      {{fds[0], "INSERT INTO g VALUES(10, 'a')\n"}, {fds[1], "INSERT INTO g VALUES(11, 'b')\n"}});
  EXPECT_EQ(replies, (std::vector<std::string>{":OK\r", ":OK\r"}));
  EXPECT_EQ(Commits(), before + 1);
  EXPECT_EQ(Rows(), "1:first 10:a 11:b ");
}

TEST_F(GroupCommit, AClientThatOwnsATransactionIsNeverGrouped) {
  server->groupCommit = 1;
  const int owner = fds[3];
  ASSERT_EQ(Talk(owner, "BEGIN\n"), ":OK\r");
  auto replies = OnePass({{owner, "INSERT INTO g VALUES(20, 'owner')\n"},
                          {fds[0], "INSERT INTO g VALUES(21, 'a')\n"},
                          {fds[1], "INSERT INTO g VALUES(22, 'b')\n"}});
  // The others wait for the owner's transaction to end.
  EXPECT_EQ(replies, (std::vector<std::string>{":OK\r", "", ""}));
  EXPECT_EQ(Talk(owner, "ROLLBACK\n"), ":OK\r");
  for (int i = 0; i < 5; ++i) {
    VornstWait(server, 50);
    VornstPoll(server, 1);
  }
  replies = Replies({{fds[0], ""}, {fds[1], ""}});
  EXPECT_EQ(replies, (std::vector<std::string>{":OK\r", ":OK\r"}));
  EXPECT_EQ(Rows(), "1:first 21:a 22:b ");
}

}  // namespace
