// What the programs say about themselves where a newcomer reads it: each
// program's man page and --help name the same options, and the README's
// examples run as written against the demo that `make run` serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>

#include "ChildProcess.h"
#include "Clock.h"
#include "HeldPort.h"
#include "HttpClient.h"
#include "TempDir.h"

namespace {

const std::string kSource = VORN_SOURCE_DIR;
const std::string kBinary = VORN_BINARY_DIR;

// The options a text names: "--word" and "-x" where an option can start (at
// the start, after white space or one of [ | ( , "), so that "a-b" and
// "sqlite3 -csv" name none.
std::set<std::string> OptionsIn(const std::string& text) {
  std::set<std::string> found;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '-' ||
        (i > 0 && std::string(" \t\n[|(,\"").find(text[i - 1]) == std::string::npos))
      continue;
    size_t at = i + (i + 1 < text.size() && text[i + 1] == '-' ? 2 : 1);
    size_t end = at;
    while (end < text.size() &&
           (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
      end++;
    if (end > at && isalpha(static_cast<unsigned char>(text[at])) &&
        (at - i == 2 || end - at == 1)) {
      found.insert(text.substr(i, end - i));
    }
    i = end;
  }
  return found;
}

// The man page's text as a reader sees its words: "\-" a hyphen, font
// changes ("\fB", "\fP") gone.
std::string ManText(const std::string& roff) {
  std::string out;
  for (size_t i = 0; i < roff.size(); i++) {
    if (roff.compare(i, 2, "\\-") == 0) {
      out += '-';
      i++;
    } else if (roff.compare(i, 2, "\\f") == 0 && i + 2 < roff.size()) {
      i += 2;
    } else {
      out += roff[i];
    }
  }
  return out;
}

std::string Joined(const std::set<std::string>& words) {
  std::string all;
  for (const std::string& w : words) all += (all.empty() ? "" : " ") + w;
  return all;
}

TEST(Docs, EveryManPageAndHelpNameTheSameOptions) {
  for (const char* program : {"vornhold", "vornhold-acl", "vornsh", "vorngate"}) {
    SCOPED_TRACE(program);
    ChildEnv env;
    env.unset = {"GATEWAY_INTERFACE", "QUERY_STRING"};
    ChildResult help = RunChild(kBinary + "/" + program, {"--help"}, env, 20000);
    ASSERT_EQ(help.exitCode, 0) << help.err;
    const std::string man = ReadWholeFile(kSource + "/man/" + program + ".1");
    ASSERT_FALSE(man.empty());
    const std::set<std::string> inHelp = OptionsIn(help.out);
    const std::set<std::string> inMan = OptionsIn(ManText(man));
    std::set<std::string> onlyHelp, onlyMan;
    for (const std::string& o : inHelp) {
      if (!inMan.count(o)) onlyHelp.insert(o);
    }
    for (const std::string& o : inMan) {
      if (!inHelp.count(o)) onlyMan.insert(o);
    }
    EXPECT_TRUE(onlyHelp.empty()) << "in --help, not in man/" << program
                                  << ".1: " << Joined(onlyHelp);
    EXPECT_TRUE(onlyMan.empty()) << "in man/" << program
                                 << ".1, not in --help: " << Joined(onlyMan);
    EXPECT_TRUE(inHelp.count("--help")) << "--help does not name itself";
  }
}

// The README line that starts (after its indent) with start, the build
// folder named as the test's; empty when there is none.
std::string ReadmeExample(const std::string& start) {
  const std::string readme = ReadWholeFile(kSource + "/README.md");
  const size_t at = readme.find("\n    " + start);
  if (at == std::string::npos) return "";
  std::string line = readme.substr(at + 5, readme.find('\n', at + 1) - at - 5);
  for (size_t p = 0; (p = line.find("build/", p)) != std::string::npos; p += kBinary.size() + 1) {
    line.replace(p, 6, kBinary + "/");
  }
  return line;
}

// The demo of `make run`, in a folder of its own, on a free port.
class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    HeldPort free;
    ASSERT_TRUE(free.ok());
    port_ = free.port();
    free.Release();
    const std::string log = dir_.File("run-demo.log");
    ChildSpec spec;
    spec.path = kSource + "/scripts/run-demo.sh";
    spec.args = {kBinary, std::to_string(port_)};
    spec.env.set["VORNHOLD_DEMO_DIR"] = dir_.File("demo");
    spec.env.unset = {"VORNHOLD_DEMO_PASSWORD"};
    spec.ownGroup = true;
    ASSERT_TRUE(demo_.Start(spec));
    const long long deadline = ClockNowMs() + 20000;
    while (ClockNowMs() < deadline && !demo_.Wait(0)) {
      const int fd = ConnectLoopback(port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      usleep(20000);
    }
    FAIL() << "the demo did not listen on port " << port_;
  }
  void TearDown() override {
    // Ctrl-C, as a person stops it: the script and its server alike.
    if (demo_.running()) kill(-demo_.pid(), SIGINT);
    if (!demo_.Wait(10000)) kill(-demo_.pid(), SIGKILL);
    demo_.Stop(SIGKILL, 5000);
  }

  // Runs a README line through the shell in dir_, as a reader pastes it.
  ChildResult Run(const std::string& line, ChildEnv env = {}) {
    return RunChild("/bin/sh", {"-c", "cd '" + dir_.path() + "' && " + line}, env, 30000);
  }

  TempDir dir_;
  ChildProcess demo_;
  int port_ = 0;
};

TEST_F(Demo, ReadmeExamplesRunAsWritten) {
  // The page by hand: the demo's user, the demo's table.
  const std::string page = ReadmeExample("QUERY_STRING=");
  ASSERT_NE(page.find("/vorngate"), std::string::npos) << "no page-by-hand example in the README";
  ChildEnv env;
  env.set["VORNGATE_PORT"] = std::to_string(port_);
  env.unset = {"GATEWAY_INTERFACE", "VORNGATE_HOST"};
  ChildResult r = Run(page, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Content-type: text/csv; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n"
            "name\r\napple\r\nbanana\r\ncherry\r\nkiwi\r\nlime\r\n");

  // The shell in a script, with the demo's password.
  const std::string csv = ReadmeExample("build/vornsh -u demo --mode csv");
  ASSERT_FALSE(csv.empty());
  ChildEnv shellEnv;
  shellEnv.set["VORNHOLD_PORT"] = std::to_string(port_);
  shellEnv.set["VORNHOLD_PASSWORD"] = "demo";
  shellEnv.unset = {"VORNHOLD_HOST"};
  r = Run(csv, shellEnv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string fruit = ReadWholeFile(dir_.File("fruit.csv"));
  EXPECT_EQ(fruit.rfind("id,name,colour,price", 0), 0u) << fruit;
  EXPECT_NE(fruit.find("cherry,red,0.05"), std::string::npos) << fruit;
}

}  // namespace
