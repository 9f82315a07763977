// A small HTTP/1.0 client for the web servers tests start (lighttpd, the
// metrics side of vornhold): one request to 127.0.0.1 per connection, the
// response read to the close within a time limit.
#pragma once

#include <gtest/gtest.h>

#include <string>

struct HttpResponse {
  std::string statusLine;  // "HTTP/1.0 200 OK"
  int status = 0;          // 200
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

// A TCP connection to 127.0.0.1:port (blocking), or -1.
int ConnectLoopback(int port);
