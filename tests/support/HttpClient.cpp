/*
 * Performs one HTTP exchange per connection and splits the raw answer into status, headers and
 * body. HttpGet and HttpPost only build the request text; HttpExchange connects, sends it all,
 * collects bytes until the server closes, and then parses. The close marks the end of the body, so
 * Content-Length in a response is not consulted.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Clock.h"

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// The caller owns the returned descriptor and must close it.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Sends the whole request and reads the response to the close.
AssertionResult HttpExchange(int port, const std::string& request, HttpResponse* response,
                             int timeoutMs) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return AssertionFailure() << "cannot connect to 127.0.0.1:" << port;
  size_t sent = 0;
  // send may take only part of the request, so the loop resumes at the first unsent byte.
  // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the test
  // program.
  while (sent < request.size()) {
    ssize_t r = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) {
      close(fd);
      return AssertionFailure() << "send failed";
    }
    sent += static_cast<size_t>(r);
  }
  std::string raw;
  // The limit covers the reading alone, since connecting and sending are already done.
  const long long deadline = ClockNowMs() + timeoutMs;
  bool closed = false;
  while (!closed) {
    long long left = deadline - ClockNowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      raw.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      closed = true;
    }
  }
  close(fd);
  if (!closed) return AssertionFailure() << "no end of response in " << timeoutMs << " ms: " << raw;
  size_t headEnd = raw.find("\r\n\r\n");
  size_t lineEnd = raw.find("\r\n");
  if (headEnd == std::string::npos) return AssertionFailure() << "no header end: " << raw;
  // In "HTTP/1.0 200 OK" the space is at index 8 and the code at 9 to 11, hence at least 12 bytes.
  if (raw.compare(0, 7, "HTTP/1.") != 0 || raw.size() < 12 || raw[8] != ' ') {
    return AssertionFailure() << "not an HTTP answer: " << raw.substr(0, lineEnd);
  }
  response->status = atoi(raw.c_str() + 9);
  response->statusLine = raw.substr(0, lineEnd);
  // With that status line lineEnd is 15, so the headers start at 17. Adding 2 to headEnd keeps the
  // last header's CR LF; with no headers the length is 0.
  response->headers = raw.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
  response->body = raw.substr(headEnd + 4);
  return AssertionSuccess();
}

}  // namespace

AssertionResult HttpGet(int port, const std::string& target, HttpResponse* response,
                        int timeoutMs) {
  return HttpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", response,
                      timeoutMs);
}

AssertionResult HttpPost(int port, const std::string& target, const std::string& contentType,
                         const std::string& body, HttpResponse* response, int timeoutMs) {
  std::string request = "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return HttpExchange(port, request, response, timeoutMs);
}
