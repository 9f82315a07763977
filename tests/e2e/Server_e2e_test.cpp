// End-to-end tests of the vornhold program and the vornhold-acl tool: the
// real binaries against real SQLite files, over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "RealServer.h"

namespace {

// Runs the built server and its access-control tool as child processes and checks what they send,
// log, leave on disk and exit with. The fixture writes a served database before each test; a
// typical test then writes an access-control file, starts the server, connects clients and
// compares replies byte for byte. The log serves as both evidence and synchronisation: a test that
// needs a slot freed waits for the removal line before it connects the next client. Log counts add
// up while one server runs, so tests that loop over several cases on one server keep a running
// total.
const char* const kServedSql =
    "CREATE TABLE t(id INTEGER, name TEXT);"
    "INSERT INTO t VALUES(1, 'bob'), (2, NULL);"
    "CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);"
    "INSERT INTO Vorn_P VALUES(1, 'INSERT INTO t VALUES(3, ''carol'')');";

// What the busy reply is on the wire: 47 bytes, ending in a lone CR.
const std::string kBusy("HTTP/1.1 503 Unavailable\r\n\r\n:Err: Server Busy \r", 47);

// Bound of one run of a program that ends by itself.
constexpr int kProgramTimeoutMs = 20000;

// A result of about 8 MB: far more than the socket buffers between a server
// and a peer that has stopped reading.
const char* const kLargeQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
    "SELECT i, hex(zeroblob(500)) FROM n;";

// Loopback at level 31; 127.0.0.2 shut out; 127.0.0.3 at read and insert.
// Some tests make the access-control file with the operator's tool instead.
class E2e : public RealServer {
 protected:
  // The table t starts with two rows, and the second has a NULL name so that the reply tests cover
  // how NULL is sent. Tests that expect exact rows rely on this content.
  void SetUp() override { ASSERT_TRUE(WriteServedDb(db, kServedSql)); }

  ::testing::AssertionResult StartServer(const std::vector<std::string>& extra = {}) {
    ::testing::AssertionResult written = WriteAclDb(
        acl,
        {kLoopback31, {"127.0.0.2", "255.255.255.255", 0}, {"127.0.0.3", "255.255.255.255", 5}},
        {kAlice, {"bob", "hunter2", 1}});
    // A failed write is handed back to the caller's ASSERT_TRUE with its message, and no server is
    // started on a file that was not written.
    if (!written) return written;
    return RealServer::StartServer(extra);
  }

