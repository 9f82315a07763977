// A real lighttpd for CGI tests: started on a free loopback port with a
// generated configuration that runs one program through mod_cgi, and a small
// HTTP/1.0 client to fetch pages from it. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>

struct HttpResponse {
  std::string statusLine;  // "HTTP/1.0 200 OK"
  std::string headers;     // the header lines as they came, CR LF included
  std::string body;
};

// Sends "GET target HTTP/1.0" to 127.0.0.1:port and reads the response to
// the close, at most timeoutMs.
::testing::AssertionResult HttpGet(int port, const std::string& target, HttpResponse* response,
                                   int timeoutMs = 30000);
// Sends "POST target HTTP/1.0" with the body and its Content-Length, and
// Content-Type contentType (none when empty); reads the response as HttpGet.
::testing::AssertionResult HttpPost(int port, const std::string& target,
                                    const std::string& contentType, const std::string& body,
                                    HttpResponse* response, int timeoutMs = 30000);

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
  pid_t pid_ = -1;
  int port_ = 0;
};

// The lighttpd program: found on PATH or in /usr/sbin, or empty.
std::string LighttpdPath();
