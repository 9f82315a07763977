// Vornsec: the access-control store. A SQLite file of its own with the tables
// Networks (Address, Mask, Level) and Users (UserName, Password, Level) that
// grants network levels to peers and user levels to logins, and changes
// passwords. Its statements stay prepared, but no row is cached: every call
// reads the tables afresh, and none holds a lock once it returns. Every
// failed query gives 0 (fail closed); no database error text leaves here.
#pragma once

struct sqlite3;
struct sqlite3_stmt;

// The store's statements, kept prepared in Vornsec::stmt.
enum { kVornsecNetworks, kVornsecUserLevel, kVornsecNewPass, kVornsecStatements };

// The salt that every stored password digest begins with. It is part of the
// access-control file format: changing it invalidates every stored password.
#define VORNSEC_SALT "DrovenFlask"

// Longest user name and password, in bytes before the terminator.
enum { VORNSEC_MAX_NAME = 32 };

// How a password is stored: "pbkdf2-sha256$" rounds "$" salt "$" key, the
// rounds in decimal, the salt (16 random bytes, one per user and password)
// and the key (PBKDF2-HMAC-SHA256 of the password, 32 bytes) in lower-case
// hexadecimal; or the empty text for an empty password. The older form, 56
// upper-case digits of the SHA-224 of VORNSEC_SALT, the user name and the
// password, is still accepted at login; a password changed with
// VornsecNewPass is stored in the new form. New passwords get
// VORNSEC_KDF_ROUNDS rounds; a stored text keeps the count it was made with,
// so raising the constant leaves existing passwords valid. One login costs
// about 7 ms of the server's one thread at 30000 rounds.
#define VORNSEC_KDF_PREFIX "pbkdf2-sha256$"
enum { VORNSEC_KDF_ROUNDS = 30000, VORNSEC_KDF_MAX_ROUNDS = 10000000 };
// Room for a stored text and its terminator.
enum { VORNSEC_STORED_BYTES = 160 };

// Writes into out (VORNSEC_STORED_BYTES) the stored form of pass with a fresh
// random salt. 1, or 0 (no random bytes, or the derivation failed: out is
// then "-", which no stored text equals).
int VornsecMakeStored(char* out, const char* pass);

// Whether pass is the password of user that stored (a Password cell) holds,
// in either form; a null or malformed stored text matches nothing. 1 or 0.
int VornsecPassMatches(const char* stored, const char* user, const char* pass);

// Owns db, the connection to the access-control database. Made by VornsecOpen,
// released by VornsecDestroy; the server record owns the handle and every
// client record borrows it.
struct Vornsec {
  sqlite3* db;
  // How the last level query or password change met the file: 0 when it was
  // read, else the engine's result code for why it could not be (another
  // process holds a lock, a table is missing, the file is not a database).
  // Lets a caller tell the operator why a peer or a login got nothing.
  int failure;
  // Prepared at first use, reset after every use, finalized by VornsecDestroy
  // before the connection closes; null until prepared.
  sqlite3_stmt* stmt[kVornsecStatements];
  // The failed-login log lines of the window that began at logWindowMs
  // (ClockNowMs): how many went out, and how many were held back since the
  // last one that went out (VornsecLogLine).
  long long logWindowMs;
  int logLines;
  int logSuppressed;
};

// At most this many failed-login lines per window of this many ms.
enum { VORNSEC_LOG_LINES = 10, VORNSEC_LOG_WINDOW_MS = 10000 };

// Whether a failed-login line may be logged at nowMs (ClockNowMs): -1 when
// this window's lines are used up (the line is counted as held back), else
// the number of lines held back before it, which the line reports.
int VornsecLogLine(Vornsec* sec, long long nowMs);

// The operator's word for a failure code of the store: "locked" for a lock
// held elsewhere, else "unreadable"; null for 0.
const char* VornsecFailureText(int failure);

// Opens (creating if missing) the store at path. Logs "Sec db opened" or
// "Sec db open error" through Log (module "Vornsec", 0). Null on failure.
Vornsec* VornsecOpen(const char* path);

// Closes the connection and frees the handle. Accepts null.
void VornsecDestroy(Vornsec* sec);

// Dotted-quad text to a number as "%u.%u.%u.%u" reads it, components carrying
// modulo 2^32 (1.2.3.256 == 1.2.4.0); trailing text ignored; 0 when fewer than
// four numbers can be read (or text is null).
unsigned int VornsecIP2int(const char* text);

// The network level of a peer's dotted-quad address: the matching Networks
// row with the numerically greatest mask wins (rows visited from the last one
// returned, so of equal masks the later row wins); a level-0 match still wins;
// a mask of 0 or one that does not parse never matches. Rows with a NULL cell
// never match. 0 when nothing matches or the read fails.
int VornsecGetNetLevel(Vornsec* sec, const char* peer);

// Whether any peer can be admitted at all: 1 when some Networks row that
// VornsecGetNetLevel can match grants a level above 0, 0 when none does, -1
// when the table cannot be read (sec->failure says why). The server's
// start-up warning asks it; nothing else is checked.
int VornsecAdmitsAnyone(Vornsec* sec);

// The permission bits (07777) of the file at path when its group or others
// may read, write or run it, else 0 (also when it cannot be looked at). The
// file holds a derived password per user: anyone who can read it can try
// passwords offline, anyone who can write it can grant themselves any level.
unsigned VornsecSharedMode(const char* path);

// The user level of a login, or 0: exactly one Users row with this name whose
// Password matches (VornsecPassMatches; the empty text for an empty password),
// its level column reported under the heading "Level" exactly. A name that no
// row has costs a derivation all the same, so the time taken does not tell
// which names exist. Names or passwords over
// 32 bytes give 0 without a query. A NULL level reads as 0.
int VornsecGetUserLevel(Vornsec* sec, const char* user, const char* pass);

// Writes into out (at least 57 bytes) the SHA-224 of the non-null inputs
// concatenated in order, as 56 uppercase hexadecimal digits and a NUL.
// Callers pass VORNSEC_SALT, the user name and the password. If the digest
// cannot be computed, out receives "-", which no stored password equals.
void VornsecDoSHA2(char* out, const char* first, const char* second, const char* third);

// Stores newPass for user (VornsecMakeStored) in the one row of that user
// whose Password matches curPass (the empty text when curPass is empty), in
// either stored form. Returns 1 when exactly one row changed, else 0. 0
// without a query for an empty newPass or any text over 32 bytes.
int VornsecNewPass(Vornsec* sec, const char* user, const char* newPass, const char* curPass);