  // Connects and proves admission with one VER exchange.
  void Admit(Client* c, const char* from = "127.0.0.1") {
    // A successful connect does not prove admission: refused and busy peers also connect, and are
    // turned away afterwards. Hence the exchange that follows. A fatal assertion in here ends this
    // helper but not the calling test, which runs on with the failure recorded.
    ASSERT_TRUE(c->Connect(server.port(), from));
    std::string reply;
    ASSERT_TRUE(c->Ask(":PPRAGMA VER", &reply));
    ASSERT_EQ(reply, kVerReply);
  }
};

TEST_F(E2e, AdmissionFollowsTheNetworkLevel) {
  ASSERT_TRUE(StartServer());
  struct Case {
    const char* from;
    int level;  // 0: refused at admission
  };
  // The level expected is what alice ends up with, not what her password alone would give. The
  // same user and password yield 31 from the first address and 5 from the second, because the
  // network's level caps the login.
  const Case cases[] = {{"127.0.0.1", 31}, {"127.0.0.3", 5}, {"127.0.0.2", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    Client client;
    ASSERT_TRUE(client.Connect(server.port(), c.from));
    if (c.level == 0) {
      std::string got;
      // Success here means the server ended the connection. Together with the empty string below,
      // it shows that a peer at level 0 is dropped without a word, unlike one over the client
      // limit, which is sent the busy reply.
      EXPECT_TRUE(client.ReadToClose(&got));
      EXPECT_EQ(got, "") << "a refused peer received bytes";
      continue;
    }
    ASSERT_TRUE(LogIn(&client, "alice", "secret", c.level));
  }
  // The refused peer left no line in the log.
  EXPECT_TRUE(server.WaitForLog("New connection from 127.0.0.3"));
  EXPECT_EQ(server.CountInLog("127.0.0.2"), 0) << server.LogText();
}

TEST_F(E2e, TheNetworkLevelBoundsWhatALoggedInClientMayDo) {
  ASSERT_TRUE(StartServer());
  Client client;
  ASSERT_TRUE(client.Connect(server.port(), "127.0.0.3"));
  ASSERT_TRUE(LogIn(&client, "alice", "secret", 5));
  std::string reply;
  ASSERT_TRUE(client.Ask("INSERT INTO t VALUES(9, 'x')", &reply));
  // Level 5 is read and insert, so this goes through while the DELETE below does not.
  EXPECT_EQ(reply, ":OK\r");
  ASSERT_TRUE(client.Ask("DELETE FROM t", &reply));
  // The closing :OK follows an error as well. It marks the end of a reply, not success, so a test
  // must compare the text before it.
  EXPECT_EQ(reply, ":Err : SQL error : not authorized\r:OK\r");
}

TEST_F(E2e, MaxClientsZeroGivesEveryPeerTheBusyReply) {
  ASSERT_TRUE(StartServer({"--max-clients", "0"}));
  // The second pass shows that the server is still running and still refusing after it has turned
  // one peer away.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    std::string got;
    EXPECT_TRUE(client.ReadToClose(&got));
    EXPECT_EQ(got, kBusy);
  }
  // The second argument is the number of matching lines to wait for, one for each pass of the
  // loop.
  EXPECT_TRUE(server.WaitForLog("Vornhold: Too many clients\n", 2));
  // A peer over the limit is turned away before it counts as a connection, so it leaves the "Too
  // many clients" line and no "New connection" line.
  EXPECT_EQ(server.CountInLog("New connection"), 0);
}

TEST_F(E2e, AThirdPeerOverALimitOfTwoGetsTheBusyReplyAndTheTwoAreUntouched) {
  ASSERT_TRUE(StartServer({"--max-clients", "2"}));
  Client a, b, c;
  Admit(&a);
  Admit(&b);

  ASSERT_TRUE(c.Connect(server.port()));
  std::string got;
  EXPECT_TRUE(c.ReadToClose(&got));
  EXPECT_EQ(got, kBusy);
  EXPECT_TRUE(server.WaitForLog("Vornhold: Too many clients\n"));

  // The two admitted clients must still be served under their own numbers, 1 and 2, after the
  // third was refused.
  std::string reply;
  ASSERT_TRUE(a.Ask(":PPRAGMA ID", &reply));
  EXPECT_EQ(reply, "\r:PPRAGMA ID 1\r:OK\r");
  ASSERT_TRUE(b.Ask(":PPRAGMA ID", &reply));
  EXPECT_EQ(reply, "\r:PPRAGMA ID 2\r:OK\r");
}

TEST_F(E2e, ClientNumbersCountFromOneInOrderOfAdmission) {
  ASSERT_TRUE(StartServer());
  Client a, b;
  Admit(&a);
  Admit(&b);
  std::string reply;
  // The second client is asked first, so a number handed out at the first question instead of at
  // admission would come out the wrong way round.
  ASSERT_TRUE(b.Ask(":PPRAGMA ID", &reply));
  EXPECT_EQ(reply, "\r:PPRAGMA ID 2\r:OK\r");
  ASSERT_TRUE(a.Ask(":PPRAGMA ID", &reply));
  EXPECT_EQ(reply, "\r:PPRAGMA ID 1\r:OK\r");
}

TEST_F(E2e, ADeadClientIsReapedByTheProbeAndItsSlotFreed) {
  ASSERT_TRUE(StartServer({"--max-clients", "1"}));
  Client a;
  Admit(&a);
  a.Close();
  // With a limit of one, the next client must not connect before the slot is free, or it would get
  // the busy reply. The log line is the sign that the slot has been given back.
  ASSERT_TRUE(server.WaitForLog("Vornst: Removing dead client from 127.0.0.1"));

  Client b;
  Admit(&b);
  std::string reply;
  ASSERT_TRUE(b.Ask(":PPRAGMA ID", &reply));
  // The slot is reused but the number is not: the second client to be admitted is 2 even though
  // client 1 has gone.
  EXPECT_EQ(reply, "\r:PPRAGMA ID 2\r:OK\r");
}

TEST_F(E2e, AFailedBindSaysWhyAndLeavesNoFileItMade) {
  ASSERT_TRUE(WriteAclDb(acl, {kLoopback31}, {}));
  // Keeps a port occupied for the whole test, so the first case fails to bind for as long as this
  // object lives.
  HeldPort blocker;
  ASSERT_TRUE(blocker.ok());
  const struct {
    const char* name;
    std::vector<std::string> where;
    const char* why;
  } cases[] = {
      {"the port in use", {"--port", blocker.text()}, "the port is in use by another program"},
      {"an address not this machine's",
       {"--listen", "192.0.2.1", "--port", "0"},
       "the address is not one of this machine's"},
  };
  // The second case uses an address from a block reserved for documentation, which an ordinary
  // machine does not carry. Both cases use the same two file names, so a file left by the first
  // would also be there in the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither file exists before: the failed start must not leave them.
    const std::string freshDb = dir.File("fresh.db");
    const std::string freshAcl = dir.File("fresh-acl.db");
    std::vector<std::string> args = {"--db", freshDb, "--acl", freshAcl};
    args.insert(args.end(), c.where.begin(), c.where.end());
    // Launch is used where the program is expected to end by itself; Start is used where it is
    // expected to come up and serve.
    ASSERT_TRUE(server.Launch(args));
    const int status = server.WaitForExit(20000);
    EXPECT_EQ(status, 1) << "did not end by itself with 1";
    const std::string log = server.LogText();
    EXPECT_NE(log.find(std::string("Vornst: Could not bind socket: ")), std::string::npos) << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    // A server that announced its port and then gave up would mislead whoever reads the log, so
    // the announcement must be absent on failure.
    EXPECT_EQ(log.find("listening on port"), std::string::npos) << log;
    EXPECT_NE(access(freshDb.c_str(), F_OK), 0) << "the served file was left behind";
    EXPECT_NE(access(freshAcl.c_str(), F_OK), 0) << "the access-control file was left behind";
  }
}

