// The fixture of the TLS end-to-end tests: certificates made for the test
// (TestPki), a served database with a small table, an access-control file
// admitting loopback with user alice, and the real server started with TLS.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TestPki.h"

namespace tlstest {

inline const char* const kServedSql =
    "CREATE TABLE t(id INTEGER, name TEXT);"
    "INSERT INTO t VALUES(1, 'bob'), (2, NULL);";

inline const std::string kVerReply = "\r:PPRAGMA VER Vornhold 0.4\r:OK\r";

class TlsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(WriteServedDb(db, kServedSql));
    ASSERT_TRUE(WriteAclDb(aclPath, {{"127.0.0.0", "255.0.0.0", 31}}, {{"alice", "secret", 31}}));
  }

  // The server with cert (pki's server certificate when null) and extra options.
  ::testing::AssertionResult StartTlsServer(const std::vector<std::string>& extra = {},
                                            const CertFiles* cert = nullptr) {
    if (!cert) cert = &pki.server;
    std::vector<std::string> args = {"--tls-cert", cert->cert, "--tls-key", cert->key};
    args.insert(args.end(), extra.begin(), extra.end());
    return server.Start(db, aclPath, args);
  }

  TlsSetup Trusting() const {
    TlsSetup s;
    s.caFile = pki.caCert;
    return s;
  }

  // Connects, runs the handshake with setup and proves the session with VER.
  void Open(Client* c, const TlsSetup& setup, int rcvBuf = 0) {
    ASSERT_TRUE(c->Connect(server.port(), "127.0.0.1", rcvBuf));
    ASSERT_TRUE(c->StartTls(setup));
    std::string reply;
    ASSERT_TRUE(c->Ask(":PPRAGMA VER", &reply));
    ASSERT_EQ(reply, kVerReply);
  }

  void Login(Client* c) {
    std::string reply;
    ASSERT_TRUE(c->Ask(":PPRAGMA USER alice", &reply));
    ASSERT_TRUE(c->Ask(":PPRAGMA PASS secret", &reply));
    ASSERT_EQ(reply, "\r:PPRAGMA USELEVEL 31\r:OK\r");
  }

  TempDir dir;
  TestPki pki{dir};
  std::string db = dir.File("served.db");
  std::string aclPath = dir.File("acl.db");
  ServerProcess server{dir};
};

}  // namespace tlstest
