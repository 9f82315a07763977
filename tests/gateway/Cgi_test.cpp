// The CGI front end: decoding, fields, settings, and the whole program's
// output for each kind of reply, byte for byte.
#include "Cgi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "CgiInternal.h"
#include "CgiPage.h"
#include "ChildProcess.h"
#include "LoopbackPeer.h"

namespace {

using gwtest::Etx;
using gwtest::FakeServer;

// Length is kept apart from the text so that a case can end inside an escape. "a%4142" with length
// 3 shows the decoder just "a%4" and gives 'a' and byte 4; with length 2 the percent sign is the
// last byte it may read, and it fails.
struct DecodeCase {
  const char* name;
  std::string text;
  int length;  // bytes to decode
  int result;
  // Result 0: the decoded text, which must be followed by a NUL. Result -1:
  // the whole block as decoding left it.
  std::string expect;
};

// Decoding writes over its own input, so a failure leaves a mixed block. In "%41x%ZZ&y" the 'A'
// lands on the percent sign and the 'x' on the '4'; then %ZZ stops the work, and everything from
// the old '1' onward stays as it was, the ampersand included.
TEST(UrlDecode, DecodesInPlace) {
  const DecodeCase cases[] = {
      {"plain text", "abc", 3, 0, "abc"},
      {"escapes of both cases", "%41%6a%4A.", 10, 0, "AjJ."},
      {"ampersands become spaces", "a&b&&c", 6, 0, "a b  c"},
      {"an escaped ampersand stays one", "a%26b", 5, 0, "a&b"},
      {"plus stays plus", "a+b", 3, 0, "a+b"},
      {"%00 puts a NUL into the text", "a%00b", 5, 0, std::string("a\0b", 3)},
      {"one hex digit still spans three bytes", "%4G-", 4, 0, "\x04-"},
      {"one digit left within the length", "a%4142", 3, 0, "a\x04"},
      {"empty", "", 0, 0, ""},
      {"malformed escape stops, no NUL added", "%41x%ZZ&y", 9, -1, "Ax1x%ZZ&y"},
      {"percent as the last byte", "ab%", 3, -1, "ab%"},
      {"escape cut off by the length", "a%4142", 2, -1, "a%4142"},
      {"a space after percent is no digit", "% 41", 4, -1, "% 41"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf = c.text;
    buf.push_back('\0');  // the copy's terminating NUL, as the program makes it
    EXPECT_EQ(UrlDecode(buf.data(), c.length), c.result);
    if (c.result == 0) {
      // The decoded text can be shorter than the input, so just the expected bytes and the NUL
      // right after them are checked. "%41%6a%4A." shrinks from 10 bytes to 4, and what lies
      // behind buf[4] does not matter.
      EXPECT_EQ(Printable(buf.substr(0, c.expect.size())), Printable(c.expect));
      EXPECT_EQ(buf[c.expect.size()], '\0');
    } else {
      // After a failure the whole block is compared, with the copy's own NUL at the end, which
      // shows that no extra NUL was written in the middle.
      EXPECT_EQ(Printable(buf), Printable(c.expect + '\0'));
    }
  }
}

struct FieldCase {
  const char* name;
  std::string text;  // the query string as the web server passes it
  const char* user;
  const char* pass;
  char mode;
  std::string query;  // "(none)": no query field
};

TEST(CgiTakeQueryFields, TakesPairsInAnyOrderAndTheQueryOverStrayAmpersands) {
  const std::string u62(62, 'u');
  const FieldCase cases[] = {
      {"all four in order", "user=al&pass=pw&mode=h&query=SELECT%20a,%20b%20FROM%20t", "al", "pw",
       'h', "SELECT a, b FROM t"},
      {"any order", "query=q&mode=j&pass=pw&user=al", "al", "pw", 'j', "q"},
      {"the query runs over ampersands that start no field, as spaces",
       "user=a&pass=b&mode=m&query=SELECT&1&x=2", "a", "b", 'm', "SELECT 1 x=2"},
      {"the query ends where another field starts", "query=SELECT&1&user=a&pass=b", "a", "b", '\0',
       "SELECT 1"},
      {"plus stays a plus, %26 an ampersand", "user=a&pass=b&query=1+1,'a%26b'", "a", "b", '\0',
       "1+1,'a&b'"},
      {"the first of each field counts", "user=a&user=b&pass=p&query=1&query=2", "a", "p", '\0',
       "1"},
      {"a stray % stays", "user=%41%ZZ&pass=x&query=%4", "A%ZZ", "x", '\0', "%4"},
      {"an escaped user name", "user=al%69ce&pass=p%26w&query=q", "alice", "p&w", '\0', "q"},
      {"no query field", "user=a&pass=b&mode=h", "a", "b", 'h', "(none)"},
      {"an empty query", "user=a&pass=b&query=", "a", "b", '\0', ""},
      {"credentials keep 62 bytes", "user=" + u62 + "XYZ&pass=pw&query=q", u62.c_str(), "pw", '\0',
       "q"},
      {"an ETX in the credentials cuts them as the server would",
       "user=al%03:PPRAGMA&pass=pw%03DROP&query=q", "al", "pw", '\0', "q"},
      {"a byte of 128 or more cuts them too", "user=j%C3%B6rg&pass=p&query=q", "j", "p", '\0', "q"},
      {"a %00 stays in the query", "user=a&pass=b&query=a%00b", "a", "b", '\0',
       std::string("a\0b", 3)},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    text.push_back('\0');
    CgiFields f;
    memset(&f, 0x7f, sizeof f);
    size_t queryLength = 99;
    CgiTakeQueryFields(text.data(), c.text.size(), &f, &queryLength);
    EXPECT_STREQ(f.user, c.user);
    EXPECT_STREQ(f.pass, c.pass);
    EXPECT_EQ(f.mode, c.mode);
    if (c.query == "(none)") {
      EXPECT_EQ(f.queryAt, -1);
    } else {
      ASSERT_GE(f.queryAt, 0);
      EXPECT_EQ(Printable(std::string(text.data() + f.queryAt, queryLength)), Printable(c.query));
      EXPECT_EQ(text[f.queryAt + queryLength], '\0');
    }
  }
}

// The wanted host and port are checked on failure too: a rejected port such as "65536" or "12x"
// gives -1 and leaves the default 3002 in place. Accepted ports are plain digits up to 65535, and
// 0 is refused.
struct SettingsCase {
  const char* host;  // null: unset
  const char* port;
  int result;
  const char* wantHost;
  int wantPort;
};

TEST(CgiReadSettings, EnvironmentOverridesHostAndPort) {
  const SettingsCase cases[] = {
      {nullptr, nullptr, 0, "localhost", 3002}, {"127.0.0.1", "4100", 0, "127.0.0.1", 4100},
      {"", "", 0, "localhost", 3002},           {nullptr, "65535", 0, "localhost", 65535},
      {nullptr, "0", -1, "localhost", 3002},    {nullptr, "65536", -1, "localhost", 3002},
      {nullptr, "12x", -1, "localhost", 3002},  {nullptr, "-5", -1, "localhost", 3002},
      {nullptr, " 80", -1, "localhost", 3002},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(unset)") + " " + (c.port ? c.port : "(unset)"));
    // An empty string is really set here, which differs from unset; both must lead to the default.
    // The final 1 makes setenv replace the value left by the case before.
    c.host ? setenv("VORNGATE_HOST", c.host, 1) : unsetenv("VORNGATE_HOST");
    c.port ? setenv("VORNGATE_PORT", c.port, 1) : unsetenv("VORNGATE_PORT");
    // The defaults go in before the call, since CgiReadSettings changes a setting only when the
    // environment supplies one.
    CgiSettings s = {kCgiDefaultHost, kCgiDefaultPort, 0, nullptr};
    EXPECT_EQ(CgiReadSettings(&s), c.result);
    EXPECT_STREQ(s.host, c.wantHost);
    EXPECT_EQ(s.port, c.wantPort);
  }
  // The environment belongs to the whole test process, so the last case's values would otherwise
  // outlive this test.
  unsetenv("VORNGATE_HOST");
  unsetenv("VORNGATE_PORT");
}

// Runs the real program as the web server would, against port.
ChildResult RunGate(const char* queryString, int port, ChildEnv env = {}) {
  // A null queryString means the variable does not exist at all, while "" sets it to an empty
  // value. The two are separate cases for the program.
  if (queryString) {
    env.set["QUERY_STRING"] = queryString;
  } else {
    env.unset.push_back("QUERY_STRING");
  }
  // A host chosen by the caller is kept, even an empty one, because count() looks at the key and
  // not the value. The port on the next line always replaces the caller's.
  if (!env.set.count("VORNGATE_HOST")) env.set["VORNGATE_HOST"] = "127.0.0.1";
  env.set["VORNGATE_PORT"] = std::to_string(port);
  return RunChild(VORNGATE_BIN, {}, env, 20000);
}

struct PageCase {
  const char* name;
  const char* queryString;
  std::string reply;  // the server's reply to the query ('|' is ETX)
  std::string query;  // what the server receives as the query, without its ETX
  std::string body;   // standard output after the CGI header
};

TEST(Vorngate, PrintsEachKindOfReplyByteForByte) {
  const PageCase cases[] = {
      {"HTML with rows", "user=alice&pass=pw&mode=h&query=SELECT%20id,%20name%20FROM%20t",
       ":H1:2 id|:H2:4 name|:R|1|bob|2|!|:OK|", "SELECT id, name FROM t",
       CgiHeading("SELECT id, name FROM t") + "id=1<p>name=bob<p><hr>id=2<p>name=(null)<p><hr>" +
           kCgiOk},
      {"HTML escapes query, names and values",
       "user=alice&pass=pw&mode=h&query=SELECT%20'%3Cb%3E'%20AS%20%22x%26y%22",
       ":H1:5 x&y<\"|:R|<script>alert('1')</script>|:OK|", "SELECT '<b>' AS \"x&y\"",
       CgiHeading("SELECT &#39;&lt;b&gt;&#39; AS &quot;x&amp;y&quot;") +
           "x&amp;y&lt;&quot;=&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;<p><hr>" + kCgiOk},
      {"HTML without rows prints the heading after the reply",
       "user=alice&pass=pw&mode=h&query=DELETE%20FROM%20t", ":OK|", "DELETE FROM t",
       CgiHeading("DELETE FROM t") + kCgiOk},
      {"HTML error lines, escaped, then the heading and status 7",
       "user=alice&pass=pw&mode=h&query=SELEC%20%3Cx%3E",
       ":Err : SQL error : near \"SELEC\": syntax error <x>|:OK|", "SELEC <x>",
       ":Err : :Err : SQL error : near &quot;SELEC&quot;: syntax error &lt;x&gt;\r" +
           CgiHeading("SELEC &lt;x&gt;") + CgiTrailer(7)},
      // Values framed as the server frames them: "x\ry" is one value.
      {"machine format with rows, framed", "user=alice&pass=pw&mode=m&query=SELECT%20*%20FROM%20t",
       ":H1:2 id|:H2:4 name|:R|1|:F4 :a<b|2|!|:F3 x\ry|:F0 |:OK|", "SELECT * FROM t",
       ":H1:2 id\r:H2:4 name\r:R\r\n1\r:F4 :a<b\r2\r!\r:F3 x\ry\r!\r" + kCgiOk},
      {"machine format without rows", "user=alice&pass=pw&mode=m&query=UPDATE%20t%20SET%20a=1",
       ":OK|", "UPDATE t SET a=1", kCgiOk},
      {"machine format error line carries the marker twice",
       "user=alice&pass=pw&mode=H&query=nonsense", ":Err : SQL error : near \"nonsense\"|:OK|",
       "nonsense", ":Err : :Err : SQL error : near \"nonsense\"\r" + CgiTrailer(7)},
      {"rows, then a status that ends the reading", "user=alice&pass=pw&mode=h&query=q",
       ":H1:1 a|:R|v|:H2:1 b|:OK|", "q", CgiHeading("q") + "a=v<p><hr>" + CgiTrailer(8)},
      {"plus signs and escaped ampersands in the query",
       "user=alice&pass=pw&mode=m&query=SELECT%201+1,%20'a%26b'", ":OK|", "SELECT 1+1, 'a&b'",
       kCgiOk},
      {"literal ampersands in the query become spaces", "user=alice&pass=pw&mode=m&query=SELECT&1",
       ":OK|", "SELECT 1", kCgiOk},
      // JSON asks for the typed layout: INTEGER and REAL values are numbers.
      {"JSON escapes every byte it must", "user=alice&pass=pw&mode=j&query=q",
       ":H1:3 a\"b|:Y1:0 |:H2:1 c|:Y2:0 |:R|:t11 x\\\"\ry\1\x7f\xff\xe2\x82\xac|!|:C0:0:0|:OK|", "q",
       "{\"columns\": [\"a\\\"b\", \"c\"],\n\"rows\": [\n[\"x\\\\\\\"\\ry\\u0001\\u007f\\ufffd"
       "\xe2\x82\xac\",null]],\n\"status\": 0,\n\"error\": null}\n"},
      {"JSON error lines after rows", "user=alice&pass=pw&mode=j&query=q",
       ":H1:1 a|:Y1:0 |:R|:i1 1|:Err : MAXRECORDS |:E4:0:13 query aborted|:C0:0:0|:OK|", "q",
       "{\"columns\": [\"a\"],\n\"rows\": [\n[1]],\n\"status\": 7,\n\"error\": \"MAXRECORDS: "
       "the result has more rows than the server's row limit\\nquery aborted\"}\n"},
      {"JSON numbers for INTEGER and REAL, strings for TEXT and BLOB",
       "user=alice&pass=pw&mode=j&query=q",
       ":H1:1 i|:Y1:7 INTEGER|:H2:1 r|:Y2:4 REAL|:H3:1 t|:Y3:4 TEXT|:H4:1 b|:Y4:0 |:R|"
       ":i20 -9223372036854775808|:r19 0.30000000000000004|:t2 12|:b1 x|"
       ":i1 7|:r3 inf|:t0 |:b0 |:C0:0:0|:OK|",
       "q",
       "{\"columns\": [\"i\", \"r\", \"t\", \"b\"],\n\"rows\": [\n"
       "[-9223372036854775808,0.30000000000000004,\"12\",\"x\"],\n[7,1e999,\"\",\"\"]],\n"
       "\"status\": 0,\n\"error\": null}\n"},
      {"CSV quotes where needed, NULL empty", "user=alice&pass=pw&mode=c&query=q",
       ":H1:3 a,b|:H2:1 c|:R|:F6 \"x\"\ry,|!|plain|:F2 \xc3\xa9|:OK|", "q",
       "\"a,b\",c\r\n\"\"\"x\"\"\ry,\",\r\nplain,\xc3\xa9\r\n"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = FakeServer::Handshake("alice", 1);
    const bool typed = strstr(c.queryString, "mode=j") != nullptr;
    if (typed) steps.push_back({'\3', Etx("|:PPRAGMA TYPED MODE 1044480|:OK|")});
    steps.push_back({'\3', Etx(c.reply)});
    FakeServer server(steps);
    ChildResult r = RunGate(c.queryString, server.port());
    server.Join();
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Printable(r.out), Printable(CgiHeaderForQuery(c.queryString) + c.body));
    ASSERT_EQ(server.requests().size(), typed ? 6u : 5u);
    EXPECT_EQ(Printable(server.requests()[2]), Printable(Etx(":PPRAGMA USER alice|")));
    EXPECT_EQ(Printable(server.requests()[3]), Printable(Etx(":PPRAGMA PASS pw|")));
    if (typed) {
      EXPECT_EQ(Printable(server.requests()[4]), Printable(Etx(":PPRAGMA TYPED|")));
    }
    EXPECT_EQ(Printable(server.requests().back()), Printable(c.query + "\x03"));
  }
}

TEST(Vorngate, SendsTheFieldsItTookInAnyOrder) {
  const struct {
    const char* name;
    const char* queryString;
    std::string user, pass, query;
  } cases[] = {
      {"escapes in the user name keep the fields apart", "user=al%69ce&pass=p%26w&mode=m&query=q",
       "alice", "p&w", "q"},
      {"fields out of order", "query=q&pass=pw&user=bob", "bob", "pw", "q"},
      {"an empty query: nothing goes out after the login", "user=a&pass=b&query=", "a", "b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = FakeServer::Handshake(c.user, 1);
    steps.push_back({'\3', Etx(":OK|")});
    FakeServer server(steps);
    ChildResult r = RunGate(c.queryString, server.port());
    server.Join();
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(Printable(server.requests()[2]), Printable(Etx(":PPRAGMA USER " + c.user + "|")));
    EXPECT_EQ(Printable(server.requests()[3]), Printable(Etx(":PPRAGMA PASS " + c.pass + "|")));
    EXPECT_EQ(Printable(server.requests()[4]), Printable(c.query.empty() ? "" : c.query + "\x03"));
    EXPECT_EQ(Printable(r.out), Printable(kCgiTextHeader + kCgiOk));
  }
}

TEST(Vorngate, RequestWithoutUserPassOrQueryGets400AndTheForm) {
  for (const char* queryString :
       {"user=bob", "pass=pw&user=bob", "user=a&pass=b&mode=h", "query=SELECT%201&mode=j"}) {
    SCOPED_TRACE(queryString);
    gwtest::Listener l;
    ChildResult r = RunGate(queryString, l.port);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("Status: 400 Bad Request\r\n" + kCgiHtmlHeader, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("user, pass and query"), std::string::npos);
    EXPECT_NE(r.out.find("<form method=\"post\""), std::string::npos);
    EXPECT_LT(l.Accept(0), 0) << "vorngate connected";
  }
}

// The header vorngate writes, up to its blank line.
std::string HeaderOf(const std::string& out) { return out.substr(0, out.find("\r\n\r\n") + 4); }

TEST(Vorngate, WebModesCarryAnHttpStatusThatFitsWhileHAndMachineKeepTheirHeader) {
  const struct {
    const char* name;
    int level;           // announced by the login; -1: no server listening
    std::string reply;   // the reply to the query ('|' is ETX); empty: none, a time-out
    const char* status;  // the Status line of modes t, j and c; null: none (200)
    const char* words;   // in the page of mode t
    const char* modes = "tjchm";
  } cases[] = {
      {"rows", 31, ":H1:1 a|:R|1|:OK|", nullptr, "1 row."},
      {"an error after rows stays 200", 31, ":H1:1 a|:R|1|:Err : MAXRECORDS |:OK|", nullptr,
       "MAXRECORDS"},
      {"a wrong password", 0, ":Err : SQL error : not authorized|:OK|", "401 Unauthorized",
       "the login failed: wrong user name or password"},
      {"a missing right", 1, ":Err : SQL error : not authorized|:OK|", "403 Forbidden",
       "not authorized"},
      {"an SQL error", 31, ":Err : SQL error : near \"x\": syntax error|:OK|", "400 Bad Request",
       "syntax error"},
      {"the statement's time limit", 31, ":Err : SQL error : interrupted|:OK|",
       "504 Gateway Timeout", "interrupted"},
      // Each run waits out the 5 s budget: two modes show it.
      {"no answer in time", 31, "", "504 Gateway Timeout", "did not answer in time", "th"},
      {"the server is down", -1, "", "502 Bad Gateway", "no connection to the server"},
  };
  for (const auto& c : cases) {
    for (const char* m = c.modes; *m; m++) {
      const char mode = *m;
      SCOPED_TRACE(std::string(c.name) + ", mode " + mode);
      const std::string queryString = std::string("user=alice&pass=pw&mode=") + mode + "&query=q";
      ChildResult r;
      if (c.level < 0) {
        int port;
        {
          gwtest::Listener l;
          port = l.port;
        }
        r = RunGate(queryString.c_str(), port);
      } else {
        auto steps = FakeServer::Handshake("alice", c.level);
        // JSON asks for the typed layout with the login.
        if (mode == 'j') steps.push_back({'\3', Etx("|:PPRAGMA TYPED MODE 1044480|:OK|")});
        steps.push_back({'\3', c.reply.empty() ? "" : Etx(c.reply)});
        FakeServer server(steps, c.reply.empty() ? 7000 : 10000);
        r = RunGate(queryString.c_str(), server.port());
        server.Join();
      }
      EXPECT_EQ(r.exitCode, 0) << r.err;
      const std::string plain = CgiHeaderForQuery(queryString);
      const bool web = mode == 't' || mode == 'j' || mode == 'c';
      EXPECT_EQ(
          Printable(HeaderOf(r.out)),
          Printable(web && c.status ? std::string("Status: ") + c.status + "\r\n" + plain : plain));
      if (mode == 't') {
        EXPECT_NE(r.out.find(c.words), std::string::npos) << r.out;
      }
    }
  }
}

TEST(Vorngate, ServerNotRunningGivesStatus4AndNoHeading) {
  int port;
  {
    gwtest::Listener l;
    port = l.port;
  }
  ChildResult r = RunGate("user=a&pass=b&mode=h&query=SELECT%201", port);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Printable(r.out), Printable(kCgiHtmlHeader + CgiTrailer(4)));
}

TEST(Vorngate, DefaultHostIsTheLoopbackName) {
  auto steps = FakeServer::Handshake("a", 1);
  steps.push_back({'\3', Etx(":OK|")});
  FakeServer server(steps);
  ChildEnv env;
  env.set["VORNGATE_HOST"] = "";  // empty counts as unset
  ChildResult r = RunGate("user=a&pass=b&mode=m&query=x", server.port(), env);
  server.Join();
  EXPECT_EQ(Printable(r.out), Printable(kCgiTextHeader + kCgiOk));
}

TEST(Vorngate, BadPortSettingIsAStartUpFailure) {
  ChildEnv env;
  env.set["QUERY_STRING"] = "user=a";
  env.set["VORNGATE_PORT"] = "http";
  // RunGate would overwrite VORNGATE_PORT with a number, so the program is started directly.
  // Standard output must stay empty, without even the CGI header, and the message goes to standard
  // error.
  ChildResult r = RunChild(VORNGATE_BIN, {}, env, 20000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("VORNGATE_PORT"), std::string::npos);
}

TEST(Vorngate, ResetMidReplyEndsTheOutputWhereItWas) {
  gwtest::Listener l;
  ASSERT_GE(l.fd, 0);
  std::thread server([&] {
    int fd = l.Accept(10000);
    if (fd < 0) return;
    for (const auto& s : FakeServer::Handshake("a", 1)) {
      gwtest::ReadUntil(fd, s.ends, 10000);
      gwtest::WriteAll(fd, s.reply);
    }
    gwtest::ReadUntil(fd, '\3', 10000);
    gwtest::WriteAll(fd, Etx(":H1:1 a|:R|first|"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(fd);
  });
  ChildResult r = RunGate("user=a&pass=b&mode=m&query=q", l.port);
  server.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Printable(r.out), Printable(kCgiTextHeader + ":H1:1 a\r:R\r\nfirst\r"));
}

}  // namespace

namespace {

TEST(Vorngate, QueryHoldingEtxOrNulIsRefusedBeforeConnecting) {
  const struct {
    const char* queryString;
    std::string body;
  } cases[] = {
      {"user=a&pass=b&mode=m&query=SELECT%201%03DELETE%20FROM%20big", CgiTrailer(12)},
      {"user=a&pass=b&mode=m&query=%03", CgiTrailer(12)},
      {"user=a&pass=b&mode=h&query=SELECT%20'a%00b'", CgiTrailer(12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queryString);
    gwtest::Listener l;
    ChildResult r = RunGate(c.queryString, l.port);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Printable(r.out), Printable(CgiHeaderForQuery(c.queryString) + c.body));
    EXPECT_LT(l.Accept(0), 0) << "vorngate connected";
  }
}

TEST(Vorngate, HelpAndVersionOutsideAWebServer) {
  ChildEnv env;
  env.unset = {"GATEWAY_INTERFACE", "QUERY_STRING"};
  ChildResult help = RunChild(VORNGATE_BIN, {"--help"}, env, 20000);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: vorngate", 0), 0u) << help.out;
  ChildResult version = RunChild(VORNGATE_BIN, {"--version"}, env, 20000);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("vorngate ", 0), 0u) << version.out;
  ChildResult bad = RunChild(VORNGATE_BIN, {"--bogus"}, env, 20000);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("unknown argument '--bogus'"), std::string::npos);

  // Under a web server, arguments are words of the query string: a page.
  env.set["GATEWAY_INTERFACE"] = "CGI/1.1";
  env.unset = {"QUERY_STRING"};
  ChildResult cgi = RunChild(VORNGATE_BIN, {"--help"}, env, 20000);
  EXPECT_EQ(cgi.exitCode, 0);
  EXPECT_EQ(cgi.out.rfind(kCgiHtmlHeader + "<!DOCTYPE html>", 0), 0u) << cgi.out;
}

}  // namespace
