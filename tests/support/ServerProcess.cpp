/*
 * Builds the databases an end-to-end test needs, runs the server on them and talks to it as a
 * loopback client. The server's output goes to a log file, from which Start learns the port and
 * tests check later events. On the client side ReadSome appends arriving bytes to pending_, and
 * the reply readers take complete units off its front, so bytes beyond one reply wait for the next
 * call. Once StartTls has set ssl_, Send and ReadSome go through it, while the buffer and the
 * readers stay the same.
 */
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Clock.h"
#include "Printable.h"
#include "SqliteScratch.h"

#ifndef VORNHOLD_BIN
#define VORNHOLD_BIN "vornhold"
#endif

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Hashes the fixed prefix, the user name and the password, joined without separators, with SHA-224
// and returns 56 upper-case hex digits. As the name is part of the input, one password gives
// different digests for different users. An empty result means the hash failed.
std::string PasswordDigest(const std::string& user, const std::string& password) {
  std::string input = std::string("DrovenFlask") + user + password;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha224(), nullptr) != 1) {
    return "";
  }
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, "%02X", digest[i]);
    hex += buf;
  }
  return hex;
}

namespace {

// Binds texts to ?1, ?2 and so on, and level to the parameter after them: with two texts the level
// is ?3. The statement must number its parameters in that order.
AssertionResult InsertRow(sqlite3* db, const char* sql, const std::vector<std::string>& texts,
                          int level) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return AssertionFailure() << "prepare failed: " << sqlite3_errmsg(db);
  }
  int i = 1;
  for (const std::string& t : texts) sqlite3_bind_text(stmt, i++, t.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, i, level);
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return AssertionFailure() << "insert failed: " << sqlite3_errmsg(db);
  return AssertionSuccess();
}

}  // namespace

AssertionResult WriteAclDb(const std::string& path, const std::vector<NetworkRow>& networks,
                           const std::vector<UserRow>& users) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, so it is closed here too.
    sqlite3_close(db);
    return AssertionFailure() << "cannot open " << path;
  }
  // With IF NOT EXISTS, a second call on the same path adds rows to the tables already there.
  AssertionResult r = Exec(db,
                           "CREATE TABLE IF NOT EXISTS Networks(Address TEXT, Mask TEXT, "
                           "Level INTEGER);"
                           "CREATE TABLE IF NOT EXISTS Users(UserName TEXT, Password TEXT, "
                           "Level INTEGER);");
  for (const NetworkRow& n : networks) {
    // Stopping at the first failure keeps its message in r.
    if (!r) break;
    r = InsertRow(db, "INSERT INTO Networks(Address, Mask, Level) VALUES(?1, ?2, ?3)",
                  {n.address, n.mask}, n.level);
  }
  for (const UserRow& u : users) {
    if (!r) break;
    // An empty password is stored as empty text, not as the digest of the prefix and name.
    std::string stored = u.password.empty() ? "" : PasswordDigest(u.name, u.password);
    r = InsertRow(db, "INSERT INTO Users(UserName, Password, Level) VALUES(?1, ?2, ?3)",
                  {u.name, stored}, u.level);
  }
  sqlite3_close(db);
  // Private, as vornhold-acl makes it: the server warns about any other mode.
  if (r && chmod(path.c_str(), 0600) != 0) return AssertionFailure() << "cannot chmod " << path;
  return r;
}

AssertionResult WriteServedDb(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return AssertionFailure() << "cannot open " << path;
  }
  AssertionResult r = Exec(db, sql);
  sqlite3_close(db);
  return r;
}

AssertionResult ServerProcess::Launch(const std::vector<std::string>& extra) {
  if (child_.running()) return AssertionFailure() << "server already running";
  if (dir_.path().empty()) return AssertionFailure() << "no temporary directory";
  // Shared by all ServerProcess objects in the test program, so a restart gets a log name of its
  // own and Start cannot pick up the port line of an earlier launch from it.
  static int serial = 0;
  logPath_ = dir_.File("vornhold-" + std::to_string(++serial) + ".log");
  const int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return AssertionFailure() << "cannot create " << logPath_;
  ChildSpec spec;
  spec.path = VORNHOLD_BIN;
  spec.args = extra;
  spec.stdio[1] = log;
  spec.stdio[2] = log;
  spec.descriptorLimit = descriptorLimit_;
  std::string why;
  const bool started = child_.Start(spec, &why);
  // The child writes through its own copies; this one is closed whether or not the start
  // succeeded.
  close(log);
  if (!started) return AssertionFailure() << why;
  return AssertionSuccess();
}

