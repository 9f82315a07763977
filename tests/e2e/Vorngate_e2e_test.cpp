// vorngate end to end: the real server, the real vorngate, and lighttpd
// running vorngate through mod_cgi; pages compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CgiPage.h"
#include "ChildProcess.h"
#include "Printable.h"
#include "RealServer.h"
#include "WebServer.h"

namespace {

// A served database with a small table and a big one, an access-control
// database admitting loopback with one user, and the real server on a port
// it chose.
class GatewayE2E : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFiles(
        "CREATE TABLE t(id INTEGER, name TEXT);"
        "INSERT INTO t VALUES(1, 'bob'), (2, NULL), (3, '<b>&\"x''s\"</b>');"
        "CREATE TABLE big(id INTEGER, word TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
        " INSERT INTO big SELECT i, 'row-' || i FROM n;"));
    ASSERT_TRUE(StartServer());
  }

  // Runs vorngate directly, as a web server would.
  ChildResult RunGate(const std::string& queryString, int port) {
    ChildEnv env;
    env.set["QUERY_STRING"] = queryString;
    env.set["VORNGATE_PORT"] = std::to_string(port);
    env.unset.push_back("VORNGATE_HOST");
    return RunChild(VORNGATE_BIN, {}, env, 30000);
  }
};

struct PageCase {
  const char* name;
  const char* queryString;   // as the browser sends it, after the '?'
  std::string body;          // the page after the CGI header
  std::string webBody = {};  // the page through lighttpd, when it differs
};

std::vector<PageCase> PageCases() {
  const std::string rowsHtml =
      "id=1<p>name=bob<p><hr>id=2<p>name=(null)<p><hr>"
      "id=3<p>name=&lt;b&gt;&amp;&quot;x&#39;s&quot;&lt;/b&gt;<p><hr>";
  return {
      {"HTML with rows and a NULL",
       "user=alice&pass=secret&mode=h&query=SELECT%20id,%20name%20FROM%20t%20ORDER%20BY%20id",
       CgiHeading("SELECT id, name FROM t ORDER BY id") + rowsHtml + kCgiOk},
      {"machine format with rows and a NULL",
       "user=alice&pass=secret&mode=m&query=SELECT%20id,%20name%20FROM%20t%20ORDER%20BY%20id",
       ":H1:2 id\r:H2:4 name\r:R\r\n1\rbob\r2\r!\r3\r<b>&\"x's\"</b>\r" + kCgiOk},
      {"HTML without rows",
       "user=alice&pass=secret&mode=h&query=SELECT%20*%20FROM%20t%20WHERE%20id%20%3E%209",
       CgiHeading("SELECT * FROM t WHERE id &gt; 9") + kCgiOk},
      {"machine format without rows",
       "user=alice&pass=secret&mode=H&query=SELECT%20*%20FROM%20t%20WHERE%20id%20%3E%209", kCgiOk},
      {"refused login: the server's error line and status 7",
       "user=alice&pass=wrong&mode=m&query=SELECT%20id%20FROM%20t",
       ":Err : :Err : SQL error : not authorized\r" + CgiTrailer(7)},
      {"refused login in HTML: error line, then the heading",
       "user=alice&pass=wrong&mode=h&query=SELECT%20id%20FROM%20t",
       ":Err : :Err : SQL error : not authorized\r" + CgiHeading("SELECT id FROM t") +
           CgiTrailer(7)},
      // A value that would read as the end line, a row marker and a forged
      // row keeps its frame: the page ends where the server's reply ended.
      {"machine format keeps the frames of values",
       "user=alice&pass=secret&mode=m&query=SELECT%20%27note%27%20%7C%7C%20char%2813%29%20%7C%7C%"
       "20%27%3AOK%27%20%7C%7C%20char%2813%29%20%7C%7C%20%27%3AR%27%20%7C%7C%20char%2813%29%20%7C%"
       "7C%20%27forged%27%20AS%20v%2C%20%27%3Ax%27%20AS%20w",
       ":H1:1 v\r:H2:1 w\r:R\r\n:F18 note\r:OK\r:R\rforged\r:F2 :x\r" + kCgiOk},
      {"plus stays a plus", "user=alice&pass=secret&mode=m&query=SELECT%201+1%20AS%20x",
       ":H1:1 x\r:R\r\n2\r" + kCgiOk},
      {"a literal ampersand is a space, an escaped one an ampersand",
       "user=alice&pass=secret&mode=h&query=SELECT&'a%26b'%20AS%20v",
       CgiHeading("SELECT &#39;a&amp;b&#39; AS v") + "v=a&amp;b<p><hr>" + kCgiOk},
      // A '%' that starts no escape stays; the escapes after it are decoded.
      // (lighttpd re-encodes such a '%' as %25 and decodes %41, so through
      // it the text arrives well-formed, with the same result.)
      {"a stray % stays", "user=alice&pass=secret&mode=m&query=SELECT'a%ZZ%41'",
       ":H1:7 'a%ZZA'\r:R\r\na%ZZA\r" + kCgiOk},
  };
}

TEST_F(GatewayE2E, VorngateRunDirectlyAnswersEachCase) {
  for (const PageCase& c : PageCases()) {
    SCOPED_TRACE(c.name);
    ChildResult r = RunGate(c.queryString, server.port());
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Printable(r.out), Printable(CgiHeaderForQuery(c.queryString) + c.body));
  }
}

