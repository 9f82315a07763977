// vorngate.exe, the Windows build, run under Wine against the real server:
// directly with QUERY_STRING set, as a web server runs it, and as the CGI
// program of a real lighttpd. Its standard output stays in the Windows
// runtime's text mode, which writes every LF as CR LF; so each case must
// give the POSIX build's output with that translation, except the CGI
// header, which ends in exactly one blank line (CR LF CR LF) on both.
//
// Runs when VORNGATE_EXE names the built program (make windows-test sets it)
// and Wine is installed; skipped with the reason otherwise. One Wine prefix
// serves every case: making one costs seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Printable.h"
#include "RealServer.h"
#include "WebServer.h"

namespace {

// The CGI header's end: the one blank line.
const char kHeaderEnd[] = "\r\n\r\n";

const char* const kServedSql =
    "CREATE TABLE t(id INTEGER, name TEXT);"
    "INSERT INTO t VALUES(1, 'bob'), (2, NULL), (3, 'x<y & z');";

// The program's own time-out is 5 s; a run under Wine gets well beyond it.
constexpr int kRunTimeoutMs = 60000;
// The first start of a new prefix copies the Windows system files into it.
constexpr int kBootTimeoutMs = 180000;

// What the Windows runtime's text mode makes of bytes written to a stream.
std::string TextModeBytes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The Windows build's output for a POSIX output: the same header, the rest
// as text mode writes it.
std::string WindowsOutputFor(const std::string& posix) {
  const size_t end = posix.find(kHeaderEnd);
  if (end == std::string::npos) return "(no CGI header) " + posix;
  const size_t body = end + sizeof kHeaderEnd - 1;
  return posix.substr(0, body) + TextModeBytes(posix.substr(body));
}

// count bytes from from, quoted, with control bytes escaped.
std::string Excerpt(const std::string& bytes, size_t from, size_t count) {
  if (from > bytes.size()) from = bytes.size();
  return "\"" + Printable(std::string_view(bytes).substr(from, count)) + "\"";
}

// Byte equality that shows where two outputs part, not both whole: they run
// to hundreds of kilobytes.
::testing::AssertionResult SameBytes(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) at++;
  const size_t from = at > 40 ? at - 40 : 0;
  return ::testing::AssertionFailure()
         << want.size() << " bytes wanted, " << got.size() << " got; first difference at byte "
         << at << ":\n  want " << Excerpt(want, from, 80) << "\n  got  " << Excerpt(got, from, 80);
}

class VorngateWine : public RealServer {
 protected:
  static void SetUpTestSuite() {
    const char* exe = getenv("VORNGATE_EXE");
    if (exe == nullptr || *exe == '\0') {
      skipReason_ = new std::string(
          "VORNGATE_EXE is not set; `make windows-test` builds vorngate.exe and runs this test");
      return;
    }
    exe_ = new std::string(exe);
    wine_ = new std::string(FindProgram("wine"));
    if (wine_->empty()) {
      skipReason_ = new std::string(
          "Wine is not installed (scripts/setup.sh wine64 wine installs it); vorngate.exe is "
          "not tested");
      return;
    }
    wineDir_ = new TempDir();
    // wineboot leaves Wine's own services running for a while; they inherit
    // its output, so it goes to a file, not to pipes that would stay open.
    const std::string bootLog = wineDir_->File("wineboot.log");
    ChildEnv env = WineEnv();
    env.set["VORN_WINE"] = *wine_;
    env.set["VORN_WINEBOOT_LOG"] = bootLog;
    ChildResult boot = RunChild(
        "/bin/sh", {"-c", "exec \"$VORN_WINE\" wineboot --init >\"$VORN_WINEBOOT_LOG\" 2>&1"}, env,
        kBootTimeoutMs);
    bootFailure_ = new std::string();
    if (!boot.started || boot.timedOut || boot.exitCode != 0) {
      std::ifstream log(bootLog);
      std::stringstream text;
      text << log.rdbuf();
      *bootFailure_ = "wineboot failed (exit " + std::to_string(boot.exitCode) +
                      (boot.timedOut ? ", timed out" : "") + "): " + text.str() + boot.err;
    }
  }

  static void TearDownTestSuite() {
    if (wineDir_ != nullptr) {
      // Ends the prefix's wineserver and whatever still runs under it, so
      // nothing outlives the test or holds the prefix.
      RunChild(FindProgram("wineserver"), {"-k"}, WineEnv(), 30000);
    }
    delete wineDir_;
    delete exe_;
    delete wine_;
    delete skipReason_;
    delete bootFailure_;
    wineDir_ = nullptr;
    exe_ = wine_ = skipReason_ = bootFailure_ = nullptr;
  }

  void SetUp() override {
    if (skipReason_ != nullptr) GTEST_SKIP() << *skipReason_;
    ASSERT_EQ(access(exe_->c_str(), R_OK), 0) << "VORNGATE_EXE names no file: " << *exe_;
    ASSERT_EQ(*bootFailure_, "");
    ASSERT_TRUE(WriteFiles(kServedSql));
    ASSERT_TRUE(StartServer());
  }

