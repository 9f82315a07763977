// End-to-end tests of the clients over TLS: the client library, vornsh and
// vorngate through lighttpd, against the real server with certificates the
// tests make themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Printable.h"
#include "TlsServerFixture.h"
#include "VornClient.h"
#include "WebServer.h"

namespace {

using tlstest::TlsE2e;

// Counts i from 1 to 20000 with a 300-digit zero-padded copy of it, so the second column alone
// makes 6,000,000 bytes of reply. The third column is NULL at each multiple of 7 and otherwise
// text with a leading colon, the character that also starts the protocol's own lines: i = 7 gives
// NULL, i = 8 gives ":8".
const char* const kBigQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
    "SELECT i, printf('%0300d', i), CASE WHEN i % 7 = 0 THEN NULL ELSE ':' || i END FROM n;";

// The CA path is filled in even when tls is false, so a plain and a TLS connection differ in a
// single option.
vorn::ConnectOptions Options(int port, bool tls, const std::string& ca) {
  vorn::ConnectOptions o;
  o.host = "localhost";
  o.port = port;
  o.user = "alice";
  o.password = "secret";
  o.replyTimeoutMs = 20000;
  o.tls = tls;
  o.tlsCaFile = ca;
  return o;
}

// vornsh against port as alice, with args after the connection options.
ChildResult Vornsh(int port, const std::vector<std::string>& args, const std::string& input = "") {
  // The password travels in the environment and not in argv. Since args go last, a caller may add
  // TLS options, a -c query or an output mode in one list.
  std::vector<std::string> argv = {"-h", "localhost", "-p", std::to_string(port), "-u", "alice"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildEnv env;
  env.set["VORNHOLD_PASSWORD"] = "secret";
  return RunChild(VORNSH_BIN, argv, env, 20000, input);
}

TEST_F(TlsE2e, TheClientLibraryGetsTheSameResultsOverTlsAsOverPlainTcp) {
  // With TLS optional, one server on one port takes both passes, so a difference in the results
  // can only come from the transport.
  ASSERT_TRUE(StartTlsServer({"--tls-required=false"}));
  std::vector<vorn::Result> results[2];
  std::string raw[2];
  for (int tls = 0; tls < 2; ++tls) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    std::string why;
    auto c = vorn::Connection::Open(Options(server.port(), tls == 1, pki.caCert), &why);
    ASSERT_NE(c, nullptr) << why;
    EXPECT_EQ(c->secure(), tls == 1);
    EXPECT_EQ(c->level(), 31);
    // The middle query fails on purpose, so that error texts are compared too. Run's return value
    // is left unchecked for that reason; index 2 of each result list is the big query.
    for (const char* sql : {"SELECT * FROM t", "SELECT * FROM missing", kBigQuery}) {
      vorn::Result r;
      c->Run(sql, &r);
      results[tls].push_back(r);
    }
    vorn::ReplyHandlers h;
    // The handler appends because a reply of this size may arrive in many pieces. Only the joined
    // bytes are compared, not where they were split.
    h.raw = [&raw, tls](std::string_view b) { raw[tls].append(b); };
    ASSERT_EQ(c->Stream(kBigQuery, h), vorn::kOk);
    EXPECT_FALSE(c->broken());
  }
  // Fatal on a mismatch, because the loop below indexes both lists by the size of the first.
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t i = 0; i < results[0].size(); ++i) {
    EXPECT_EQ(results[0][i].columns, results[1][i].columns);
    EXPECT_EQ(results[0][i].errors, results[1][i].errors);
    EXPECT_TRUE(results[0][i].rows == results[1][i].rows) << "result " << i;
  }
  // Without these two floors, two equally empty or truncated replies would pass as equal. 20000
  // rows of 300 digits are 6,000,000 bytes before the other columns and the separators are
  // counted.
  EXPECT_EQ(results[1][2].rows.size(), 20000u);
  EXPECT_GT(raw[1].size(), 6000000u);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both multi-megabyte strings on a
  // failure.
  EXPECT_TRUE(raw[0] == raw[1]) << "the reply's bytes differ";
}

