/*
 * Sets the scene of an end-to-end test in steps that build on each other: files, then the server
 * on them, then a logged-in client. Each helper returns the first failure it meets, so one
 * assertion in the test shows the underlying cause. Open asks the server for its port, so
 * StartServer has to succeed first.
 */
#include "RealServer.h"

#include "Printable.h"

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

AssertionResult RealServer::WriteFiles(const std::string& servedSql,
                                       const std::vector<NetworkRow>& networks,
                                       const std::vector<UserRow>& users) {
  if (!dir.ok()) return AssertionFailure() << "no temporary directory";
  AssertionResult served = WriteServedDb(db, servedSql);
  if (!served) return served;
  return WriteAclDb(acl, networks, users);
}

AssertionResult RealServer::StartServer(const std::vector<std::string>& extra) {
  return server.Start(db, acl, extra);
}

AssertionResult RealServer::LogIn(Client* c, const std::string& user, const std::string& password,
                                  int level) {
  std::string reply;
  AssertionResult ok = c->Ask(":PPRAGMA USER " + user, &reply);
  if (ok) ok = c->Ask(":PPRAGMA PASS " + password, &reply);
  if (!ok) return ok;
  const std::string granted = "\r:PPRAGMA USELEVEL ";
  // For kAnyLevel the prefix is enough; otherwise the whole reply must match, so level 3 is not
  // satisfied by a grant of 31.
  const bool right = level == kAnyLevel ? reply.rfind(granted, 0) == 0
                                        : reply == granted + std::to_string(level) + "\r:OK\r";
  if (right) return AssertionSuccess();
  return AssertionFailure() << "log-in of " << user << " answered '" << Printable(reply)
                            << "', not level " << level;
}

AssertionResult RealServer::Open(Client* c, int level, const char* from, int rcvBuf) {
  AssertionResult connected = c->Connect(server.port(), from, rcvBuf);
  if (!connected) return connected;
  return LogIn(c, kAlice.name, kAlice.password, level);
}