AssertionResult ServerProcess::Start(const std::string& db, const std::string& acl,
                                     const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {"--db", db, "--acl", acl, "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  AssertionResult launched = Launch(args);
  if (!launched) return launched;
  // Sanitizer builds start slowly; the bound is generous, the usual wait short.
  const std::string marker = "listening on port ";
  long long deadline = ClockNowMs() + 20000;
  for (;;) {
    std::string log = LogText();
    size_t at = log.find(marker);
    if (at != std::string::npos) {
      size_t end = log.find('\n', at);
      // The port is read only from a finished line: a log caught in mid-write could show 41 where
      // 41000 is coming.
      if (end != std::string::npos) {
        port_ = atoi(log.c_str() + at + marker.size());
        if (port_ > 0) return AssertionSuccess();
        return AssertionFailure() << "bad port in log:\n" << log;
      }
    }
    // Tested after the log, and the log is read again for the message, because the server may have
    // written its last lines after the copy above was taken.
    if (child_.Wait(0)) {
      return AssertionFailure() << "vornhold ended before listening; log:\n" << LogText();
    }
    if (ClockNowMs() > deadline) {
      return AssertionFailure() << "no 'listening on port' line within 20 s; log:\n" << log;
    }
    SleepMs(5);
  }
}

// Returns -1 when the server has not ended in time.
int ServerProcess::WaitForExit(int timeoutMs) {
  return child_.Wait(timeoutMs) ? child_.exitCode() : -1;
}

// For a server that has already ended this returns its exit code without sending a signal; -2
// means that child_.Stop reported failure.
int ServerProcess::Stop(int sig, int timeoutMs) {
  if (!child_.running()) return child_.exitCode();
  return child_.Stop(sig, timeoutMs) ? child_.exitCode() : -2;
}

std::string ServerProcess::LogText() const {
  return ReadWholeFile(logFile_.empty() ? logPath_ : logFile_);
}

int ServerProcess::CountInLog(const std::string& text) const {
  std::string log = LogText();
  int count = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Succeeds when the whole log holds at least count matches, old ones included; to await a new
// event, pass the earlier count plus one. The log is looked at before the clock, so a time-out of
// 0 still checks once.
AssertionResult ServerProcess::WaitForLog(const std::string& text, int count, int timeoutMs) const {
  long long deadline = ClockNowMs() + timeoutMs;
  for (;;) {
    if (CountInLog(text) >= count) return AssertionSuccess();
    if (ClockNowMs() >= deadline) {
      return AssertionFailure() << "log did not show '" << text << "' " << count
                                << " time(s) within " << timeoutMs << " ms; log:\n"
                                << LogText();
    }
    SleepMs(5);
  }
}

AssertionResult Client::Connect(int port, const char* from, int rcvBuf) {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return AssertionFailure() << "socket: " << strerror(errno);
  // Set before connect, because the TCP handshake settles the window scaling from the buffer size.
  if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    close(fd);
    return AssertionFailure() << "bind to " << from << ": " << strerror(e);
  }
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    return AssertionFailure() << "connect to port " << port << ": " << strerror(e);
  }
  fd_ = fd;
  pending_.clear();
  return AssertionSuccess();
}

AssertionResult Client::Send(const std::string& bytes) {
  if (fd_ < 0) return AssertionFailure() << "not connected";
  size_t off = 0;
  // With TLS this loop sends everything and the plain loop below finds nothing left; without TLS
  // it is skipped.
  while (ssl_ && off < bytes.size()) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry would distort its
    // answer.
    ERR_clear_error();
    const int w = SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off));
    if (w <= 0) return AssertionFailure() << "TLS send failed (" << SSL_get_error(ssl_, w) << ")";
    off += static_cast<size_t>(w);
  }
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
    ssize_t w = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return AssertionFailure() << "send: " << strerror(errno);
    off += static_cast<size_t>(w);
  }
  return AssertionSuccess();
}

namespace {

// Bounds every blocking call on fd to ms (at least 1).
void SetSocketTimeouts(int fd, long long ms) {
  if (ms < 1) ms = 1;
  timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Takes the newest queued error and empties the queue, so that a later failure does not report
// this one.
std::string TlsReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "no reason given";
}

}  // namespace