TEST_F(E2e, AnAccessControlFileTheServerMakesIsPrivateAndAFailedOneNamesTheFile) {
  const std::string made = dir.File("made-acl.db");
  ASSERT_TRUE(server.Start(db, made)) << server.LogText();
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and keeps the nine permission bits. 0600 means
  // that the owner may read and write, and group and others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same process object is launched again below, so the first server has to be stopped before
  // that.
  ASSERT_EQ(server.Stop(), 0);

  // In a folder that is not there: the line names the file and the reason.
  const std::string nowhere = dir.File("missing-folder/acl.db");
  ASSERT_TRUE(server.Launch({"--db", db, "--acl", nowhere, "--port", "0"}));
  EXPECT_EQ(server.WaitForExit(20000), 1);
  const std::string log = server.LogText();
  EXPECT_NE(log.find("Sec db open error: cannot create " + nowhere + ": No such file or directory"),
            std::string::npos)
      << log;
}

// Stopping a server with clients leaves its side of each connection in
// TIME_WAIT for a minute; the next server must bind the port at once.
TEST_F(E2e, RestartRightAfterAStopWithLiveClientsBindsTheSamePort) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--workers", "2"}}) {
    SCOPED_TRACE(extra.empty() ? "one server" : "two workers");
    ASSERT_TRUE(StartServer(extra));
    // Kept because the restart has to ask for exactly this port, by number.
    const int port = server.port();
    {
      // The inner scope keeps the clients open across Stop. Were they closed first, the waiting
      // state would fall on their side and the restart would prove nothing.
      Client live[3];
      for (Client& c : live) {
        Admit(&c);
        std::string reply;
        ASSERT_TRUE(c.Ask("SELECT 1", &reply));
      }
      // The server closes first, with the clients still connected.
      ASSERT_EQ(server.Stop(), 0);
    }
    // Start is called directly, not through StartServer, so the access-control file written
    // earlier is used as it is. The lambda puts the remembered port in front of the same extra
    // options, for example --port N --workers 2.
    ASSERT_TRUE(server.Start(db, acl,
                             [&] {
                               std::vector<std::string> args = {"--port", std::to_string(port)};
                               args.insert(args.end(), extra.begin(), extra.end());
                               return args;
                             }()))
        << server.LogText();
    EXPECT_EQ(server.port(), port);
    Client again;
    Admit(&again);
    ASSERT_EQ(server.Stop(), 0);
  }
}

