/*
 * Builds the fixture in which one thread plays both sides of a connection: it sends as the peer,
 * polls the record as the server, then reads the reply as the peer. SetUp creates the served
 * database and the store before Open joins a client record to one end of a socket pair. The
 * reading methods share RecvOnce, which drops the bytes that FillPeer put into the stream before
 * it passes on real ones. Waits are bounded by kWait and report a test failure with what had
 * arrived.
 */
#include "ClientPair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "../../platform/Chunk.h"
#include "../../server/Vornct.h"
#include "../../server/Vornsec.h"
#include "SqliteScratch.h"
#include "TestLog.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait =
    std::chrono::seconds(10);  // bound of every wait; never reached when all is well
constexpr int kSlice = 20;     // ms per poll() inside a wait

void SetNonBlock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected loopback TCP pair: first the accepted end, then the connecting one.
bool TcpPair(int* accepted, int* connecting) {
  // The address keeps port 0, so bind picks a free port and getsockname reads it back for the
  // connect.
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(ls, 1) == 0 &&
            getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  const int cs = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  // The connect completes against the listen backlog, which lets a single thread connect first and
  // accept afterwards.
  ok = ok && cs >= 0 && connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const int as = ok ? accept(ls, nullptr, nullptr) : -1;
  close(ls);
  // A failure at any earlier step also ends here with as at -1, so only the connecting socket may
  // be left to close.
  if (as < 0) {
    if (cs >= 0) close(cs);
    return false;
  }
  *accepted = as;
  *connecting = cs;
  return true;
}

}  // namespace

void ClientPair::SetUp() {
  TestLogClear();  // the store logs its opening; each test starts with an empty log
  ASSERT_TRUE(dir.ok());

  ASSERT_EQ(sqlite3_open(dir.File("served.db").c_str(), &db), SQLITE_OK);
  ASSERT_TRUE(Exec(db,
                   "CREATE TABLE t(id INTEGER, name TEXT);"
                   "INSERT INTO t VALUES (1, 'bob'), (2, NULL);"
                   "CREATE TABLE vals(k INTEGER PRIMARY KEY, v);"));

  sec = VornsecOpen(dir.File("acl.db").c_str());
  ASSERT_NE(sec, nullptr);
  // The one network row gives loopback addresses level 31. Users starts empty and is filled by
  // AddUser.
  ASSERT_TRUE(Exec(sec->db,
                   "CREATE TABLE Networks(Address TEXT, Mask TEXT, Level INTEGER);"
                   "INSERT INTO Networks VALUES ('127.0.0.0', '255.0.0.0', 31);"
                   "CREATE TABLE Users(UserName TEXT, Password TEXT, Level INTEGER);"));

  // Each test starts with a client on default options; a test that needs others calls Open again.
  Open(ClientPairOptions{});
}

void ClientPair::TearDown() {
  // The client goes first, since it was created with both the store and the database.
  CloseClient();
  VornsecDestroy(sec);
  sec = nullptr;
  sqlite3_close(db);
  db = nullptr;
}

// Puts the members back to their unopened values, because Open calls this before the first client
// exists and TearDown calls it again. The filler count is cleared since those bytes went with the
// socket.
void ClientPair::CloseClient() {
  VornctDestroy(client);  // closes sock
  client = nullptr;
  sock = -1;
  if (peer >= 0) close(peer);
  peer = -1;
  filler = 0;
}

void ClientPair::Open(const ClientPairOptions& o) {
  CloseClient();
  int ends[2] = {-1, -1};
  // The ASSERT macros here return from Open only, not from the test that called it.
  if (o.tcp) {
    ASSERT_TRUE(TcpPair(&ends[0], &ends[1]));
  } else {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  }
  sock = ends[0];
  peer = ends[1];
  SetNonBlock(peer);
  // Set before the record is created, so that its first send already meets the small buffer.
  if (o.sendBuffer > 0) {
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &o.sendBuffer, sizeof o.sendBuffer);
  }
  client = VornctInit(db, o.id, sock, sec, o.netLevel, 0, o.outLimit, o.inLimit, o.maxRecords);
  ASSERT_NE(client, nullptr);
}