// Appends one chunk of at most 64 KiB. False with *closed unset means that no data could be had in
// time; with it set, the connection ended or failed. Callers pass one absolute deadline through
// their loops, so a trickle of small chunks does not prolong the wait.
bool Client::ReadSome(std::string* into, long long deadline, bool* closed) {
  *closed = false;
  long long left = deadline - ClockNowMs();
  if (left <= 0) return false;
  char buf[65536];
  // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could wait in
  // vain while they are ready.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r <= 0) return false;
  }
  ssize_t n;
  if (ssl_) {
    // A record may arrive in pieces; the socket's time-out bounds the wait.
    SetSocketTimeouts(fd_, deadline - ClockNowMs());
    ERR_clear_error();
    const int r = SSL_read(ssl_, buf, sizeof buf);
    if (r <= 0) {
      const int e = SSL_get_error(ssl_, r);
      // These are the socket's time-out showing through OpenSSL; any other result, an orderly TLS
      // close included, counts as the end.
      if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && errno == EAGAIN)) return false;
      *closed = true;
      return false;
    }
    n = r;
  } else {
    n = recv(fd_, buf, sizeof buf, 0);
  }
  if (n <= 0) {
    *closed = true;
    return false;
  }
  into->append(buf, static_cast<size_t>(n));
  return true;
}