TEST_F(E2e, SigtermClosesEveryClientSocketAndExitsCleanly) {
  ASSERT_TRUE(StartServer());
  Client idle[2];
  for (Client& c : idle) Admit(&c);
  // One client whose large reply is backed up: closing it must not wait.
  Client stalled;
  ASSERT_TRUE(stalled.Connect(server.port(), "127.0.0.1", 4096));
  ASSERT_TRUE(LogIn(&stalled, "alice", "secret", 31));
  ASSERT_TRUE(stalled.Send(std::string(kLargeQuery) + "\n"));
  std::string part;
  // Receiving the first 100 bytes proves that the reply has begun. The query yields 8000 rows of
  // 1000 hex digits each, so nearly all of it is still unsent when the server is told to stop.
  ASSERT_TRUE(stalled.ReadBytes(100, &part));

  // Well below the 20 s that a lingering close could take.
  EXPECT_EQ(server.Stop(SIGTERM, 10000), 0);
  for (Client& c : idle) {
    std::string got;
    // The idle clients must see the end of the connection with no bytes before it: a stop sends no
    // farewell.
    EXPECT_TRUE(c.ReadToClose(&got, 5000));
    EXPECT_EQ(got, "");
  }
  EXPECT_NE(server.LogText().find("stopping on SIGTERM"), std::string::npos);
}

TEST_F(E2e, AFullSessionInLineModeGivesTheExactReplies) {
  ASSERT_TRUE(StartServer());
  Client c;
  ASSERT_TRUE(c.Connect(server.port()));
  struct Step {
    const char* request;
    const char* reply;
  };
  // The steps share one connection and depend on their order. The first SELECT is refused because
  // nobody has logged in, and a wrong password leaves the user name in place, so only PASS is
  // repeated. EXEC 1 1 runs the stored query with Idx 1, which inserts carol as row 3, and the
  // next SELECT reads her back. In machine mode a heading such as :H1:2 id gives the column
  // number, the length of the name and the name; values follow one after another, with ! for NULL.
  const Step steps[] = {
      {":PPRAGMA VER", "\r:PPRAGMA VER Vornhold 0.4\r:OK\r"},
      {"SELECT id FROM t", ":Err : SQL error : not authorized\r:OK\r"},
      {":PPRAGMA USER alice", "\r:PPRAGMA USER alice\r:OK\r"},
      {":PPRAGMA PASS wrong", "\r:PPRAGMA USELEVEL 0\r:OK\r"},
      {":PPRAGMA PASS secret", "\r:PPRAGMA USELEVEL 31\r:OK\r"},
      {"SELECT id, name FROM t ORDER BY id", ":H1:2 id\r:H2:4 name\r:R\r1\rbob\r2\r!\r:OK\r"},
      {":PPRAGMA EXEC 1 1", "\r:OK\r"},
      {":PPRAGMA HUMAN", "\r:PPRAGMA HUMAN MODE\r:OK\r"},
      {"SELECT name FROM t WHERE id = 3", "====( 1 )====\rname = carol\r:OK\r"},
      {":PPRAGMA MACHINE", "\r:PPRAGMA MACHINE MODE\r:OK\r"},
      {"SELEC nonsense", ":Err : SQL error : near \"SELEC\": syntax error\r:OK\r"},
      {":PPRAGMA ID", "\r:PPRAGMA ID 1\r:OK\r"},
      {":PPRAGMA NOSUCH", ":Err : PPRAGMA : Unknown command\r:OK\r"},
  };
  for (const Step& s : steps) {
    // Names the request in a failure message, since all steps fail on the same line.
    SCOPED_TRACE(s.request);
    std::string reply;
    ASSERT_TRUE(c.Ask(s.request, &reply));
    EXPECT_EQ(reply, s.reply);
  }
}

