#include "ServerOptions.h"

#include <climits>

namespace {

// The read loop of a client takes bytes in steps of 2048, so an input limit
// below that would never let a single byte in; the row buffer starts at 1024
// bytes and never shrinks below it.
constexpr long kMinInLimit = 2048;
constexpr long kMinOutLimit = 1024;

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
     .help = "most clients connected at once; further peers get the busy reply"},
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
    {.name = "spare",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = INT_MIN,
     .high = INT_MAX,
     .defaultText = "0",
     .help = "handed to every client record, unused"},
    {.name = "help",
     .shortName = 'h',
     .kind = OptionKind::kAction,
     .help = "show this text and exit"},
    {.name = "version", .kind = OptionKind::kAction, .help = "show the version and exit"},
};

}  // namespace

std::span<const OptionSpec> ServerOptionTable() { return kServerOptions; }
