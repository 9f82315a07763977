#include "ServerOptions.h"

#include <climits>

#include "Chink.h"
#include "Vornct.h"

namespace {

constexpr long kMinInLimit = VORNCT_MIN_IN_LIMIT;
// The row buffer starts at CHINK_START_BYTES and never shrinks below it.
constexpr long kMinOutLimit = CHINK_START_BYTES;

constexpr OptionSpec kServerOptions[] = {
    {.name = "db",
     .valueName = "PATH",
     .required = true,
     .help = "served SQLite database (created empty if missing)"},
    {.name = "acl",
     .valueName = "PATH",
     .required = true,
     .help = "access-control database (Networks and Users tables)"},
    {.name = "listen",
     .valueName = "ADDR",
     .defaultText = "0.0.0.0",
     .help = "IPv4 address to listen on: 0.0.0.0 for every address, 127.0.0.1 for this "
             "machine only, or one interface's address"},
    {.name = "port",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = 0,
     .high = 65535,
     .defaultText = "3002",
     .help = "TCP port to listen on; 0 picks a free one"},
    {.name = "tls-cert",
     .valueName = "FILE",
     .help = "PEM certificate (with its chain) of the server: clients speak TLS; reloaded on "
             "SIGHUP"},
    {.name = "tls-key",
     .valueName = "FILE",
     .help = "PEM private key of --tls-cert; reloaded on SIGHUP"},
    {.name = "tls-required",
     .kind = OptionKind::kFlag,
     .help = "end every client that does not open TLS (default on with --tls-cert; "
             "--tls-required=false also serves plain clients)"},
    {.name = "tls-client-ca",
     .valueName = "FILE",
     .help = "PEM certificates of the authorities that every client must present a "
             "certificate from"},
    {.name = "tls-handshake-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 100,
     .high = 3600000,
     .defaultText = "10000",
     .help = "a client whose TLS handshake is not done by then is ended"},
    {.name = "max-clients",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = 0,
     .high = 100000,
     .defaultText = "64",
     .help = "most clients connected at once, over all workers; further peers get the busy "
             "reply. With several workers each admits its share (N divided by the workers, "
             "the remainder one each to the first); the kernel picks a connection's worker, so "
             "a busy reply can come a little before N; must be 0 or at least the workers"},
    {.name = "workers",
     .valueName = "N|auto",
     .defaultText = "1",
     .help =
         "worker processes serving the one port and database file, 1 to 256; auto: one per "
         "CPU this process may use. Above 1 the database is switched to WAL journal mode, "
         "which stays in the file, and a write waits up to 1 s for another worker's write to end"},
    {.name = "in-limit",
     .kind = OptionKind::kNumber,
     .valueName = "BYTES",
     .low = kMinInLimit,
     .high = INT_MAX,
     .defaultText = "1048576",
     .help = "most unserved request bytes one client may hold"},
    {.name = "out-limit",
     .kind = OptionKind::kNumber,
     .valueName = "BYTES",
     .low = kMinOutLimit,
     .high = INT_MAX,
     .defaultText = "1048576",
     .help = "largest encoded result row"},
    {.name = "max-records",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "1000000",
     .help = "row limit of one request; N+1 rows are delivered before the request is stopped"},
    {.name = "txn-idle-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "30000",
     .help = "a client that leaves a transaction open and sends nothing for this long has it "
             "rolled back and its connection closed; 0: never"},
    {.name = "statement-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "0",
     .help = "longest a request's SQL may run before it is interrupted (the server serves "
             "one request at a time, so this bounds how long one client can hold up the "
             "others); 0: no limit"},
    {.name = "queue-limit",
     .kind = OptionKind::kNumber,
     .valueName = "BYTES",
     .low = 0,
     .high = LONG_MAX,
     .defaultText = "67108864",
     .help = "most reply bytes held for one client that does not read; a statement that "
             "would pass it is stopped with \":Err : QUEUELIMIT\"; 0: no limit"},
    {.name = "login-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "S",
     .low = 0,
     .high = 86400,
     .defaultText = "60",
     .help = "seconds a connection may stay without a successful login before it is closed; "
             "0: never"},
    {.name = "send-timeout",
     .kind = OptionKind::kNumber,
     .valueName = "S",
     .low = 0,
     .high = 86400,
     .defaultText = "0",
     .help = "seconds a queued reply may go without the peer taking a byte before the "
             "connection is closed; 0: never"},
    {.name = "spare",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = INT_MIN,
     .high = INT_MAX,
     .defaultText = "0",
     .help = "handed to every client record, unused"},
    {.name = "metrics",
     .valueName = "ADDR:PORT",
     .help = "serve GET /metrics (Prometheus text format) and GET /healthz over HTTP on this "
             "IPv4 address and port, such as 127.0.0.1:9102 (port 0 picks a free one); off "
             "when not given. Answered from the server's own loop, or with --workers by a "
             "process of its own beside them"},
    {.name = "read-only",
     .kind = OptionKind::kFlag,
     .help = "open the database read-only (it must exist) and let no client write, whatever "
             "the access-control file grants: no insert, update, delete, schema change, "
             "attach or setting pragma; reading, functions and transactions stay"},
    {.name = "slow-ms",
     .kind = OptionKind::kNumber,
     .valueName = "MS",
     .low = 0,
     .high = INT_MAX,
     .defaultText = "0",
     .help = "log every request that takes longer than MS milliseconds, with its client "
             "number, user, time, rows and the first 200 bytes of its text; 0: none"},
    {.name = "log-file",
     .valueName = "FILE",
     .help = "append log lines to FILE instead of standard error; SIGHUP reopens it, so "
             "that it can be rotated"},
    {.name = "config",
     .valueName = "FILE",
     .commandLineOnly = true,
     .help = "read options from FILE, one 'key = value' per line (keys are the option "
             "names without --); options on the command line override it"},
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

constexpr const char* kExampleIntro =
    "# Configuration of vornhold, read with: vornhold --config FILE\n"
    "#\n"
    "# One 'key = value' per line; the keys are the command-line options without\n"
    "# the leading --. Blank lines are skipped; # starts a comment at the start of a\n"
    "# line or after a blank. A flag takes true or false (also yes/no, on/off, 1/0).\n"
    "# Every key may appear once. An option given on the command line overrides\n"
    "# the file. Relative paths are taken from the server's working directory.\n"
    "# A commented-out '#key = value' line shows the default, or an example when\n"
    "# there is none.\n";

}  // namespace

std::span<const OptionSpec> ServerOptionTable() { return kServerOptions; }

std::string ServerConfigExample() {
  return ConfigFileExample(kServerOptions, kExampleIntro, kExampleValues);
}