TEST_F(E2e, TheGatewayHandshakeInEtxModeGivesTheExactReplies) {
  ASSERT_TRUE(StartServer());
  Client c;
  ASSERT_TRUE(c.Connect(server.port()));
  std::string reply;
  ASSERT_TRUE(c.Send(":PPRAGMA VER\r"));
  ASSERT_TRUE(c.ReadReply(&reply, '\r'));
  EXPECT_EQ(reply, kVerReply);
  ASSERT_TRUE(c.Send(":PPRAGMA ETX\r"));
  // The request still ends in CR, but the reply already ends in ETX, so the reader has to change
  // its end mark here and not one exchange later.
  ASSERT_TRUE(c.ReadReply(&reply, '\3'));
  // The switch happens inside this reply: it opens with the old break byte, CR, and closes with
  // the new one. From the next reply on, the leading byte is ETX too.
  EXPECT_EQ(reply, "\r:PPRAGMA ETX MODE \3:OK\3");
  ASSERT_TRUE(c.Send(":PPRAGMA USER bob\3"));
  ASSERT_TRUE(c.ReadReply(&reply, '\3'));
  EXPECT_EQ(reply, "\3:PPRAGMA USER bob\3:OK\3");
  ASSERT_TRUE(c.Send(":PPRAGMA PASS hunter2\3"));
  ASSERT_TRUE(c.ReadReply(&reply, '\3'));
  EXPECT_EQ(reply, "\3:PPRAGMA USELEVEL 1\3:OK\3");
  // Once ETX is the break byte, CR and LF are plain white space inside a statement, so this
  // two-line query is answered as one request.
  ASSERT_TRUE(c.Send("SELECT id, name\r\nFROM t ORDER BY id\3"));
  ASSERT_TRUE(c.ReadReply(&reply, '\3'));
  // The octal escape is written with three digits where a digit follows. \0031 is ETX and then the
  // character 1, whereas \31 would be read as one single byte.
  EXPECT_EQ(reply, ":H1:2 id\3:H2:4 name\3:R\0031\3bob\0032\3!\3:OK\3");
}

// A peer that asks for a large result, stops reading and leaves is removed by
// the probe. Closing its socket must return at once: the server is single-
// threaded, so a close that lingered would hold up every other client.
TEST_F(E2e, RemovingAPeerWithABackedUpReplyDoesNotStallOtherClients) {
  struct Case {
    const char* name;
    bool halfClose;
  };
  const Case cases[] = {{"half-closed", true}, {"closed", false}};
  ASSERT_TRUE(StartServer());
  Client other;
  ASSERT_TRUE(other.Connect(server.port()));
  // One server handles both cases, so its log holds the removals of both. The counter is raised
  // before each wait: the first pass waits for one line, the second for two.
  int removals = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client greedy;
    ASSERT_TRUE(greedy.Connect(server.port(), "127.0.0.1", 4096));
    ASSERT_TRUE(LogIn(&greedy, "alice", "secret", 31));
    ASSERT_TRUE(greedy.Send(std::string(kLargeQuery) + "\n"));
    std::string part;
    ASSERT_TRUE(greedy.ReadBytes(100, &part));  // the reply is under way
    // The assertion inside ends the lambda, not the test, and requires the lambda to return void.
    auto othersAreAnswered = [&] {
      // Each answered well inside the 20 s a lingering close would take.
      for (int i = 0; i < 10; ++i) {
        std::string reply;
        ASSERT_TRUE(other.Ask(":PPRAGMA VER", &reply, 5000)) << "request " << i;
        EXPECT_EQ(reply, kVerReply);
      }
    };
    // A peer that only shut its sending side may still read: it keeps its
    // reply (and its slot) until it leaves, without holding up anyone.
    if (k.halfClose) {
      greedy.ShutdownWrite();
      othersAreAnswered();
      // No new removal may have been logged: after shutting its sending side, the peer still holds
      // its slot.
      EXPECT_EQ(server.CountInLog("Removing dead client"), removals);
    }
    greedy.Close();
    ASSERT_TRUE(server.WaitForLog("Removing dead client from 127.0.0.1", ++removals));
    othersAreAnswered();
  }
}

