/*
 * Runs a real web server for CGI tests by writing its configuration, launching it as a child
 * process and polling the port until a connection succeeds. Start prepares the directory and
 * stores its inputs, then hands TryStart up to five ports in turn. TryStart rewrites the
 * configuration each time, because the port is part of it, and sets port_ only once a connection
 * has succeeded. Both logs lie in the directory given to Start, so ErrorLog depends on dir_.
 */
#include "Lighttpd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "Clock.h"
#include "HeldPort.h"
#include "HttpClient.h"

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Makes a quoted configuration string, with a backslash before each quote or backslash: a"b
// becomes "a\"b".
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string LighttpdPath() { return FindProgram("lighttpd"); }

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
  // This result is not checked by itself: copy_file sets ec anew and fails too when the directory
  // is absent.
  std::filesystem::create_directories(dir + "/htdocs", ec);
  std::string cgi = dir + "/htdocs/" + cgiName;
  std::filesystem::copy_file(program, cgi, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return AssertionFailure() << "cannot copy " << program << ": " << ec.message();
  // cgi.execute-x-only in the configuration makes the execute bit matter, whatever mode the source
  // had.
  chmod(cgi.c_str(), 0755);
  AssertionResult last = AssertionFailure() << "not started";
  for (int attempt = 0; attempt < 5; attempt++) {
    HeldPort free;
    if (!free.ok()) continue;
    free.Release();
    // Any failure moves on to another port, and only the last one is reported.
    last = TryStart(free.port());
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

  const std::string stderrPath = dir_ + "/lighttpd-stderr.log";
  // Appending keeps the output of earlier attempts, so ErrorLog shows them all.
  const int out = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return AssertionFailure() << "cannot create " << stderrPath;
  ChildSpec spec;
  spec.path = LighttpdPath();
  spec.args = {"-D", "-f", conf_};
  spec.stdio[1] = out;
  spec.stdio[2] = out;
  std::string why;
  const bool started = child_.Start(spec, &why);
  close(out);
  if (!started) return AssertionFailure() << why;
  const long long deadline = ClockNowMs() + 10000;
  while (ClockNowMs() < deadline) {
    // Checked before connecting: if another process took the port, a connection alone would reach
    // the wrong listener.
    if (child_.Wait(0)) {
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
  // The child must be gone before the next attempt starts another through child_.
  Stop();
  return AssertionFailure() << "lighttpd did not accept on port " << port << ": " << ErrorLog();
}

void Lighttpd::Stop() { child_.Stop(SIGTERM, 10000); }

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
