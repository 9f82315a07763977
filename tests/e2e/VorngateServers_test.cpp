// vorngate behind each web server a site may run it under: lighttpd and
// Apache through mod_cgi, nginx through fcgiwrap. Each is started on a free
// port with a configuration of its own; what each passes on (the body of a
// refused POST, the Status line) is what a browser or monitor sees.
#include <gtest/gtest.h>

#include <string>

#include "RealServer.h"
#include "WebServer.h"

namespace {

// alice may do what loopback allows; reader may only read.
const UserRow kReader = {"reader", "books", 1};

class VorngateServers : public RealServer, public ::testing::WithParamInterface<WebServerKind> {
 protected:
  void SetUp() override {
    const std::string missing = WebServerMissing(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(WriteFiles("CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES(1, 'bob');",
                           {kLoopback31}, {kAlice, kReader}));
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(web_.Start(dir.path(), VORNGATE_BIN, "vorngate.cgi",
                           {{"VORNGATE_PORT", std::to_string(server.port())}}));
  }

  HttpResponse Get(const std::string& queryString) {
    HttpResponse page;
    EXPECT_TRUE(HttpGet(web_.port(), "/vorngate.cgi?" + queryString, &page)) << web_.ErrorLog();
    return page;
  }

  WebServer web_{GetParam()};
};

TEST_P(VorngateServers, PostOverTheLimitGets413WithItsPage) {
  // 2 MiB of form, twice what vorngate takes.
  const std::string body = "user=alice&pass=secret&mode=t&query=" + std::string(2 << 20, 'x');
  HttpResponse page;
  ASSERT_TRUE(HttpPost(web_.port(), "/vorngate.cgi", "application/x-www-form-urlencoded", body,
                       &page, 60000))
      << web_.ErrorLog();
  EXPECT_EQ(page.status, 413) << page.statusLine << "\n" << web_.ErrorLog();
  EXPECT_NE(page.body.find("<strong>Status 13</strong>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("1 MiB"), std::string::npos);

  // A form within the limit still runs.
  ASSERT_TRUE(HttpPost(web_.port(), "/vorngate.cgi", "application/x-www-form-urlencoded",
                       "query=SELECT+name+FROM+t&mode=c&pass=secret&user=alice", &page));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "name\r\nbob\r\n");
}

TEST_P(VorngateServers, EachOutcomeGetsItsHttpStatus) {
  const struct {
    const char* name;
    std::string queryString;
    int status;
    const char* shows;
  } cases[] = {
      {"rows, fields in any order", "query=SELECT%20name%20FROM%20t&mode=j&pass=secret&user=alice",
       200, "\"bob\""},
      {"a wrong password", "user=alice&pass=wrong&mode=j&query=SELECT%201", 401,
       "the login failed"},
      {"a right the user lacks", "user=reader&pass=books&mode=t&query=DELETE%20FROM%20t", 403,
       "not authorized"},
      {"an SQL error", "user=alice&pass=secret&mode=c&query=SELEC%201", 400, "syntax error"},
      {"no query field", "user=alice&pass=secret&mode=t", 400, "<form method=\"post\""},
      {"mode h keeps 200 and its trailer", "user=alice&pass=wrong&mode=h&query=SELECT%201", 200,
       ":Err : Execution code 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse page = Get(c.queryString);
    EXPECT_EQ(page.status, c.status) << page.statusLine;
    EXPECT_NE(page.body.find(c.shows), std::string::npos) << page.body;
  }
  // With the server gone, the gateway is the one that failed.
  ASSERT_EQ(server.Stop(), 0);
  HttpResponse page = Get("user=alice&pass=secret&mode=j&query=SELECT%201");
  EXPECT_EQ(page.status, 502) << page.statusLine;
  EXPECT_NE(page.body.find("\"status\": 4"), std::string::npos) << page.body;
}

INSTANTIATE_TEST_SUITE_P(, VorngateServers,
                         ::testing::Values(WebServerKind::kLighttpd, WebServerKind::kApache,
                                           WebServerKind::kNginx),
                         [](const ::testing::TestParamInfo<WebServerKind>& info) {
                           return std::string(WebServerName(info.param));
                         });

}  // namespace