// A peer that sent more than the input limit can hold, without a break byte,
// and then left must not keep its slot: with a limit of one client, the next
// peer would get the busy reply for ever.
TEST_F(E2e, APeerThatLeftWithUnreadBytesGivesItsSlotBack) {
  struct Case {
    const char* name;
    bool reset;
  };
  const Case cases[] = {{"closed", false}, {"reset", true}};
  ASSERT_TRUE(StartServer({"--max-clients", "1", "--in-limit", "4096"}));
  int removals = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client flood;
    Admit(&flood);
    // 20000 bytes against an input limit of 4096, with no break byte among them, so the server can
    // neither complete a request nor take in the rest.
    ASSERT_TRUE(flood.Send(std::string(20000, 'x')));
    if (k.reset) {
      flood.Reset();
    } else {
      flood.Close();
    }
    ASSERT_TRUE(server.WaitForLog("Removing dead client from 127.0.0.1", ++removals, 5000));
    Client next;
    Admit(&next);
    next.Close();
    // Each pass removes two clients, the flooding one and the one after it, so the total goes from
    // 2 to 4. The second wait also frees the only slot for the next pass.
    ASSERT_TRUE(server.WaitForLog("Removing dead client from 127.0.0.1", ++removals, 5000));
  }
}

TEST_F(E2e, AHalfClosedPeerStillGetsTheRepliesToItsCompleteRequests) {
  ASSERT_TRUE(StartServer());
  Client c;
  ASSERT_TRUE(c.Connect(server.port()));
  // Three requests go out in one send, and the sending side is shut before any reply is read. The
  // replies must still come in order, and then the connection must close.
  ASSERT_TRUE(c.Send(":PPRAGMA VER\n:PPRAGMA ID\n:PPRAGMA VER\n"));
  c.ShutdownWrite();
  const std::string expected[] = {kVerReply, "\r:PPRAGMA ID 1\r:OK\r", kVerReply};
  for (const std::string& e : expected) {
    std::string reply;
    ASSERT_TRUE(c.ReadReply(&reply));
    EXPECT_EQ(reply, e);
  }
  std::string rest;
  EXPECT_TRUE(c.ReadToClose(&rest));
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(server.WaitForLog("Removing dead client from 127.0.0.1"));
}

