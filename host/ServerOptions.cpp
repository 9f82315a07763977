/*
 * Turns a command line, and the configuration file it may name, into a checked settings record, or
 * ends the process. One constant table drives the parsing, the help text and the example file, and
 * its entries name the stores that fill the record. Values pass through in a fixed order: command
 * line, file, required options, stores, then the checks that span several options. That last step
 * also settles what depends on other options, such as whether TLS is required, the worker count
 * and the journal mode, so the record is ready for use only after it. Bad input at any step leaves
 * through one exit path.
 */
#include "ServerOptions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Chink.h"
#include "HttpLite.h"
#include "Socket.h"
#include "Vornct.h"
#include "Wire.h"
#include "Workers.h"

namespace {

// Names the StoreField instance for one settings member, so a table entry can point at it. The
// member's type picks the conversion, and a type that is neither bool, string nor integer fails to
// compile. Numbers are cast without a check, so an entry's low and high must fit the type of its
// field.
template <auto Member>
constexpr OptionStore Field = StoreField<ServerSettings, Member>;

// The stores of the limits, which the server keeps in milliseconds and bytes.
VornctLimits& Limits(void* settings) { return static_cast<ServerSettings*>(settings)->limits; }
// The option is already in milliseconds, so nothing is scaled. The cast loses nothing because the
// entry's high is INT_MAX.
int StoreStatementTimeout(void* s, const OptionValue& v, std::string*) {
  Limits(s).statementTimeoutMs = static_cast<int>(v.number);
  return 0;
}
// Stores 0 as it stands; CheckSettings replaces it later, since the queue limit it falls back on
// may not have been stored yet.
int StoreMaxValueBytes(void* s, const OptionValue& v, std::string*) {
  Limits(s).maxValueBytes = v.number;
  return 0;
}
// Taken over in bytes without a cast to int, because the entry allows values up to LONG_MAX.
int StoreQueueLimit(void* s, const OptionValue& v, std::string*) {
  Limits(s).queueLimit = v.number;
  return 0;
}
// Seconds become milliseconds: the default 60 is stored as 60000. The entry's high of 86400 gives
// 86400000, which fits an int; a high above 2147483 would let the multiplication overflow.
int StoreLoginTimeout(void* s, const OptionValue& v, std::string*) {
  Limits(s).loginTimeoutMs = static_cast<int>(v.number) * 1000;
  return 0;
}
// Scaled like the login timeout and relying on the same bound of 86400. The default 0 stays 0,
// which keeps its meaning of no timeout.
int StoreSendTimeout(void* s, const OptionValue& v, std::string*) {
  Limits(s).sendTimeoutMs = static_cast<int>(v.number) * 1000;
  return 0;
}

// The option is text rather than a flag, so the table cannot check its form and this store has to.
// The default "on" passes through here as well.
int StoreGroupCommit(void* s, const OptionValue& v, std::string* error) {
  // The match is exact: "ON", "true" and "1" are refused, although a flag in the configuration
  // file takes true and 1. The field is left unwritten on failure.
  if (v.text != "on" && v.text != "off") {
    *error = "--group-commit: expected on or off, got '" + v.text + "'";
    // The message names the option itself, since ParseServerCommandLine hands it to UsageError
    // unchanged.
    return -1;
  }
  // Anything but "on" is "off" by now, so one comparison settles the value.
  static_cast<ServerSettings*>(s)->groupCommit = v.text == "on";
  return 0;
}

// Lower bound of --in-limit. Taking it from the shared constant keeps the range check and the help
// text in step with it.
constexpr long kMinInLimit = VORNCT_MIN_IN_LIMIT;
// The row buffer starts at CHINK_START_BYTES and never shrinks below it.
constexpr long kMinOutLimit = CHINK_START_BYTES;

// Designated initializers must follow the order of OptionSpec's fields. An entry without
// defaultText leaves its field untouched unless the option is given, and CheckSettings relies on
// that for tls-required and journal-mode. Options with a form of their own, such as workers and
// metrics, are text here and get checked there. The array is static because OptionValues and the
// span from ServerOptionTable borrow it.
constexpr OptionSpec kServerOptions[] = {
    {.name = "db",
     .valueName = "PATH",
     .required = true,
     .help = "served SQLite database (created empty if missing)",
     .store = Field<&ServerSettings::db>},
    {.name = "acl",
     .valueName = "PATH",
     .required = true,
     .help = "access-control database (Networks and Users tables)",
     .store = Field<&ServerSettings::acl>},
    {.name = "listen",
     .valueName = "ADDR",
     .defaultText = "0.0.0.0",
     .help = "IPv4 address to listen on: 0.0.0.0 for every address, 127.0.0.1 for this "
             "machine only, or one interface's address",
     .store = Field<&ServerSettings::address>},
    {.name = "port",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = 0,
     .high = 65535,
     .defaultText = "3002",
     .help = "TCP port to listen on; 0 picks a free one",
     .store = Field<&ServerSettings::port>},
    {.name = "tls-cert",
     .valueName = "FILE",
     .help = "PEM certificate (with its chain) of the server: clients speak TLS; reloaded on "
             "SIGHUP",
     .store = Field<&ServerSettings::tlsCert>},
    {.name = "tls-key",
     .valueName = "FILE",
     .help = "PEM private key of --tls-cert; reloaded on SIGHUP",
     .store = Field<&ServerSettings::tlsKey>},
    {.name = "tls-required",
     .kind = OptionKind::kFlag,
     .help = "end every client that does not open TLS (default on with --tls-cert; "
             "--tls-required=false also serves plain clients)",
     .store = Field<&ServerSettings::tlsRequired>},
    {.name = "tls-client-ca",
     .valueName = "FILE",
     .help = "PEM certificates of the authorities that every client must present a "
             "certificate from; needs TLS required (not --tls-required=false); reloaded on "
             "SIGHUP",
     .store = Field<&ServerSettings::tlsClientCa>},
    {.name = "tls-handshake-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 100,
     .high = 3600000,
     .defaultText = "10000",
     .help = "a client whose TLS handshake is not done by then is ended",
     .store = Field<&ServerSettings::tlsHandshakeMs>},
    {.name = "max-clients",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = 0,
     .high = 100000,
     .defaultText = "64",
     .help = "most clients connected at once, over all workers; further peers get the busy "
             "reply. With several workers each admits its share (N divided by the workers, "
             "the remainder one each to the first); the kernel picks a connection's worker, so "
             "a busy reply can come a little before N; must be 0 or at least the workers",
     .store = Field<&ServerSettings::maxClients>},
    {.name = "workers",
     .valueName = "N|auto",
     .defaultText = "1",
     .help =
         "worker processes serving the one port and database file, 1 to 256; auto: one per "
         "CPU this process may use. Above 1 the database is switched to WAL journal mode, "
         "which stays in the file",
     .store = Field<&ServerSettings::workersText>},
    {.name = "journal-mode",
     .valueName = "wal|delete",
     .help = "journal mode of the served file, switched at start and kept in the file: wal "
             "(readers never wait for the writer, and a WAL follower such as Litestream can "
             "ship every commit; needs shared memory, so not on a network file system) or "
             "delete (a rollback journal, the engine's default); not given: the file keeps its "
             "own, and several workers switch it to wal",
     .store = Field<&ServerSettings::journalMode>},
    {.name = "wal-autocheckpoint",
     .kind = OptionKind::kNumber,
     .valueName = "PAGES",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "1000",
     .help = "in WAL mode, a commit that leaves the WAL at least this many pages long copies "
             "them into the database file (a passive checkpoint, which never truncates or "
             "restarts the WAL); 0: the server never checkpoints and leaves it to a follower "
             "(Litestream checkpoints at 1000 pages), so the WAL grows while none runs",
     .store = Field<&ServerSettings::walAutocheckpoint>},
    {.name = "busy-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 0,
     .high = 600000,
     .defaultText = "5000",
     .help = "longest a request waits for a lock that another connection holds on the served "
             "file (another worker's write, a follower's checkpoint) before it fails with "
             "\"database is locked\"; the server's other clients wait as long; 0: no wait",
     .store = Field<&ServerSettings::busyWaitMs>},
    {.name = "in-limit",
     .kind = OptionKind::kNumber,
     .valueName = "BYTES",
     .low = kMinInLimit,
     .high = INT_MAX,
     .defaultText = "1048576",
     .help = "most unserved request bytes one client may hold",
     .store = Field<&ServerSettings::inLimit>},
    {.name = "out-limit",
     .kind = OptionKind::kNumber,
     .valueName = "BYTES",
     .low = kMinOutLimit,
     .high = INT_MAX,
     .defaultText = "1048576",
     .help = "largest encoded result row",
     .store = Field<&ServerSettings::outLimit>},
    {.name = "max-records",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "1000000",
     .help = "row limit of one request; N+1 rows are delivered before the request is stopped",
     .store = Field<&ServerSettings::maxRecords>},
    {.name = "txn-idle-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "30000",
     .help = "a client that leaves a transaction open and sends no SQL for this long (its "
             "commands do not count) has it rolled back and its connection closed; 0: never",
     .store = Field<&ServerSettings::txnIdleTimeoutMs>},
    {.name = "txn-max-ms",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "60000",
     .help = "a transaction open this long, however busy its client, is rolled back and its "
             "client's connection closed with \":Err : transaction time limit, rolled back\"; "
             "0: never",
     .store = Field<&ServerSettings::txnMaxMs>},
    {.name = "max-value-bytes",
     .kind = OptionKind::kNumber,
     .valueName = "BYTES",
     .low = 0,
     .high = 1000000000,
     .defaultText = "0",
     .help = "largest text or BLOB a request may build (the engine's length limit; also what "
             "printf, format and the other built-ins are held to); 0: the queue limit, or "
             "1000000000 when that is 0",
     .store = StoreMaxValueBytes},
    {.name = "max-memory",
     .kind = OptionKind::kNumber,
     .valueName = "BYTES",
     .low = 0,
     .high = LONG_MAX,
     .defaultText = "1073741824",
     .help = "most heap the database engine may hold in this process (each worker has its "
             "own); a request that needs more fails with \"out of memory\" and the server goes "
             "on; 0: no cap",
     .store = Field<&ServerSettings::maxMemory>},
    {.name = "group-commit",
     .valueName = "on|off",
     .defaultText = "on",
     .help = "on: the single-statement INSERT, REPLACE, UPDATE and DELETE requests of clients "
             "that arrive together share one transaction and one commit, each in a savepoint "
             "of its own (a failing one is undone alone and gets its own error), every "
             "acknowledgement sent only once the commit has returned; with --workers each "
             "worker groups its own clients. off: one commit per request",
     .store = StoreGroupCommit},
    {.name = "statement-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "0",
     .help = "longest a request's SQL may run before it is interrupted (the server serves "
             "one request at a time, so this bounds how long one client can hold up the "
             "others); 0: no limit",
     .store = StoreStatementTimeout},
    {.name = "queue-limit",
     .kind = OptionKind::kNumber,
     .valueName = "BYTES",
     .low = 0,
     .high = LONG_MAX,
     .defaultText = "67108864",
     .help = "most reply bytes held for one client that does not read; a statement that "
             "would pass it is stopped with \":Err : QUEUELIMIT\"; 0: no limit",
     .store = StoreQueueLimit},
    {.name = "login-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "S",
     .low = 0,
     .high = 86400,
     .defaultText = "60",
     .help = "seconds a connection may stay without a successful login before it is closed; "
             "0: never",
     .store = StoreLoginTimeout},
    {.name = "send-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "S",
     .low = 0,
     .high = 86400,
     .defaultText = "0",
     .help = "seconds a queued reply may go without the peer taking a byte before the "
             "connection is closed; 0: never",
     .store = StoreSendTimeout},
    {.name = "spare",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = INT_MIN,
     .high = INT_MAX,
     .defaultText = "0",
     .help = "handed to every client record, unused",
     .store = Field<&ServerSettings::spare>},
    {.name = "metrics",
     .valueName = "ADDR:PORT",
     .help = "serve GET /metrics (Prometheus text format) and GET /healthz over HTTP on this "
             "IPv4 address and port, such as 127.0.0.1:9102 (port 0 picks a free one); off "
             "when not given. Answered by a loop of its own beside the serving one: a thread, or "
             "with --workers a process of its own",
     .store = Field<&ServerSettings::metrics>},
    {.name = "read-only",
     .kind = OptionKind::kFlag,
     .help = "open the database read-only (it must exist) and let no client write, whatever "
             "the access-control file grants: no insert, update, delete, schema change, "
             "attach or setting pragma; reading, functions and transactions stay",
     .store = Field<&ServerSettings::readOnly>},
    {.name = "slow-ms",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "0",
     .help = "log every request that takes longer than MS milliseconds, with its client "
             "number, user, time, rows and the first 200 bytes of its text; 0: none",
     .store = Field<&ServerSettings::slowMs>},
    {.name = "log-file",
     .valueName = "FILE",
     .help = "append log lines to FILE instead of standard error; SIGHUP reopens it, so "
             "that it can be rotated",
     .store = Field<&ServerSettings::logFile>},
    {.name = "config",
     .valueName = "FILE",
     .commandLineOnly = true,
     .help = "read options from FILE, one 'key = value' per line (keys are the option "
             "names without --); options on the command line override it",
     .store = Field<&ServerSettings::config>},
    {.name = "help",
     .shortName = 'h',
     .kind = OptionKind::kAction,
     .help = "show this text and exit"},
    {.name = "version", .kind = OptionKind::kAction, .help = "show the version and exit"},
};

// Values for the example file that suit the service unit: its state
// directory holds the databases, its logs directory the log file.
constexpr ExampleValue kExampleValues[] = {
    {"db", "/var/lib/vornhold/served.db"},
    {"acl", "/var/lib/vornhold/acl.db"},
    {"log-file", "/var/log/vornhold/vornhold.log"},
    {"metrics", "127.0.0.1:9102"},
};

// Copied to the head of the example file as it is, so each line needs its own leading "#" and line
// break; a line without the "#" would be read back as a key. The paths in the commands match those
// in kExampleValues and should change together with them.
constexpr const char* kExampleIntro =
    "# Configuration of vornhold, read with: vornhold --config FILE\n"
    "#\n"
    "# One 'key = value' per line; the keys are the command-line options without\n"
    "# the leading --. Blank lines are skipped; # starts a comment at the start of a\n"
    "# line or after a blank. A flag takes true or false (also yes/no, on/off, 1/0).\n"
    "# Every key may appear once. An option given on the command line overrides\n"
    "# the file. Relative paths are taken from the server's working directory.\n"
    "# A commented-out '#key = value' line shows the default, or an example when\n"
    "# there is none.\n"
    "#\n"
    "# Before the first start, make what the paths below need. The service unit\n"
    "# makes /var/lib/vornhold for its user; run by hand, make it yourself\n"
    "# (mkdir -p /var/lib/vornhold). Then make the access-control file, which\n"
    "# admits no one until it has a network and a user:\n"
    "#   vornhold-acl /var/lib/vornhold/acl.db init\n"
    "#   vornhold-acl /var/lib/vornhold/acl.db net add 127.0.0.0 8 all\n"
    "#   vornhold-acl /var/lib/vornhold/acl.db user add alice all\n"
    "# (as the service's user: sudo -u vornhold ...). A missing served database\n"
    "# is created empty.\n";

// The text before the options is itself the format string of fprintf, so a percent sign added to
// it must be doubled.
void PrintUsage(FILE* out) {
  fprintf(out,
          "Usage: vornhold --db PATH --acl PATH [options]\n"
          "\n"
          "Serves the SQLite database at --db to clients over TCP, admitting peers and\n"
          "logins by the access-control database at --acl (make one with vornhold-acl).\n"
          "Log lines go to standard error or --log-file. SIGINT or SIGTERM stops the\n"
          "server; SIGHUP reopens the log file and reloads the TLS certificate, key and\n"
          "client CA file.\n"
          "\n");
  // This part comes from the table, so a new entry shows up in the help without a change here.
  PrintOptionHelp(out, kServerOptions);
}

// Never returns, which is why callers need no return or else after it and may rely on the tested
// condition from there on. The message goes through %s, so percent signs in a user's value print
// as they are. Status 2 sets a usage error apart from --help and --version, which exit with 0.
[[noreturn]] void UsageError(const std::string& message) {
  fprintf(stderr, "vornhold: %s\nTry 'vornhold --help'.\n", message.c_str());
  exit(2);
}

// What no single option can check: the options together, and the values
// whose form the table does not know.
void CheckSettings(const OptionValues& v, ServerSettings* s) {
  // Being required only means that an option must be given. "--db=" gives it with an empty text,
  // so emptiness needs a test of its own.
  if (s->db.empty() || s->acl.empty()) UsageError("--db and --acl need a non-empty path");
  if (s->address.find(':') != std::string::npos) {
    // Every network rule of the access-control file is an IPv4 one, so an
    // IPv6 peer would have no network level at all: it could only be refused.
    UsageError(
        "--listen: IPv6 addresses are not supported: network levels come from IPv4 "
        "networks only, so an IPv6 peer would always be refused");
  }
  // The colon test comes first so that an address such as ::1 gets the specific reason above
  // rather than this general message.
  if (!SocketIsIPv4Text(s->address.c_str())) {
    UsageError("--listen: expected an IPv4 address such as 127.0.0.1 or 0.0.0.0, got '" +
               s->address + "'");
  }
  // The two tests differ exactly when one path is set and the other is not. From here on, tlsCert
  // alone tells whether TLS is configured.
  if (s->tlsCert.empty() != s->tlsKey.empty()) {
    UsageError("--tls-cert and --tls-key go together: give both or neither");
  }
  // Has is true for --tls-required=false too, so even turning the requirement off is refused
  // without a certificate. If both options are at fault, the message names --tls-client-ca.
  if (s->tlsCert.empty() && (!s->tlsClientCa.empty() || v.Has("tls-required"))) {
    UsageError(std::string(!s->tlsClientCa.empty() ? "--tls-client-ca" : "--tls-required") +
               " needs --tls-cert and --tls-key");
  }
  // With a certificate TLS is required unless --tls-required=false says not.
  s->tlsRequired = !s->tlsCert.empty() && (!v.Has("tls-required") || s->tlsRequired);
  // A plain client would be served with no certificate at all, while the
  // start-up line promised that every client presents one.
  if (!s->tlsClientCa.empty() && !s->tlsRequired) {
    // Reached only with an explicit --tls-required=false: a client CA without a certificate has
    // already ended above, and a certificate alone turns the requirement on.
    UsageError(
        "--tls-client-ca needs TLS required: a plain client would skip the client "
        "certificate check (drop --tls-required=false)");
  }
  // A value larger than a reply may queue could not be sent whole anyway.
  if (s->limits.maxValueBytes == 0) {
    // With neither option given, the value limit becomes the default queue limit, 67108864. If the
    // queue limit is 0 as well, the value stays 0, for which the help text promises 1000000000.
    s->limits.maxValueBytes = s->limits.queueLimit > 0 ? s->limits.queueLimit : 0;
  }
  // Parsed only to find a bad address before the server starts. The address and port are dropped,
  // and the settings keep the text.
  if (v.Has("metrics")) {
    unsigned ip = 0;
    int port = 0;
    std::string why;
    if (HttpParseAddress(s->metrics, &ip, &port, &why) != 0) UsageError("--metrics: " + why);
  }
  // The raw text stays in workersText; the branches below put the resulting count in workers,
  // which the journal and client checks further down need.
  const std::string& workers = s->workersText;
  if (workers == "auto") {
    // A machine with more CPUs than the cap gets the cap, whereas a written number above it is an
    // error.
    s->workers = std::min(AvailableCpus(), kMaxWorkers);
  } else {
    // strtol reports overflow only through errno and never clears it, so it is set to 0 first; a
    // stale value would make a good number look bad.
    char* end = nullptr;
    errno = 0;
    long n = strtol(workers.c_str(), &end, 10);
    // Each test catches a different input: errno an overflow, end at the start a text without
    // digits such as "" or "many", a character left at end a text such as "4x", and the last two a
    // number out of range such as 0.
    if (errno != 0 || end == workers.c_str() || *end != '\0' || n < 1 || n > kMaxWorkers) {
      // The message takes its bound from kMaxWorkers, but the help text of the option spells out
      // 256, so a new cap has to be changed there too.
      UsageError("--workers: expected auto or a whole number from 1 to " +
                 std::to_string(kMaxWorkers) + ", got '" + workers + "'");
    }
    // The range check above makes the cast to int exact.
    s->workers = static_cast<int>(n);
  }
  // Has separates an option not given, whose mode is empty and allowed, from "--journal-mode=",
  // whose empty text is refused here.
  if (v.Has("journal-mode") && s->journalMode != "wal" && s->journalMode != "delete") {
    UsageError("--journal-mode: expected wal or delete, got '" + s->journalMode + "'");
  }
  // Looks at the resolved count, so --workers auto together with delete passes where one CPU is
  // available and is refused where there are more.
  if (s->journalMode == "delete" && s->workers > 1) {
    UsageError("--journal-mode delete cannot serve several workers: their readers and writers "
               "share the file only in WAL mode");
  }
  // Refused even if the file is already in the mode asked for, because the file is not looked at
  // here.
  if (!s->journalMode.empty() && s->readOnly) {
    UsageError("--journal-mode changes the file, which --read-only never does");
  }
  // Several workers switch the file to WAL when no mode was asked for. With --read-only the mode
  // stays empty, so no switch is requested.
  if (s->journalMode.empty() && s->workers > 1 && !s->readOnly) s->journalMode = "wal";
  // Clients are divided among the workers, so 3 clients over 4 workers would leave one worker with
  // none. The default of 64 counts too: --workers 100 without --max-clients ends here. A limit of
  // 0 skips the test.
  if (s->maxClients > 0 && s->maxClients < s->workers) {
    UsageError("--max-clients " + std::to_string(s->maxClients) + " is below --workers " +
               std::to_string(s->workers) + ": every worker needs a share of at least one client");
  }
}

}  // namespace