TEST_F(TlsE2e, VornshRunsAWholeSessionOverTlsAsOverPlainTcp) {
  ASSERT_TRUE(StartTlsServer({"--tls-required=false"}));
  // The row with id 3 is deleted again within the script, so the second run starts from the same
  // table as the first and its output can be compared directly.
  const std::string script =
      "SELECT * FROM t;\nINSERT INTO t VALUES(3, 'x');\nSELECT count(*) FROM t;\n"
      "DELETE FROM t WHERE id = 3;\nSELECT * FROM missing;\nSELECT name FROM t;\n";
  ChildResult plain = Vornsh(server.port(), {"--mode", "csv"}, script);
  ChildResult secure = Vornsh(server.port(), {"--tls-ca", pki.caCert, "--mode", "csv"}, script);
  EXPECT_EQ(plain.exitCode, 1) << plain.err;  // the one failing statement
  EXPECT_EQ(secure.exitCode, 1) << secure.err;
  EXPECT_EQ(Printable(secure.out), Printable(plain.out));
  EXPECT_EQ(secure.err, plain.err);
  // Ties the comparison to a known value: the two rows of t plus the one just inserted make 3.
  EXPECT_NE(secure.out.find("count(*)\n3\n"), std::string::npos) << secure.out;

  ChildResult info = Vornsh(server.port(), {"--tls-ca", pki.caCert}, "\\conninfo\n");
  EXPECT_NE(info.out.find("over TLS, server certificate checked"), std::string::npos)
      << info.out << info.err;
}

// What vornsh says of each certificate it must not trust, and that it trusts
// each only when told to.
TEST_F(TlsE2e, VornshRefusesAServerItCannotTrust) {
  struct Case {
    const char* name;
    const CertFiles* serverCert;
    std::vector<std::string> args;
    const char* said;  // null: connects and runs the query
  };
  const Case cases[] = {
      {"the private CA given", &pki.server, {"--tls-ca", pki.caCert}, nullptr},
      {"the system's store, which lacks the private CA",
       &pki.server,
       {"--tls"},
       "unable to get local issuer certificate"},
      {"a certificate for another host",
       &pki.wrongHost,
       {"--tls-ca", pki.caCert},
       "hostname mismatch"},
      {"an untrusted authority",
       &pki.strangerServer,
       {"--tls-ca", pki.caCert},
       "unable to get local issuer certificate"},
      {"an expired certificate", &pki.expired, {"--tls-ca", pki.caCert}, "certificate has expired"},
      {"an untrusted authority, insecure as asked",
       &pki.strangerServer,
       {"--tls-insecure"},
       nullptr},
      // The server ends the connection at the first plain byte.
      {"a plain client to a server that requires TLS", &pki.server, {}, "try --tls"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The certificate is a start option, so each case runs a server of its own on the fixture's
    // database and access-control file.
    ServerProcess one{dir};
    ASSERT_TRUE(
        one.Start(db, acl, {"--tls-cert", k.serverCert->cert, "--tls-key", k.serverCert->key}));
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"-c", "SELECT name FROM t WHERE id = 1;", "--mode", "csv"});
    ChildResult r = Vornsh(one.port(), args);
    // Exit code 2 stands for a connection that failed, unlike the 1 that a failing statement gives
    // in the session test. The empty output shows that no query result got through.
    if (!k.said) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, "name\nbob\n");
    } else {
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(k.said), std::string::npos) << r.err;
    }
  }
}