TEST_F(E2e, StartWarnsWhenNoNetworkAdmitsAnyone) {
  struct Case {
    const char* name;
    std::vector<NetworkRow> networks;
    bool createTables;
    const char* warning;
  };
  const Case cases[] = {
      {"only level 0 and mask 0",
       {{"127.0.0.0", "255.0.0.0", 0}, {"0.0.0.0", "0.0.0.0", 31}},
       true,
       "admits anyone"},
      {"no tables", {}, false, "cannot be read"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case has its own folder and server, so a warning cannot come from the log of another
    // case. The local acl hides the fixture's member of that name.
    TempDir own;
    std::string acl = own.File("acl.db");
    if (k.createTables) {
      ASSERT_TRUE(WriteAclDb(acl, k.networks, {}));
    } else {
      // The helper for the served database is used here just to make a valid SQLite file that
      // lacks the access-control tables.
      ASSERT_TRUE(WriteServedDb(acl, "CREATE TABLE other(x);"));
    }
    ServerProcess s(own);
    // Start must succeed: a setup that admits nobody earns a warning, not a refusal to run.
    ASSERT_TRUE(s.Start(db, acl));
    EXPECT_NE(s.LogText().find(k.warning), std::string::npos) << s.LogText();
    EXPECT_EQ(s.Stop(), 0);
  }
  // The ordinary file gives no warning.
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(server.CountInLog("warning"), 0) << server.LogText();
}

// --- the operator's tool -----------------------------------------------------

ChildResult Acl(const std::vector<std::string>& args, const std::string& input = "") {
  // The tool takes a password from its input, not from its arguments, so tests pass it here with a
  // newline at the end.
  return RunChild(VORNHOLD_ACL_BIN, args, {}, kProgramTimeoutMs, input);
}

TEST_F(E2e, TheOperatorsToolMakesAFileTheServerAcceptsLoginsFrom) {
  ASSERT_EQ(Acl({acl, "init"}).exitCode, 0);
  ChildResult r = Acl({acl, "net", "add", "127.0.0.0", "8", "all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = Acl({acl, "user", "add", "carol", "read,insert"}, "first-pw\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  r = Acl({acl, "net", "list"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("127.0.0.0"), std::string::npos) << r.out;
  // The network was added with the prefix length 8 and is listed with the mask this stands for,
  // eight one bits.
  EXPECT_NE(r.out.find("255.0.0.0"), std::string::npos) << r.out;
  r = Acl({acl, "user", "list"});
  EXPECT_NE(r.out.find("carol"), std::string::npos) << r.out;
  // The digest is computed from the name and the password together. The list may show the user,
  // but not this value.
  EXPECT_EQ(r.out.find(PasswordDigest("carol", "first-pw")), std::string::npos)
      << "the digest was shown";

  ASSERT_TRUE(server.Start(db, acl));
  EXPECT_EQ(server.CountInLog("warning"), 0) << server.LogText();
  {
    Client c;
    ASSERT_TRUE(c.Connect(server.port()));
    ASSERT_TRUE(LogIn(&c, "carol", "first-pw", 5));
    // Same connection, after a good login: a wrong password takes the level back down from 5 to 0.
    ASSERT_TRUE(LogIn(&c, "carol", "wrong", 0));
  }

  // The server reads the file afresh at each login: no restart needed.
  r = Acl({acl, "user", "passwd", "carol"}, "second-pw\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  {
    Client c;
    ASSERT_TRUE(c.Connect(server.port()));
    ASSERT_TRUE(LogIn(&c, "carol", "first-pw", 0));
    ASSERT_TRUE(LogIn(&c, "carol", "second-pw", 5));
  }
  ASSERT_EQ(Acl({acl, "user", "remove", "carol"}).exitCode, 0);
  {
    Client c;
    ASSERT_TRUE(c.Connect(server.port()));
    ASSERT_TRUE(LogIn(&c, "carol", "second-pw", 0));
  }
  // The entry is removed by its mask although it was added by prefix length; both forms name the
  // same network. With no network left to match, the peer below is dropped without a byte, as at
  // level 0.
  ASSERT_EQ(Acl({acl, "net", "remove", "127.0.0.0", "255.0.0.0"}).exitCode, 0);
  Client refused;
  ASSERT_TRUE(refused.Connect(server.port()));
  std::string got;
  EXPECT_TRUE(refused.ReadToClose(&got));
  EXPECT_EQ(got, "");
}

TEST_F(E2e, TheOperatorsToolRefusesBadInputClearly) {
  ASSERT_EQ(Acl({acl, "init"}).exitCode, 0);
  // The user dave exists so that a later case can try to add him a second time.
  ASSERT_EQ(Acl({acl, "user", "add", "dave", "1"}, "pw\n").exitCode, 0);
  // One character over the limit of 32.
  const std::string longName(33, 'n');
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    const char* message;
  };
  // Exit code 2 stands for arguments that are wrong in themselves, such as a bad mask or level.
  // Exit code 1 stands for a failure that shows up later, in the password read from input or in
  // what the file already holds. Levels run from 0 to 63, so 64 is the first one refused.
  const Case cases[] = {
      {{"net", "add", "10.0.0.256", "8", "1"}, "", 2, "not a dotted quad"},
      {{"net", "add", "10.0.0", "8", "1"}, "", 2, "not a dotted quad"},
      {{"net", "add", "10.0.0.0", "255.0.255.0", "1"}, "", 2, "not contiguous"},
      {{"net", "add", "10.0.0.0", "0.0.0.0", "1"}, "", 2, "matches no peer"},
      {{"net", "add", "10.0.0.0", "33", "1"}, "", 2, "prefix length"},
      {{"net", "add", "10.0.0.1", "8", "1"}, "", 2, "bits outside mask"},
      {{"net", "add", "10.0.0.0", "8", "64"}, "", 2, "out of range"},
      {{"net", "add", "10.0.0.0", "8", "-1"}, "", 2, "out of range"},
      {{"net", "add", "10.0.0.0", "8", "read,write"}, "", 2, "expected 0 to 63"},
      {{"user", "add", longName, "1"}, "pw\n", 2, "at most 32"},
      {{"user", "add", "two words", "1"}, "pw\n", 2, "space"},
      {{"user", "add", "erin", "all", "secret"}, "pw\n", 2, "usage: user add"},
      {{"user", "add", "erin", "all"}, std::string(33, 'p') + "\n", 1, "at most 32"},
      {{"user", "add", "erin", "all"}, "", 1, "no password"},
      {{"user", "add", "erin", "all"}, "has space\n", 1, "space"},
      {{"user", "add", "dave", "1"}, "pw\n", 1, "exists already"},
      {{"user", "passwd", "nobody"}, "pw\n", 1, "no user"},
      {{"net", "remove", "10.9.0.0", "16"}, "", 1, "no network"},
      {{"frobnicate"}, "", 2, "unknown command"},
  };
  for (const Case& k : cases) {
    std::string joined;
    for (const std::string& a : k.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = {acl};
    args.insert(args.end(), k.args.begin(), k.args.end());
    ChildResult r = Acl(args, k.input);
    EXPECT_EQ(r.exitCode, k.exitCode) << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
  }
  // Nothing was written by any of them.
  ChildResult users = Acl({acl, "user", "list"});
  EXPECT_EQ(users.out.find("erin"), std::string::npos) << users.out;
  ChildResult nets = Acl({acl, "net", "list"});
  // The networks tried above all begin with 10. and none was accepted, so that text must not
  // appear in the list.
  EXPECT_EQ(nets.out.find("10."), std::string::npos) << nets.out;
}

TEST_F(E2e, TheOperatorsToolWorksOnlyOnAnInitialisedFile) {
  ChildResult r = Acl({dir.File("missing.db"), "user", "list"});
  EXPECT_EQ(r.exitCode, 1);
  // The error has to point to the init command; the tool does not quietly create the file.
  EXPECT_NE(r.err.find("init"), std::string::npos) << r.err;
}

TEST(Programs, OptionsGiveTheDocumentedExitCodes) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
    const char* text;  // in stdout or stderr
  };
  // Limits are checked from both sides across the tests: here --max-clients -1 and --in-limit 100
  // are refused, while 0 and 4096 are accepted elsewhere. The value 1e6 is refused because a count
  // must be written in plain digits.
  const Case cases[] = {
      {VORNHOLD_BIN, {"--help"}, 0, "Usage: vornhold"},
      {VORNHOLD_BIN, {"-h"}, 0, "Usage: vornhold"},
      {VORNHOLD_BIN, {"--version"}, 0, "vornhold 0.4"},
      {VORNHOLD_BIN, {"--db", "x", "--acl", "y", "--port", "abc"}, 2, "--port"},
      {VORNHOLD_BIN, {"--db", "x", "--acl", "y", "--port", "70000"}, 2, "0 to 65535"},
      {VORNHOLD_BIN, {"--db", "x", "--acl", "y", "--max-clients", "-1"}, 2, "--max-clients"},
      {VORNHOLD_BIN, {"--db", "x", "--acl", "y", "--in-limit", "100"}, 2, "--in-limit"},
      {VORNHOLD_BIN, {"--db", "x", "--acl", "y", "--max-records", "1e6"}, 2, "--max-records"},
      {VORNHOLD_BIN, {"--db", "x", "--acl", "y", "--port"}, 2, "needs a value"},
      {VORNHOLD_BIN, {"--db", "x", "--acl", "y", "--bogus"}, 2, "unknown option"},
      {VORNHOLD_BIN, {"--db", "x"}, 2, "--acl"},
      {VORNHOLD_BIN, {"--db", "x", "--acl", "y", "stray"}, 2, "unexpected argument"},
      {VORNHOLD_ACL_BIN, {"--help"}, 0, "Usage: vornhold-acl"},
      {VORNHOLD_ACL_BIN, {}, 2, "expected ACL_DB"},
  };
  for (const Case& k : cases) {
    std::string joined = k.program;
    for (const std::string& a : k.args) joined += " " + a;
    SCOPED_TRACE(joined);
    ChildResult r = RunChild(k.program, k.args, {}, kProgramTimeoutMs);
    EXPECT_EQ(r.exitCode, k.exitCode) << r.out << r.err;
    // Both streams are searched together, so the table need not say which one carries the text.
    EXPECT_NE((r.out + r.err).find(k.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
