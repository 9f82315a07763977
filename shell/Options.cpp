/*
 * Turns the environment and the command line into one ShellOptions, and holds the help text.
 * ParseOptions works in three passes over the same struct: environment values go in first, the
 * options then overwrite them, and last come the checks that need to see several options together.
 * The first error ends the work with false and a message in *error, and the struct may by then be
 * partly filled. getopt_long keeps its position in globals, so two parses must not run at the same
 * time.
 */
#include "Options.h"

#include <getopt.h>
#include <stdlib.h>

namespace {

// Values for options that have no one-letter form. They start at 1000, above any character code,
// so in the switch they cannot collide with 'h', 'p' or the ':' and '?' that getopt_long itself
// returns.
enum LongOnly {
  kMode = 1000,
  kHeader,
  kNoHeader,
  kBail,
  kTimeout,
  kNull,
  kHelp,
  kVersion,
  kTls,
  kTlsCa,
  kTlsInsecure,
  kTlsCert,
  kTlsKey,
};

// Writes *port only on success, so a refused text leaves the earlier value in place. The whole
// text must be used up: "80a" stops at 'a' and fails.
bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // The test for empty text is needed because strtol then converts nothing and *end is '\0' as
  // well. A number too big for a long comes back as LONG_MAX, which the range test refuses.
  if (text[0] == '\0' || *end != '\0' || v < 1 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, ShellOptions* o, std::string* error) {
  if (const char* h = getenv("VORNHOLD_HOST"); h != nullptr && h[0] != '\0') o->host = h;
  // An empty variable counts as unset, but a bad one is an error even when -p follows with a good
  // port, since it is read before the options.
  if (const char* p = getenv("VORNHOLD_PORT"); p != nullptr && p[0] != '\0') {
    if (!ParsePort(p, &o->port)) {
      *error = "VORNHOLD_PORT must be a port number from 1 to 65535, not '" + std::string(p) + "'";
      return false;
    }
  }
  // USER may be set but empty; the user name check at the end catches that unless -u gives one.
  if (const char* u = getenv("USER"); u != nullptr) o->user = u;

  // Every flag field is null, so getopt_long returns the last field. Long names with a letter
  // there share the case of the short option. The zero entry marks the end of the table.
  static const struct option kLong[] = {
      {"host", required_argument, nullptr, 'h'},
      {"port", required_argument, nullptr, 'p'},
      {"user", required_argument, nullptr, 'u'},
      {"command", required_argument, nullptr, 'c'},
      {"file", required_argument, nullptr, 'f'},
      {"mode", required_argument, nullptr, kMode},
      {"header", no_argument, nullptr, kHeader},
      {"no-header", no_argument, nullptr, kNoHeader},
      {"bail", no_argument, nullptr, kBail},
      {"timeout", required_argument, nullptr, kTimeout},
      {"tls", no_argument, nullptr, kTls},
      {"tls-ca", required_argument, nullptr, kTlsCa},
      {"tls-insecure", no_argument, nullptr, kTlsInsecure},
      {"tls-cert", required_argument, nullptr, kTlsCert},
      {"tls-key", required_argument, nullptr, kTlsKey},
      {"null", required_argument, nullptr, kNull},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  // optind is global; resetting it starts the scan at the first word after the program name,
  // whatever getopt did before.
  optind = 1;
  // Keeps getopt_long from printing its own messages; the errors go to the caller through *error.
  opterr = 0;
  int c;
  // The leading ':' in the short options makes a missing value return ':' instead of '?', which
  // lets the two errors have different messages.
  while ((c = getopt_long(argc, argv, ":h:p:u:c:f:", kLong, nullptr)) != -1) {
    switch (c) {
      // -h is the host here; help has only the long form.
      case 'h':
        o->host = optarg;
        break;
      case 'p':
        if (!ParsePort(optarg, &o->port)) {
          *error = "-p needs a port number from 1 to 65535, not '" + std::string(optarg) + "'";
          return false;
        }
        break;
      case 'u':
        o->user = optarg;
        break;
      case 'c':
        o->command = optarg;
        break;
      case 'f':
        o->file = optarg;
        break;
      case kMode:
        // The modes in the message are written by hand and must follow kModes in Output.cpp.
        if (!ParseOutputMode(optarg, &o->output.mode)) {
          *error = "unknown mode '" + std::string(optarg) +
                   "' (modes: table, box, csv, json, line, raw)";
          return false;
        }
        break;
      case kHeader:
        o->output.header = true;
        break;
      case kNoHeader:
        o->output.header = false;
        break;
      case kBail:
        o->bail = true;
        break;
      // The braces give end and v their own scope; without them the later case labels would jump
      // over their initialisation, which C++ forbids.
      case kTimeout: {
        char* end = nullptr;
        long v = strtol(optarg, &end, 10);
        if (optarg[0] == '\0' || *end != '\0' || v < 1 || v > 86400) {
          *error = "--timeout needs a number of seconds from 1 to 86400, not '" +
                   std::string(optarg) + "'";
          return false;
        }
        o->timeoutSeconds = static_cast<int>(v);
        break;
      }
      case kTls:
        o->tls = true;
        break;
      // Each of the --tls-... options turns TLS on by itself, so --tls need not be given as well.
      case kTlsCa:
        o->tls = true;
        o->tlsCaFile = optarg;
        break;
      case kTlsInsecure:
        o->tls = true;
        o->tlsInsecure = true;
        break;
      case kTlsCert:
        o->tls = true;
        o->tlsCertFile = optarg;
        break;
      case kTlsKey:
        o->tls = true;
        o->tlsKeyFile = optarg;
        break;
      // Has no effect in json mode, whose printer takes no settings and writes null.
      case kNull:
        o->output.null = optarg;
        break;
      // Only sets a flag and parsing goes on, so a wrong option after --help still fails.
      case kHelp:
        o->help = true;
        break;
      case kVersion:
        o->version = true;
        break;
      case ':':
        *error = "option '" + std::string(argv[optind - 1]) + "' needs a value";
        return false;
      // getopt_long also accepts unambiguous beginnings of long names. "--tls-c" fits both
      // --tls-ca and --tls-cert, so it ends up here.
      default:
        *error = "unknown option '" + std::string(argv[optind - 1]) + "'";
        return false;
    }
  }
  // GNU getopt_long moves words that are not options to the end of argv, so whatever is left from
  // optind on is such a word.
  if (optind < argc) {
    *error = "unexpected argument '" + std::string(argv[optind]) +
             "' (SQL goes after -c, a script after -f)";
    return false;
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (o->tlsInsecure && !o->tlsCaFile.empty()) {
    *error = "give either --tls-ca or --tls-insecure, not both";
    return false;
  }
  // True when exactly one of the two is empty; both or neither passes.
  if (o->tlsCertFile.empty() != o->tlsKeyFile.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (o->command && o->file) {
    *error = "give either -c or -f, not both";
    return false;
  }
  // --help and --version need no connection, so they work without a user name.
  if (o->user.empty() && !o->help && !o->version) {
    *error = "no user name: give -u USER";
    return false;
  }
  return true;
}

// A raw string: backslashes as in \q and quotes stand as typed, but a ')' directly followed by '"'
// would end it. The defaults and limits named in it are plain text and must be changed along with
// the code.
std::string HelpText() {
  return R"(Usage: vornsh [OPTION]...
The interactive shell of the Vornhold database server.

Connection:
  -h, --host HOST      server host (default 127.0.0.1, or VORNHOLD_HOST)
  -p, --port PORT      server port (default 3002, or VORNHOLD_PORT)
  -u, --user USER      user name (default: your login name, $USER)
      --timeout S      give up connecting after S seconds and on a reply
                       after S seconds (default 10 to connect, 60 a reply);
                       after a reply time-out the connection is closed and
                       made afresh for the next statement
      --tls            speak TLS; the server's certificate must come from an
                       authority of the system's store and name HOST
      --tls-ca FILE    trust the authorities in FILE (PEM) instead (implies --tls)
      --tls-insecure   TLS without checking the server's certificate: the
                       bytes are private, but the server may be anyone
      --tls-cert FILE  present this client certificate (PEM), with
      --tls-key FILE   its private key, to a server that asks for one
The password is taken from VORNHOLD_PASSWORD, else asked for on the terminal
without echo; it is never taken from the command line. Without either a
terminal or VORNHOLD_PASSWORD the empty password is used.

Input:
  -c, --command SQL    run SQL (one or more statements) and exit
  -f, --file FILE      run the statements of FILE and exit ("-": stdin)
Without -c or -f, statements are read from standard input: interactively
with line editing and history (~/.vornsh_history) on a terminal, else as a
script. Statements end at a ';' that SQLite's own parser sees as the end of
a statement; each is sent as one request.

Output:
      --mode MODE      table (default), box, csv, json, line or raw (the
                       reply's bytes as they arrive, lines ending in ETX)
      --header         print column names (default)
      --no-header      do not print column names
      --null TEXT      show NULL as TEXT (default: empty)

Scripts:
      --bail           stop at the first statement that fails
In a script (-c, -f or standard input that is not a terminal) the exit
status is 0 when every statement succeeded, 1 when one failed, 2 when the
connection or the log-in failed or the command line is wrong.

Interactive commands (\? lists them; a line that begins with a backslash is
one, also inside an unfinished statement):
  \q  \?  \mode MODE  \x [on|off]  \timing [on|off]  \pager [on|off]  \o [FILE]
  \i FILE  \e [FILE]  \! [COMMAND]  \d [TABLE]  \tables  \schema [TABLE]
  \copy TABLE FROM|TO 'FILE' [csv|json] [header]  \conninfo  \password
.tables, .schema, .quit, quit, exit and help are understood too. Tab
completes commands, SQL words and table and column names; output longer or
wider than the terminal goes through PAGER (else less). Ctrl-C asks the
server to stop the statement running; '*' in the prompt marks an open
transaction.

      --help           show this help and exit
      --version        show the version and exit
)";
}