// A chunked body reaches a CGI program without CONTENT_LENGTH: it cannot be
// told from an empty form, so it is refused with 411.
TEST_F(GatewayE2E, APostWithoutContentLengthIsRefusedWith411) {
  ChildEnv env;
  env.set["REQUEST_METHOD"] = "POST";
  env.set["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  env.set["VORNGATE_PORT"] = std::to_string(server.port());
  env.unset = {"CONTENT_LENGTH", "QUERY_STRING", "VORNGATE_HOST"};
  ChildResult r =
      RunChild(VORNGATE_BIN, {}, env, 30000, "user=alice&pass=secret&mode=m&query=SELECT+1");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Status: 411 Length Required\r\n", 0), 0u) << Printable(r.out);
  EXPECT_NE(r.out.find("a POST must say its length (CONTENT_LENGTH)"), std::string::npos)
      << Printable(r.out);
  EXPECT_EQ(server.CountInLog("New connection"), 0);
}

TEST_F(GatewayE2E, PagesThroughLighttpd) {
  WebServer web;
  ASSERT_TRUE(web.Start(dir.path(), VORNGATE_BIN, "vorngate.cgi",
                        {{"VORNGATE_PORT", std::to_string(server.port())}}));
  for (const PageCase& c : PageCases()) {
    SCOPED_TRACE(c.name);
    HttpResponse page;
    ASSERT_TRUE(HttpGet(web.port(), std::string("/vorngate.cgi?") + c.queryString, &page))
        << web.ErrorLog();
    EXPECT_EQ(page.statusLine, "HTTP/1.0 200 OK");
    // lighttpd passes the program's header lines on as they came.
    const std::string header = CgiHeaderForQuery(c.queryString);
    EXPECT_NE(page.headers.find(header.substr(0, header.size() - 2)), std::string::npos)
        << page.headers;
    EXPECT_EQ(Printable(page.body), Printable(c.webBody.empty() ? c.body : c.webBody));
  }

  // With the server gone the page reports that no connection could be made.
  ASSERT_EQ(server.Stop(), 0);
  HttpResponse page;
  ASSERT_TRUE(
      HttpGet(web.port(), "/vorngate.cgi?user=alice&pass=secret&mode=h&query=SELECT%201", &page));
  EXPECT_EQ(page.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(Printable(page.body), Printable(CgiTrailer(4)));
}

// A user with insert rights stores a value that reads as the end line to a
// reader that splits at ETX; an administrator's page of the table must still
// show every row after it, and end with status 0.
TEST_F(GatewayE2E, StoredEndLineInAValueHidesNoLaterRow) {
  ASSERT_TRUE(WriteServedDb(db,
                            "CREATE TABLE notes(id INTEGER, body TEXT);"
                            "INSERT INTO notes VALUES (1, 'first'),"
                            " (2, 'innocent' || char(3) || ':OK' || char(3)),"
                            " (3, 'third'), (4, 'fourth');"));
  WebServer web;
  ASSERT_TRUE(web.Start(dir.path(), VORNGATE_BIN, "vorngate.cgi",
                        {{"VORNGATE_PORT", std::to_string(server.port())}}));
  for (const char* mode : {"h", "m"}) {
    SCOPED_TRACE(mode);
    HttpResponse page;
    ASSERT_TRUE(HttpGet(web.port(),
                        std::string("/vorngate.cgi?user=alice&pass=secret&mode=") + mode +
                            "&query=SELECT%20id,%20body%20FROM%20notes%20ORDER%20BY%20id",
                        &page))
        << web.ErrorLog();
    const std::string& body = page.body;
    for (const char* later : {"third", "fourth"}) {
      EXPECT_NE(body.find(later), std::string::npos) << later << " missing: " << Printable(body);
    }
    ASSERT_GE(body.size(), kCgiOk.size());
    EXPECT_EQ(Printable(body.substr(body.size() - kCgiOk.size())), Printable(kCgiOk));
    if (*mode == 'm') {
      // Machine mode passes the value on whole.
      EXPECT_NE(body.find("innocent\x03:OK\x03"), std::string::npos) << Printable(body);
    }
  }
}

TEST_F(GatewayE2E, HundredThousandRowsThroughLighttpdCompleteWithStatus0) {
  WebServer web;
  ASSERT_TRUE(web.Start(dir.path(), VORNGATE_BIN, "vorngate.cgi",
                        {{"VORNGATE_PORT", std::to_string(server.port())}}));
  HttpResponse page;
  ASSERT_TRUE(HttpGet(web.port(),
                      "/vorngate.cgi?user=alice&pass=secret&mode=m&query="
                      "SELECT%20id,%20word%20FROM%20big%20ORDER%20BY%20id",
                      &page, 60000));
  const std::string& body = page.body;
  const std::string head = ":H1:2 id\r:H2:4 word\r:R\r\n";
  ASSERT_EQ(body.compare(0, head.size(), head), 0) << Printable(body.substr(0, 200));
  ASSERT_GE(body.size(), kCgiOk.size());
  EXPECT_EQ(Printable(body.substr(body.size() - kCgiOk.size())), Printable(kCgiOk))
      << Printable(body.substr(body.size() > 200 ? body.size() - 200 : 0));
  // Every row arrived whole and in order.
  std::string expected = head;
  for (int i = 1; i <= 100000; i++) {
    expected += std::to_string(i) + "\rrow-" + std::to_string(i) + "\r";
  }
  expected += kCgiOk;
  EXPECT_EQ(body.size(), expected.size());
  EXPECT_TRUE(body == expected);
}

}  // namespace