// Needs a connected socket. The server's certificate is verified only if setup names a CA file,
// and the client presents its own only if setup names one. On failure ctx_ stays set until Close
// frees it.
AssertionResult Client::StartTls(const TlsSetup& setup, int timeoutMs) {
  if (fd_ < 0) return AssertionFailure() << "not connected";
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return AssertionFailure() << "SSL_CTX_new: " << TlsReason();
  if (!setup.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, setup.caFile.c_str(), nullptr) != 1) {
      return AssertionFailure() << "cannot load " << setup.caFile << ": " << TlsReason();
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  if (!setup.certFile.empty() &&
      (SSL_CTX_use_certificate_chain_file(ctx_, setup.certFile.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx_, setup.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
    return AssertionFailure() << "cannot load " << setup.certFile << ": " << TlsReason();
  }
  // The session writes with write(), which raises SIGPIPE when the server
  // has already closed: a refused peer must fail the test, not end it.
  signal(SIGPIPE, SIG_IGN);
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return AssertionFailure() << "SSL_new: " << TlsReason();
  // The socket still belongs to fd_: freeing the session does not close it.
  SSL_set_fd(ssl_, fd_);
  // The host name is sent to the server in any case, but compared with the certificate only when a
  // CA file makes verification active.
  SSL_set_tlsext_host_name(ssl_, setup.host.c_str());
  if (!setup.caFile.empty()) SSL_set1_host(ssl_, setup.host.c_str());
  // SSL_connect blocks, and these limits apply to each of its reads and writes.
  SetSocketTimeouts(fd_, timeoutMs);
  ERR_clear_error();
  if (SSL_connect(ssl_) != 1) {
    // The verification result names the exact certificate problem, where the error queue has only
    // a general one.
    const long verify = SSL_get_verify_result(ssl_);
    std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : TlsReason();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return AssertionFailure() << "TLS handshake failed: " << why;
  }
  return AssertionSuccess();
}

std::string Client::PeerCommonName() const {
  if (!ssl_) return "";
  // get1 returns a reference of our own, hence the X509_free below.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return "";
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

// Obtains a genuine ClientHello without a network: the session reads from an empty memory buffer,
// so SSL_connect writes its first message to the other one and stops for want of an answer.
std::string Client::ClientHelloBytes() {
  std::string hello;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The session now owns both buffers and SSL_free releases them, so the bytes are copied out
    // before that.
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "localhost");
    (void)SSL_connect(ssl);  // writes the ClientHello, then wants the answer
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    if (n > 0) hello.assign(data, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

AssertionResult Client::ReadReply(std::string* reply, char term, int timeoutMs) {
  reply->clear();
  if (fd_ < 0) return AssertionFailure() << "not connected";
  const std::string end = std::string(":OK") + term;
  long long deadline = ClockNowMs() + timeoutMs;
  size_t from = 0;
  for (;;) {
    for (size_t at = pending_.find(end, from); at != std::string::npos;
         at = pending_.find(end, at + 1)) {
      // The end mark counts only as a line of its own, at the very start or right after term. With
      // '\r', "a\r:OK\r" ends a reply but "a:OK\r" does not.
      if (at == 0 || pending_[at - 1] == term) {
        *reply = pending_.substr(0, at + end.size());
        pending_.erase(0, at + end.size());
        return AssertionSuccess();
      }
    }
    // The mark may be split between two reads, so the search backs up by its length: with 10 bytes
    // held and a 4-byte mark it resumes at 6, before any unfinished mark could begin.
    from = pending_.size() >= end.size() ? pending_.size() - end.size() : 0;
    bool closed = false;
    // On failure the partial reply stays in pending_, and a later read continues from it.
    if (!ReadSome(&pending_, deadline, &closed)) {
      return AssertionFailure() << (closed ? "connection ended" : "time-out")
                                << " before the end line; got: '" << Printable(pending_) << "'";
    }
  }
}

// For line mode only: the request ends in a line feed and the reply is expected to end its lines
// with '\r'.
AssertionResult Client::Ask(const std::string& request, std::string* reply, int timeoutMs) {
  AssertionResult sent = Send(request + "\n");
  if (!sent) return sent;
  return ReadReply(reply, '\r', timeoutMs);
}

AssertionResult Client::ReadBytes(size_t n, std::string* bytes, int timeoutMs) {
  long long deadline = ClockNowMs() + timeoutMs;
  // Bytes left over from earlier reads count first, so this may return without touching the
  // socket.
  while (pending_.size() < n) {
    bool closed = false;
    if (!ReadSome(&pending_, deadline, &closed)) {
      return AssertionFailure() << (closed ? "connection ended" : "time-out") << " after "
                                << pending_.size() << " of " << n << " bytes: '"
                                << Printable(pending_) << "'";
    }
  }
  *bytes = pending_.substr(0, n);
  pending_.erase(0, n);
  return AssertionSuccess();
}

AssertionResult Client::ReadDecoded(WireReply* reply, char term, int timeoutMs) {
  long long deadline = ClockNowMs() + timeoutMs;
  for (;;) {
    size_t used = 0;
    // Each round decodes from the start of pending_ again; nothing is removed until a whole reply
    // is there, and then only the bytes it used.
    switch (DecodeMachineReply(pending_, term, reply, &used)) {
      case WireStatus::Complete:
        pending_.erase(0, used);
        return AssertionSuccess();
      case WireStatus::Malformed:
        return AssertionFailure() << "not a reply in the machine layout: '" << Printable(pending_)
                                  << "'";
      case WireStatus::Incomplete:
        // Leaves only the switch; the loop goes on to read more.
        break;
    }
    bool closed = false;
    if (!ReadSome(&pending_, deadline, &closed)) {
      return AssertionFailure() << (closed ? "connection ended" : "time-out")
                                << " inside a reply: '" << Printable(pending_) << "'";
    }
  }
}

// Here the end of the connection is the success, a reset included. The bytes are handed over and
// the buffer emptied in either case.
AssertionResult Client::ReadToClose(std::string* bytes, int timeoutMs) {
  long long deadline = ClockNowMs() + timeoutMs;
  for (;;) {
    bool closed = false;
    if (!ReadSome(&pending_, deadline, &closed)) {
      *bytes = pending_;
      pending_.clear();
      if (closed) return AssertionSuccess();
      return AssertionFailure() << "connection still open after " << timeoutMs << " ms; got: '"
                                << Printable(*bytes) << "'";
    }
  }
}

void Client::ShutdownWrite() {
  // Closes only the sending direction: the server sees the end of input while its replies can
  // still be read.
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void Client::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close send a reset instead of an orderly end.
  linger lg = {1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  Close();
}

// May be called repeatedly, also when nothing is open: OpenSSL's free functions accept null, and
// each member returns to its empty state.
void Client::Close() {
  SSL_free(ssl_);  // no close_notify: the server sees the socket close
  ssl_ = nullptr;
  SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

std::vector<pid_t> ServerProcess::ChildPids() const {
  std::vector<pid_t> pids;
  // The kernel keeps this list per thread, so it names the children created by the server's main
  // thread.
  std::ifstream in("/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) +
                   "/children");
  long pid = 0;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

long ServerProcess::RssKb() const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 6 characters of "VmRSS:"; atol passes over the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

long ServerProcess::CpuMs() const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; fields count from after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space, so the first word read is field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += atol(field.c_str());  // utime, stime
  }
  // Turns clock ticks into milliseconds: at 100 ticks a second, 250 ticks give 2500 ms.
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// Reads the log once without waiting and returns -1 while the line is absent, so a caller may need
// WaitForLog first.
int ServerProcess::metricsPort() const {
  const std::string log = LogText();
  const std::string marker = "metrics on 127.0.0.1:";
  const size_t at = log.find(marker);
  return at == std::string::npos ? -1 : atoi(log.c_str() + at + marker.size());
}