  static ChildEnv WineEnv() {
    ChildEnv env;
    env.set["WINEPREFIX"] = wineDir_->File("prefix");
    env.set["WINEDEBUG"] = "-all";
    // No .NET or HTML engine: the prefix would ask to download them.
    env.set["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    return env;
  }

  // Runs the POSIX build (windows false) or vorngate.exe under Wine with the
  // query string against port.
  static ChildResult RunGate(bool windows, const char* query, int port) {
    ChildEnv env = windows ? WineEnv() : ChildEnv();
    env.set["QUERY_STRING"] = query;
    env.set["VORNGATE_PORT"] = std::to_string(port);
    env.unset.push_back("VORNGATE_HOST");
    if (windows) return RunChild(*wine_, {*exe_}, env, kRunTimeoutMs);
    return RunChild(VORNGATE_BIN, {}, env, kRunTimeoutMs);
  }

  // A CGI program for lighttpd that runs vorngate.exe under Wine.
  std::string WriteCgiWrapper() {
    std::string path = dir.File("vorngate-wine.sh");
    std::ofstream script(path);
    script << "#!/bin/sh\nexec '" << *wine_ << "' '" << *exe_ << "'\n";
    script.close();
    return path;
  }

  static TempDir* wineDir_;
  static std::string* exe_;
  static std::string* wine_;
  static std::string* skipReason_;
  static std::string* bootFailure_;
};

TempDir* VorngateWine::wineDir_ = nullptr;
std::string* VorngateWine::exe_ = nullptr;
std::string* VorngateWine::wine_ = nullptr;
std::string* VorngateWine::skipReason_ = nullptr;
std::string* VorngateWine::bootFailure_ = nullptr;

// One test for all cases, so that they share the one Wine prefix.
TEST_F(VorngateWine, AnswersAsThePosixBuildDirectlyAndThroughLighttpd) {
  struct Case {
    const char* name;
    const char* query;     // QUERY_STRING
    bool serverRunning;    // false: the port has no server
    const char* mustHold;  // a piece of the POSIX output that shows the case
    // CSV writes its CR LF line ends as LF on Windows, which text mode makes
    // CR LF: the same bytes as on POSIX.
    bool samePage = false;
  };
  const Case cases[] = {
      {"html with rows", "user=alice&pass=secret&mode=h&query=SELECT%20*%20FROM%20t", true,
       "name=x&lt;y &amp; z<p><hr>\r\n:OK\r\n "},
      {"machine with rows", "user=alice&pass=secret&mode=m&query=SELECT%20*%20FROM%20t", true,
       ":R\r\n1\rbob\r2\r!\r"},
      {"html without rows", "user=alice&pass=secret&mode=h&query=SELECT%20*%20FROM%20t%20WHERE%200",
       true, "<p><hr>\r\n:OK\r\n "},
      {"machine without rows",
       "user=alice&pass=secret&mode=m&query=SELECT%20*%20FROM%20t%20WHERE%200", true,
       "Content-type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n\r\n"
       ":OK\r\n "},
      {"table page", "user=alice&pass=secret&mode=t&query=SELECT%20*%20FROM%20t", true,
       "<td class=\"null\">NULL</td>"},
      {"json", "user=alice&pass=secret&mode=j&query=SELECT%20*%20FROM%20t", true, "[2,null]"},
      {"csv", "user=alice&pass=secret&mode=c&query=SELECT%20*%20FROM%20t", true,
       "id,name\r\n1,bob\r\n", true},
      {"refused login", "user=alice&pass=wrong&mode=h&query=SELECT%20*%20FROM%20t", true,
       "Execution code 7\r\n"},
      {"many rows, read over many receives",
       "user=alice&pass=secret&mode=m&query=WITH%20RECURSIVE%20n(i)%20AS%20(SELECT%201%20UNION%20"
       "ALL%20SELECT%20i%2B1%20FROM%20n%20WHERE%20i%3C5000)%20SELECT%20i,%20hex(zeroblob(40))%20"
       "FROM%20n",
       true, "5000\r:F80 0000"},
      {"server not running", "user=alice&pass=secret&mode=h&query=SELECT%201", false,
       "\r\n:Err : Execution code 4\r\n:OK\r\n "},
  };

  WebServer web;
  ASSERT_TRUE(web.Start(dir.path(), WriteCgiWrapper(), "vorngate.cgi",
                        {{"WINEPREFIX", wineDir_->File("prefix")},
                         {"WINEDEBUG", "-all"},
                         {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                         {"PATH", getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin"},
                         {"VORNGATE_PORT", std::to_string(server.port())}}))
      << web.ErrorLog();

  bool serverUp = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case: the server's port, once it has stopped, answers nothing.
    if (!c.serverRunning && serverUp) {
      ASSERT_NE(server.Stop(), -2) << "the server did not stop";
      serverUp = false;
    }
    const int port = server.port();

    ChildResult posix = RunGate(false, c.query, port);
    ASSERT_TRUE(posix.started && !posix.timedOut) << posix.err;
    ASSERT_EQ(posix.exitCode, 0) << posix.err;
    ASSERT_NE(posix.out.find(c.mustHold), std::string::npos) << Excerpt(posix.out, 0, 400);

    ChildResult win = RunGate(true, c.query, port);
    ASSERT_TRUE(win.started && !win.timedOut) << win.err;
    EXPECT_EQ(win.exitCode, 0) << win.err;
    const std::string want = c.samePage ? posix.out : WindowsOutputFor(posix.out);
    EXPECT_TRUE(SameBytes(want, win.out));
    EXPECT_TRUE(SameBytes(TextModeBytes(posix.err), win.err));

    // As lighttpd reads it: the program's header taken as the response's,
    // everything after it passed on as the page.
    if (!c.serverRunning) continue;
    HttpResponse page;
    ASSERT_TRUE(HttpGet(web.port(), std::string("/vorngate.cgi?") + c.query, &page))
        << web.ErrorLog();
    EXPECT_EQ(page.statusLine.substr(0, 13), "HTTP/1.0 200 ") << page.statusLine;
    const size_t headerEnd = want.find(kHeaderEnd);
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_NE(page.headers.find(want.substr(0, headerEnd + 2)), std::string::npos) << page.headers;
    EXPECT_TRUE(SameBytes(want.substr(headerEnd + sizeof kHeaderEnd - 1), page.body))
        << web.ErrorLog();
  }
}

}  // namespace
