// tests/support holds what the tests share, one of each:
//   RealServer.h     this file: the fixture of the end-to-end tests (below)
//   ServerProcess.h  the real vornhold kept running and its log; the served
//                    and access-control files (WriteServedDb, WriteAclDb);
//                    Client, a loopback client of the line protocol, plain
//                    or over TLS
//   ChildProcess.h   the one way to start a program: run to its end and its
//                    output collected (RunChild), or kept running; a
//                    program found on the path (FindProgram)
//   HeldPort.h       a TCP port held so that binding it fails, or free a
//                    moment ago
//   TempDir.h        a private temporary directory; whole files read, written
//   SqliteScratch.h  SQL run on a SQLite file of the test's own
//   HttpClient.h     an HTTP/1.0 GET or POST to a web server on loopback
//   WebServer.h      a real lighttpd, Apache or nginx running one CGI program
//   Chromium.h       headless Chromium: a page's DOM after its scripts, or a
//                    screenshot
//   CgiPage.h        the fixed texts of a vorngate page
//   TestPki.h        certificates made for a test
//   WireReply.h      a careful reader of one reply in the machine layout
//   Printable.h      protocol bytes made readable in failure messages
//   ClientPair.h     a client record over a socket pair, driven as the server
//                    drives it (unit tests)
//   LoopbackPeer.h   loopback peers for the client library: a connected pair,
//                    a scripted writer, a scripted fake server
//   TestLog.h        a Log sink that collects lines in memory
//   Descriptors.h    the count of open descriptors, for leak checks
//
// RealServer is the scene of an end-to-end test: a temporary directory, the
// served file `db` and the access-control file `acl` in it, the real
// vornhold on them (`server`), and a client logged in over loopback. A test
// file derives its fixture, writes its files in SetUp and starts the server
// where its tests want it started:
//
//   class Orders : public RealServer {
//    protected:
//     void SetUp() override { ASSERT_TRUE(WriteFiles("CREATE TABLE o(id);")); }
//   };
//   TEST_F(Orders, AnInsertIsAcknowledged) {
//     ASSERT_TRUE(StartServer({"--max-clients", "2"}));
//     Client c;
//     ASSERT_TRUE(Open(&c));  // connected from 127.0.0.1, logged in as alice
//     std::string reply;
//     ASSERT_TRUE(c.Ask("INSERT INTO o VALUES(1)", &reply));
//     EXPECT_EQ(reply, ":OK\r");
//   }
//
// The server stops (SIGKILL) and the directory goes with the fixture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TempDir.h"

// The usual access-control file: loopback at level 31 (every right but
// "other") and alice, password "secret", at 31.
inline const NetworkRow kLoopback31 = {"127.0.0.0", "255.0.0.0", 31};
inline const UserRow kAlice = {"alice", "secret", 31};

// The server's answer to ":PPRAGMA VER" in line mode.
inline const std::string kVerReply = "\r:PPRAGMA VER Vornhold 0.4\r:OK\r";

// For LogIn and Open: whatever level the server grants, 0 included.
constexpr int kAnyLevel = -1;

class RealServer : public ::testing::Test {
 protected:
  // Writes db with servedSql and acl with networks and users.
  ::testing::AssertionResult WriteFiles(const std::string& servedSql,
                                        const std::vector<NetworkRow>& networks = {kLoopback31},
                                        const std::vector<UserRow>& users = {kAlice});
  // Starts vornhold --db db --acl acl --port 0 extra... and waits until it
  // listens (ServerProcess::Start).
  ::testing::AssertionResult StartServer(const std::vector<std::string>& extra = {});

  // Logs the connected c in with USER and PASS; fails unless the server
  // answers "\r:PPRAGMA USELEVEL <level>\r:OK\r".
  ::testing::AssertionResult LogIn(Client* c, const std::string& user = kAlice.name,
                                   const std::string& password = kAlice.password,
                                   int level = kAlice.level);
  // Connects c to the server from the local address from (rcvBuf as
  // Client::Connect) and logs in as alice, granted level.
  ::testing::AssertionResult Open(Client* c, int level = kAlice.level,
                                  const char* from = "127.0.0.1", int rcvBuf = 0);

  TempDir dir;
  const std::string db = dir.File("served.db");
  const std::string acl = dir.File("acl.db");
  ServerProcess server{dir};
};
