// End-to-end tests of vornhold --workers: the real binary running several
// worker processes on one port and one database file, over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "RealServer.h"
#include "SqliteScratch.h"

namespace {

// Starts the server with several worker processes and checks from outside that they behave as one:
// one port, client numbers that do not repeat, a clean stop, replacement of a killed worker, and
// writes that do not fail on each other's locks. The Workers fixture prepares the databases,
// StartWorkers launches the supervisor and waits until its children exist, and Connect logs a
// client in and learns its number. That number also tells which worker serves the client, and
// several tests build on this. The last two tests check start-up failures and wrong options by
// exit status and message.
constexpr int kWorkers = 4;

// Table w starts empty, so the row counts at the end of the writer test are exactly the rows that
// test wrote.
const char* const kServedSql =
    "CREATE TABLE t(id INTEGER, name TEXT);"
    "INSERT INTO t VALUES(1, 'bob');"
    "CREATE TABLE w(who INTEGER, n INTEGER);";

// Waits (bounded) until the supervisor has count children.
::testing::AssertionResult WaitForWorkers(const ServerProcess& supervisor, size_t count,
                                          int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t have = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    have = supervisor.ChildPids().size();
    if (have == count) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionFailure() << have << " workers, not " << count;
}

// Signal 0 sends nothing and only tests whether the process exists. A dead child that its parent
// has not yet collected still exists, so true means it was collected too.
bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The number in a ":PPRAGMA ID n" reply, or -1.
int IdIn(const std::string& reply) {
  // atoi stops at the first character that is no digit, so ":PPRAGMA ID 7\r" gives 7 and the
  // terminator does no harm.
  const std::string key = ":PPRAGMA ID ";
  size_t at = reply.find(key);
  return at == std::string::npos ? -1 : atoi(reply.c_str() + at + key.size());
}

class Workers : public RealServer {
 protected:
  void SetUp() override { ASSERT_TRUE(WriteFiles(kServedSql)); }

  ::testing::AssertionResult StartWorkers(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--workers", std::to_string(kWorkers)});
    ::testing::AssertionResult started = StartServer(extra);
    if (!started) return started;
    return WaitForWorkers(server, kWorkers);
  }

