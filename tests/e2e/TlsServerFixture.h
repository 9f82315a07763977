// The fixture of the TLS end-to-end tests: certificates made for the test
// (TestPki), a served database with a small table, an access-control file
// admitting loopback with user alice, and the real server started with TLS.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RealServer.h"
#include "TestPki.h"

namespace tlstest {

inline const char* const kServedSql =
    "CREATE TABLE t(id INTEGER, name TEXT);"
    "INSERT INTO t VALUES(1, 'bob'), (2, NULL);";

class TlsE2e : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(WriteFiles(kServedSql));
  }

  // The server with cert (pki's server certificate when null) and extra options.
  ::testing::AssertionResult StartTlsServer(const std::vector<std::string>& extra = {},
                                            const CertFiles* cert = nullptr) {
    if (!cert) cert = &pki.server;
    std::vector<std::string> args = {"--tls-cert", cert->cert, "--tls-key", cert->key};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartServer(args);
  }

  TlsSetup Trusting() const {
    TlsSetup s;
    s.caFile = pki.caCert;
    return s;
  }

  // Connects, runs the handshake with setup and proves the session with VER.
  void OpenTls(Client* c, const TlsSetup& setup, int rcvBuf = 0) {
    ASSERT_TRUE(c->Connect(server.port(), "127.0.0.1", rcvBuf));
    ASSERT_TRUE(c->StartTls(setup));
    std::string reply;
    ASSERT_TRUE(c->Ask(":PPRAGMA VER", &reply));
    ASSERT_EQ(reply, kVerReply);
  }

  TestPki pki{dir};
};

}  // namespace tlstest
