// A real lighttpd for CGI tests, kept running as a ChildProcess: started on a
// free loopback port with a generated configuration that runs one program
// through mod_cgi; pages are fetched with HttpClient.h. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "ChildProcess.h"
#include "HttpClient.h"

class Lighttpd {
 public:
  Lighttpd() = default;
  ~Lighttpd() { Stop(); }
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  // Copies program into dir/htdocs as cgiName and serves it through mod_cgi
  // (other files in dir/htdocs are served as they are, .html as HTML)
  // with the environment variables env set for it (mod_setenv). Picks a free
  // loopback port (retrying a few times if another process takes it first)
  // and waits until lighttpd accepts connections.
  ::testing::AssertionResult Start(const std::string& dir, const std::string& program,
                                   const std::string& cgiName,
                                   const std::map<std::string, std::string>& env);
  void Stop();
  int port() const { return port_; }
  std::string ErrorLog() const;

 private:
  ::testing::AssertionResult TryStart(int port);

  std::string dir_;
  std::string conf_;
  std::string cgiName_;
  std::map<std::string, std::string> env_;
  ChildProcess child_;
  int port_ = 0;
};

// The lighttpd program (FindProgram), or empty.
std::string LighttpdPath();