  // A logged-in client and its client number.
  std::unique_ptr<Client> Connect(int* id) {
    auto c = std::make_unique<Client>();
    std::string reply;
    if (!Open(c.get()) || !c->Ask(":PPRAGMA ID", &reply)) {
      return nullptr;
    }
    *id = IdIn(reply);
    return c;
  }
};

TEST_F(Workers, ManyClientsAreEachAnsweredWithUniqueNumbersOnOnePort) {
  constexpr int kClients = 40;
  // The kernel spreads connections by a hash of their addresses, not evenly,
  // and each worker holds its share of --max-clients: room for every client on
  // any one worker keeps the busy reply out of a test about numbering.
  ASSERT_TRUE(StartWorkers({"--max-clients", std::to_string(kClients * kWorkers)}));
  EXPECT_EQ(server.CountInLog("listening on port"), 1) << server.LogText();

  std::vector<std::unique_ptr<Client>> clients;
  std::set<int> ids;
  std::set<int> workersSeen;  // a client number's residue names its worker
  for (int i = 0; i < kClients; ++i) {
    int id = -1;
    clients.push_back(Connect(&id));
    ASSERT_NE(clients.back(), nullptr) << "client " << i << "; log:\n" << server.LogText();
    EXPECT_GT(id, 0);
    EXPECT_TRUE(ids.insert(id).second) << "client number " << id << " handed out twice";
    workersSeen.insert((id - 1) % kWorkers);
  }
  EXPECT_GT(workersSeen.size(), 1u) << "every connection reached one worker";

  // Each client asks something only it would be answered with, all
  // connections open at once, in two rounds.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(clients[size_t(i)]->Send("SELECT " + std::to_string(i * 1000 + round) +
                                           ", name FROM t\n"));
    }
    for (int i = 0; i < kClients; ++i) {
      std::string reply;
      ASSERT_TRUE(clients[size_t(i)]->ReadReply(&reply));
      EXPECT_NE(reply.find("\r:R\r" + std::to_string(i * 1000 + round) + "\rbob\r:OK\r"),
                std::string::npos)
          << "client " << i << ": " << reply;
    }
  }

  // The file was switched to WAL for the workers, and says so afterwards.
  EXPECT_EQ(server.CountInLog("to WAL"), 1) << server.LogText();
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.LogText();
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  EXPECT_EQ(Column(h, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  sqlite3_close(h);
}

TEST_F(Workers, SigtermEndsEveryWorkerAndTheSupervisorWithStatusZero) {
  ASSERT_TRUE(StartWorkers());
  const std::vector<pid_t> workers = server.ChildPids();
  int id = 0;
  auto client = Connect(&id);
  ASSERT_NE(client, nullptr);

  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.LogText();
  for (pid_t pid : workers) EXPECT_TRUE(ProcessGone(pid)) << "worker " << pid << " left behind";
  EXPECT_EQ(server.CountInLog("stopping on SIGTERM"), kWorkers) << server.LogText();
  std::string rest;
  EXPECT_TRUE(client->ReadToClose(&rest));
}

TEST_F(Workers, AKilledWorkerIsRestartedWhileTheOthersKeepAnswering) {
  ASSERT_TRUE(StartWorkers());
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<int> ids;
  for (int i = 0; i < kClients; ++i) {
    int id = -1;
    clients.push_back(Connect(&id));
    ASSERT_NE(clients.back(), nullptr) << server.LogText();
    ids.push_back(id);
  }

  const std::vector<pid_t> before = server.ChildPids();
  ASSERT_EQ(before.size(), size_t(kWorkers));
  const pid_t victim = before[1];
  ASSERT_EQ(kill(victim, SIGKILL), 0);

  // The clients of the killed worker lose their connection; every other
  // client keeps being answered. Which worker a client is on shows in its
  // number, so the lost ones must all share one residue, which no answered
  // client has.
  std::set<int> lostWorkers;
  std::set<int> answeredWorkers;
  for (int i = 0; i < kClients; ++i) {
    std::string reply;
    if (!clients[size_t(i)]->Send("SELECT name FROM t\n") ||
        !clients[size_t(i)]->ReadReply(&reply, '\r', 3000)) {
      lostWorkers.insert((ids[size_t(i)] - 1) % kWorkers);
    } else {
      EXPECT_NE(reply.find("bob"), std::string::npos) << reply;
      answeredWorkers.insert((ids[size_t(i)] - 1) % kWorkers);
    }
  }
  EXPECT_LE(lostWorkers.size(), 1u);
  EXPECT_FALSE(answeredWorkers.empty());
  for (int w : lostWorkers) EXPECT_EQ(answeredWorkers.count(w), 0u) << "worker " << w + 1;

  ASSERT_TRUE(server.WaitForLog("killed by signal 9")) << server.LogText();
  ASSERT_TRUE(server.WaitForLog("restarted")) << server.LogText();
  ASSERT_TRUE(WaitForWorkers(server, kWorkers));
  const std::vector<pid_t> after = server.ChildPids();
  EXPECT_EQ(std::set<pid_t>(after.begin(), after.end()).count(victim), 0u);

  // New connections are served, by all workers again, with numbers unused so far.
  std::set<int> seen(ids.begin(), ids.end());
  for (int i = 0; i < 24; ++i) {
    int id = -1;
    auto c = Connect(&id);
    ASSERT_NE(c, nullptr) << server.LogText();
    EXPECT_TRUE(seen.insert(id).second) << "client number " << id << " handed out twice";
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.LogText();
}

// A write that finds the file locked by another process waits held, tried
// again from the worker's event loop: the worker's other clients are served
// meanwhile, the write goes through once the lock is gone, and one that
// waits past the budget fails with the engine's "database is locked".
TEST_F(Workers, AWriteHeldByAnotherProcessesLockLeavesItsWorkersOtherClientsServed) {
  ASSERT_TRUE(StartWorkers({"--busy-timeout", "1000"}));
  // Two clients of one worker: a client number's residue names its worker.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<int> ids;
  Client* writer = nullptr;
  Client* reader = nullptr;
  for (int i = 0; i < 64 && !reader; ++i) {
    int id = -1;
    clients.push_back(Connect(&id));
    ASSERT_NE(clients.back(), nullptr);
    for (size_t j = 0; j < ids.size(); ++j) {
      if ((ids[j] - 1) % kWorkers == (id - 1) % kWorkers) {
        writer = clients[j].get();
        reader = clients.back().get();
      }
    }
    ids.push_back(id);
  }
  ASSERT_NE(reader, nullptr);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(writer->Send("INSERT INTO w VALUES(1, 1)\n"));
  std::string reply;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader->Ask("SELECT name FROM t", &reply, 200));
    EXPECT_EQ(reply, ":H1:4 name\r:R\rbob\r:OK\r");
  }
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(writer->ReadReply(&reply, '\r', 5000));
  EXPECT_EQ(reply, ":OK\r");

  // Past the budget (1 s) the write fails, and nothing of it is left.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(writer->Ask("SELECT 7 AS x; INSERT INTO w VALUES(2, 2)", &reply, 5000));
  EXPECT_EQ(reply, ":H1:1 x\r:R\r7\r:Err : SQL error : database is locked\r:OK\r");
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(reader->Ask("SELECT group_concat(who) AS w FROM w", &reply));
  EXPECT_EQ(reply, ":H1:1 w\r:R\r1\r:OK\r");
}

