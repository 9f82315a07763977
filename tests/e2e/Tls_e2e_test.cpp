// End-to-end tests of the server's listening address and its TLS: the real
// vornhold binary with certificates the tests make themselves, the test client
// over OpenSSL, and openssl s_client as a client written by somebody else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Printable.h"
#include "TlsServerFixture.h"

namespace {

using tlstest::TlsE2e;

// About 8 MB of rows: far more than the socket buffers and the TLS layer's
// own buffer between the server and a reader that stops.
const char* const kLargeQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
    "SELECT i, hex(randomblob(250)) || i FROM n;";

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One session's requests; each reply is compared byte for byte.
const char* const kSession[] = {
    ":PPRAGMA VER",
    ":PPRAGMA USER alice",
    ":PPRAGMA PASS secret",
    ":PPRAGMA ID",
    "SELECT * FROM t;",
    "SELECT * FROM nowhere;",
    ":PPRAGMA HUMAN",
    "SELECT name FROM t WHERE id = 1;",
    "SELECT count(*) FROM t; SELECT id FROM t;",
};

TEST_F(TlsE2e, ASessionOverTlsGetsTheSameBytesAsOverPlainTcp) {
  ASSERT_TRUE(StartTlsServer({"--tls-required=false"}));
  EXPECT_TRUE(server.WaitForLog("at 0.0.0.0 (TLS or plain)"));
  std::vector<std::string> plain;
  std::vector<std::string> secure;
  for (bool tls : {false, true}) {
    Client c;
    ASSERT_TRUE(c.Connect(server.port()));
    if (tls) {
      ASSERT_TRUE(c.StartTls(Trusting()));
    }
    for (const char* request : kSession) {
      std::string reply;
      ASSERT_TRUE(c.Ask(request, &reply)) << request;
      (tls ? secure : plain).push_back(reply);
    }
  }
  ASSERT_EQ(plain.size(), secure.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(kSession[i]);
    // The client number and the row count differ by design; all else is equal.
    if (i == 3) {
      EXPECT_EQ(plain[i], "\r:PPRAGMA ID 1\r:OK\r");
      EXPECT_EQ(secure[i], "\r:PPRAGMA ID 2\r:OK\r");
    } else {
      EXPECT_EQ(Printable(secure[i]), Printable(plain[i]));
    }
  }
}

TEST_F(TlsE2e, OpensslSClientRunsAQuery) {
  ASSERT_TRUE(StartTlsServer());
  // s_client stays until it is stopped (-ign_eof), so the run ends at its time
  // limit; the reply has long arrived by then.
  ChildResult r = RunChild(
      "/usr/bin/openssl",
      {"s_client", "-quiet", "-ign_eof", "-connect", "127.0.0.1:" + std::to_string(server.port()),
       "-CAfile", pki.caCert, "-verify_hostname", "localhost", "-verify_return_error"},
      {}, 3000, ":PPRAGMA USER alice\r:PPRAGMA PASS secret\rSELECT * FROM t;\r");
  ASSERT_TRUE(r.started);
  EXPECT_NE(
      r.out.find("\r:PPRAGMA USELEVEL 31\r:OK\r:H1:2 id\r:H2:4 name\r:R\r1\rbob\r2\r!\r:OK\r"),
      std::string::npos)
      << Printable(r.out) << "\n"
      << r.err;
}

TEST_F(TlsE2e, APlainClientIsEndedWithALogLineWhenTlsIsRequired) {
  ASSERT_TRUE(StartTlsServer());
  EXPECT_TRUE(server.WaitForLog("(TLS required)"));
  Client plain;
  ASSERT_TRUE(plain.Connect(server.port()));
  ASSERT_TRUE(plain.Send(":PPRAGMA VER\r"));
  std::string got;
  ASSERT_TRUE(plain.ReadToClose(&got, 5000));
  EXPECT_EQ(got, "");  // not one byte of the protocol in clear
  EXPECT_TRUE(
      server.WaitForLog("Closing client from 127.0.0.1: a plain client, and TLS is required"));
  Client secure;
  OpenTls(&secure, Trusting());
}

TEST_F(TlsE2e, AHandshakeStuckAfterItsClientHelloIsEndedByTheTimeoutWhileOthersAreServed) {
  ASSERT_TRUE(StartTlsServer({"--tls-handshake-timeout", "600"}));
  Client stuck;
  ASSERT_TRUE(stuck.Connect(server.port()));
  const std::string hello = Client::ClientHelloBytes();
  ASSERT_FALSE(hello.empty());
  ASSERT_TRUE(stuck.Send(hello));
  // Meanwhile another client handshakes and is served at once, again and again.
  Client other;
  OpenTls(&other, Trusting());
  ASSERT_TRUE(LogIn(&other));
  for (int i = 0; i < 5; ++i) {
    std::string reply;
    ASSERT_TRUE(other.Ask("SELECT id FROM t WHERE id = 1;", &reply, 2000));
    EXPECT_EQ(reply, ":H1:2 id\r:R\r1\r:OK\r");
  }
  std::string got;
  ASSERT_TRUE(stuck.ReadToClose(&got, 5000));  // the server's hello, then the end
  EXPECT_TRUE(
      server.WaitForLog("Closing client from 127.0.0.1: TLS handshake not done within 600 ms"));
  std::string reply;
  EXPECT_TRUE(other.Ask(":PPRAGMA VER", &reply));
}

TEST_F(TlsE2e, ClientCertificatesAreRequiredAndVerified) {
  ASSERT_TRUE(StartTlsServer({"--tls-client-ca", pki.caCert}));
  EXPECT_TRUE(server.WaitForLog("(TLS required, client certificates verified)"));
  struct Case {
    const char* name;
    CertFiles cert;      // empty: none presented
    const char* logged;  // null: admitted
  };
  const Case cases[] = {
      {"the authority's client certificate", pki.client, nullptr},
      {"no certificate", {}, "peer did not return a certificate"},
      {"a certificate from another authority", pki.strangerClient,
       "client certificate refused: unable to get local issuer certificate"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TlsSetup setup = Trusting();
    setup.certFile = k.cert.cert;
    setup.keyFile = k.cert.key;
    Client c;
    ASSERT_TRUE(c.Connect(server.port()));
    // In TLS 1.3 the client is done before the server has judged its
    // certificate, so a refusal shows as the end of the connection.
    ::testing::AssertionResult shook = c.StartTls(setup);
    std::string reply;
    const bool answered = shook && c.Ask(":PPRAGMA VER", &reply, 5000);
    if (!k.logged) {
      EXPECT_TRUE(answered);
      EXPECT_EQ(reply, kVerReply);
    } else {
      EXPECT_FALSE(answered) << Printable(reply);
      EXPECT_TRUE(server.WaitForLog(k.logged));
    }
  }
}

// Puts a certificate and its key where the server reads them.
void InstallCert(const CertFiles& from, const std::string& cert, const std::string& key) {
  ASSERT_EQ(RunChild("/bin/cp", {from.cert, cert}, {}, 5000).exitCode, 0);
  ASSERT_EQ(RunChild("/bin/cp", {from.key, key}, {}, 5000).exitCode, 0);
}

TEST_F(TlsE2e, SighupReloadsTheCertificateAndKeepsLiveConnections) {
  const std::string cert = dir.File("live.pem");
  const std::string key = dir.File("live.key");
  auto install = [&](const CertFiles& from) { InstallCert(from, cert, key); };
  install(pki.server);
  ASSERT_TRUE(StartServer({"--tls-cert", cert, "--tls-key", key}));
  Client before;
  OpenTls(&before, Trusting());
  ASSERT_TRUE(LogIn(&before));
  EXPECT_EQ(before.PeerCommonName(), "localhost");

  install(pki.renewed);
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.WaitForLog("SIGHUP: reloaded the TLS certificate"));
  Client after;
  OpenTls(&after, Trusting());
  EXPECT_EQ(after.PeerCommonName(), "localhost renewed");
  std::string reply;
  ASSERT_TRUE(before.Ask("SELECT id FROM t WHERE id = 2;", &reply));  // still served
  EXPECT_EQ(reply, ":H1:2 id\r:R\r2\r:OK\r");

  // A file that does not load leaves the certificate in use in place.
  ASSERT_EQ(RunChild("/bin/cp", {pki.server.key, key}, {}, 5000).exitCode, 0);  // wrong key
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.WaitForLog("SIGHUP: TLS reload failed, keeping the certificate in use"));
  Client third;
  OpenTls(&third, Trusting());
  EXPECT_EQ(third.PeerCommonName(), "localhost renewed");
  ASSERT_TRUE(before.Ask(":PPRAGMA VER", &reply));
  EXPECT_EQ(server.CountInLog("Removing dead client"), 0);
}