// The span refers to the static array, so it stays valid for the whole run and callers own
// nothing.
std::span<const OptionSpec> ServerOptionTable() { return kServerOptions; }

// Returns only with settings that passed every check; help, version and bad input end the process
// inside.
ServerSettings ParseServerCommandLine(int argc, char** argv) {
  OptionValues v(kServerOptions);
  const OptionSpec* action = nullptr;
  std::string error;
  // No operand list is passed, so a stray argument such as a bare file name is an error rather
  // than being ignored.
  int rc = ParseCommandLine(argc, argv, &v, &action, &error);
  if (rc < 0) UsageError(error);
  // Actions are answered before the configuration file and the required options are looked at, so
  // --help works without --db and --acl.
  if (rc == 1 && strcmp(action->name, "help") == 0) {
    PrintUsage(stdout);
    exit(0);
  }
  // Any action other than help lands here, so a third action entry in the table needs a branch of
  // its own before this one.
  if (rc == 1) {
    printf("vornhold %s\n", kVornVersion);
    exit(0);
  }
  // Read after the command line because values already given stay: with --port 4000 and "port =
  // 5000" in the file, the port is 4000. The config key is command-line only, so a file cannot
  // name another file.
  if (v.Has("config") && ReadConfigFile(v.Text("config"), &v, &error) != 0) UsageError(error);
  // Has to wait for the file, which may be what supplies db and acl.
  if (CheckRequired(v, &error) != 0) UsageError(error);
  // Starts from the record's own initial values, which remain in the fields of options that are
  // neither given nor defaulted.
  ServerSettings s;
  // Can still fail after parsing, because a store such as StoreGroupCommit checks a form the table
  // does not know.
  if (StoreOptions(v, &s, &error) != 0) UsageError(error);
  // Needs the parsed values beside the record, since the record alone cannot tell a given option
  // from one left at its initial value.
  CheckSettings(v, &s);
  return s;
}

// In the result db and acl are active lines, being required; the others are commented out,
// log-file and metrics with their example values and port with its default 3002. The config option
// and the actions are left out, as a file may not hold them.
std::string ServerConfigExample() {
  return ConfigFileExample(kServerOptions, kExampleIntro, kExampleValues);
}
