// End-to-end tests of running vornhold as an operator does: a configuration
// file, a log file rotated under SIGHUP, the service manager's notification
// socket, and `make install` laying out the files with a unit that verifies.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RealServer.h"

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Operations : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFiles("CREATE TABLE t(id INTEGER); INSERT INTO t VALUES(1),(2),(3);"));
  }
};

TEST_F(Operations, ConfigFileSetsWhatTheCommandLineLeavesAndTheCommandLineWins) {
  std::string conf = dir.File("vornhold.conf");
  std::string log = dir.File("server.log");
  ASSERT_TRUE(WriteWholeFile(conf,
                             "# a test configuration\n"
                             "port = 1\n"         // beaten by --port 0
                             "max-clients = 1\n"  // beaten by --max-clients 2
                             "max-records = 0\n"
                             "log-file = " +
                                 log + "\n"));
  server.ReadLogFrom(log);
  // ServerProcess puts --db, --acl and --port 0 first: the file comes after
  // them and still loses, as it does before --max-clients.
  ASSERT_TRUE(server.Start(db, acl, {"--max-clients", "2", "--config", conf}));
  EXPECT_NE(server.port(), 1);

  Client a, b, c;
  ASSERT_TRUE(Open(&a));
  ASSERT_TRUE(Open(&b));  // a second client: the command line's limit of 2, not the file's 1
  std::string got;
  ASSERT_TRUE(c.Connect(server.port()));
  ASSERT_TRUE(c.ReadToClose(&got));
  EXPECT_NE(got.find("Server Busy"), std::string::npos) << got;

  // max-records 0 from the file: one row goes out, then the request stops.
  std::string reply;
  ASSERT_TRUE(a.Ask("SELECT id FROM t;", &reply));
  EXPECT_NE(reply.find(":Err : MAXRECORDS"), std::string::npos) << reply;
  EXPECT_TRUE(server.WaitForLog("Too many clients"));  // the log went to the file
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Operations, ConfigFileErrorsExitWithTwoAndNameTheLine) {
  std::string conf = dir.File("bad.conf");
  struct Case {
    std::string text;
    std::string message;  // in stderr
  };
  const Case cases[] = {
      {"acl = " + acl + "\n\nprot = 3002\n", conf + ":3: unknown key 'prot'"},
      {"port = 3002\nmax-clients = many\n",
       conf + ":2: --max-clients: expected a whole number from 0 to 100000, got 'many'"},
      {"in-limit = 100\n", conf + ":1: --in-limit: expected a whole number from 2048"},
      {"port 3002\n", conf + ":1: expected 'key = value', got 'port 3002'"},
      {"spare = 1\nspare = 2\n", conf + ":2: 'spare' is already set on line 1"},
      {"config = " + conf + "\n", conf + ":1: 'config' is allowed on the command line only"},
      {"db = " + db + "\n", "--acl PATH is required"},  // and the command line gave none
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    ASSERT_TRUE(WriteWholeFile(conf, k.text));
    ChildResult r = RunChild(VORNHOLD_BIN, {"--config", conf, "--port", "0"}, {}, 20000);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("vornhold: " + k.message), std::string::npos) << r.err;
  }
  ChildResult r = RunChild(VORNHOLD_BIN, {"--config", dir.File("missing.conf")}, {}, 20000);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("cannot read configuration file"), std::string::npos) << r.err;

  // A value the command line overrides is still checked: a broken file is
  // never half-read.
  ASSERT_TRUE(WriteWholeFile(conf, "port = x\n"));
  r = RunChild(VORNHOLD_BIN, {"--db", db, "--acl", acl, "--port", "0", "--config", conf}, {},
               20000);
  EXPECT_EQ(r.exitCode, 2) << r.err;
}

