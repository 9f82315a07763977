#include "Workers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// How long the switch to WAL waits for another process's lock on the file.
constexpr int kSwitchBusyMs = 5000;

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;
using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// The single text value of a one-row statement such as a pragma, or false
// with the engine's message.
bool ReadText(sqlite3* db, const char* sql, std::string* value, std::string* error) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Stmt stmt(raw, sqlite3_finalize);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  *value = text ? reinterpret_cast<const char*>(text) : "";
  return true;
}

// The engine names modes in lower case; the log names them as its pragma
// documentation does, in upper case.
std::string Upper(std::string mode) {
  for (char& ch : mode) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return mode;
}

}  // namespace

int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int ReservePort(const char* address, int port, int* bound, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + strerror(errno);
    return -1;
  }
  int one = 1;
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
    *error = std::string("cannot listen on ") + address + ": not an IPv4 address";
    close(fd);
    return -1;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = "cannot listen on port " + std::to_string(port) +
             (strcmp(address, "0.0.0.0") == 0 ? "" : std::string(" at ") + address) + ": " +
             strerror(errno);
    close(fd);
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

bool SetJournalMode(const char* path, const std::string& mode, std::string* note,
                    std::string* error) {
  note->clear();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(path, &raw);
  Db db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    *error = std::string("cannot open the database ") + path + ": " +
             (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return false;
  }
  sqlite3_busy_timeout(db.get(), kSwitchBusyMs);
  std::string was;
  std::string why;
  // Opening reads nothing of the file; the schema read tells a file that is
  // not a database.
  if (!ReadText(db.get(), "SELECT count(*) FROM sqlite_master", &was, &why) ||
      !ReadText(db.get(), "PRAGMA journal_mode", &was, &why)) {
    *error = std::string("the database ") + path + " cannot be used: " + why;
    return false;
  }
  if (was == mode) return true;
  // The mode is a keyword the caller checked, never outside text.
  const std::string set = "PRAGMA journal_mode=" + mode;
  std::string now;
  if (!ReadText(db.get(), set.c_str(), &now, &why) || now != mode) {
    *error = std::string("cannot switch the database ") + path + " to journal mode '" + mode +
             "': " + (why.empty() ? "the journal mode stayed '" + now + "'" : why);
    return false;
  }
  *note = std::string("switched the database ") + path + " from journal mode " + Upper(was) +
          " to " + Upper(mode) + "; the mode stays in the file";
  return true;
}

int ClientShare(int maxClients, int workers, int worker) {
  if (workers < 1) return maxClients;
  return maxClients / workers + (worker < maxClients % workers ? 1 : 0);
}
