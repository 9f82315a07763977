// The scene of vorngate's web tests: a served database with values that
// need care on a page (markup, UTF-8, control bytes, NULL, bytes that are
// not UTF-8), an access-control database admitting loopback with one user,
// the real server, and a real lighttpd running the real vorngate through
// mod_cgi.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "RealServer.h"
#include "WebServer.h"

// (No empty text: the protocol sends it as a lone terminator, which the
// reader skips.) Value 3 is markup that would change the page's title if it ran.
inline const char kWebServedSql[] =
    "CREATE TABLE t(id INTEGER, name TEXT, note TEXT);"
    "INSERT INTO t VALUES"
    " (1, 'café', 'plain'),"
    " (2, NULL, 'n/a'),"
    " (3, '<img src=x onerror=\"document.title=''PWNED''\">', 'a,b'),"
    " (4, 'say \"hi\"', 'two' || char(10) || 'lines'),"
    " (5, 'tab' || char(9) || 'x', ' lead'),"
    " (6, 0.5, 'x' || char(13) || 'y'),"
    " (7, x'41ff42', '日本');"
    "CREATE TABLE big(id INTEGER, word TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
    " INSERT INTO big SELECT i, 'row-' || i FROM n;";

class WebFixture : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFiles(kWebServedSql));
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(web_.Start(dir.path(), VORNGATE_BIN, "vorngate.cgi",
                           {{"VORNGATE_PORT", std::to_string(server.port())}}));
  }

  // GET vorngate.cgi with this query string; fails the test on no answer.
  HttpResponse Get(const std::string& queryString) {
    HttpResponse page;
    EXPECT_TRUE(HttpGet(web_.port(), "/vorngate.cgi?" + queryString, &page, 60000))
        << web_.ErrorLog();
    return page;
  }
  std::string Url(const std::string& queryString) const {
    return "http://127.0.0.1:" + std::to_string(web_.port()) + "/vorngate.cgi" +
           (queryString.empty() ? "" : "?" + queryString);
  }

  WebServer web_;
};

// The value of a response header line, or empty.
inline std::string HeaderValue(const HttpResponse& r, const std::string& name) {
  size_t at = r.headers.find(name + ": ");
  if (at == std::string::npos) return "";
  size_t from = at + name.size() + 2;
  return r.headers.substr(from, r.headers.find("\r\n", from) - from);
}