// Workers are copies of the supervisor: one started after the reload must
// begin with the reloaded files, not those of the server's start.
TEST_F(TlsE2e, AWorkerRestartedAfterSighupPresentsTheNewCertificate) {
  const std::string cert = dir.File("live.pem");
  const std::string key = dir.File("live.key");
  auto install = [&](const CertFiles& from) { InstallCert(from, cert, key); };
  install(pki.server);
  ASSERT_TRUE(StartServer({"--tls-cert", cert, "--tls-key", key, "--workers", "2"}));
  install(pki.renewed);
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.WaitForLog("SIGHUP: reloaded the TLS certificate", 3));  // all three
  const std::vector<pid_t> workers = server.ChildPids();
  ASSERT_EQ(workers.size(), 2u);
  ASSERT_EQ(kill(workers[0], SIGKILL), 0);
  ASSERT_TRUE(server.WaitForLog("restarted"));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Client c;
    OpenTls(&c, Trusting());
    EXPECT_EQ(c.PeerCommonName(), "localhost renewed");
  }
}

// A reader that takes a large reply slowly, through a small receive buffer,
// gets every byte in order, the same bytes as over plain TCP; meanwhile
// another TLS client is answered at once.
TEST_F(TlsE2e, ASlowReaderOfALargeReplyGetsEveryByteInOrderWhileOthersAreServed) {
  ASSERT_TRUE(StartTlsServer({"--tls-required=false"}));
  const std::string query = "SELECT * FROM big;";
  {
    Client setup;
    ASSERT_TRUE(setup.Connect(server.port()));
    ASSERT_TRUE(LogIn(&setup));
    std::string reply;
    ASSERT_TRUE(setup.Ask(std::string("CREATE TABLE big AS ") + kLargeQuery, &reply));
    ASSERT_EQ(reply, ":OK\r");
  }
  std::string plainReply;
  {
    Client plain;
    ASSERT_TRUE(plain.Connect(server.port()));
    ASSERT_TRUE(LogIn(&plain));
    ASSERT_TRUE(plain.Ask(query, &plainReply, 30000));
    ASSERT_GT(plainReply.size(), 4000000u);
  }
  Client slow;
  OpenTls(&slow, Trusting(), 4096);
  ASSERT_TRUE(LogIn(&slow));
  ASSERT_TRUE(slow.Send(query + "\r"));
  Client other;
  OpenTls(&other, Trusting());
  ASSERT_TRUE(LogIn(&other));
  std::string got;
  // Slowly at first, while the other client keeps asking, then at full speed.
  for (int i = 0; i < 20; ++i) {
    std::string piece;
    ASSERT_TRUE(slow.ReadBytes(2000, &piece));
    got += piece;
    std::string reply;
    ASSERT_TRUE(other.Ask(":PPRAGMA VER", &reply, 2000)) << "request " << i;
    EXPECT_EQ(reply, kVerReply);
    SleepMs(20);
  }
  std::string rest;
  ASSERT_TRUE(slow.ReadBytes(plainReply.size() - got.size(), &rest, 30000));
  got += rest;
  EXPECT_TRUE(got == plainReply) << "the TLS reply differs from the plain one";
  std::string reply;
  ASSERT_TRUE(slow.Ask(":PPRAGMA VER", &reply));  // nothing left over in between
  EXPECT_EQ(reply, kVerReply);
}

