// Test peers for the client library on real loopback TCP sockets: a connected pair,
// a scripted writer thread, and a scripted fake server for whole sessions.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Printable.h"

namespace gwtest {

// Test scripts write ETX as '|': Etx("a|b|") is "a\3b\3".
inline std::string Etx(std::string s) {
  for (char& c : s) {
    if (c == '|') c = 3;
  }
  return s;
}

// A listening socket on 127.0.0.1 with a port the kernel chose.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
      Close();
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Accepts one connection, waiting at most ms. Returns the socket or -1.
  int Accept(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// A connected TCP pair on loopback: `ours` is the gateway's end (blocking,
// as after connect), `peer` the scripted server's end.
struct LoopbackPair {
  int ours = -1;
  int peer = -1;
  LoopbackPair() {
    Listener l;
    if (l.fd < 0) return;
    ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    if (connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    peer = l.Accept(5000);
    int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LoopbackPair() {
    ClosePeer();
    if (ours >= 0) close(ours);
  }
  bool ok() const { return ours >= 0 && peer >= 0; }
  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  // Closes the peer's end with a reset instead of an orderly close.
  void ResetPeer() {
    linger l{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ClosePeer();
  }
};

// Writes all of bytes to fd (blocking). Returns false when the peer is gone.
inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Reads from fd until `want` bytes have come, the peer closes, or ms passed.
inline std::string ReadFor(int fd, size_t want, int ms) {
  std::string got;
  const long long deadline = ClockNowMs() + ms;
  while (got.size() < want) {
    long long left = deadline - ClockNowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t r = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Reads from fd up to and including the first `stop` byte, waiting at most
// ms; bytes after it stay in the socket.
inline std::string ReadUntil(int fd, char stop, int ms) {
  std::string got;
  const long long deadline = ClockNowMs() + ms;
  while (got.empty() || got.back() != stop) {
    long long left = deadline - ClockNowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t seen = recv(fd, buf, sizeof buf, MSG_PEEK);
    if (seen <= 0) break;
    const void* at = memchr(buf, stop, static_cast<size_t>(seen));
    size_t take = at ? static_cast<size_t>(static_cast<const char*>(at) - buf) + 1
                     : static_cast<size_t>(seen);
    ssize_t r = recv(fd, buf, take, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Waits until fd has bytes to read (at most ms). Returns true when it has.
inline bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Sends pieces to fd from a thread, pausing pauseMs between them, so that
// the gateway sees the reply in exactly those pieces (or later coalesced);
// joined on destruction.
class PieceWriter {
 public:
  PieceWriter(int fd, std::vector<std::string> pieces, int pauseMs)
      : thread_([fd, pieces = std::move(pieces), pauseMs] {
          for (size_t i = 0; i < pieces.size(); i++) {
            if (i > 0 && pauseMs > 0)
              std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            if (!WriteAll(fd, pieces[i])) return;
          }
        }) {}
  ~PieceWriter() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A scripted server for whole gateway sessions: accepts one connection,
// then for each step reads one request (up to its ending byte) and answers
// with the step's reply. Records the requests as they came. After the script
// it waits for the gateway to close (at most holdMs) and closes too.
class FakeServer {
 public:
  struct Step {
    char ends;          // the byte that ends the request: '\r' or '\3'
    std::string reply;  // written at once after the request arrived
  };

  explicit FakeServer(std::vector<Step> steps, int holdMs = 10000)
      : steps_(std::move(steps)), holdMs_(holdMs) {
    port_ = listener_.port;
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() { Join(); }
  int port() const { return port_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Valid after Join.
  const std::vector<std::string>& requests() const { return requests_; }

  // The replies of a real server to the four handshake commands, as it sends
  // them in line mode and then in ETX mode, announcing `level`.
  static std::vector<Step> Handshake(const std::string& user, int level) {
    return {
        {'\r', "\r:PPRAGMA VER Vornhold 0.4\r:OK\r"},
        {'\r', Etx("\r:PPRAGMA ETX MODE |:OK|")},
        {'\3', Etx("|:PPRAGMA USER " + user + "|:OK|")},
        {'\3', Etx("|:PPRAGMA USELEVEL " + std::to_string(level) + "|:OK|")},
    };
  }

 private:
  void Run() {
    int fd = listener_.Accept(10000);
    if (fd < 0) return;
    for (const Step& s : steps_) {
      std::string req = ReadUntil(fd, s.ends, 10000);
      requests_.push_back(req);
      if (req.empty() || req.back() != s.ends) break;
      if (!s.reply.empty() && !WriteAll(fd, s.reply)) break;
    }
    // Hold the connection until the gateway closes it.
    const long long deadline = ClockNowMs() + holdMs_;
    char buf[4096];
    while (ClockNowMs() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      trailing_.append(buf, static_cast<size_t>(r));
    }
    close(fd);
  }

  Listener listener_;
  std::vector<Step> steps_;
  int holdMs_;
  int port_ = 0;
  std::vector<std::string> requests_;
  std::string trailing_;
  std::thread thread_;
};

}  // namespace gwtest
