// End-to-end tests of what an operator runs the server with: the metrics side
// (--metrics: /metrics parsed by the Prometheus client library's own parser,
// /healthz), a read-only server (--read-only) and the slow-request log
// (--slow-ms), each against the real vornhold over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HttpClient.h"
#include "RealServer.h"

namespace {

// Runs the server with its operator options and checks the effect from outside: over HTTP, over
// the client protocol, in the log and in the database file. SetUp only writes the files; a test
// starts the server itself through StartWith, since the options differ. For metrics, Scrape
// fetches the page and Parse turns it into a map from sample name to value, which the tests
// compare with the traffic they have just made. The read-only and slow-request tests use plain
// clients and then look at the file or the log.
const char* const kServedSql =
    "CREATE TABLE t(id INTEGER, name TEXT);"
    "INSERT INTO t VALUES(1, 'bob');"
    "INSERT INTO t VALUES(2, 'eve');"
    "CREATE INDEX t_id ON t(id);";

// Long enough that a request running it is still running while the test
// looks at the server from outside (seconds, even on a fast machine).
const char* const kLongStatement =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40000000) "
    "SELECT count(*) FROM c;";

using Samples = std::map<std::string, double>;

// Parses a /metrics page with the Prometheus client library; every sample by
// its name and sorted labels, as parse_metrics.py prints them.
::testing::AssertionResult Parse(const std::string& page, Samples* out) {
  ChildResult r = RunChild("/usr/bin/python3", {VORN_SOURCE_DIR "/tests/e2e/parse_metrics.py"}, {},
                           20000, page);
  // The exit code means something only if the child started, so that is checked first.
  if (!r.started || r.exitCode != 0) {
    return ::testing::AssertionFailure()
           << "the Prometheus parser refused the page (" << r.err << "):\n"
           << page;
  }
  std::istringstream lines(r.out);
  std::string line;
  // Callers reuse one map across scrapes; a sample gone from the page must not survive from the
  // last one.
  out->clear();
  while (std::getline(lines, line)) {
    // Splits at the last space, because a label value may contain spaces and the number cannot.
    // "vornhold_clients{} 1" gives the key "vornhold_clients{}" and the value 1; a sample without
    // labels keeps its empty braces, so lookups must include them.
    const size_t sp = line.rfind(' ');
    (*out)[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return ::testing::AssertionSuccess();
}

class Metrics : public RealServer {
 protected:
  void SetUp() override {
    // 127.0.0.2 is shut out; alice may do everything.
    ASSERT_TRUE(WriteFiles(
        kServedSql, {{"127.0.0.1", "255.255.255.255", 31}, {"127.0.0.2", "255.255.255.255", 0}}));
  }

  ::testing::AssertionResult Scrape(Samples* samples) {
    HttpResponse page;
    ::testing::AssertionResult got = HttpGet(server.metricsPort(), "/metrics", &page);
    if (!got) return got;
    if (page.status != 200) {
      return ::testing::AssertionFailure() << "status " << page.status << ": " << page.body;
    }
    return Parse(page.body, samples);
  }
};

TEST_F(Metrics, MetricsCountASessionAndParseAsPrometheusText) {
  ASSERT_TRUE(StartServer({"--metrics", "127.0.0.1:0", "--max-clients", "1"}));
  ASSERT_GT(server.metricsPort(), 0) << server.LogText();
  Samples before;
  ASSERT_TRUE(Scrape(&before));
  EXPECT_EQ(before["vornhold_build_info{version=\"0.4\"}"], 1);
  EXPECT_EQ(before["vornhold_clients_admitted_total{}"], 0);

  {
    Client c;
    ASSERT_TRUE(c.Connect(server.port()));
    EXPECT_TRUE(LogIn(&c, "alice", "wrong", 0));
    EXPECT_TRUE(LogIn(&c, "alice", "secret", 31));
    std::string reply;
    ASSERT_TRUE(c.Ask("SELECT * FROM t;", &reply));
    ASSERT_TRUE(c.Ask("SELECT * FROM missing;", &reply));
    EXPECT_NE(reply.find(":Err : SQL error"), std::string::npos);
    ASSERT_TRUE(c.Ask(":PPRAGMA VER", &reply));
    // Left open when the client goes: rolled back for it.
    ASSERT_TRUE(c.Ask("BEGIN; INSERT INTO t VALUES(9, 'x');", &reply));
    EXPECT_EQ(reply.find(":Err"), std::string::npos) << reply;

    // The one slot is taken: the next peer gets the busy reply.
    Client busy;
    ASSERT_TRUE(busy.Connect(server.port()));
    std::string bytes;
    ASSERT_TRUE(busy.ReadToClose(&bytes));
    EXPECT_NE(bytes.find("Server Busy"), std::string::npos);

    Samples during;
    ASSERT_TRUE(Scrape(&during));
    EXPECT_EQ(during["vornhold_clients{}"], 1);
  }
  // Shut out by its network: closed without a byte.
  Client refused;
  ASSERT_TRUE(refused.Connect(server.port(), "127.0.0.2"));
  std::string nothing;
  ASSERT_TRUE(refused.ReadToClose(&nothing));
  EXPECT_EQ(nothing, "");

  Samples after;
  // The removal of the first client follows its probe; wait for it (bounded).
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(Scrape(&after));
    if (after["vornhold_clients{}"] == 0 &&
        after["vornhold_connections_refused_total{reason=\"network\"}"] == 1 &&
        after["vornhold_transactions_rolled_back_total{reason=\"owner_left\"}"] == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const struct {
    const char* sample;
    double value;
  } kExpected[] = {
      {"vornhold_clients{}", 0},
      {"vornhold_clients_admitted_total{}", 1},
      {"vornhold_logins_total{result=\"ok\"}", 1},
      {"vornhold_logins_total{result=\"failed\"}", 1},
      {"vornhold_connections_refused_total{reason=\"busy\"}", 1},
      {"vornhold_connections_refused_total{reason=\"network\"}", 1},
      {"vornhold_sql_errors_total{}", 1},
      {"vornhold_requests_total{kind=\"sql\"}", 3},
      {"vornhold_requests_total{kind=\"user\"}", 2},
      {"vornhold_requests_total{kind=\"pass\"}", 2},
      {"vornhold_requests_total{kind=\"ver\"}", 1},
      {"vornhold_request_duration_seconds_count{}", 8},
      {"vornhold_request_duration_seconds_bucket{le=\"+Inf\"}", 8},
      {"vornhold_statements_interrupted_total{reason=\"time_limit\"}", 0},
      {"vornhold_transactions_rolled_back_total{reason=\"owner_left\"}", 1},
      {"vornhold_transactions_rolled_back_total{reason=\"idle_timeout\"}", 0},
  };
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.sample);
    ASSERT_TRUE(after.count(e.sample));
    EXPECT_EQ(after[e.sample], e.value);
  }
  EXPECT_GT(after["vornhold_received_bytes_total{}"], 60);
  EXPECT_GT(after["vornhold_sent_bytes_total{}"], 100);
  EXPECT_GT(after["process_resident_memory_bytes{}"], 1e6);
  EXPECT_GE(after["process_open_fds{}"], 4);
}

TEST_F(Metrics, TheHttpSideAnswersOnlyGetsOfItsTwoPaths) {
  ASSERT_TRUE(StartServer({"--metrics", "127.0.0.1:0"}));
  HttpResponse page;
  ASSERT_TRUE(HttpGet(server.metricsPort(), "/nothing", &page));
  EXPECT_EQ(page.status, 404);
  const struct {
    const char* request;
    const char* statusLine;
  } kCases[] = {
      {"POST /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 405 "},
      {"garbage\r\n\r\n", "HTTP/1.0 400 "},
      {"GET /healthz?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.request);
    Client c;
    ASSERT_TRUE(c.Connect(server.metricsPort()));
    ASSERT_TRUE(c.Send(k.request));
    std::string all;
    ASSERT_TRUE(c.ReadToClose(&all));
    EXPECT_EQ(all.compare(0, strlen(k.statusLine), k.statusLine), 0) << all;
  }
  // A head that never ends is cut off at its size bound, not read for ever.
  Client flood;
  ASSERT_TRUE(flood.Connect(server.metricsPort()));
  ASSERT_TRUE(flood.Send("GET /metrics HTTP/1.0\r\nX: " + std::string(8000, 'a')));
  std::string all;
  ASSERT_TRUE(flood.ReadToClose(&all));
  EXPECT_EQ(all.compare(0, 13, "HTTP/1.0 431 "), 0) << all.substr(0, 40);
  // The database server itself kept serving throughout.
  Client c;
  ASSERT_TRUE(c.Connect(server.port()));
  std::string reply;
  ASSERT_TRUE(c.Ask(":PPRAGMA VER", &reply));
}

// A peer that opens connections to the metrics port and sends nothing, and
// opens new ones as soon as the old are dropped, still leaves room for every
// check of a monitor.
TEST_F(Metrics, HealthzAnswersBesideSixtyFourHeldConnections) {
  ASSERT_TRUE(StartServer({"--metrics", "127.0.0.1:0"}));
  const int port = server.metricsPort();
  auto open = [port]() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<pollfd> held(64);
  for (pollfd& p : held) p = {open(), POLLIN, 0};
  std::atomic<bool> stop{false};
  // Reopens every held connection the server drops, for as long as the
  // checks run (bounded by the checks' own time limits).
  std::thread holder([&]() {
    while (!stop.load()) {
      if (poll(held.data(), held.size(), 20) <= 0) continue;
      for (pollfd& p : held) {
        if (p.fd >= 0 && p.revents == 0) continue;
        if (p.fd >= 0) close(p.fd);
        p.fd = open();
        p.revents = 0;
      }
    }
  });
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    HttpResponse page;
    if (HttpGet(port, "/healthz", &page, 3000) && page.status == 200) ++answered;
  }
  stop.store(true);
  holder.join();
  for (pollfd& p : held) {
    if (p.fd >= 0) close(p.fd);
  }
  EXPECT_EQ(answered, 10);
}

TEST_F(Metrics, HealthzTurns503WhileTheDatabaseCannotBeReadAndBackTo200) {
  ASSERT_TRUE(StartServer({"--metrics", "127.0.0.1:0"}));
  HttpResponse page;
  ASSERT_TRUE(HttpGet(server.metricsPort(), "/healthz", &page));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "ok\n");

  // Another process holds the file's exclusive lock: no reader gets in.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(HttpGet(server.metricsPort(), "/healthz", &page));
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find("database is locked"), std::string::npos) << page.body;

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(HttpGet(server.metricsPort(), "/healthz", &page));
  EXPECT_EQ(page.status, 200);
}