TEST_F(Operations, SighupReopensTheLogFileSoRotationLosesNoLine) {
  std::string log = dir.File("server.log");
  server.ReadLogFrom(log);
  ASSERT_TRUE(server.Start(db, acl, {"--log-file", log}));
  EXPECT_EQ(server.LogText().find("warning"), std::string::npos) << server.LogText();

  Client early;
  ASSERT_TRUE(early.Connect(server.port()));
  ASSERT_TRUE(server.WaitForLog("New connection"));
  // logrotate's way: rename, then SIGHUP.
  std::string rotated = dir.File("server.log.1");
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.WaitForLog("log file " + log + " reopened"));
  Client late;
  ASSERT_TRUE(late.Connect(server.port()));
  std::string reply;
  ASSERT_TRUE(late.Ask(":PPRAGMA VER", &reply));
  ASSERT_TRUE(server.WaitForLog("New connection"));
  EXPECT_EQ(server.Stop(), 0);

  std::string before = ReadWholeFile(rotated);
  std::string after = ReadWholeFile(log);
  // The connection before the signal is in the old file, the one after it in
  // the new one, and so is the stop; nothing is in both.
  EXPECT_NE(before.find("listening on port"), std::string::npos) << before;
  EXPECT_EQ(Count(before, "New connection"), 1) << before;
  EXPECT_EQ(Count(after, "New connection"), 1) << after;
  EXPECT_NE(after.find("stopping on SIGTERM"), std::string::npos) << after;
  EXPECT_EQ(after.find("listening on port"), std::string::npos) << after;
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Every worker holds its own descriptor of the log: the supervisor's SIGHUP
// must reach each of them, or their lines would go on into the rotated file.
TEST_F(Operations, SighupReachesEveryWorkerSoEachReopensTheLog) {
  std::string log = dir.File("server.log");
  server.ReadLogFrom(log);
  ASSERT_TRUE(server.Start(db, acl, {"--log-file", log, "--workers", "2"}));
  std::string rotated = dir.File("server.log.1");
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  // The supervisor's line and one of each worker.
  ASSERT_TRUE(server.WaitForLog("reopened", 3));
  EXPECT_EQ(server.CountInLog("worker 1 vornhold: SIGHUP: reloaded"), 1) << server.LogText();
  EXPECT_EQ(server.CountInLog("worker 2 vornhold: SIGHUP: reloaded"), 1) << server.LogText();

  // New connections, whichever worker takes them, are logged in the new file.
  for (int i = 0; i < 4; ++i) {
    Client c;
    ASSERT_TRUE(c.Connect(server.port()));
    std::string reply;
    ASSERT_TRUE(c.Ask(":PPRAGMA VER", &reply));
  }
  ASSERT_TRUE(server.WaitForLog("New connection", 4));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Count(ReadWholeFile(rotated), "New connection"), 0) << ReadWholeFile(rotated);
}

