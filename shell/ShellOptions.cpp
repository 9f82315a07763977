/*
 * Settles the shell's settings in layers: the defaults of ShellOptions, then the environment, then
 * the command line, each able to override the one before. ParseOptions drives this through the
 * table kShellOptions, in which each option that takes effect on the settings names the function
 * that stores it. Those functions receive the settings as an untyped pointer and write straight
 * into the record. Checks on combinations of options wait until all values are stored, so the
 * order in which options were typed does not matter to them. HelpText is written by hand and has
 * to be kept in step with the table.
 */
#include "ShellOptions.h"

#include <stdlib.h>

#include "Options.h"

namespace {

// Leaves *port untouched on failure, so the value set before it stays.
bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // The end pointer must have reached the terminator: "80x" stops at 'x' and is refused. A number
  // too large for long comes back from strtol as LONG_MAX or LONG_MIN, so the range test refuses
  // it too.
  if (text[0] == '\0' || *end != '\0' || v < 1 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

// The cast is unchecked: the table may only be used with a ShellOptions behind the pointer.
ShellOptions& Of(void* settings) { return *static_cast<ShellOptions*>(settings); }

// Gives a ready store function for a field that takes the option's value directly. Options that
// set a nested or optional field, or more than one field, have functions of their own below.
template <auto Member>
constexpr OptionStore Field = StoreField<ShellOptions, Member>;

// Assigning engages the optional even for an empty text, so -c "" still counts as given when
// ParseOptions looks for -c together with -f.
int StoreCommand(void* s, const OptionValue& v, std::string*) {
  Of(s).command = v.text;
  return 0;
}
int StoreFile(void* s, const OptionValue& v, std::string*) {
  Of(s).file = v.text;
  return 0;
}
// Can refuse its value: the -1 makes StoreOptions fail in ParseOptions, with the message left in
// *error.
int StoreMode(void* s, const OptionValue& v, std::string* error) {
  if (ParseOutputMode(v.text, &Of(s).output.mode)) return 0;
  *error = "unknown mode '" + v.text + "' (modes: table, box, csv, json, line, raw)";
  return -1;
}
int StoreHeader(void* s, const OptionValue& v, std::string*) {
  Of(s).output.header = v.flag;
  return 0;
}
// Writes the same field as StoreHeader with the opposite sense, so when both options are given the
// one stored last decides.
int StoreNoHeader(void* s, const OptionValue& v, std::string*) {
  Of(s).output.header = !v.flag;
  return 0;
}
int StoreNull(void* s, const OptionValue& v, std::string*) {
  Of(s).output.null = v.text;
  return 0;
}
// Every TLS option implies --tls.
int StoreTls(void* s, const OptionValue& v, std::string*) {
  Of(s).tls = v.flag;
  return 0;
}
int StoreTlsCa(void* s, const OptionValue& v, std::string*) {
  Of(s).tls = true;
  Of(s).tlsCaFile = v.text;
  return 0;
}
int StoreTlsInsecure(void* s, const OptionValue& v, std::string*) {
  Of(s).tlsInsecure = v.flag;
  // Only a true flag turns TLS on; a false one leaves tls as another option set it.
  if (v.flag) Of(s).tls = true;
  return 0;
}
int StoreTlsCert(void* s, const OptionValue& v, std::string*) {
  Of(s).tls = true;
  Of(s).tlsCertFile = v.text;
  return 0;
}
int StoreTlsKey(void* s, const OptionValue& v, std::string*) {
  Of(s).tls = true;
  Of(s).tlsKeyFile = v.text;
  return 0;
}

// The help text (HelpText) describes these in its own sections; no entry has
// a default, so what is not given keeps the environment's value or the
// record's own.
constexpr OptionSpec kShellOptions[] = {
    {.name = "host", .shortName = 'h', .valueName = "HOST", .store = Field<&ShellOptions::host>},
    {.name = "port",
     .shortName = 'p',
     .kind = OptionKind::kNumber,
     .valueName = "PORT",
     .low = 1,
     .high = 65535,
     .store = Field<&ShellOptions::port>},
    {.name = "user", .shortName = 'u', .valueName = "USER", .store = Field<&ShellOptions::user>},
    {.name = "command", .shortName = 'c', .valueName = "SQL", .store = StoreCommand},
    {.name = "file", .shortName = 'f', .valueName = "FILE", .store = StoreFile},
    {.name = "mode", .valueName = "MODE", .store = StoreMode},
    {.name = "header", .kind = OptionKind::kFlag, .store = StoreHeader},
    {.name = "no-header", .kind = OptionKind::kFlag, .store = StoreNoHeader},
    {.name = "bail", .kind = OptionKind::kFlag, .store = Field<&ShellOptions::bail>},
    {.name = "timeout",
     .kind = OptionKind::kNumber,
     .valueName = "S",
     .low = 1,
     .high = 86400,
     .store = Field<&ShellOptions::timeoutSeconds>},
    {.name = "tls", .kind = OptionKind::kFlag, .store = StoreTls},
    {.name = "tls-ca", .valueName = "FILE", .store = StoreTlsCa},
    {.name = "tls-insecure", .kind = OptionKind::kFlag, .store = StoreTlsInsecure},
    {.name = "tls-cert", .valueName = "FILE", .store = StoreTlsCert},
    {.name = "tls-key", .valueName = "FILE", .store = StoreTlsKey},
    {.name = "null", .valueName = "TEXT", .store = StoreNull},
    {.name = "help", .kind = OptionKind::kAction},
    {.name = "version", .kind = OptionKind::kAction},
};

}  // namespace

// When this returns false, *o may already hold values from the environment or some of the options,
// so the caller must not go on with it.
bool ParseOptions(int argc, char** argv, ShellOptions* o, std::string* error) {
  // A variable that is set but empty counts as not set, which keeps the default host.
  if (const char* h = getenv("VORNHOLD_HOST"); h != nullptr && h[0] != '\0') o->host = h;
  if (const char* p = getenv("VORNHOLD_PORT"); p != nullptr && p[0] != '\0') {
    // This is checked before argv is read, so a bad value is a usage error even when -p is given.
    if (!ParsePort(p, &o->port)) {
      *error = "VORNHOLD_PORT must be a port number from 1 to 65535, not '" + std::string(p) + "'";
      return false;
    }
  }
  // An empty USER may be copied here; the test for a user name at the end catches it unless -u
  // supplied one.
  if (const char* u = getenv("USER"); u != nullptr) o->user = u;

  // The command line is first collected in values and reaches *o only after all of it has parsed.
  OptionValues values(kShellOptions);
  const OptionSpec* action = nullptr;
  const int rc = ParseCommandLine(argc, argv, &values, &action, error);
  if (rc < 0) {
    // The rfind call tests whether the message starts with these words. The hint therefore depends
    // on the wording ParseCommandLine uses: if that changes, the hint silently disappears.
    if (error->rfind("unexpected argument", 0) == 0) {
      *error += " (SQL goes after -c, a script after -f)";
    }
    return false;
  }
  if (StoreOptions(values, o, error) != 0) return false;
  // An rc of 1 means that an action option was met and action points to its entry. The table has
  // two of these, so whatever is not help is version; a third would need a test of its own here.
  // Returning now skips the checks below, so --help works without a user name.
  if (rc == 1) {
    o->help = action->name == std::string("help");
    o->version = !o->help;
    return true;
  }
  // One option names the authorities to check the server against, the other turns the check off,
  // so together they contradict each other.
  if (o->tlsInsecure && !o->tlsCaFile.empty()) {
    *error = "give either --tls-ca or --tls-insecure, not both";
    return false;
  }
  // Comparing the two empty() results finds the case where exactly one is given: a certificate
  // without a key compares false with true and is refused, while both or neither pass.
  if (o->tlsCertFile.empty() != o->tlsKeyFile.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (o->command && o->file) {
    *error = "give either -c or -f, not both";
    return false;
  }
  // This has to come after StoreOptions, because -u may fill in a name the environment lacked.
  if (o->user.empty()) {
    *error = "no user name: give -u USER";
    return false;
  }
  return true;
}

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
