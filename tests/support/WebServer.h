// A real web server for CGI tests, kept running as ChildProcesses: lighttpd
// (mod_cgi), Apache (mod_cgi, prefork) or nginx (through fcgiwrap), started
// on a free loopback port with a configuration of its own in the test's
// directory, never the system's service or files. It runs one program as a
// CGI script; pages are fetched with HttpClient.h. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "ChildProcess.h"
#include "HttpClient.h"

enum class WebServerKind { kLighttpd, kApache, kNginx };

class WebServer {
 public:
  explicit WebServer(WebServerKind kind = WebServerKind::kLighttpd) : kind_(kind) {}
  ~WebServer() { Stop(); }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Copies program into dir/htdocs as cgiName and serves it as /cgiName
  // (lighttpd also serves other files of dir/htdocs, .html as HTML) with the
  // environment variables env set for it. Picks a free loopback port
  // (retrying a few times if another process takes it first) and waits
  // until the server accepts connections. The request body limit of the web
  // server itself is raised to 16 MiB, so that the program is the one that
  // judges a body's size.
  ::testing::AssertionResult Start(const std::string& dir, const std::string& program,
                                   const std::string& cgiName,
                                   const std::map<std::string, std::string>& env);
  void Stop();
  int port() const { return port_; }
  // The web server's error log and standard error so far.
  std::string ErrorLog() const;
  const char* name() const;

 private:
  ::testing::AssertionResult TryStart(int port);
  void WriteConfig(int port) const;

  WebServerKind kind_;
  std::string dir_;
  std::string cgiName_;
  std::map<std::string, std::string> env_;
  ChildProcess child_;
  ChildProcess fcgiwrap_;  // nginx only
  int port_ = 0;
};

// "lighttpd", "Apache" or "nginx".
const char* WebServerName(WebServerKind kind);

// Why the programs a web server of kind needs cannot run here ("" when they
// can): scripts/setup.sh installs them.
std::string WebServerMissing(WebServerKind kind);
