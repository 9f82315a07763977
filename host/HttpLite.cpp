#include "HttpLite.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Clock.h"
#include "Socket.h"

namespace {

struct Connection {
  int fd = -1;
  std::string peer;      // the peer's IPv4 address, dotted quad
  long long bornMs = 0;  // when it was accepted
  long long deadlineMs = 0;
  std::string in;   // the request head as received so far
  std::string out;  // the answer; sent is how much of it went
  size_t sent = 0;
  bool answering = false;
};

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Content-Length counts the body's bytes, so the body must be complete before this is called.
std::string Render(const HttpAnswer& a) {
  std::string head = "HTTP/1.0 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
  head += "Content-Type: " + a.contentType + "\r\n";
  head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  // HTTP requires a 405 answer to name the methods that are allowed.
  if (a.status == 405) head += "Allow: GET\r\n";
  head += "Connection: close\r\n\r\n";
  return head + a.body;
}

// Where the head of a request ends (behind its empty line), or npos.
size_t HeadEnd(const std::string& in) {
  const size_t crlf = in.find("\r\n\r\n");
  const size_t lf = in.find("\n\n");
  // Takes whichever empty line comes first, as bare LF line ends are accepted too. In "GET /
  // HTTP/1.0\r\n\r\n" crlf is 14, so the head ends at 18.
  if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 < lf)) return crlf + 4;
  return lf == std::string::npos ? std::string::npos : lf + 2;
}

}  // namespace

class HttpLite {
 public:
  HttpLite(int fd, const HttpWatcher& w, HttpRoute route, void* arg)
      : listenFd_(fd), watcher_(w), route_(route), routeArg_(arg) {}

  bool Start() { return watcher_.add(watcher_.arg, listenFd_, PollForInput) == 0; }

  // Descriptors leave the watcher before they are closed, because the system may give a closed
  // number to a new socket at once.
  ~HttpLite() {
    for (Connection& c : conns_) Close(c);
    watcher_.remove(watcher_.arg, listenFd_);
    close(listenFd_);
  }

  void OnReady(int fd, unsigned what) {
    if (fd == listenFd_) {
      AcceptSome();
      return;
    }
    // A descriptor that matches no slot is ignored, such as one closed earlier in the same round
    // of reports.
    for (Connection& c : conns_) {
      if (c.fd != fd) continue;
      if (c.answering) {
        Send(c);
      } else {
        Read(c, what);
      }
      return;
    }
  }

  void Tick(long long now) {
    for (Connection& c : conns_) {
      if (c.fd < 0) continue;
      if (now >= c.deadlineMs || (!c.answering && now >= c.bornMs + kHttpHeadMs)) Close(c);
    }
  }

 private:
  // The oldest connection still waiting for its request, of peer (all: any
  // peer); null when there is none.
  Connection* OldestWaiting(const std::string& peer, bool all) {
    Connection* oldest = nullptr;
    for (Connection& c : conns_) {
      if (c.fd < 0 || c.answering || (!all && c.peer != peer)) continue;
      if (!oldest || c.bornMs < oldest->bornMs) oldest = &c;
    }
    return oldest;
  }

  // Where a new connection of peer goes: a free slot, or the place of the
  // oldest waiting one when a cap is reached; null when every connection
  // over the cap is being answered.
  Connection* SlotFor(const std::string& peer) {
    int ofPeer = 0;
    int open = 0;
    Connection* free = nullptr;
    for (Connection& c : conns_) {
      if (c.fd < 0) {
        if (!free) free = &c;
        continue;
      }
      ++open;
      if (c.peer == peer) ++ofPeer;
    }
    if (ofPeer >= kHttpPerPeer) {
      Connection* old = OldestWaiting(peer, false);
      if (old) Close(*old);
      return old;
    }
    if (open >= kHttpConnections) {
      Connection* old = OldestWaiting(peer, true);
      if (old) Close(*old);
      return old;
    }
    if (free) return free;
    conns_.emplace_back();
    return &conns_.back();
  }

  void AcceptSome() {
    // A bounded number per report: the rest stay pending and keep the
    // listener ready.
    for (int i = 0; i < 32; ++i) {
      const int fd = SocketAccept(listenFd_);
      if (fd < 0) return;
      char text[SOCKET_PEER_TEXT_BYTES] = "";
      const std::string peer = SocketPeerText(fd, text, sizeof text) == 0 ? text : "";
      Connection* slot = SlotFor(peer);
      if (!slot || SetNonBlocking(fd) != 0 || watcher_.add(watcher_.arg, fd, PollForInput) != 0) {
        CloseNow(fd);
        continue;
      }
      *slot = Connection{};
      slot->fd = fd;
      slot->peer = peer;
      slot->bornMs = ClockNowMs();
      slot->deadlineMs = slot->bornMs + kHttpDeadlineMs;
      // A request that came with the connection is answered now, before a
      // later connection could take this one's place.
      Read(*slot, 0);
    }
  }