TEST_F(Operations, AnUnopenableLogFileIsAStartFailure) {
  ChildResult r = RunChild(
      VORNHOLD_BIN,
      {"--db", db, "--acl", acl, "--port", "0", "--log-file", dir.File("no/such/dir/x.log")}, {},
      20000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot open log file"), std::string::npos) << r.err;
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Waits up to timeoutMs for the next message; "" when none came.
  std::string Next(int timeoutMs = 10000) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// With workers only the supervisor, the process the manager started, speaks:
// a message from a worker would be refused by it and logged as an error.
TEST_F(Operations, TheServiceManagerHearsReadyReloadingAndStopping) {
  for (const char* workers : {"1", "2"}) {
    SCOPED_TRACE(std::string("--workers ") + workers);
    TempDir sockets;
    NotifySocket manager(sockets.File("notify"));
    ASSERT_TRUE(manager.ok());
    ServerProcess one(dir);
    setenv("NOTIFY_SOCKET", sockets.File("notify").c_str(), 1);
    ::testing::AssertionResult started = one.Start(db, acl, {"--workers", workers});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(started);
    EXPECT_EQ(manager.Next(), "READY=1");

    // Without a log file SIGHUP reloads nothing, and the server goes on.
    ASSERT_EQ(kill(one.pid(), SIGHUP), 0);
    EXPECT_EQ(manager.Next().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_TRUE(one.WaitForLog("SIGHUP: reloaded", std::stoi(workers) == 1 ? 1 : 3));
    Client c;
    ASSERT_TRUE(c.Connect(one.port()));
    std::string reply;
    ASSERT_TRUE(c.Ask(":PPRAGMA VER", &reply));

    EXPECT_EQ(one.Stop(), 0);
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    EXPECT_EQ(manager.Next(200), "") << "a message after STOPPING";
  }
}

// Lines "Key=value" of a unit file by section: {"Service", "Type"} -> "notify".
std::map<std::pair<std::string, std::string>, std::string> UnitKeys(const std::string& text) {
  std::map<std::pair<std::string, std::string>, std::string> keys;
  std::istringstream lines(text);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys[{section, line.substr(0, eq)}] = line.substr(eq + 1);
  }
  return keys;
}

ChildResult Install(const std::string& prefix, const std::string& destdir) {
  ChildEnv env;
  if (destdir.empty()) {
    env.unset.push_back("DESTDIR");
  } else {
    env.set["DESTDIR"] = destdir;
  }
  return RunChild(VORN_CMAKE_COMMAND, {"--install", VORN_BINARY_DIR, "--prefix", prefix}, env,
                  60000);
}

TEST(Install, DestdirGetsProgramsManPagesExampleAndAUnitWithTheInstalledPaths) {
  TempDir dir;
  std::string stage = dir.File("stage");
  ChildResult r = Install("/opt/vornhold", stage);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string root = stage + "/opt/vornhold";

  std::vector<std::string> programs;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/bin")) {
    programs.push_back(entry.path().filename());
  }
  for (const char* must : {"vornhold", "vornhold-acl", "vorngate", "vornsh"}) {
    EXPECT_NE(std::find(programs.begin(), programs.end(), must), programs.end()) << must;
  }
  for (const std::string& p : programs) {
    SCOPED_TRACE(p);
    EXPECT_EQ(access((root + "/bin/" + p).c_str(), X_OK), 0);
    std::string page = ReadWholeFile(root + "/share/man/man1/" + p + ".1");
    EXPECT_NE(page.find(".TH "), std::string::npos) << "no man page for " << p;
  }
  EXPECT_EQ(ReadWholeFile(root + "/etc/vornhold/vornhold.conf.example"),
            ReadWholeFile(std::string(VORN_SOURCE_DIR) + "/etc/vornhold.conf.example"));
  EXPECT_NE(ReadWholeFile(root + "/lib/sysusers.d/vornhold.conf").find("u vornhold"),
            std::string::npos);

  ChildResult version = RunChild(root + "/bin/vornhold", {"--version"}, {}, 20000);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "vornhold 0.4\n");

  // The unit names the paths the files have once DESTDIR is packed away.
  auto keys = UnitKeys(ReadWholeFile(root + "/lib/systemd/system/vornhold.service"));
  EXPECT_EQ((keys[{"Service", "ExecStart"}]),
            "/opt/vornhold/bin/vornhold --config /opt/vornhold/etc/vornhold/vornhold.conf");
  EXPECT_EQ((keys[{"Service", "Type"}]), "notify");
  EXPECT_EQ((keys[{"Service", "ExecReload"}]), "/bin/kill -HUP $MAINPID");
  EXPECT_EQ((keys[{"Service", "User"}]), "vornhold");
  EXPECT_EQ((keys[{"Service", "ProtectSystem"}]), "strict");
  EXPECT_EQ((keys[{"Service", "StateDirectory"}]), "vornhold");
  EXPECT_EQ((keys[{"Service", "Restart"}]), "on-failure");
  EXPECT_EQ((keys[{"Install", "WantedBy"}]), "multi-user.target");
  // The example's databases and log are where the unit lets the server write.
  std::string example = ReadWholeFile(root + "/etc/vornhold/vornhold.conf.example");
  EXPECT_NE(example.find("\ndb = /var/lib/vornhold/"), std::string::npos);
  EXPECT_NE(example.find("\nacl = /var/lib/vornhold/"), std::string::npos);
  EXPECT_NE(example.find("\n#log-file = /var/log/vornhold/"), std::string::npos);
  EXPECT_EQ((keys[{"Service", "LogsDirectory"}]), "vornhold");

  // The replicated unit: Litestream from beside the programs, restoring a
  // missing file first, then running the same server as its child.
  auto replicated =
      UnitKeys(ReadWholeFile(root + "/lib/systemd/system/vornhold-replicated.service"));
  const std::string litestream = "/opt/vornhold/bin/litestream ";
  const std::string config = "-config /opt/vornhold/etc/vornhold/litestream.yml ";
  EXPECT_EQ((replicated[{"Service", "ExecStartPre"}]),
            litestream + "restore " + config +
                "-if-db-not-exists -if-replica-exists /var/lib/vornhold/served.db");
  EXPECT_EQ((replicated[{"Service", "ExecStart"}]),
            litestream + "replicate " + config + "-exec \"" + (keys[{"Service", "ExecStart"}]) +
                "\"");
  EXPECT_EQ((replicated[{"Service", "NotifyAccess"}]), "all");
  EXPECT_EQ((replicated[{"Unit", "Conflicts"}]), "vornhold.service");
  // Every other key of the service, its confinement above all, is the plain
  // unit's: the two files are kept in step by this check.
  for (const auto& [key, value] : keys) {
    if (key.first != "Service" || key.second == "ExecStart" || key.second == "ExecReload" ||
        key.second == "TimeoutStopSec") {
      continue;
    }
    EXPECT_EQ(replicated[key], value) << key.second << " differs between the two units";
  }
  std::string follower = ReadWholeFile(root + "/etc/vornhold/litestream.yml.example");
  EXPECT_NE(follower.find("\n  - path: /var/lib/vornhold/served.db\n"), std::string::npos);
}

TEST(Install, TheInstalledUnitPassesSystemdAnalyzeVerify) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // It checks the unit's Documentation= pages with man(1).
  if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  TempDir dir;
  // Installed without DESTDIR, so that the programs the unit names exist.
  std::string prefix = dir.File("usr");
  ChildResult r = Install(prefix, "");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The pages it looks up are the installed ones.
  ChildEnv env;
  env.set["MANPATH"] = prefix + "/share/man";
  // The replicated unit runs Litestream from beside the programs, which the
  // operator puts there; a stand-in lets the check find it.
  ASSERT_TRUE(WriteWholeFile(prefix + "/bin/litestream", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(chmod((prefix + "/bin/litestream").c_str(), 0755), 0);
  for (const char* unit : {"vornhold.service", "vornhold-replicated.service"}) {
    SCOPED_TRACE(unit);
    ChildResult v =
        RunChild(analyze, {"verify", prefix + "/lib/systemd/system/" + unit}, env, 60000);
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    EXPECT_EQ(v.err, "");
  }
}

}  // namespace