// The metrics side never waits for a serving loop: a scrape during a long
// statement is answered at once, by a lone server's metrics thread as by the
// metrics process beside workers.
TEST_F(Metrics, MetricsAnswerWhileALongStatementHoldsTheServer) {
  for (const bool workers : {false, true}) {
    SCOPED_TRACE(workers ? "two workers" : "one server");
    std::vector<std::string> args = {"--metrics", "127.0.0.1:0"};
    if (workers) args.insert(args.end(), {"--workers", "2"});
    ASSERT_TRUE(StartServer(args));
    Samples first;
    ASSERT_TRUE(Scrape(&first));
    if (workers) {
      EXPECT_EQ(first["vornhold_worker_up{worker=\"1\"}"], 1);
      EXPECT_EQ(first["vornhold_worker_up{worker=\"2\"}"], 1);
    }

    Client slow;
    ASSERT_TRUE(slow.Connect(server.port()));
    EXPECT_TRUE(LogIn(&slow, "alice", "secret", 31));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.Send(std::string(kLongStatement) + "\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Samples during;
    ASSERT_TRUE(Scrape(&during));
    const auto answered = std::chrono::steady_clock::now();
    std::string reply;
    ASSERT_TRUE(slow.ReadReply(&reply, '\r', 60000));
    const auto finished = std::chrono::steady_clock::now();
    EXPECT_NE(reply.find("40000000"), std::string::npos) << reply;
    // The page came while the statement still ran, and it counts the login of
    // whichever worker took the client.
    EXPECT_LT(answered, finished);
    EXPECT_GT(std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count(),
              std::chrono::duration_cast<std::chrono::milliseconds>(answered - started).count());
    EXPECT_EQ(during["vornhold_logins_total{result=\"ok\"}"], 1);
    EXPECT_EQ(during["vornhold_clients{}"], 1);
    if (workers) {
      EXPECT_EQ(during["vornhold_worker_clients{worker=\"1\"}"] +
                    during["vornhold_worker_clients{worker=\"2\"}"],
                1);
      EXPECT_TRUE(during.count("vornhold_worker_resident_memory_bytes{worker=\"2\"}"));

      // The two request counters agree, kind by kind.
      Samples after;
      ASSERT_TRUE(Scrape(&after));
      for (const char* kind : {"sql", "ver", "etx", "user", "pass"}) {
        SCOPED_TRACE(kind);
        const std::string k = std::string("kind=\"") + kind + "\"";
        // (Labels sorted: kind before worker.)
        EXPECT_EQ(after["vornhold_worker_requests_total{" + k + ",worker=\"1\"}"] +
                      after["vornhold_worker_requests_total{" + k + ",worker=\"2\"}"],
                  after["vornhold_requests_total{" + k + "}"]);
      }
      EXPECT_EQ(after["vornhold_requests_total{kind=\"sql\"}"], 1);
    }
    ASSERT_EQ(server.Stop(), 0);
  }
}

TEST_F(Metrics, ReadOnlyRefusesEveryKindOfWriteWhileReadsAndFunctionsWork) {
  ASSERT_TRUE(StartServer({"--read-only"}));
  EXPECT_TRUE(server.WaitForLog("read-only: no client may write"));
  Client c;
  ASSERT_TRUE(c.Connect(server.port()));
  // The level is masked: 31 granted, 17 (read and other) left.
  EXPECT_TRUE(LogIn(&c, "alice", "secret", 17));
  const char* const kWrites[] = {
      "INSERT INTO t VALUES(3, 'x');",
      "UPDATE t SET name = 'y';",
      "DELETE FROM t;",
      "CREATE TABLE n(x);",
      "CREATE TEMP TABLE n(x);",
      "DROP TABLE t;",
      "ALTER TABLE t ADD COLUMN z;",
      "CREATE INDEX i ON t(id);",
      "CREATE VIEW v AS SELECT 1;",
      "ATTACH ':memory:' AS m;",
      "PRAGMA user_version = 7;",
      "PRAGMA journal_mode = WAL;",
      "PRAGMA writable_schema = 1;",
      "ANALYZE;",
      "REINDEX t;",
      "VACUUM;",
      "BEGIN; INSERT INTO t VALUES(4, 'z'); COMMIT;",
  };
  for (const char* sql : kWrites) {
    SCOPED_TRACE(sql);
    std::string reply;
    ASSERT_TRUE(c.Ask(sql, &reply));
    // "not authorized", or "authorization denied" for VACUUM.
    EXPECT_NE(reply.find(":Err : SQL error : "), std::string::npos) << reply;
    EXPECT_NE(reply.find("authoriz"), std::string::npos) << reply;
  }
  std::string reply;
  ASSERT_TRUE(c.Ask("ROLLBACK;", &reply));  // whatever the BEGIN above left
  const struct {
    const char* sql;
    const char* expect;
  } kReads[] = {
      {"SELECT name FROM t WHERE id = 2;", "eve"},
      {"SELECT upper(name), length(name) FROM t WHERE id = 1;", "BOB"},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
       "SELECT sum(x) FROM c;",
       "15"},
      {"PRAGMA user_version;", ":R"},
      {"PRAGMA table_info(t);", "name"},
      {"BEGIN; SELECT count(*) FROM t; COMMIT;", "2"},
  };
  for (const auto& r : kReads) {
    SCOPED_TRACE(r.sql);
    ASSERT_TRUE(c.Ask(r.sql, &reply));
    EXPECT_EQ(reply.find(":Err"), std::string::npos) << reply;
    EXPECT_NE(reply.find(r.expect), std::string::npos) << reply;
  }
  // Nothing reached the file.
  sqlite3* check = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &check), SQLITE_OK);
  char** table = nullptr;
  int rows = 0;
  int cols = 0;
  ASSERT_EQ(
      sqlite3_get_table(check, "SELECT count(*) FROM sqlite_master", &table, &rows, &cols, nullptr),
      SQLITE_OK);
  EXPECT_STREQ(table[1], "2");
  sqlite3_free_table(table);
  sqlite3_close(check);
}