// Requests that arrive in TLS records are decrypted a record at a time, but
// a small input buffer takes only part of one; the rest waits inside the
// session, where the socket never reports it again. Requests of 1,500 bytes
// against an input limit of 4,096 leave the buffer, after it served two,
// with no complete request and room to read while the session still holds
// bytes: every request must still be served.
TEST_F(TlsE2e, RequestsHeldInsideTheSessionAreAllServed) {
  ASSERT_TRUE(StartTlsServer({"--in-limit", "4096"}));
  Client c;
  OpenTls(&c, Trusting());
  constexpr int kRequests = 20;
  // A command is known by its leading bytes: each of these is VER.
  const std::string request = ":PPRAGMA VER" + std::string(1500, 'x') + "\r";
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += request;
  ASSERT_TRUE(c.Send(burst));
  for (int i = 0; i < kRequests; ++i) {
    std::string reply;
    ASSERT_TRUE(c.ReadReply(&reply, '\r', 3000)) << "reply " << i;
    ASSERT_EQ(reply, kVerReply) << "reply " << i;
  }
}

TEST_F(TlsE2e, ListeningOnLoopbackOnlyRefusesAnotherLocalAddress) {
  ASSERT_TRUE(StartServer({"--listen", "127.0.0.1"}));
  EXPECT_TRUE(
      server.WaitForLog("listening on port " + std::to_string(server.port()) + " at 127.0.0.1"));
  Client c;
  ASSERT_TRUE(c.Connect(server.port()));
  std::string reply;
  ASSERT_TRUE(c.Ask(":PPRAGMA VER", &reply));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.port()));
  inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  close(fd);
}

TEST_F(TlsE2e, BadListenAndTlsSettingsStopTheStartWithAClearMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::string missing = dir.File("missing.pem");
  const Case cases[] = {
      {"IPv6", {"--listen", "::1"}, 2, "IPv6 addresses are not supported"},
      {"not an address", {"--listen", "localhost"}, 2, "expected an IPv4 address"},
      {"not this machine's", {"--listen", "192.0.2.1"}, 1, "Could not bind socket"},
      {"certificate alone", {"--tls-cert", pki.server.cert}, 2, "go together"},
      {"client CA alone", {"--tls-client-ca", pki.caCert}, 2, "needs --tls-cert"},
      {"client CA with plain clients allowed",
       {"--tls-cert", pki.server.cert, "--tls-key", pki.server.key, "--tls-client-ca", pki.caCert,
        "--tls-required=false"},
       2,
       "--tls-client-ca needs TLS required"},
      {"unreadable certificate",
       {"--tls-cert", missing, "--tls-key", pki.server.key},
       1,
       "cannot read the certificate"},
      {"key of another certificate",
       {"--tls-cert", pki.server.cert, "--tls-key", pki.renewed.key},
       1,
       "does not belong to the certificate"},
      {"not a certificate",
       {"--tls-cert", acl, "--tls-key", pki.server.key},
       1,
       "cannot load the certificate"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = {"--db", db, "--acl", acl, "--port", "0"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    ChildResult r = RunChild(VORNHOLD_BIN, args, {}, 10000);
    EXPECT_EQ(r.exitCode, k.status) << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
  }
}

}  // namespace