// vornsh pointed at the wrong kind of port says what it met at once, with its
// reply time-out left at the default (60 s): a TLS port without --tls, a
// plain port with it, and an HTTP port (the metrics side) either way.
TEST_F(TlsE2e, VornshSaysAtOnceWhatKindOfPortItMet) {
  // Port 0 lets the system choose a free port, which metricsPort() then reports.
  ASSERT_TRUE(StartTlsServer({"--metrics", "127.0.0.1:0"}));
  ServerProcess plain{dir};
  ASSERT_TRUE(plain.Start(db, acl));
  const struct {
    const char* name;
    int port;
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {"plain to TLS", server.port(), {}, "a server that requires TLS does that"},
      {"TLS to plain", plain.port(), {"--tls-ca", pki.caCert}, "did not answer in TLS"},
      {"plain to HTTP", server.metricsPort(), {}, "answered in HTTP"},
      {"TLS to HTTP", server.metricsPort(), {"--tls-ca", pki.caCert}, "without answering in TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-c", "SELECT 1;"});
    const auto t0 = std::chrono::steady_clock::now();
    ChildResult r = Vornsh(c.port, args);
    // Ten seconds leaves room for a slow machine but lies far below the default time-out, so a
    // message that came only after that time-out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// A cancel request over TLS reaches a server that requires TLS while the
// request runs: its session begins while the request runs and moves to the
// client it becomes. A plain one with the right key is refused there, as
// every plain client is; a TLS client that comes meanwhile is served after.
TEST_F(TlsE2e, CancelOverTlsStopsARunningRequest) {
  // The query below never ends by itself. The 60 s limit is longer than the client's 30 s reply
  // time-out, so it does not end the query before the cancel can.
  ASSERT_TRUE(StartTlsServer({"--statement-timeout", "60000"}));
  vorn::ConnectOptions o = Options(server.port(), true, pki.caCert);
  o.replyTimeoutMs = 30000;
  std::string why;
  auto c = vorn::Connection::Open(o, &why);
  ASSERT_NE(c, nullptr) << why;
  ASSERT_TRUE(c->cancellable());
  vorn::Result r;
  // The thread writes r and occupies c in Run. Until the join, this thread must leave r alone and
  // use c only for its cancel id, its key and Cancel().
  std::thread runaway([&] {
    c->Run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
           &r);
  });
  // Until a wrong key is refused, the request has not begun. (A connection
  // admitted just before it began waits for its end: hence the pause.)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // At most 100 tries, 50 ms apart. The loop stops at the first refusal in the log, which is why
  // exactly one is expected after it.
  for (int i = 0; i < 100 && server.CountInLog("refused: wrong key") == 0; i++) {
    vorn::Connection::SendCancel(o, c->cancelId(), "0000000000000001");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(server.CountInLog("refused: wrong key"), 1);
  Client plain, later;
  ASSERT_TRUE(plain.Connect(server.port()));
  ASSERT_TRUE(
      plain.Send(":PPRAGMA CANCEL " + std::to_string(c->cancelId()) + " " + c->cancelKey() + "\n"));
  ASSERT_TRUE(later.Connect(server.port()));
  ASSERT_TRUE(later.StartTls(Trusting()));
  ASSERT_TRUE(later.Send(":PPRAGMA VER\n"));
  std::string bytes;
  // Gives the plain request time to take effect if it were going to; the log must still show no
  // cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.CountInLog("cancelled"), 0);
  for (int i = 0; i < 100 && server.CountInLog("cancelled: WITH") == 0; i++) {
    EXPECT_EQ(c->Cancel(), vorn::kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Joining first makes r safe to read, as Run has then finished writing it.
  runaway.join();
  EXPECT_EQ(r.errors, std::vector<std::string>{"interrupted"});
  ASSERT_TRUE(later.ReadReply(&bytes, '\r', 30000));
  EXPECT_EQ(bytes, kVerReply);
  // The cancelled connection still serves a new request: the cancel ends the statement, not the
  // session.
  ASSERT_EQ(c->Run("SELECT name FROM t WHERE id = 1", &r), vorn::kOk);
  EXPECT_TRUE(plain.ReadToClose(&bytes, 30000));
  // The refused plain client gets a bare close, without an error line.
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(server.WaitForLog("a plain client, and TLS is required"));
}

TEST_F(TlsE2e, VornshPresentsAClientCertificateWhenTheServerAsks) {
  // The same CA file serves both directions: the server checks the client's certificate against
  // it, and vornsh checks the server's.
  ASSERT_TRUE(StartTlsServer({"--tls-client-ca", pki.caCert}));
  const std::vector<std::string> query = {"--tls-ca", pki.caCert, "-c", "SELECT 1 AS one;"};
  std::vector<std::string> with = {"--tls-cert", pki.client.cert, "--tls-key", pki.client.key};
  with.insert(with.end(), query.begin(), query.end());
  ChildResult admitted = Vornsh(server.port(), with);
  EXPECT_EQ(admitted.exitCode, 0) << admitted.err << server.LogText();
  EXPECT_NE(admitted.out.find("1"), std::string::npos) << admitted.out;
  // The same command without the certificate pair, so the missing certificate is the only
  // difference.
  ChildResult refused = Vornsh(server.port(), query);
  EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err << server.LogText();
  EXPECT_TRUE(server.WaitForLog("peer did not return a certificate"));
}

TEST_F(TlsE2e, VorngateSpeaksTlsThroughLighttpd) {
  if (!WebServerMissing(WebServerKind::kLighttpd).empty())
    GTEST_SKIP() << "lighttpd is not installed";
  ASSERT_TRUE(StartTlsServer());
  const std::string port = std::to_string(server.port());
  const std::string target =
      "/vorngate.cgi?user=alice&pass=secret&mode=m&query=SELECT%20*%20FROM%20t";
  // The number after each header tag is the length of the column's name: 2 for id, 4 for name.
  const std::string rows = ":H1:2 id\r:H2:4 name\r:R\r\n1\rbob\r2\r!\r";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string body;
  };
  // Both failing cases expect the same body, so the page does not tell an untrusted certificate
  // from a refused plain connection.
  const Case cases[] = {
      {"TLS with the private CA",
       {{"VORNGATE_TLS", "1"}, {"VORNGATE_TLS_CA", pki.caCert}},
       rows + "\r\n:OK\r\n "},
      {"TLS against the system's store",
       {{"VORNGATE_TLS", "1"}},
       "\r\n:Err : Execution code 5\r\n:OK\r\n "},
      {"plain to a server that requires TLS", {}, "\r\n:Err : Execution code 5\r\n:OK\r\n "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The gateway takes its settings from the environment handed to the web server at its start,
    // so each case needs a new web server and directory.
    TempDir web;
    std::map<std::string, std::string> env = k.env;
    // The host must be the name in the server's certificate, or the first case would fail the host
    // name check.
    env["VORNGATE_HOST"] = "localhost";
    env["VORNGATE_PORT"] = port;
    WebServer httpd;
    ASSERT_TRUE(httpd.Start(web.path(), VORNGATE_BIN, "vorngate.cgi", env));
    HttpResponse page;
    ASSERT_TRUE(HttpGet(httpd.port(), target, &page)) << httpd.ErrorLog();
    // Expected for the failing cases too: an error shows in the body, not in the HTTP status.
    EXPECT_EQ(page.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(Printable(page.body), Printable(k.body)) << httpd.ErrorLog();
  }
}

TEST(VorngateTlsSettings, BadTlsSettingsStopTheProgram) {
  struct Case {
    std::map<std::string, std::string> set;
  };
  // The first case gives the switch a value other than the "1" used above; the second sets a CA
  // file without the switch.
  const Case cases[] = {{{{"VORNGATE_TLS", "yes"}}}, {{{"VORNGATE_TLS_CA", "/etc/hostname"}}}};
  for (const Case& k : cases) {
    ChildEnv env;
    env.set = k.set;
    // A complete CGI query is supplied, so a missing request cannot be the reason for the exit.
    env.set["QUERY_STRING"] = "user=a&pass=b&mode=m&query=SELECT%201";
    ChildResult r = RunChild(VORNGATE_BIN, {}, env, 10000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // Matches either variable, since VORNGATE_TLS is also the beginning of VORNGATE_TLS_CA.
    EXPECT_NE(r.err.find("VORNGATE_TLS"), std::string::npos) << r.err;
  }
}

}  // namespace
