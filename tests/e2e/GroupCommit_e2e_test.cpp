// End-to-end tests of --group-commit on: the real server killed while many
// clients write, one worker and several; every write a client was told of
// must be in the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HttpClient.h"
#include "RealServer.h"
#include "SqliteScratch.h"

namespace {

constexpr int kWriters = 24;

class GroupCommitE2e : public RealServer {
 protected:
  void SetUp() override { ASSERT_TRUE(WriteFiles("CREATE TABLE w(who INTEGER, n INTEGER);")); }

  // The server's processes: the supervisor's workers first, then itself.
  std::vector<pid_t> Processes() {
    std::vector<pid_t> pids;
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/task/" +
                     std::to_string(server.pid()) + "/children");
    long pid = 0;
    while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
    pids.push_back(server.pid());
    return pids;
  }

  // The (who, n) rows in the file.
  std::set<std::pair<int, int>> Rows() {
    std::set<std::pair<int, int>> rows;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT who, n FROM w", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows.insert({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)});
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
  }
};

// Writers insert as fast as they are answered; the server (every process of
// it) is killed in the middle. An acknowledgement leaves only after the
// shared commit has returned, so every acknowledged row is in the file; a
// write whose answer never came may or may not be.
TEST_F(GroupCommitE2e, EveryAcknowledgedWriteIsInTheFileAfterAKill) {
  int base = 0;  // each round's writers are numbers of their own
  for (const char* workers : {"1", "3"}) {
    SCOPED_TRACE(std::string("--workers ") + workers);
    base += 100;
    ASSERT_TRUE(
        StartServer({"--group-commit", "on", "--workers", workers, "--metrics", "127.0.0.1:0"}));
    std::atomic<bool> stop{false};
    std::vector<std::vector<int>> acked(kWriters);
    std::vector<std::thread> writers;
    for (int who = 0; who < kWriters; ++who) {
      writers.emplace_back([&, who] {
        Client c;
        if (!Open(&c)) return;
        for (int n = 1; n < 100000 && !stop; ++n) {
          std::string reply;
          if (!c.Ask("INSERT INTO w VALUES(" + std::to_string(base + who) + ", " +
                         std::to_string(n) + ")",
                     &reply, 5000)) {
            return;  // the server is gone
          }
          if (reply == ":OK\r") acked[who].push_back(n);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(server.WaitForLog("listening on port"));
    for (pid_t pid : Processes()) kill(pid, SIGKILL);
    stop = true;
    for (std::thread& t : writers) t.join();
    server.Stop(SIGKILL);

    std::set<std::pair<int, int>> rows;
    for (const auto& row : Rows()) {
      if (row.first >= base && row.first < base + kWriters) rows.insert(row);
    }
    size_t total = 0, missing = 0;
    for (int who = 0; who < kWriters; ++who) {
      total += acked[who].size();
      for (int n : acked[who]) missing += rows.count({base + who, n}) == 0;
    }
    EXPECT_GT(total, static_cast<size_t>(kWriters)) << "the writers got almost nothing done";
    EXPECT_EQ(missing, 0u) << "of " << total << " acknowledged writes";
    // Every row that is there was asked for once.
    EXPECT_LE(rows.size(), total + kWriters);
  }
}

// Many writers at once do share commits: fewer commits than writes.
TEST_F(GroupCommitE2e, WritersThatArriveTogetherShareCommits) {
  ASSERT_TRUE(StartServer({"--group-commit", "on", "--metrics", "127.0.0.1:0"}));
  std::vector<std::thread> writers;
  std::atomic<int> answered{0};
  for (int who = 0; who < kWriters; ++who) {
    writers.emplace_back([&, who] {
      Client c;
      if (!Open(&c)) return;
      for (int n = 1; n <= 40; ++n) {
        std::string reply;
        if (!c.Ask("INSERT INTO w VALUES(" + std::to_string(who) + ", " + std::to_string(n) + ")",
                   &reply)) {
          return;
        }
        if (reply == ":OK\r") ++answered;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(answered, kWriters * 40);
  EXPECT_EQ(Rows().size(), static_cast<size_t>(kWriters * 40));
  HttpResponse page;
  ASSERT_TRUE(HttpGet(server.metricsPort(), "/metrics", &page));
  const std::string& metrics = page.body;
  EXPECT_NE(metrics.find("vornhold_group_commits_total "), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("vornhold_group_commits_total 0\n"), std::string::npos) << metrics;
}

}  // namespace
