#include "Lighttpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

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

// A port that was free a moment ago: bound to 127.0.0.1:0, read, released.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string LighttpdPath() {
  std::vector<std::string> dirs;
  const char* path = getenv("PATH");
  std::stringstream ss(path ? path : "");
  for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  dirs.push_back("/usr/sbin");
  dirs.push_back("/usr/local/sbin");
  for (const auto& d : dirs) {
    std::string candidate = d + "/lighttpd";
    if (!d.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace {

// Sends the whole request and reads the response to the close.
AssertionResult HttpExchange(int port, const std::string& request, HttpResponse* response,
                             int timeoutMs) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return AssertionFailure() << "cannot connect to 127.0.0.1:" << port;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t r = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) {
      close(fd);
      return AssertionFailure() << "send failed";
    }
    sent += static_cast<size_t>(r);
  }
  std::string raw;
  const long long deadline = NowMs() + timeoutMs;
  bool closed = false;
  while (!closed) {
    long long left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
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
  response->statusLine = raw.substr(0, lineEnd);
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

AssertionResult Lighttpd::Start(const std::string& dir, const std::string& program,
                                const std::string& cgiName,
                                const std::map<std::string, std::string>& env) {
  if (LighttpdPath().empty()) {
    return AssertionFailure() << "lighttpd not found (scripts/setup.sh installs it)";
  }
  dir_ = dir;
  cgiName_ = cgiName;
  env_ = env;
  std::error_code ec;
  std::filesystem::create_directories(dir + "/htdocs", ec);
  std::string cgi = dir + "/htdocs/" + cgiName;
  std::filesystem::copy_file(program, cgi, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return AssertionFailure() << "cannot copy " << program << ": " << ec.message();
  chmod(cgi.c_str(), 0755);
  // vorngate hands a TLS request to vorngate-tls beside it: copied along,
  // as an operator copies both.
  const std::string helper =
      std::filesystem::path(program).replace_filename("vorngate-tls").string();
  if (std::filesystem::exists(helper)) {
    std::filesystem::copy_file(helper, dir + "/htdocs/vorngate-tls",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return AssertionFailure() << "cannot copy " << helper << ": " << ec.message();
  }
  AssertionResult last = AssertionFailure() << "not started";
  for (int attempt = 0; attempt < 5; attempt++) {
    int port = FreePort();
    if (port == 0) continue;
    last = TryStart(port);
    if (last) return last;
  }
  return last;
}

AssertionResult Lighttpd::TryStart(int port) {
  conf_ = dir_ + "/lighttpd.conf";
  std::ofstream conf(conf_);
  conf << "server.document-root = " << Quote(dir_ + "/htdocs") << "\n"
       << "server.bind = \"127.0.0.1\"\n"
       << "server.port = " << port << "\n"
       << "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
       << "server.errorlog = " << Quote(dir_ + "/lighttpd-error.log") << "\n"
       << "cgi.assign = (\"/" << cgiName_ << "\" => \"\")\n"
       << "cgi.execute-x-only = \"enable\"\n"
       << "mimetype.assign = (\".html\" => \"text/html; charset=utf-8\")\n"
       << "setenv.set-environment = (";
  bool first = true;
  for (const auto& [name, value] : env_) {
    conf << (first ? "" : ", ") << Quote(name) << " => " << Quote(value);
    first = false;
  }
  conf << ")\n";
  conf.close();

  std::string bin = LighttpdPath();
  std::string stderrPath = dir_ + "/lighttpd-stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  std::vector<std::string> args = {bin, "-D", "-f", conf_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return AssertionFailure() << "cannot start " << bin;
  }
  const long long deadline = NowMs() + 10000;
  while (NowMs() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return AssertionFailure() << "lighttpd ended at start on port " << port << ": " << ErrorLog();
    }
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      close(fd);
      port_ = port;
      return AssertionSuccess();
    }
    usleep(20000);
  }
  Stop();
  return AssertionFailure() << "lighttpd did not accept on port " << port << ": " << ErrorLog();
}

void Lighttpd::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const long long deadline = NowMs() + 10000;
  int status;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (NowMs() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(10000);
  }
  pid_ = -1;
}

std::string Lighttpd::ErrorLog() const {
  std::string out;
  for (const char* name : {"/lighttpd-error.log", "/lighttpd-stderr.log"}) {
    std::ifstream f(dir_ + name);
    std::stringstream ss;
    ss << f.rdbuf();
    out += ss.str();
  }
  return out;
}