  // Reads until the head is complete, the limit is passed or the socket has no more for now. In
  // the last case in keeps the part received, and the next report continues from there.
  void Read(Connection& c, unsigned what) {
    char buf[1024];
    for (;;) {
      const IoResult r = SocketReceive(c.fd, buf, sizeof buf);
      if (r.status == IoWouldBlock) break;
      if (r.status != IoTook) {
        // Ended or failed before a whole request: nobody to answer.
        Close(c);
        return;
      }
      c.in.append(buf, static_cast<size_t>(r.n));
      if (HeadEnd(c.in) != std::string::npos) break;
      // Checked after each append, so in can pass the limit by at most one buffer, 1024 bytes.
      if (c.in.size() > static_cast<size_t>(kHttpRequestBytes)) break;
    }
    HttpAnswer a;
    const size_t end = HeadEnd(c.in);
    if (end == std::string::npos) {
      if (c.in.size() <= static_cast<size_t>(kHttpRequestBytes)) {
        // The peer has hung up and the socket is drained, so the head can no longer be completed.
        if (what & PollHangUp) Close(c);
        return;  // more to come
      }
      a.status = 431;
      a.body = "request head too large\n";
    } else {
      Answer(c.in.substr(0, end), &a);
    }
    c.out = Render(a);
    c.answering = true;
    // From here the loop should report room to write, not input; what the client sends after the
    // head is not read.
    if (watcher_.set(watcher_.arg, c.fd, PollForRoom) != 0) {
      Close(c);
      return;
    }
    // Tried at once, as a short answer often fits the socket's buffer and needs no further report.
    Send(c);
  }

  void Answer(const std::string& head, HttpAnswer* a) {
    const size_t lineEnd = head.find_first_of("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // A request line needs a method and a target that is not empty. The version may be missing, in
    // which case sp2 is npos and the target runs to the line's end.
    if (sp1 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1) {
      a->status = 400;
      a->body = "bad request line\n";
      return;
    }
    const std::string method = line.substr(0, sp1);
    // For "GET /metrics?x=1 HTTP/1.1", sp1 is 3 and sp2 is 16, so 12 characters are taken; cutting
    // at '?' leaves "/metrics" for the route.
    std::string target = line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    if (method != "GET") {
      a->status = 405;
      a->body = "only GET is served\n";
      return;
    }
    const size_t query = target.find('?');
    if (query != std::string::npos) target.resize(query);
    // Set before the call, so a route that does not know the target can leave the answer
    // untouched.
    a->status = 404;
    route_(routeArg_, target, a);
    if (a->status == 404 && a->body.empty()) a->body = "not found\n";
  }

  // Resumes at sent after each report of room. The connection is closed both when everything went
  // out and when sending failed.
  void Send(Connection& c) {
    while (c.sent < c.out.size()) {
      const size_t left = c.out.size() - c.sent;
      const IoResult r =
          SocketSend(c.fd, c.out.data() + c.sent, static_cast<int>(left > 65536 ? 65536 : left));
      if (r.status == IoWouldBlock) return;  // the loop reports room
      if (r.status != IoTook) break;
      c.sent += static_cast<size_t>(r.n);
    }
    Close(c);
  }

  // Does nothing on a free slot, so the destructor can call it for all of them. Resetting the slot
  // drops its buffers and makes it free again.
  void Close(Connection& c) {
    if (c.fd < 0) return;
    watcher_.remove(watcher_.arg, c.fd);
    CloseNow(c.fd);
    c = Connection{};
  }

  int listenFd_;
  HttpWatcher watcher_;
  HttpRoute route_;
  void* routeArg_;
  // Never more than kHttpConnections open; a closed one (fd -1) is used
  // again, so the vector stays as long as the most open at once.
  std::vector<Connection> conns_;
};

int HttpParseAddress(const std::string& addressPort, unsigned* address, int* port,
                     std::string* error) {
  const size_t colon = addressPort.rfind(':');
  const std::string portText = colon == std::string::npos ? "" : addressPort.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  // An empty port text gives -1, and the p < 0 test below then stops before *end is read while end
  // is still null.
  const long p = portText.empty() ? -1 : strtol(portText.c_str(), &end, 10);
  in_addr ip;
  if (colon == std::string::npos || p < 0 || p > 65535 || errno != 0 || *end != '\0' ||
      inet_pton(AF_INET, addressPort.substr(0, colon).c_str(), &ip) != 1) {
    *error = "expected ADDRESS:PORT with an IPv4 address, such as 127.0.0.1:9102, got '" +
             addressPort + "'";
    return -1;
  }
  *address = ip.s_addr;
  *port = static_cast<int>(p);
  return 0;
}

int HttpListen(const std::string& addressPort, int* port, std::string* error) {
  unsigned ip = 0;
  int p = 0;
  if (HttpParseAddress(addressPort, &ip, &p, error) != 0) return -1;
  const std::string address = addressPort.substr(0, addressPort.rfind(':'));
  const int fd = SocketOpenTcp();
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + strerror(errno);
    return -1;
  }
  // A restarted server takes its metrics port back while old connections of
  // the last one linger in TIME_WAIT.
  SocketSetReuseAddress(fd);
  if (SocketBindAt(fd, address.c_str(), p) != 0 || SocketListen(fd, 64) != 0 ||
      SetNonBlocking(fd) != 0 || (*port = SocketLocalPort(fd)) < 0) {
    *error = "cannot listen on " + addressPort + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Takes ownership of fd in every case: on failure it is closed here or by the destructor, so the
// caller must not close it again.
HttpLite* HttpMake(int fd, const HttpWatcher& watcher, HttpRoute route, void* routeArg) {
  auto* h = new (std::nothrow) HttpLite(fd, watcher, route, routeArg);
  if (!h) {
    close(fd);
    return nullptr;
  }
  if (!h->Start()) {
    delete h;
    return nullptr;
  }
  return h;
}

void HttpDestroy(HttpLite* h) { delete h; }

void HttpOnReady(HttpLite* h, int fd, unsigned what) { h->OnReady(fd, what); }

void HttpTick(HttpLite* h, long long nowMs) {
  if (h) h->Tick(nowMs);
}