TEST_F(Metrics, ReadOnlyDoesNotCreateAMissingDatabase) {
  // A second server object for a start that must fail; the fixture's own is never started in this
  // test.
  ServerProcess other(dir);
  const std::string missing = dir.File("missing.db");
  ASSERT_TRUE(other.Launch({"--db", missing, "--acl", acl, "--port", "0", "--read-only"}));
  EXPECT_EQ(other.WaitForExit(), 1);
  EXPECT_NE(other.LogText().find("Open db failed"), std::string::npos) << other.LogText();
  // access returns 0 for an existing file, so any other result here means none was created.
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

TEST_F(Metrics, ASlowRequestIsLoggedWithItsClientUserTimeRowsAndEscapedText) {
  ASSERT_TRUE(StartServer({"--slow-ms", "50"}));
  Client c;
  ASSERT_TRUE(c.Connect(server.port()));
  EXPECT_TRUE(LogIn(&c, "alice", "secret", 31));
  std::string reply;
  ASSERT_TRUE(c.Ask("SELECT 'fast';", &reply));
  // A tab inside the text, and a long tail that the line cuts at 200 bytes.
  const std::string sql =
      std::string(
          "SELECT count(*)\tFROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
          "FROM c WHERE x < 3000000) SELECT x FROM c) WHERE 1 ") +
      std::string(300, ' ') + "AND 'tail' = 'tail';";
  ASSERT_TRUE(c.Ask(sql, &reply, 60000));
  ASSERT_TRUE(server.WaitForLog("Slow request: client 1 user 'alice' took "));
  const std::string log = server.LogText();
  EXPECT_EQ(server.CountInLog("Slow request:"), 1) << log;  // the fast one is not there
  EXPECT_NE(log.find(" ms, 1 rows: SELECT count(*)\\x09FROM (WITH RECURSIVE"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("tail"), std::string::npos) << log;
  EXPECT_NE(log.find("...\n"), std::string::npos) << log;
}

}  // namespace