TEST_F(Workers, WritersOnEveryWorkerBesideALongWriterNeverSeeTheDatabaseLocked) {
  ASSERT_TRUE(StartWorkers());
  constexpr int kWriters = 12;
  constexpr int kWrites = 60;
  // Atomic because the main thread sets it while the long writer reads it. The two plain variables
  // below need no such care: they are read only after that thread has been joined.
  std::atomic<bool> stopLong{false};

  // One client keeps the write lock busy with writes of thousands of rows
  // each (a few milliseconds under the lock every time).
  int longId = 0;
  auto longWriter = Connect(&longId);
  ASSERT_NE(longWriter, nullptr);
  std::string longFailure;
  int longWrites = 0;
  std::thread heavy([&] {
    const std::string big =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO w SELECT -1, i FROM n\n";
    for (int i = 0; i < 200 && !stopLong; ++i) {
      std::string reply;
      if (!longWriter->Send(big) || !longWriter->ReadReply(&reply)) {
        longFailure = "no reply";
        return;
      }
      // A successful write is answered by a bare OK, so any error, a locked database included,
      // ends up in the failure text.
      if (reply != ":OK\r") {
        longFailure = reply;
        return;
      }
      ++longWrites;
    }
  });

  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The checks are made later on the main thread.
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int k = 0; k < kWriters; ++k) {
    // k is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, k] {
      int id = 0;
      auto c = Connect(&id);
      if (!c) {
        failures[size_t(k)] = "could not connect";
        return;
      }
      for (int n = 0; n < kWrites; ++n) {
        std::string reply;
        if (!c->Send("INSERT INTO w VALUES(" + std::to_string(k) + ", " + std::to_string(n) +
                     ")\n") ||
            !c->ReadReply(&reply)) {
          failures[size_t(k)] = "no reply to write " + std::to_string(n);
          return;
        }
        if (reply != ":OK\r") {
          failures[size_t(k)] = "write " + std::to_string(n) + ": " + reply;
          return;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the small writers are done, so the long writer competes with them until then or
  // until its 200 rounds are over. The flag is read between writes, so no write is left without
  // its reply.
  stopLong = true;
  heavy.join();
  for (int k = 0; k < kWriters; ++k) EXPECT_EQ(failures[size_t(k)], "") << "writer " << k;
  EXPECT_EQ(longFailure, "");
  // Guards against a run in which the long writer did nothing and the others had no competition.
  EXPECT_GT(longWrites, 0);
  ASSERT_EQ(server.Stop(SIGTERM), 0) << server.LogText();

  // Every acknowledged write is in the file.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // 12 writers with 60 rows each make 720. The long writer marks its rows with -1, which keeps
  // them out of this count.
  EXPECT_EQ(Column(h, "SELECT count(*) FROM w WHERE who >= 0"),
            std::vector<std::string>{std::to_string(kWriters * kWrites)});
  // Each acknowledged statement added 5000 rows, so a write that was only partly kept would spoil
  // the product.
  EXPECT_EQ(Column(h, "SELECT count(*) FROM w WHERE who = -1"),
            std::vector<std::string>{std::to_string(longWrites * 5000)});
  sqlite3_close(h);
}

// One client of each worker a connection reached; the first is the writer.
// Each worker keeps the read of its last query open between requests, so a
// read must still see every write another worker acknowledged before it.
class WorkersReadAfterWrite : public Workers {
 protected:
  ::testing::AssertionResult OnePerWorker() {
    for (int i = 0; i < 32 && perWorker.size() < size_t(kWorkers); ++i) {
      int id = -1;
      auto c = Connect(&id);
      if (!c) return ::testing::AssertionFailure() << "could not connect: " << server.LogText();
      const int worker = (id - 1) % kWorkers;
      if (!seen.insert(worker).second) continue;
      perWorker.push_back(std::move(c));
    }
    if (perWorker.size() < 2) return ::testing::AssertionFailure() << "only one worker reached";
    return ::testing::AssertionSuccess();
  }

  // Every reader asks sql and must be answered with value alone.
  ::testing::AssertionResult AllRead(const std::string& sql, const std::string& value) {
    for (size_t r = 1; r < perWorker.size(); ++r) {
      std::string reply;
      if (!perWorker[r]->Ask(sql, &reply)) return ::testing::AssertionFailure() << "no reply";
      if (reply.find(":R\r" + value + "\r:OK\r") == std::string::npos) {
        return ::testing::AssertionFailure() << "reader " << r << " wanted " << value << ": "
                                             << reply;
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::unique_ptr<Client>> perWorker;
  std::set<int> seen;
};

TEST_F(WorkersReadAfterWrite, AReadOnAnyWorkerSeesEveryWriteAcknowledgedBeforeIt) {
  ASSERT_TRUE(StartWorkers());
  ASSERT_TRUE(OnePerWorker());
  Client& writer = *perWorker[0];
  ASSERT_TRUE(AllRead("SELECT id FROM t", "1"));
  for (int i = 2; i < 200; ++i) {
    std::string reply;
    ASSERT_TRUE(writer.Ask("UPDATE t SET id = " + std::to_string(i), &reply));
    ASSERT_EQ(reply, ":OK\r");
    ASSERT_TRUE(AllRead("SELECT id FROM t", std::to_string(i))) << "after write " << i;
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.LogText();
}

// Reads kept open hold back the checkpoint, and the WAL starts over only
// when no read is open on it: under writes and reads on every worker the WAL
// must still stay near the checkpoint size instead of growing with the writes.
TEST_F(WorkersReadAfterWrite, TheWalStaysNearTheCheckpointSizeWhileEveryWorkerReads) {
  constexpr int kCheckpointPages = 40;
  constexpr int kWrites = 600;
  ASSERT_TRUE(StartWorkers({"--wal-autocheckpoint", std::to_string(kCheckpointPages)}));
  ASSERT_TRUE(OnePerWorker());
  Client& writer = *perWorker[0];
  std::string reply;
  long long largest = 0;
  for (int i = 1; i <= kWrites; ++i) {
    ASSERT_TRUE(writer.Ask("INSERT INTO w VALUES(0, " + std::to_string(i) + ")", &reply));
    ASSERT_EQ(reply, ":OK\r");
    ASSERT_TRUE(AllRead("SELECT count(*) FROM w", std::to_string(i))) << "after write " << i;
    std::ifstream wal(db + "-wal", std::ios::binary | std::ios::ate);
    if (wal) largest = std::max<long long>(largest, wal.tellg());
  }
  // Each write adds a frame or two of a page (4096 bytes) and 24 bytes;
  // growing with the writes it would pass 600 frames.
  EXPECT_LT(largest, 4 * kCheckpointPages * (4096 + 24)) << "the WAL grew to " << largest;
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.LogText();
}

// A read kept open would stop another program's checkpoint from emptying the
// WAL: once the server has been quiet for a moment, one must go through.
TEST_F(WorkersReadAfterWrite, AQuietServerHoldsNoReadThatStopsACheckpoint) {
  ASSERT_TRUE(StartWorkers());
  ASSERT_TRUE(OnePerWorker());
  std::string reply;
  ASSERT_TRUE(perWorker[0]->Ask("INSERT INTO w VALUES(1, 1)", &reply));
  ASSERT_TRUE(AllRead("SELECT count(*) FROM w", "1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // Its first column is 1 when a reader kept it from emptying the WAL.
  EXPECT_EQ(Column(h, "PRAGMA wal_checkpoint(TRUNCATE)"), std::vector<std::string>{"0"});
  sqlite3_close(h);
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.LogText();
}

// A port held by another socket, a served file that is no database, a served
// file that cannot be created: one clear line, exit status 1, no worker left.
TEST_F(Workers, StartFailuresGiveOneClearMessageAndStatusOne) {
  HeldPort holder;
  ASSERT_TRUE(holder.ok());
  const std::string takenPort = holder.text();

  const std::string text = dir.File("notes.txt");
  {
    std::ofstream out(text);
    out << "These are not the pages of a database, though there are many of them.\n";
  }

  struct Case {
    const char* what;
    std::string port;
    std::string db;
    std::string message;
  };
  const Case cases[] = {
      {"port taken", takenPort, db, "cannot listen on port " + takenPort},
      {"not a database", "0", text, "cannot be used: file is not a database"},
      {"no such folder", "0", dir.File("missing/served.db"), "cannot open the database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir logDir;
    ServerProcess proc(logDir);
    ASSERT_TRUE(proc.Launch(
        {"--db", c.db, "--acl", acl, "--port", c.port, "--workers", std::to_string(kWorkers)}));
    EXPECT_EQ(proc.WaitForExit(20000), 1) << proc.LogText();
    EXPECT_EQ(proc.CountInLog(c.message), 1) << proc.LogText();
    EXPECT_EQ(proc.CountInLog("listening on port"), 0) << proc.LogText();
    EXPECT_EQ(proc.CountInLog("worker 1"), 0) << "a worker was started:\n" << proc.LogText();
  }
}

TEST_F(Workers, OptionsOutsideTheirRangeAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--workers", "0"}, "--workers: expected auto or a whole number from 1 to 256"},
      {{"--workers", "many"}, "--workers: expected auto or a whole number from 1 to 256"},
      {{"--workers", "4", "--max-clients", "3"}, "--max-clients 3 is below --workers 4"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--db", db, "--acl", acl};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult r = RunChild(VORNHOLD_BIN, args, {}, 20000);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
