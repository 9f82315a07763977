// vornhold-acl: the operator's tool for the access-control database that
// vornhold reads at every admission and login. It creates the two tables and
// adds, lists and removes networks and users. Passwords are read from a prompt
// without echo or from standard input, never from the command line, and are
// stored only in the derived form the server compares against (Vornsec.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Options.h"
#include "Vorn.h"
#include "Vornsec.h"
#include "VornsecInternal.h"
#include "Wire.h"

namespace {

// Exit statuses: 0 done, 1 the database refused or failed, 2 a usage error.
enum { kOk = 0, kFailed = 1, kUsage = 2 };

// Takes null for either text, since passing null to %s is undefined. The third argument is part of
// the callback's shape and is ignored here.
void LogToStderr(const char* module, const char* message, int) {
  fprintf(stderr, "%s: %s\n", module ? module : "", message ? message : "");
}

void PrintUsage(FILE* out) {
  fprintf(out,
          "Usage: vornhold-acl ACL_DB COMMAND [ARGS]\n"
          "\n"
          "Manages the access-control database that vornhold --acl ACL_DB reads. The\n"
          "server reads it afresh at every connection and login, so changes take effect\n"
          "at once, without a restart.\n"
          "\n"
          "Commands:\n"
          "  init                           create the Networks and Users tables\n"
          "  net add ADDRESS MASK LEVEL     grant LEVEL to peers in ADDRESS/MASK\n"
          "  net list                       show the networks\n"
          "  net remove ADDRESS MASK        drop a network\n"
          "  user add NAME LEVEL [--no-password]\n"
          "                                 add a user; asks for the password\n"
          "  user list                      show the users (never their passwords)\n"
          "  user remove NAME               drop a user\n"
          "  user passwd NAME               set a user's password; asks for it\n"
          "\n"
          "ADDRESS is a dotted quad (10.1.0.0). MASK is a dotted quad (255.255.0.0) or\n"
          "a prefix length (16); a peer gets the level of the matching network with\n"
          "the longest mask, and a network with level 0 shuts its peers out.\n"
          "LEVEL is a number from 0 to 63 or bit names joined by commas: read (1),\n"
          "update (2), insert (4), delete (8), other (16: schema, pragmas, transactions,\n"
          "attach, writing Vorn_P, functions, ...), compute (32: functions and\n"
          "recursive queries only), all (63), none (0).\n"
          "A client's rights are its user level AND its network level.\n"
          "\n"
          "Passwords: on a terminal the tool asks twice without echo; otherwise it\n"
          "reads one line from standard input (printf 'secret\\n' | vornhold-acl ...).\n"
          "Names and passwords are 1 to 32 printable characters without spaces.\n"
          "Exit status: 0 done, 1 the database failed or refused, 2 bad usage.\n"
          "\n"
          "  -h, --help      show this help and exit\n"
          "      --version   show the version and exit\n");
}

// Options may stand anywhere among the operands ("user add bob 7
// --no-password"); everything else is an operand, "--" ending the options.
constexpr OptionSpec kAclOptions[] = {
    {.name = "no-password", .kind = OptionKind::kFlag},
    {.name = "help", .shortName = 'h', .kind = OptionKind::kAction},
    {.name = "version", .kind = OptionKind::kAction},
};

// Ends the process with status 2 instead of returning, so the code after a failed check can count
// on valid arguments. exit runs no destructors of local objects; the callers call it before a Db
// is opened, so no connection is left open by it.
[[noreturn]] void UsageError(const std::string& message) {
  fprintf(stderr, "vornhold-acl: %s\nTry 'vornhold-acl --help'.\n", message.c_str());
  exit(kUsage);
}

// Prints the message and returns status 1, so that a command can write "return Fail(...)" and its
// Db still closes on the way out.
int Fail(const std::string& message) {
  fprintf(stderr, "vornhold-acl: %s\n", message.c_str());
  return kFailed;
}

// VornLoginBytes only: the server's USER and PASS commands cut their argument
// at the first other byte, so anything else could never log in.
bool CheckCredentialText(const char* what, const std::string& text, std::string* error) {
  if (text.empty()) {
    *error = std::string(what) + " is empty";
    return false;
  }
  if (text.size() > VORNSEC_MAX_NAME) {
    *error = std::string(what) + " is " + std::to_string(text.size()) + " bytes long; at most " +
             std::to_string(VORNSEC_MAX_NAME) + " are allowed";
    return false;
  }
  // The loop variable is unsigned so that a byte above 127 reaches the test as 128 to 255 and not
  // as a negative number.
  for (unsigned char ch : text) {
    if (!VornLoginByte(ch)) {
      *error = std::string(what) +
               " holds a space, a control character or a byte above 127, which a login "
               "cannot carry";
      return false;
    }
  }
  return true;
}

bool ParseQuad(const char* text, uint32_t* out) {
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

// The inverse of ParseQuad, and the one spelling in which addresses and masks are stored and
// looked up.
std::string QuadText(uint32_t value) {
  in_addr a;
  a.s_addr = htonl(value);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// A dotted-quad mask with its ones in front, or a prefix length from 1 to 32.
// A mask of 0 is refused: the server never matches it.
bool ParseMask(const char* text, uint32_t* out, std::string* error) {
  uint32_t mask = 0;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older value would be
  // taken for a failure.
  errno = 0;
  long prefix = strtol(text, &end, 10);
  if (text[0] != '\0' && *end == '\0' && errno == 0 && strchr(text, '.') == nullptr) {
    if (prefix < 1 || prefix > 32) {
      *error = std::string("mask '") + text + "': a prefix length runs from 1 to 32";
      return false;
    }
    // Prefix 16 gives ~(0xffffffff >> 16) = 0xffff0000, that is 255.255.0.0. Prefix 32 needs its
    // own case, because shifting a 32-bit value by 32 is undefined.
    mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  } else if (!ParseQuad(text, &mask)) {
    *error = std::string("mask '") + text + "' is neither a dotted quad nor a prefix length";
    return false;
  }
  if (mask == 0) {
    *error = std::string("mask '") + text +
             "' matches no peer; to admit every address add two networks, 0.0.0.0 1 and "
             "128.0.0.0 1";
    return false;
  }
  if ((~mask & (~mask + 1)) != 0) {
    *error = std::string("mask '") + text + "' is not contiguous (ones must come first)";
    return false;
  }
  *out = mask;
  return true;
}

// One word of the level syntax and the rights bits it stands for.
struct LevelName {
  const char* name;
  int bits;
};
// Serves both directions: ParseLevel accepts these words, and LevelText prints the single-bit ones
// in this order. A new right needs its entry here, or it can be given only as a number and is
// missing from the listings.
constexpr LevelName kLevelNames[] = {
    {"read", LevelRead},     {"update", LevelUpdate},
    {"insert", LevelInsert}, {"delete", LevelDelete},
    {"other", LevelOther},   {"compute", LevelCompute},
    {"all", LevelAll},       {"none", 0},
};

// Reads a level as a whole decimal number or, failing that, as a list of names whose bits are ORed
// together. *out is written only on success.
bool ParseLevel(const char* text, int* out, std::string* error) {
  char* end = nullptr;
  errno = 0;
  long number = strtol(text, &end, 10);
  // Text that is not a number to its last character falls through to the names, as does a number
  // that overflows long; the latter then fails as an unknown word.
  if (text[0] != '\0' && *end == '\0' && errno == 0) {
    if (number < 0 || number > LevelAll) {
      *error = std::string("level '") + text + "' is out of range; levels run from 0 to 63";
      return false;
    }
    *out = static_cast<int>(number);
    return true;
  }
  int bits = 0;
  std::string all(text);
  size_t start = 0;
  for (;;) {
    // A plus sign separates names as well as a comma: "read,insert" and "read+insert" both give 1
    // | 4 = 5. Repeating a name changes nothing, and "none" adds no bits to the others.
    size_t comma = all.find_first_of(",+", start);
    std::string word = all.substr(start, comma == std::string::npos ? comma : comma - start);
    bool known = false;
    for (const LevelName& ln : kLevelNames) {
      if (word == ln.name) {
        bits |= ln.bits;
        known = true;
      }
    }
    // An empty word matches no name, so empty text, a doubled comma and a trailing comma are
    // refused here.
    if (!known) {
      *error = std::string("level '") + text +
               "': expected 0 to 63 or names from read, update, insert, delete, other, compute, "
               "all, "
               "none joined by commas";
      return false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = bits;
  return true;
}

// Turns a level into names for output: 63 gives "all", 0 gives "none", 5 gives "read,insert".
std::string LevelText(int level) {
  if (level == LevelAll) return "all";
  if (level == 0) return "none";
  std::string text;
  for (const LevelName& ln : kLevelNames) {
    // "all" shares a bit with every nonzero right and would be printed beside each of them; it and
    // "none" are handled above.
    if (ln.bits == LevelAll || ln.bits == 0) continue;
    if (level & ln.bits) text += (text.empty() ? "" : ",") + std::string(ln.name);
  }
  // A row read from the table may hold bits outside 0 to 63. They are shown as one question mark:
  // 69, which is 64 + 5, prints as "read,insert,?".
  if (level & ~LevelAll) text += (text.empty() ? "" : ",") + std::string("?");
  return text;
}

// --- password input ---------------------------------------------------------

termios savedTerminal;
// Tells the signal handler whether the terminal is in the quiet state. volatile sig_atomic_t is
// the kind of object a handler may share with the code it interrupts.
volatile sig_atomic_t echoOff = 0;

// Signal handler for the time around the password prompts: without it, an interrupt at the prompt
// would leave the user's shell without echo. It then raises the same signal with the default
// action, so the parent process sees the tool ended by that signal and not by an ordinary exit.
void RestoreEchoAndExit(int sig) {
  if (echoOff) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Reads up to a newline or the end of input and drops the newline and one carriage return before
// it. Returns false only when the input ended before any byte; a blank line is a true return with
// an empty text, which the caller has to check.
bool ReadLine(std::string* line) {
  line->clear();
  int ch;
  bool any = false;
  while ((ch = fgetc(stdin)) != EOF) {
    any = true;
    if (ch == '\n') break;
    line->push_back(static_cast<char>(ch));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

// Needs savedTerminal filled in by the caller, both as the base of the quiet settings and as the
// state to return to. The prompt goes to standard error, which keeps it out of redirected output.
bool PromptNoEcho(const char* prompt, std::string* out) {
  fprintf(stderr, "%s", prompt);
  fflush(stderr);
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the newline while ECHO is off, so the next output starts on a line of its
  // own.
  quiet.c_lflag |= ECHONL;
  // Set before the echo goes off and cleared after it is back on, so a signal at any point between
  // finds the flag set. Restoring settings that are already in force does no harm.
  echoOff = 1;
  // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the prompt do not
  // become part of the password.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  bool got = ReadLine(out);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  echoOff = 0;
  return got;
}

// The new password, asked twice on a terminal, or one line of standard input.
bool ReadPassword(const std::string& user, std::string* password) {
  // tcgetattr fills savedTerminal before the handlers are installed and before the first prompt,
  // as both depend on it.
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
    signal(SIGINT, RestoreEchoAndExit);
    signal(SIGTERM, RestoreEchoAndExit);
    std::string again;
    std::string prompt = "Password for " + user + ": ";
    // The second prompt is skipped when the first one meets the end of input.
    if (!PromptNoEcho(prompt.c_str(), password) || !PromptNoEcho("Again: ", &again)) {
      fprintf(stderr, "vornhold-acl: no password given\n");
      return false;
    }
    if (*password != again) {
      fprintf(stderr, "vornhold-acl: the two passwords differ; nothing changed\n");
      return false;
    }
  } else if (!ReadLine(password)) {
    fprintf(stderr, "vornhold-acl: no password on standard input; nothing changed\n");
    return false;
  }
  std::string error;
  // Done for both ways of input, after the comparison; this is where an empty password is refused.
  // A user without a password is made with --no-password instead.
  if (!CheckCredentialText("the password", *password, &error)) {
    fprintf(stderr, "vornhold-acl: %s; nothing changed\n", error.c_str());
    return false;
  }
  return true;
}

// The stored form: a salted slow derivation, never the password itself.
bool Derive(const std::string& password, std::string* out) {
  // The buffer has the size set for the stored form, which is copied out as zero-terminated text.
  // *out stays unchanged if the derivation fails.
  char stored[VORNSEC_STORED_BYTES];
  if (VornsecMakeStored(stored, password.c_str()) != 1) return false;
  *out = stored;
  return true;
}

// --- database ---------------------------------------------------------------

class Db {
 public:
  ~Db() {
    // A failed open usually still hands back a connection, which has to be closed too; hence the
    // test of the pointer and not of Open's result.
    if (db_) sqlite3_close_v2(db_);
  }

  // With create set, makes the file if it is missing; otherwise a missing file is an error, so a
  // mistyped path does not leave an empty database behind. On false, Error() has the reason.
  bool Open(const char* path, bool create) {
    // A new file is made private before SQLite sees it: it will hold a
    // derived password per user. SQLite gives its journal the same mode. A
    // file that exists keeps the mode its owner chose.
    if (create) {
      // O_EXCL makes the call create a new file or fail with EEXIST, which is accepted below, so
      // init can be run on an existing database. The new file is empty, which SQLite takes as an
      // empty database.
      const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
      if (fd < 0 && errno != EEXIST) {
        error_ = std::string("cannot create it: ") + strerror(errno);
        return false;
      }
    } else if (access(path, F_OK) != 0) {
      error_ = std::string("cannot open it: ") + strerror(errno) + " (run 'vornhold-acl " + path +
               " init' first)";
      return false;
    }
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path, &db_, flags, nullptr) != SQLITE_OK) {
      // SQLite leaves the handle null only when it could not allocate it; in other failures the
      // handle carries the message and the system's error number.
      error_ = std::string("cannot open it: ") + (db_ ? sqlite3_errmsg(db_) : "out of memory");
      if (db_ && sqlite3_system_errno(db_) != 0) {
        error_ += std::string(" (") + strerror(sqlite3_system_errno(db_)) + ")";
      }
      return false;
    }
    // Waits up to two seconds for a lock held by another process, such as a server reading the
    // file, before giving up as busy.
    sqlite3_busy_timeout(db_, 2000);
    return true;
  }

  // Runs sql with the texts bound in order; each row goes to onRow.
  template <typename OnRow>
  bool Run(const char* sql, const std::vector<std::string>& binds, OnRow onRow) {
    // The statement belongs to this call and is finalized on each path after a successful prepare.
    // onRow must copy what it wants to keep, since column pointers do not outlive the next step.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      return false;
    }
    for (size_t i = 0; i < binds.size(); ++i) {
      // Parameters count from 1, so binds[0] is ?1. Values are bound and not pasted into the SQL,
      // so their characters cannot change the statement. Numbers come as text too; the INTEGER
      // affinity of the Level column turns "7" into 7 on storing.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) onRow(stmt);
    // The loop ends at the first result that is not a row; anything but SQLITE_DONE is a failure,
    // even if rows were already handed to onRow.
    bool ok = rc == SQLITE_DONE;
    if (!ok) error_ = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return ok;
  }

  bool Run(const char* sql, const std::vector<std::string>& binds) {
    return Run(sql, binds, [](sqlite3_stmt*) {});
  }

  // For queries with one integer result, such as count(*). *out stays 0 if no row comes, so the
  // return value must be checked to tell failure from zero.
  bool RunInt(const char* sql, const std::vector<std::string>& binds, long long* out) {
    *out = 0;
    return Run(sql, binds, [out](sqlite3_stmt* s) { *out = sqlite3_column_int64(s, 0); });
  }

  int Changes() const { return sqlite3_changes(db_); }
  // The text of the latest failure. A later success does not clear it, so it has meaning only
  // right after a false return.
  const std::string& Error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

std::string ColumnText(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "NULL";
}

// Can be repeated: IF NOT EXISTS leaves tables that are already there, and their rows, as they
// are.
int CmdInit(const char* path) {
  Db db;
  if (!db.Open(path, true)) return Fail(std::string(path) + ": " + db.Error());
  // Column names are read by the server exactly as written here; the login
  // query in particular needs the heading "Level".
  if (!db.Run("CREATE TABLE IF NOT EXISTS Networks(Address TEXT, Mask TEXT, Level INTEGER)", {}) ||
      !db.Run("CREATE TABLE IF NOT EXISTS Users(UserName TEXT, Password TEXT, Level INTEGER)",
              {})) {
    return Fail(std::string(path) + ": " + db.Error());
  }
  printf("%s: Networks and Users tables ready\n", path);
  return kOk;
}

// Checks the arguments in full before opening the database, so bad usage ends with status 2 and
// touches no file. args[0] is the verb, and the counts compared below include it.
int CmdNet(const char* path, const std::vector<std::string>& args) {
  if (args.empty()) UsageError("net needs add, list or remove");
  const std::string& verb = args[0];
  uint32_t address = 0, mask = 0;
  int level = 0;
  std::string error;
  if (verb == "add" || verb == "remove") {
    size_t want = verb == "add" ? 4 : 3;
    if (args.size() != want) {
      UsageError(verb == "add" ? "usage: net add ADDRESS MASK LEVEL"
                               : "usage: net remove ADDRESS MASK");
    }
    if (!ParseQuad(args[1].c_str(), &address)) {
      UsageError("address '" + args[1] + "' is not a dotted quad such as 10.1.0.0");
    }
    if (!ParseMask(args[2].c_str(), &mask, &error)) UsageError(error);
    if ((address & ~mask) != 0) {
      UsageError("address " + args[1] + " has bits outside mask " + QuadText(mask) +
                 " (did you mean " + QuadText(address & mask) + "?)");
    }
    if (verb == "add" && !ParseLevel(args[3].c_str(), &level, &error)) UsageError(error);
  } else if (verb == "list") {
    if (args.size() != 1) UsageError("usage: net list");
  } else {
    UsageError("unknown net command '" + verb + "'");
  }

  Db db;
  if (!db.Open(path, false)) return Fail(std::string(path) + ": " + db.Error());
  std::string a = QuadText(address), m = QuadText(mask);
  if (verb == "list") {
    printf("%-16s %-16s %s\n", "Address", "Mask", "Level");
    bool ok = db.Run("Select Address,Mask,Level from Networks", {}, [](sqlite3_stmt* s) {
      std::string lv = ColumnText(s, 2);
      printf("%-16s %-16s %s (%s)\n", ColumnText(s, 0).c_str(), ColumnText(s, 1).c_str(),
             lv.c_str(), LevelText(VornsecReadDecimal(lv.c_str())).c_str());
    });
    return ok ? kOk : Fail(db.Error());
  }
  long long existing = 0;
  // The table has no unique constraint, so this count is what refuses a second row for the same
  // network. It also lets remove report a network that is not there, since a DELETE matching
  // nothing succeeds.
  if (!db.RunInt("Select count(*) from Networks where Address=?1 and Mask=?2", {a, m}, &existing)) {
    return Fail(db.Error());
  }
  if (verb == "add") {
    if (existing) return Fail("network " + a + " " + m + " exists already; remove it first");
    if (!db.Run("Insert into Networks(Address,Mask,Level) values(?1,?2,?3)",
                {a, m, std::to_string(level)})) {
      return Fail(db.Error());
    }
    printf("network %s %s added with level %d (%s)\n", a.c_str(), m.c_str(), level,
           LevelText(level).c_str());
    return kOk;
  }
  if (!existing) return Fail("no network " + a + " " + m);
  if (!db.Run("Delete from Networks where Address=?1 and Mask=?2", {a, m})) {
    return Fail(db.Error());
  }
  printf("network %s %s removed\n", a.c_str(), m.c_str());
  return kOk;
}

// Like CmdNet, settles all usage errors before the database is opened. add and passwd then share
// the password step and part again at the final statement.
int CmdUser(const char* path, const std::vector<std::string>& args, bool noPassword) {
  if (args.empty()) UsageError("user needs add, list, remove or passwd");
  const std::string& verb = args[0];
  std::string error;
  std::string name;
  int level = 0;
  // main lets the option through for any user command; this narrows it to add.
  if (noPassword && verb != "add") UsageError("--no-password goes with user add only");
  if (verb == "add") {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (rest.size() != 2) UsageError("usage: user add NAME LEVEL [--no-password]");
    name = rest[0];
    if (!CheckCredentialText("the user name", name, &error)) UsageError(error);
    if (!ParseLevel(rest[1].c_str(), &level, &error)) UsageError(error);
  } else if (verb == "remove" || verb == "passwd") {
    if (args.size() != 2) UsageError("usage: user " + verb + " NAME");
    name = args[1];
    if (!CheckCredentialText("the user name", name, &error)) UsageError(error);
  } else if (verb == "list") {
    if (args.size() != 1) UsageError("usage: user list");
  } else {
    UsageError("unknown user command '" + verb + "'");
  }

  Db db;
  if (!db.Open(path, false)) return Fail(std::string(path) + ": " + db.Error());
  if (verb == "list") {
    printf("%-32s %-8s %s\n", "UserName", "Password", "Level");
    bool ok = db.Run("Select UserName,Password,Level from Users", {}, [](sqlite3_stmt* s) {
      const unsigned char* pw = sqlite3_column_text(s, 1);
      std::string lv = ColumnText(s, 2);
      // Shows just whether a password is stored; NULL and the empty text both count as none.
      printf("%-32s %-8s %s (%s)\n", ColumnText(s, 0).c_str(), pw && pw[0] ? "set" : "none",
             lv.c_str(), LevelText(VornsecReadDecimal(lv.c_str())).c_str());
    });
    return ok ? kOk : Fail(db.Error());
  }

  long long existing = 0;
  if (!db.RunInt("Select count(*) from Users where UserName=?1", {name}, &existing)) {
    return Fail(db.Error());
  }
  // Tested before the password is asked for, so nobody types one twice for a command that cannot
  // succeed.
  if (verb == "add" && existing) return Fail("user " + name + " exists already");
  if (verb != "add" && !existing) return Fail("no user " + name);

  if (verb == "remove") {
    if (!db.Run("Delete from Users where UserName=?1", {name})) return Fail(db.Error());
    printf("user %s removed\n", name.c_str());
    return kOk;
  }

  std::string stored;  // the empty text: a user without a password
  // noPassword can be true here only for add, so passwd always asks. ReadPassword has already
  // printed its reason when it fails, hence the bare status.
  if (!noPassword) {
    std::string password;
    if (!ReadPassword(name, &password)) return kFailed;
    if (!Derive(password, &stored)) return Fail("the password derivation failed");
  }
  if (verb == "add") {
    if (!db.Run("Insert into Users(UserName,Password,Level) values(?1,?2,?3)",
                {name, stored, std::to_string(level)})) {
      return Fail(db.Error());
    }
    printf("user %s added with level %d (%s)%s\n", name.c_str(), level, LevelText(level).c_str(),
           noPassword ? " and no password" : "");
    return kOk;
  }
  // Touches the password alone; the user's level stays as it was.
  if (!db.Run("Update Users set Password=?1 where UserName=?2", {stored, name})) {
    return Fail(db.Error());
  }
  printf("password of %s set\n", name.c_str());
  return kOk;
}

}  // namespace

// Stands outside the unnamed namespace and so has external linkage: code linked into the tool that
// declares Log reports through LogToStderr.
LogFn Log = LogToStderr;

int main(int argc, char** argv) {
  OptionValues values(kAclOptions);
  const OptionSpec* action = nullptr;
  std::string error;
  std::vector<std::string> args;  // ACL_DB COMMAND [ARGS]
  // Operands are collected in args. A negative result is a usage error with its text in error; 1
  // means that an action option was met and action points to it.
  const int rc = ParseCommandLine(argc, argv, &values, &action, &error, &args);
  if (rc < 0) UsageError(error);
  if (rc == 1 && strcmp(action->name, "help") == 0) {
    PrintUsage(stdout);
    return kOk;
  }
  // The table has two action options and help is handled above, so this one is version.
  if (rc == 1) {
    printf("vornhold-acl 0.4\n");
    return kOk;
  }
  // Help and version are answered before this check, as they need no operands.
  if (args.size() < 2) UsageError("expected ACL_DB and a command");
  const char* path = args[0].c_str();
  const std::string& command = args[1];
  // Drops the database path and the command, so the verb of net and user arrives as args[0].
  std::vector<std::string> rest(args.begin() + 2, args.end());
  const bool noPassword = values.Flag("no-password");
  if (noPassword && command != "user") UsageError("--no-password goes with user add only");
  if (command == "init") {
    if (!rest.empty()) UsageError("usage: init");
    return CmdInit(path);
  }
  if (command == "net") return CmdNet(path, rest);
  if (command == "user") return CmdUser(path, rest, noPassword);
  UsageError("unknown command '" + command + "'");
}
