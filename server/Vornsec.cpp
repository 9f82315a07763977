// The access-control store. Its three statements are prepared once, at their
// first use, and kept: every value taken from a caller is bound as a
// parameter, so no caller's text ever becomes SQL, and every use resets the
// statement before it returns, whatever the path, so no read lock or
// transaction outlives the call and every call reads the tables afresh. The connection keeps
// SQLite's default of no busy handler: while another process holds a lock, a request fails at once
// and grants nothing.
#include "Vornsec.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "Alloc.h"
#include "Engine.h"
#include "Files.h"
#include "Kdf.h"
#include "Sha224.h"
#include "Vorn.h"
#include "VornsecInternal.h"

namespace {

// Holds a digest text (56 digits and a terminator) with room to spare.
enum { kStoredBytes = 64 };

void Note(const char* message) {
  if (Log) Log("Vornsec", message, 0);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Null, or longer than a user name or password may be.
bool Unusable(const char* text) {
  return !text || strnlen(text, VORNSEC_MAX_NAME + 1) > VORNSEC_MAX_NAME;
}

const char* const kSql[kVornsecStatements] = {
    "Select Address,Mask,Level from Networks",
    "Select Level,Password from Users where UserName=?1",
    "Update Users set Password=?1 where UserName=?2 and Password=?3",
};

// One use of a kept statement: prepared at its first use (again after a
// failed prepare: a missing table, a locked schema), reset with its bindings
// cleared when the use ends. SQLite prepares a kept statement anew by itself
// when the file's schema changed since.
class Use {
 public:
  Use(Vornsec* sec, int which) : stmt_(sec->stmt[which]) {
    if (stmt_) return;
    const int rc =
        sqlite3_prepare_v3(sec->db, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    sec->failure = rc;
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
    sec->stmt[which] = stmt_;
  }
  ~Use() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_;
};

bool Bind(sqlite3_stmt* stmt, int index, const char* text) {
  // The texts outlive the use, and the use clears its bindings as it ends.
  return sqlite3_bind_text(stmt, index, text, -1, SQLITE_STATIC) == SQLITE_OK;
}

const char* Cell(sqlite3_stmt* stmt, int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

enum { kSaltBytes = 16, kKeyBytes = 32 };

void Hex(const unsigned char* bytes, size_t n, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  out[2 * n] = '\0';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads exactly n bytes of lower-case hexadecimal at p, followed by end.
bool ReadHex(const char* p, unsigned char* out, size_t n, char end) {
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexDigit(p[2 * i]);
    const int lo = hi < 0 ? -1 : HexDigit(p[2 * i + 1]);
    if (lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return p[2 * n] == end;
}

// The parts of a stored text in the PBKDF2 form; false for any other text.
bool ParseKdf(const char* stored, int* rounds, unsigned char* salt, unsigned char* key) {
  const size_t prefix = sizeof VORNSEC_KDF_PREFIX - 1;
  if (strncmp(stored, VORNSEC_KDF_PREFIX, prefix) != 0) return false;
  const char* p = stored + prefix;
  long long n = 0;
  int digits = 0;
  for (; IsDigit(*p) && digits < 9; ++p, ++digits) n = n * 10 + (*p - '0');
  if (digits == 0 || *p != '$' || n < 1 || n > VORNSEC_KDF_MAX_ROUNDS) return false;
  ++p;
  if (!ReadHex(p, salt, kSaltBytes, '$')) return false;
  p += 2 * kSaltBytes + 1;
  if (!ReadHex(p, key, kKeyBytes, '\0')) return false;
  *rounds = static_cast<int>(n);
  return true;
}

bool Derive(const char* pass, const unsigned char* salt, int rounds, unsigned char* key) {
  return KdfPbkdf2Sha256(pass, strlen(pass), salt, kSaltBytes, rounds, key, kKeyBytes) == 1;
}

// What a login of a name no row has costs: one derivation, as a real one.
void DeriveForNothing(const char* pass) {
  static const unsigned char kSalt[kSaltBytes] = {};
  unsigned char key[kKeyBytes];
  Derive(pass, kSalt, VORNSEC_KDF_ROUNDS, key);
}

// The stored text of the row of user whose password is pass, copied into
// out (VORNSEC_STORED_BYTES) with that row's level; the count of such rows.
// -1 when the table cannot be read (sec->failure then tells why).
int FindMatch(Vornsec* sec, const char* user, const char* pass, char* out, int* level) {
  Use stmt(sec, kVornsecUserLevel);
  if (!stmt) return -1;
  sqlite3_stmt* s = stmt.get();
  if (!Bind(s, 1, user)) return -1;
  int matches = 0;
  bool anyRow = false;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (!anyRow) {
      // SQLite reports a plain column under its declared name, so a table
      // that declares "level" or "LEVEL" is not an access-control table of
      // ours. Asked after the step: a schema changed since the last read is
      // only seen once the statement runs.
      const char* heading = sqlite3_column_name(s, 0);
      if (sqlite3_column_count(s) != 2 || !heading || strcmp(heading, "Level") != 0) return -1;
    }
    anyRow = true;
    const char* stored = Cell(s, 1);
    if (!VornsecPassMatches(stored, user, pass)) continue;
    if (++matches == 1) {
      snprintf(out, VORNSEC_STORED_BYTES, "%s", stored);
      *level = VornsecReadDecimal(Cell(s, 0));  // NULL reads as 0
    }
  }
  if (rc != SQLITE_DONE) {
    sec->failure = rc;
    return -1;
  }
  if (!anyRow && pass[0] != '\0') DeriveForNothing(pass);
  return matches;
}

}  // namespace

int VornsecReadDecimal(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long magnitude = 0;
  for (; IsDigit(*p); ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) return 0;
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}

Vornsec* VornsecOpen(const char* path) {
  Vornsec* sec = static_cast<Vornsec*>(VornMalloc(sizeof(Vornsec)));
  if (!sec) return nullptr;
  sec->db = nullptr;
  sec->failure = 0;
  for (sqlite3_stmt*& stmt : sec->stmt) stmt = nullptr;
  sec->logWindowMs = 0;
  sec->logLines = 0;
  sec->logSuppressed = 0;
  // The file holds password digests: one the store makes is its owner's
  // alone, as vornhold-acl makes it.
  if (path && FileCreatePrivate(path) < 0) {
    const std::string line =
        std::string("Sec db open error: cannot create ") + path + ": " + strerror(errno);
    Note(line.c_str());
    VornsecDestroy(sec);
    return nullptr;
  }
  if (!path || sqlite3_open(path, &sec->db) != SQLITE_OK || EngineHarden(sec->db) != 0) {
    std::string line = std::string("Sec db open error: ") + (path ? path : "(no path)") + ": " +
                       (sec->db ? sqlite3_errmsg(sec->db) : "out of memory");
    if (sec->db && sqlite3_system_errno(sec->db) != 0) {
      line += std::string(" (") + strerror(sqlite3_system_errno(sec->db)) + ")";
    }
    Note(line.c_str());
    VornsecDestroy(sec);  // sqlite3_close also takes a half-opened connection
    return nullptr;
  }
  Note("Sec db opened");
  return sec;
}

void VornsecDestroy(Vornsec* sec) {
  if (!sec) return;
  for (sqlite3_stmt* stmt : sec->stmt) sqlite3_finalize(stmt);
  sqlite3_close(sec->db);
  VornFree(sec);
}

int VornsecLogLine(Vornsec* sec, long long nowMs) {
  if (!sec) return 0;
  if (sec->logLines == 0 || nowMs - sec->logWindowMs >= VORNSEC_LOG_WINDOW_MS ||
      nowMs < sec->logWindowMs) {
    sec->logWindowMs = nowMs;
    sec->logLines = 0;
  }
  if (sec->logLines >= VORNSEC_LOG_LINES) {
    ++sec->logSuppressed;
    return -1;
  }
  ++sec->logLines;
  const int held = sec->logSuppressed;
  sec->logSuppressed = 0;
  return held;
}

const char* VornsecFailureText(int failure) {
  if (failure == 0) return nullptr;
  const int primary = failure & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? "locked" : "unreadable";
}

unsigned int VornsecIP2int(const char* text) {
  if (!text) return 0;
  // Each number is read as "%u" reads one: blanks before it skipped, an
  // optional sign (minus negates modulo 2^32), at least one decimal digit,
  // the value taken modulo 2^32. The dots must follow the digits directly.
  unsigned int part[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    while (IsBlank(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (!IsDigit(*p)) return 0;
    unsigned int value = 0;
    for (; IsDigit(*p); ++p) value = value * 10u + static_cast<unsigned int>(*p - '0');
    part[i] = negative ? 0u - value : value;
  }
  return ((part[0] * 256u + part[1]) * 256u + part[2]) * 256u + part[3];
}

int VornsecGetNetLevel(Vornsec* sec, const char* peer) {
  if (!sec || !sec->db) return 0;
  sec->failure = 0;
  Use stmt(sec, kVornsecNetworks);
  if (!stmt || sqlite3_column_count(stmt.get()) != 3) return 0;
  sqlite3_stmt* row = stmt.get();

  // The winner is the matching row with the greatest mask and, of equal
  // masks, the one returned last. Walking forward and letting a row replace
  // the best so far on an equal or greater mask picks exactly that row, so
  // the rows need not be held in memory. A mask of 0 never matches.
  const unsigned int peerAddress = VornsecIP2int(peer);
  unsigned int best = 0;
  int level = 0;
  int rc;
  while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
    const char* address = Cell(row, 0);
    const char* maskText = Cell(row, 1);
    const char* levelText = Cell(row, 2);
    if (!address || !maskText || !levelText) continue;  // a NULL cell: no match
    const unsigned int mask = VornsecIP2int(maskText);
    if (mask == 0 || mask < best) continue;
    if (((VornsecIP2int(address) ^ peerAddress) & mask) != 0) continue;
    level = VornsecReadDecimal(levelText);
    best = mask;
  }
  if (rc != SQLITE_DONE) {
    sec->failure = rc;
    return 0;
  }
  return level;
}

int VornsecMakeStored(char* out, const char* pass) {
  if (!out) return 0;
  if (!pass || pass[0] == '\0') {
    out[0] = '\0';
    return pass ? 1 : 0;
  }
  unsigned char salt[kSaltBytes];
  unsigned char key[kKeyBytes];
  if (KdfRandom(salt, sizeof salt) != 1 || !Derive(pass, salt, VORNSEC_KDF_ROUNDS, key)) {
    strcpy(out, "-");
    return 0;
  }
  char saltHex[2 * kSaltBytes + 1];
  char keyHex[2 * kKeyBytes + 1];
  Hex(salt, sizeof salt, saltHex);
  Hex(key, sizeof key, keyHex);
  snprintf(out, VORNSEC_STORED_BYTES, VORNSEC_KDF_PREFIX "%d$%s$%s", VORNSEC_KDF_ROUNDS, saltHex,
           keyHex);
  return 1;
}

int VornsecPassMatches(const char* stored, const char* user, const char* pass) {
  if (!stored || !user || !pass) return 0;
  if (pass[0] == '\0') return stored[0] == '\0' ? 1 : 0;
  int rounds = 0;
  unsigned char salt[kSaltBytes];
  unsigned char key[kKeyBytes];
  if (ParseKdf(stored, &rounds, salt, key)) {
    unsigned char derived[kKeyBytes];
    return Derive(pass, salt, rounds, derived) && KdfSame(derived, key, kKeyBytes) ? 1 : 0;
  }
  char old[kStoredBytes];
  VornsecDoSHA2(old, VORNSEC_SALT, user, pass);
  const size_t digits = 2 * SHA224_DIGEST_BYTES;
  if (old[0] == '-' || strlen(stored) != digits) return 0;
  return KdfSame(old, stored, digits);
}

int VornsecAdmitsAnyone(Vornsec* sec) {
  if (!sec || !sec->db) return -1;
  sec->failure = 0;
  Use stmt(sec, kVornsecNetworks);
  if (!stmt || sqlite3_column_count(stmt.get()) != 3) return -1;
  sqlite3_stmt* row = stmt.get();
  int rc;
  while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
    // The rows VornsecGetNetLevel can match, with a level above 0.
    const char* address = Cell(row, 0);
    const char* maskText = Cell(row, 1);
    const char* levelText = Cell(row, 2);
    if (!address || !maskText || !levelText) continue;
    if (VornsecIP2int(maskText) != 0 && VornsecReadDecimal(levelText) != 0) return 1;
  }
  if (rc != SQLITE_DONE) {
    sec->failure = rc;
    return -1;
  }
  return 0;
}

unsigned VornsecSharedMode(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

int VornsecGetUserLevel(Vornsec* sec, const char* user, const char* pass) {
  if (!sec || !sec->db || Unusable(user) || Unusable(pass)) return 0;
  sec->failure = 0;
  char stored[VORNSEC_STORED_BYTES];
  int level = 0;
  // No such user, or more than one row that the password opens: nothing.
  return FindMatch(sec, user, pass, stored, &level) == 1 ? level : 0;
}

void VornsecDoSHA2(char* out, const char* first, const char* second, const char* third) {
  if (!out) return;
  const char* inputs[] = {first, second, third};
  unsigned char digest[SHA224_DIGEST_BYTES];
  sha224_ctx ctx;
  bool ok = sha224_init(&ctx) == 1;
  for (const char* input : inputs) {
    if (ok && input) ok = sha224_update(&ctx, input, strlen(input)) == 1;
  }
  // final releases the context whatever happened before it.
  if (sha224_final(&ctx, digest) != 1) ok = false;
  if (!ok) {
    strcpy(out, "-");
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < SHA224_DIGEST_BYTES; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[2 * SHA224_DIGEST_BYTES] = '\0';
}

int VornsecNewPass(Vornsec* sec, const char* user, const char* newPass, const char* curPass) {
  if (!sec || !sec->db || Unusable(user) || Unusable(newPass) || Unusable(curPass)) return 0;
  sec->failure = 0;
  if (newPass[0] == '\0') return 0;
  char curText[VORNSEC_STORED_BYTES];
  int level = 0;
  if (FindMatch(sec, user, curPass, curText, &level) != 1) return 0;
  char newText[VORNSEC_STORED_BYTES];
  if (!VornsecMakeStored(newText, newPass)) return 0;
  Use stmt(sec, kVornsecNewPass);
  if (!stmt) return 0;
  sqlite3_stmt* s = stmt.get();
  if (!Bind(s, 1, newText) || !Bind(s, 2, user) || !Bind(s, 3, curText)) return 0;
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) {
    sec->failure = rc;
    return 0;
  }
  return sqlite3_changes(sec->db) == 1 ? 1 : 0;
}
