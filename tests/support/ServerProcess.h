// The real server for tests: SQLite files for the served and access-control
// databases, the real vornhold kept running (a ChildProcess) on a port it
// picks itself, and Client, a loopback client that speaks the line protocol,
// plain or over TLS. Every wait is bounded and fails with what arrived. The
// end-to-end tests reach all of it through their fixture, RealServer.h.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "WireReply.h"

struct NetworkRow {
  std::string address;
  std::string mask;
  int level;
};

struct UserRow {
  std::string name;
  std::string password;  // empty: stored as the empty text (no password)
  int level;
};

// The stored form of a password: uppercase hex SHA-224 of salt, name and
// password, computed here independently of the server's own code.
std::string PasswordDigest(const std::string& user, const std::string& password);

// Creates (or adds to) an access-control database with the tables the server
// reads: Networks(Address, Mask, Level) and Users(UserName, Password, Level).
::testing::AssertionResult WriteAclDb(const std::string& path,
                                      const std::vector<NetworkRow>& networks,
                                      const std::vector<UserRow>& users);

// Runs sql against the SQLite file at path (created when missing).
::testing::AssertionResult WriteServedDb(const std::string& path, const std::string& sql);

// The real vornhold binary with its stderr (the log) in a file.
class ServerProcess {
 public:
  explicit ServerProcess(const TempDir& dir) : dir_(dir) {}
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts vornhold --db db --acl acl --port 0 extraArgs..., then waits for
  // its "listening on port N" line. Fails with the log when it exits first
  // or the line does not come.
  ::testing::AssertionResult Start(const std::string& db, const std::string& acl,
                                   const std::vector<std::string>& extraArgs = {});
  // Starts vornhold with exactly these arguments and does not wait.
  ::testing::AssertionResult Launch(const std::vector<std::string>& args);

  // Waits up to timeoutMs for the process to end by itself; its exit status,
  // or -1 (still running, or killed by a signal).
  int WaitForExit(int timeoutMs = 10000);
  // Sends sig and waits for the end: the exit status, -1 on a signal death,
  // -2 when it did not end in time (then it is killed).
  int Stop(int sig = SIGTERM, int timeoutMs = 10000);

  // The next Launch or Start runs the server with RLIMIT_NOFILE (soft and
  // hard) set to n, so that it cannot raise it; 0 leaves the limit inherited.
  void LimitDescriptors(int n) { descriptorLimit_ = n; }
  // Reads the log from path (the server's --log-file) instead of its
  // standard error, from the next Start or LogText on.
  void ReadLogFrom(const std::string& path) { logFile_ = path; }

  int port() const { return port_; }
  // The port of the metrics side from the "metrics on ADDR:PORT" line that
  // comes before "listening on port"; -1 without --metrics.
  int metricsPort() const;
  pid_t pid() const { return child_.pid(); }
  // From /proc: the running server's resident memory in KiB, and the CPU
  // time it has used (user and system) in milliseconds; -1 when unreadable.
  long RssKb() const;
  long CpuMs() const;
  // The running server's child processes (its workers and the metrics
  // process, with --workers), as the kernel lists them.
  std::vector<pid_t> ChildPids() const;
  std::string LogText() const;
  // Waits until the log holds text at least count times.
  ::testing::AssertionResult WaitForLog(const std::string& text, int count = 1,
                                        int timeoutMs = 10000) const;
  int CountInLog(const std::string& text) const;

 private:
  const TempDir& dir_;
  std::string logPath_;
  std::string logFile_;  // set by ReadLogFrom
  ChildProcess child_;   // killed (SIGKILL) when the object goes
  int port_ = -1;
  int descriptorLimit_ = 0;
};

struct ssl_st;
struct ssl_ctx_st;

// How a Client speaks TLS.
struct TlsSetup {
  std::string caFile;    // the authorities to trust; empty: the server is not verified
  std::string certFile;  // a client certificate and its key, or empty
  std::string keyFile;
  std::string host = "localhost";  // sent as the server name and checked against its certificate
};

// A loopback TCP client, plain or over TLS (StartTls). Reads are bounded waits
// over poll().
class Client {
 public:
  Client() = default;
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to 127.0.0.1:port from the local address from (port chosen by
  // the kernel). rcvBuf > 0 sets a small receive buffer first, so that a peer
  // that stops reading soon stops the server's sends.
  ::testing::AssertionResult Connect(int port, const char* from = "127.0.0.1", int rcvBuf = 0);

  ::testing::AssertionResult Send(const std::string& bytes);
  // Reads one reply: everything up to and including the end line ":OK" term,
  // where the end line starts the reply or follows a term byte. Bytes behind
  // it stay for the next read.
  ::testing::AssertionResult ReadReply(std::string* reply, char term = '\r', int timeoutMs = 10000);
  // Reads one reply in the machine layout as a reader that honours the frame
  // does (WireReply.h); fails with the bytes when they are not such a reply.
  ::testing::AssertionResult ReadDecoded(WireReply* reply, char term = '\r', int timeoutMs = 10000);
  // Sends request + "\n" and reads its reply in line mode.
  ::testing::AssertionResult Ask(const std::string& request, std::string* reply,
                                 int timeoutMs = 10000);
  // Reads exactly n bytes.
  ::testing::AssertionResult ReadBytes(size_t n, std::string* bytes, int timeoutMs = 10000);
  // Reads until the server ends the connection (orderly close or reset); all
  // bytes that came first land in bytes.
  ::testing::AssertionResult ReadToClose(std::string* bytes, int timeoutMs = 10000);

  // Runs a TLS handshake over the connection, waiting at most timeoutMs;
  // from then on every send and read goes through the session. Fails with
  // the library's reason (an untrusted or expired certificate, a wrong name).
  ::testing::AssertionResult StartTls(const TlsSetup& setup, int timeoutMs = 10000);
  // The common name of the server's certificate ("" before StartTls).
  std::string PeerCommonName() const;
  // The bytes of a TLS ClientHello for localhost: sent raw, they open a
  // handshake that never goes on.
  static std::string ClientHelloBytes();

  void ShutdownWrite();
  // Closes with a reset instead of a FIN (linger on, 0 seconds).
  void Reset();
  void Close();
  int fd() const { return fd_; }

 private:
  // Appends what arrives before deadline; false on time-out, close or error
  // (closed tells which).
  bool ReadSome(std::string* into, long long deadline, bool* closed);

  int fd_ = -1;
  std::string pending_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
};