size_t ClientPair::SendSome(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t r =
        send(peer, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full socket and a broken connection both end the loop; the caller sees only a short count.
    if (r <= 0) break;
    sent += static_cast<size_t>(r);
  }
  return sent;
}

// The record is not polled meanwhile, so a request larger than the socket buffers fails after
// kWait. For such sizes a test has to alternate SendSome and Poll.
void ClientPair::Send(std::string_view bytes) {
  const auto end = Clock::now() + kWait;
  size_t sent = 0;
  while (sent < bytes.size()) {
    sent += SendSome(bytes.substr(sent));
    if (sent == bytes.size()) break;
    if (Clock::now() > end) {
      ADD_FAILURE() << "peer could send only " << sent << " of " << bytes.size() << " bytes";
      return;
    }
    pollfd p{peer, POLLOUT, 0};
    poll(&p, 1, kSlice);
  }
}

namespace {
// One receive on fd without waiting: drops outstanding filler first, then
// appends at most max bytes to out. Returns the receive's result.
ssize_t RecvOnce(int fd, size_t* filler, std::string* out, size_t max) {
  char buf[65536];
  if (*filler > 0) {
    // Asks for no more than the outstanding filler, so a reply behind it is not touched. With
    // 70000 bytes outstanding, the first call drops at most 65536 and a later one the rest. Such a
    // call returns a positive count with out unchanged.
    const ssize_t r = recv(fd, buf, std::min(*filler, sizeof buf), MSG_DONTWAIT);
    if (r > 0) *filler -= static_cast<size_t>(r);
    return r;
  }
  const ssize_t r = recv(fd, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
  if (r > 0) out->append(buf, static_cast<size_t>(r));
  return r;
}

// The end line must start a line: with term '\r', "a\r:OK\r" ends a reply but "a:OK\r" does not. A
// line may also follow a '\r' or a byte 3, or be the whole text.
bool EndsWithEndLine(const std::string& s, char term) {
  const std::string end = std::string(":OK") + term;
  if (s.size() < end.size() || s.compare(s.size() - end.size(), end.size(), end) != 0) {
    return false;
  }
  if (s.size() == end.size()) return true;
  const char before = s[s.size() - end.size() - 1];
  return before == term || before == '\r' || before == 3;
}
}  // namespace

std::string ClientPair::ReadReply(char term, bool pump) {
  std::string out;
  const auto end = Clock::now() + kWait;
  // Only the end of the text is tested, so two replies that arrive together come back as one
  // string.
  while (!EndsWithEndLine(out, term)) {
    if (Clock::now() > end) {
      ADD_FAILURE() << "no end line in time; got: " << Printable(out);
      break;
    }
    if (pump && client && Queued() > 0) TrySend(client);
    const ssize_t r = RecvOnce(peer, &filler, &out, 1 << 20);
    if (r == 0) {
      ADD_FAILURE() << "connection closed before the end line; got: " << Printable(out);
      break;
    }
    if (r < 0) {
      pollfd p{peer, POLLIN, 0};
      // While the record still has bytes queued the wait is cut to 1 ms, because they move only
      // when this loop calls TrySend again.
      poll(&p, 1, pump && client && Queued() > 0 ? 1 : kSlice);
    }
  }
  return out;
}

std::string ClientPair::ReadExactly(size_t n) {
  std::string out;
  const auto end = Clock::now() + kWait;
  // Outstanding filler keeps the loop going even when n is 0, so it is gone on a normal return.
  while (out.size() < n || filler > 0) {
    if (Clock::now() > end) {
      ADD_FAILURE() << "wanted " << n << " bytes; got " << out.size() << ": " << Printable(out);
      break;
    }
    // Asking only for the missing bytes leaves what follows in the socket for the next read.
    const ssize_t r = RecvOnce(peer, &filler, &out, n - out.size());
    if (r == 0) {
      ADD_FAILURE() << "closed after " << out.size() << " of " << n << " bytes";
      break;
    }
    if (r < 0) {
      pollfd p{peer, POLLIN, 0};
      poll(&p, 1, kSlice);
    }
    if (filler == 0 && out.size() >= n) break;
  }
  return out;
}

std::string ClientPair::ReadAvailable() {
  std::string out;
  // A receive that only dropped filler also counts as progress, so the loop goes on to the real
  // bytes behind it.
  while (RecvOnce(peer, &filler, &out, 1 << 20) > 0) {
  }
  return out;
}

void ClientPair::DrainFiller() {
  std::string none;
  const auto end = Clock::now() + kWait;
  while (filler > 0) {
    if (Clock::now() > end) {
      ADD_FAILURE() << filler << " filler bytes never arrived";
      return;
    }
    // The limit of 0 is not used, because the loop runs only while filler is outstanding.
    if (RecvOnce(peer, &filler, &none, 0) < 0) {
      pollfd p{peer, POLLIN, 0};
      poll(&p, 1, kSlice);
    }
  }
}

// Writes straight to the record's socket, past its queue, so the filler arrives ahead of whatever
// the record sends later. Earlier replies must have been read first: RecvOnce counts filler from
// the front of the stream and would drop them in its place.
size_t ClientPair::FillPeer() {
  const std::string block(4096, 'z');
  size_t count = 0;
  // Big pieces first, then single bytes, until the socket takes nothing.
  for (size_t piece : {block.size(), size_t{1}}) {
    for (;;) {
      const ssize_t r = send(sock, block.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r <= 0) break;
      count += static_cast<size_t>(r);
    }
  }
  filler += count;
  return count;
}

void ClientPair::ClosePeer() {
  if (peer >= 0) close(peer);
  peer = -1;
}

void ClientPair::ShutdownPeer() { shutdown(peer, SHUT_WR); }

void ClientPair::ResetPeer() {
  const linger lg{1, 0};
  // Must be set before the close, which then discards unsent data and resets the connection.
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ClosePeer();
}

int ClientPair::Poll() { return VornctPoll(client); }

long ClientPair::Queued() const { return ChunkGrossSize(client->queue); }

std::string ClientPair::Exchange(std::string_view request, char term) {
  Send(request);
  // One poll has to serve the whole request. A failed expectation does not stop the method, so the
  // reply is still read and can show what went wrong.
  EXPECT_EQ(Poll(), 1) << "request not served: " << Printable(request);
  return ReadReply(term);
}

// Sends the name, ignores that reply, then sends the password and reads the level from the second
// reply. A reply with "USELEVEL 31" in the expected place gives 31; any other form fails the test
// and gives -1.
int ClientPair::Login(const char* user, const char* pass) {
  Exchange(std::string(":PPRAGMA USER ") + user + "\r");
  const std::string reply = Exchange(std::string(":PPRAGMA PASS ") + pass + "\r");
  int level = -1;
  if (sscanf(reply.c_str(), "\r:PPRAGMA USELEVEL %d", &level) != 1) {
    ADD_FAILURE() << "no level in " << Printable(reply);
  }
  return level;
}

void ClientPair::Sql(const std::string& sql) { ASSERT_TRUE(Exec(db, sql)); }

void ClientPair::AddUser(const char* name, const char* pass, int level) {
  char digest[64] = "";
  // An empty password is stored as an empty string, not as a digest.
  if (*pass) VornsecDoSHA2(digest, VORNSEC_SALT, name, pass);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(sec->db, "INSERT INTO Users VALUES (?, ?, ?)", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, digest, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 3, level);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
}

// An existing row k is replaced. A null value gives NULL whatever blob says. The length is passed
// on, so zero bytes inside a value are kept, and since column v has no declared type, text such as
// "12" stays text.
void ClientPair::PutValue(int k, const char* value, size_t len, bool blob) {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO vals VALUES (?, ?)", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_int(st, 1, k);
  if (!value) {
    sqlite3_bind_null(st, 2);
  } else if (blob) {
    sqlite3_bind_blob(st, 2, value, static_cast<int>(len), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_text(st, 2, value, static_cast<int>(len), SQLITE_TRANSIENT);
  }
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
}
