/*
 * Runs command lines and configuration files through tables of OptionSpec and compares the return
 * code, the message and the stored values. Two small tables declared here exercise the parsing
 * rules one by one; the server's own table is then checked for its form, for the settings it
 * fills, and against its help, example file, man page and README. Each test makes an OptionValues
 * for a table, parses arguments into it and may then read a file into the same object, and that
 * order lets the command line win. Storing into a record and checking for required options are
 * separate later steps.
 */
#include "Options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ServerOptions.h"
#include "ServerProcess.h"

namespace {

// One entry for each way an option can behave here: required text, a ranged number with a default,
// a flag, a text option barred from files, and an action. Expected values below depend on it: port
// reads 3002 when not given, and 65536 is refused for being one above high.
constexpr OptionSpec kTable[] = {
    {.name = "db", .valueName = "PATH", .required = true, .help = "the database"},
    {.name = "port",
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = 0,
     .high = 65535,
     .defaultText = "3002",
     .help = "the port"},
    {.name = "read-only", .kind = OptionKind::kFlag, .help = "refuse writes"},
    {.name = "config", .valueName = "FILE", .commandLineOnly = true, .help = "read FILE"},
    {.name = "help", .shortName = 'h', .kind = OptionKind::kAction, .help = "show help"},
};

// Outcome of one parse: rc is 0 when the arguments were read to the end, -1 with a message in
// error, and 1 when an action option such as --help ended the parse, in which case action tells
// which one.
struct Parsed {
  int rc;
  std::string error;
  const OptionSpec* action = nullptr;
};

// Takes args by copy because the parser wants writable char pointers and a program name in front.
// The copy is gone when this returns, while callers go on reading values, so the tests rely on
// OptionValues not depending on argv's memory.
Parsed Parse(std::vector<std::string> args, OptionValues* values) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  // The pointers are collected after the insert above; adding a string later could move the others
  // and leave argv pointing at old memory.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  p.rc = ParseCommandLine(static_cast<int>(args.size()), argv.data(), values, &p.action, &p.error);
  return p;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += " " + a;
  return out;
}

TEST(Options, CommandLineGivesValuesOrNamesTheFault) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* error;  // part of the message when rc is -1
    long port = 0;
    bool readOnly = false;
  };
  // A flag takes a value only after an equals sign, so in "--read-only true" the word true is left
  // over and refused. Ports 0 and 65536 sit at and just past the ends of the range; an empty value
  // and 12x show that the whole text must be a number. Parse passes no operand list, so a bare
  // word is an error even after --.
  const Case cases[] = {
      {{"--db", "a"}, 0, "", 3002, false},
      {{"--db=a", "--port=0"}, 0, "", 0, false},
      {{"--db", "a", "--port", "7", "--port", "8"}, 0, "", 8, false},  // the last one counts
      {{"--db", "a", "--read-only"}, 0, "", 3002, true},
      {{"--db", "a", "--read-only", "--read-only=off"}, 0, "", 3002, false},
      {{"--db", "a", "--read-only=maybe"}, -1, "--read-only: expected true or false, got 'maybe'"},
      {{"--db", "a", "--port", "65536"},
       -1,
       "--port: expected a whole number from 0 to 65535, got '65536'"},
      {{"--db", "a", "--port", ""}, -1, "--port: expected a whole number"},
      {{"--db", "a", "--port", "12x"}, -1, "got '12x'"},
      {{"--db", "a", "--port"}, -1, "--port needs a value"},
      {{"--db", "a", "--po", "5"}, -1, "unknown option '--po'"},  // never a prefix
      {{"--db", "a", "--nope=1"}, -1, "unknown option '--nope'"},
      {{"--db", "a", "-x"}, -1, "unknown option '-x'"},
      {{"--db", "a", "stray"}, -1, "unexpected argument 'stray'"},
      {{"--db", "a", "--read-only", "true"}, -1, "unexpected argument 'true'"},
      {{"--db", "a", "--", "--port"}, -1, "unexpected argument '--port'"},
      {{"--help=1"}, -1, "--help takes no value"},
      {{"--port", "1", "-h", "--bogus"}, 1, "", 1, false},  // help ends the parse
      {{"--port", "1", "--help"}, 1, "", 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Joined(k.args));
    OptionValues values(kTable);
    Parsed p = Parse(k.args, &values);
    EXPECT_EQ(p.rc, k.rc) << p.error;
    if (k.rc < 0) {
      EXPECT_NE(p.error.find(k.error), std::string::npos) << p.error;
      continue;
    }
    // Checked for rc 1 as well: in "--port 1 -h --bogus" the port given before -h has been stored,
    // and --bogus after it is not reached.
    EXPECT_EQ(values.Number("port"), k.port);
    if (k.rc == 1) {
      ASSERT_NE(p.action, nullptr);
      EXPECT_STREQ(p.action->name, "help");
      continue;
    }
    EXPECT_EQ(values.Flag("read-only"), k.readOnly);
    EXPECT_EQ(values.Text("db"), "a");
  }
}

// The record that the store functions fill. port starts at 0, outside the 1 to 9 of the table, so
// a 3 in it can only have come from the table's default; header starts true and stays so unless a
// store changes it.
struct Picked {
  int port = 0;
  bool header = true;
  std::string name;
};
int StoreHeader(void* s, const OptionValue& v, std::string*) {
  static_cast<Picked*>(s)->header = v.flag;
  return 0;
}
// Writes the same field as StoreHeader with the sense reversed, so the result depends on which of
// the two options came last: --header --no-header ends with false.
int StoreNoHeader(void* s, const OptionValue& v, std::string*) {
  static_cast<Picked*>(s)->header = !v.flag;
  return 0;
}
int StoreName(void* s, const OptionValue& v, std::string* error) {
  // The comma expression sets the message and then yields -1. The row without arguments succeeds,
  // which shows that this store is not called for a --name that was not given; it would refuse the
  // empty text.
  if (v.text.empty()) return *error = "--name: empty", -1;
  static_cast<Picked*>(s)->name = v.text;
  return 0;
}
constexpr OptionSpec kPickTable[] = {
    {.name = "port",
     .shortName = 'p',
     .kind = OptionKind::kNumber,
     .valueName = "N",
     .low = 1,
     .high = 9,
     .defaultText = "3",
     .store = StoreField<Picked, &Picked::port>},
    {.name = "header", .kind = OptionKind::kFlag, .store = StoreHeader},
    {.name = "no-header", .kind = OptionKind::kFlag, .store = StoreNoHeader},
    {.name = "name", .shortName = 'n', .valueName = "TEXT", .store = StoreName},
};

// What a program sees after StoreOptions: defaults under what was given,
// the later of two options on one field, operands kept in order.
TEST(Options, StoresFillTheRecordInTheOrderGivenAndOperandsAreKept) {
  struct Case {
    std::vector<std::string> args;
    int rc;  // of the parse, then of the stores
    Picked want;
    std::vector<std::string> operands;
  };
  // A short option may carry its value in the same word, as -p5 and -nbob do. Words such as -1, -
  // and -x7 are kept as operands, while -q is refused; after -- even -p and --header are plain
  // words. -p0 fails in the parse, for a low of 1, and --name= only in its store.
  const Case cases[] = {
      {{}, 0, {3, true, ""}, {}},
      {{"-p5", "a", "--no-header", "b"}, 0, {5, false, ""}, {"a", "b"}},
      {{"--no-header", "--header"}, 0, {3, true, ""}, {}},
      {{"--header", "--no-header"}, 0, {3, false, ""}, {}},
      {{"--header=false"}, 0, {3, false, ""}, {}},
      {{"-nbob", "-x7", "--", "-p", "--header"}, 0, {3, true, "bob"}, {"-x7", "-p", "--header"}},
      {{"-1", "-", "x"}, 0, {3, true, ""}, {"-1", "-", "x"}},
      {{"-p", "7", "-q"}, -1, {}, {}},  // an unknown alias is no operand
      {{"-p0"}, -1, {}, {}},            // the table's range still holds
      {{"--name="}, -1, {}, {}},        // a store's own refusal
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Joined(k.args));
    std::vector<std::string> args = k.args;
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    OptionValues values(kPickTable);
    const OptionSpec* action = nullptr;
    std::string error;
    std::vector<std::string> operands;
    Picked got;
    // Passing an operand list is what turns bare words from errors into kept operands. argv has no
    // closing null pointer here, so argc alone marks the end.
    int rc = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &values, &action, &error,
                              &operands);
    if (rc == 0) rc = StoreOptions(values, &got, &error);
    EXPECT_EQ(rc, k.rc) << error;
    if (rc != 0) continue;
    EXPECT_EQ(got.port, k.want.port);
    EXPECT_EQ(got.header, k.want.header);
    EXPECT_EQ(got.name, k.want.name);
    EXPECT_EQ(operands, k.operands);
  }
}

TEST(Options, DefaultsCountAsNotGivenAndRequiredOnesAreChecked) {
  OptionValues values(kTable);
  EXPECT_FALSE(values.Has("port"));
  EXPECT_EQ(values.Number("port"), 3002);
  std::string error;
  EXPECT_EQ(CheckRequired(values, &error), -1);
  EXPECT_EQ(error, "--db PATH is required");
  // Giving --port its default of 3002 still makes Has true: being given counts, not the value.
  ASSERT_EQ(Parse({"--db", "", "--port", "3002"}, &values).rc, 0);
  EXPECT_TRUE(values.Has("port"));
  EXPECT_EQ(CheckRequired(values, &error), 0);  // given, even if empty
}

// Captures in memory what PrintOptionHelp writes to a stream. open_memstream allocates buf and
// leaves freeing it to the caller.
std::string HelpOf(std::span<const OptionSpec> table) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  PrintOptionHelp(out, table);
  // buf and size are only sure to hold the full text once the stream is flushed or closed, so the
  // close comes before the copy.
  fclose(out);
  std::string text(buf, size);
  free(buf);
  return text;
}

TEST(Options, HelpListsEveryOptionWithItsRangeAndDefaultWithin79Columns) {
  std::string help = HelpOf(kTable);
  EXPECT_NE(help.find("  --port N             the port (0 to 65535; default 3002)\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("  --db PATH            the database (required)\n"), std::string::npos)
      << help;
  EXPECT_NE(help.find("  -h, --help           show help\n"), std::string::npos) << help;

  std::string server = HelpOf(ServerOptionTable());
  for (const OptionSpec& spec : ServerOptionTable()) {
    SCOPED_TRACE(spec.name);
    // The blank after the name keeps an option from being found merely as the beginning of a
    // longer name.
    EXPECT_NE(server.find(std::string("--") + spec.name + " "), std::string::npos) << server;
    if (spec.defaultText && spec.kind != OptionKind::kFlag) {
      EXPECT_NE(server.find(std::string("default ") + spec.defaultText), std::string::npos);
    }
  }
  std::istringstream lines(server);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}

TEST(Options, ServerTableIsWellFormed) {
  OptionValues values(ServerOptionTable());  // aborts on a default that does not parse
  std::set<std::string> names;
  std::set<char> shortNames;
  for (const OptionSpec& spec : ServerOptionTable()) {
    SCOPED_TRACE(spec.name);
    EXPECT_TRUE(names.insert(spec.name).second) << "declared twice";
    // A zero shortName means that there is no alias; without this test the second such option
    // would be reported as a duplicate.
    if (spec.shortName) {
      EXPECT_TRUE(shortNames.insert(spec.shortName).second);
    }
    bool takesValue = spec.kind == OptionKind::kNumber || spec.kind == OptionKind::kText;
    EXPECT_EQ(spec.valueName != nullptr, takesValue);
    EXPECT_FALSE(spec.required && spec.defaultText) << "a required option has no default";
    if (spec.kind == OptionKind::kNumber) {
      EXPECT_LE(spec.low, spec.high);
    }
    EXPECT_GT(strlen(spec.help), 0u);
    // An option whose value goes nowhere would be accepted and then ignored.
    EXPECT_EQ(spec.store != nullptr, spec.kind != OptionKind::kAction);
  }
}

ServerSettings ParsedServer(std::vector<std::string> args) {
  args.insert(args.begin(), "vornhold");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseServerCommandLine(static_cast<int>(args.size()), argv.data());
}

// Each entry fills its own field, in its own units, and what is not given
// comes from the table's default.
TEST(Options, ServerCommandLineFillsEachFieldOfTheSettings) {
  // Gives just the two paths, so that the other fields compared below show what the option table
  // supplies.
  const ServerSettings d = ParsedServer({"--db", "s.db", "--acl", "a.db"});
  EXPECT_EQ(d.db, "s.db");
  EXPECT_EQ(d.acl, "a.db");
  // The program's defaults are the server's own, but for the limits, which a
  // server started by hand goes without.
  const VornstOptions server;
  EXPECT_EQ(d.address, server.address);
  EXPECT_EQ(d.port, server.port);
  EXPECT_EQ(d.maxClients, server.maxClients);
  EXPECT_EQ(d.spare, server.spare);
  EXPECT_EQ(d.inLimit, server.inLimit);
  EXPECT_EQ(d.outLimit, server.outLimit);
  EXPECT_EQ(d.maxRecords, server.maxRecords);
  EXPECT_EQ(d.txnIdleTimeoutMs, server.txnIdleTimeoutMs);
  EXPECT_EQ(d.slowMs, server.slowMs);
  EXPECT_EQ(d.readOnly, server.readOnly);
  EXPECT_EQ(d.walAutocheckpoint, server.walAutocheckpoint);
  // A lock of another connection is waited for: a worker's commit, a WAL
  // follower's checkpoint.
  EXPECT_EQ(d.busyWaitMs, 5000);
  EXPECT_EQ(d.journalMode, "");
  EXPECT_EQ(d.port, 3002);
  EXPECT_EQ(d.workers, 1);
  // The option counts in seconds and the field in milliseconds, so this stands for 60 seconds; the
  // queue limit below is 64 MiB, 64 * 1048576 bytes.
  EXPECT_EQ(d.limits.loginTimeoutMs, 60000);
  EXPECT_EQ(d.limits.queueLimit, 67108864LL);
  EXPECT_EQ(d.limits.statementTimeoutMs, 0);
  EXPECT_EQ(d.limits.sendTimeoutMs, 0);
  EXPECT_FALSE(d.tlsRequired);
  EXPECT_TRUE(d.metrics.empty());

  // The numbers expected from this command line differ from each other, so a value that lands in a
  // neighbouring field is noticed.
  const ServerSettings s = ParsedServer({"--db",
                                         "s.db",
                                         "--acl",
                                         "a.db",
                                         "--listen",
                                         "127.0.0.1",
                                         "--port",
                                         "0",
                                         "--max-clients",
                                         "9",
                                         "--in-limit",
                                         "4096",
                                         "--out-limit",
                                         "2048",
                                         "--max-records",
                                         "5",
                                         "--spare",
                                         "-3",
                                         "--txn-idle-timeout",
                                         "7",
                                         "--statement-timeout",
                                         "11",
                                         "--queue-limit",
                                         "13",
                                         "--login-timeout",
                                         "2",
                                         "--send-timeout",
                                         "3",
                                         "--slow-ms",
                                         "17",
                                         "--busy-timeout",
                                         "19",
                                         "--wal-autocheckpoint",
                                         "23",
                                         "--read-only",
                                         "--workers",
                                         "3",
                                         "--metrics",
                                         "127.0.0.1:0",
                                         "--log-file",
                                         "l.log",
                                         "--tls-cert",
                                         "c.pem",
                                         "--tls-key",
                                         "k.pem",
                                         "--tls-handshake-timeout",
                                         "500"});
  EXPECT_EQ(s.address, "127.0.0.1");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.maxClients, 9);
  EXPECT_EQ(s.inLimit, 4096);
  EXPECT_EQ(s.outLimit, 2048);
  EXPECT_EQ(s.maxRecords, 5);
  EXPECT_EQ(s.spare, -3);
  EXPECT_EQ(s.txnIdleTimeoutMs, 7);
  EXPECT_EQ(s.limits.statementTimeoutMs, 11);
  EXPECT_EQ(s.limits.queueLimit, 13);
  // --login-timeout and --send-timeout are given in seconds and stored times 1000, 2 as 2000 and 3
  // as 3000, while --statement-timeout and --txn-idle-timeout go in unchanged.
  EXPECT_EQ(s.limits.loginTimeoutMs, 2000);
  EXPECT_EQ(s.limits.sendTimeoutMs, 3000);
  EXPECT_EQ(s.slowMs, 17);
  EXPECT_EQ(s.busyWaitMs, 19);
  EXPECT_EQ(s.walAutocheckpoint, 23);
  EXPECT_TRUE(s.readOnly);
  EXPECT_EQ(s.workers, 3);
  EXPECT_EQ(s.metrics, "127.0.0.1:0");
  EXPECT_EQ(s.logFile, "l.log");
  EXPECT_EQ(s.tlsCert, "c.pem");
  EXPECT_EQ(s.tlsKey, "k.pem");
  EXPECT_EQ(s.tlsHandshakeMs, 500);
  EXPECT_TRUE(s.tlsRequired);  // on with a certificate unless turned off
  EXPECT_FALSE(ParsedServer({"--db", "s", "--acl", "a", "--tls-cert", "c", "--tls-key", "k",
                             "--tls-required=false"})
                   .tlsRequired);
}

TEST(Options, ConfigFileFillsWhatTheCommandLineLeftOut) {
  TempDir dir;
  std::string path = dir.File("a.conf");
  ASSERT_TRUE(WriteWholeFile(path,
                             "# a comment\n"
                             "\n"
                             "  db = /srv/x.db  # trailing comment\r\n"
                             "port=7\n"
                             "read-only = Yes\n"
                             "\t# indented comment\n"));
  OptionValues values(kTable);
  // The command line has to be parsed first, since the file only fills options that do not yet
  // count as given.
  ASSERT_EQ(Parse({"--port", "9"}, &values).rc, 0);
  std::string error;
  ASSERT_EQ(ReadConfigFile(path, &values, &error), 0) << error;
  EXPECT_EQ(values.Text("db"), "/srv/x.db");
  EXPECT_EQ(values.Number("port"), 9);  // the command line wins
  EXPECT_TRUE(values.Flag("read-only"));

  // A command line flag turned off beats the file's "yes".
  OptionValues off(kTable);
  // Flag reads false both here and for a flag not mentioned, so ReadConfigFile has to go by
  // whether it was given, not by its value.
  ASSERT_EQ(Parse({"--read-only=false"}, &off).rc, 0);
  ASSERT_EQ(ReadConfigFile(path, &off, &error), 0) << error;
  EXPECT_FALSE(off.Flag("read-only"));

  // A path may hold a # that no blank precedes.
  ASSERT_TRUE(WriteWholeFile(path, "db = /srv/a#b.db\n"));
  OptionValues hash(kTable);
  ASSERT_EQ(ReadConfigFile(path, &hash, &error), 0) << error;
  EXPECT_EQ(hash.Text("db"), "/srv/a#b.db");
}

TEST(Options, ConfigFileErrorsNameTheFileAndLine) {
  struct Case {
    const char* text;
    const char* error;  // after "<path>:"
  };
  const Case cases[] = {
      {"db = a\nprot = 1\n", "2: unknown key 'prot'"},
      {"\n\n# x\nport = 70000\n",
       "4: --port: expected a whole number from 0 to 65535, got '70000'"},
      {"port =\n", "1: --port: expected a whole number from 0 to 65535, got ''"},
      {"port = 5 # five\nport = 6\n", "2: 'port' is already set on line 1"},
      {"read-only = maybe\n", "1: --read-only: expected true or false, got 'maybe'"},
      {"db a\n", "1: expected 'key = value', got 'db a'"},
      {"= 5\n", "1: unknown key ''"},
      {"config = other.conf\n", "1: 'config' is allowed on the command line only"},
      {"help = true\n", "1: 'help' is allowed on the command line only"},
  };
  TempDir dir;
  std::string path = dir.File("bad.conf");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    ASSERT_TRUE(WriteWholeFile(path, k.text));
    OptionValues values(kTable);
    std::string error;
    EXPECT_EQ(ReadConfigFile(path, &values, &error), -1);
    EXPECT_EQ(error, path + ":" + k.error);
  }
  // A key the command line overrides must still hold a sound value.
  ASSERT_TRUE(WriteWholeFile(path, "port = x\n"));
  OptionValues overridden(kTable);
  ASSERT_EQ(Parse({"--port", "1"}, &overridden).rc, 0);
  std::string error;
  EXPECT_EQ(ReadConfigFile(path, &overridden, &error), -1);
  EXPECT_EQ(error, path + ":1: --port: expected a whole number from 0 to 65535, got 'x'");

  OptionValues values(kTable);
  EXPECT_EQ(ReadConfigFile(dir.File("missing.conf"), &values, &error), -1);
  EXPECT_NE(error.find("cannot read configuration file"), std::string::npos) << error;

  // A line without end, or a path that is not a file, is refused before it
  // can take the memory or block the start.
  ASSERT_TRUE(WriteWholeFile(path, "db = " + std::string(5000, 'a') + "\n"));
  EXPECT_EQ(ReadConfigFile(path, &values, &error), -1);
  EXPECT_EQ(error, path + ":1: line longer than 4096 bytes");
  const std::string fifo = dir.File("fifo.conf");
  // The FIFO has no writer, and a plain open for reading would wait for one, so a reader that did
  // not look at the file type first would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* why;
  } notFiles[] = {
      {"/dev/zero", "is a device"}, {dir.path(), "is a directory"}, {fifo, "is a FIFO"}};
  // /dev/zero has neither a newline nor an end. The same error string is reused, and the exact
  // comparison also shows that each call replaces the old message.
  for (const auto& k : notFiles) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(ReadConfigFile(k.path, &values, &error), -1);
    EXPECT_EQ(error, "cannot read configuration file '" + k.path + "': " + k.why +
                         " (a regular file of at most 1 MiB is expected)");
  }
}

// The example in the repository is the table's own account of itself; when
// an option changes, the test leaves the new text in the build folder.
TEST(Options, ExampleConfigFileMatchesTheOptionTable) {
  std::string expected = ServerConfigExample();
  std::string inRepo = ReadWholeFile(std::string(VORN_SOURCE_DIR) + "/etc/vornhold.conf.example");
  // A difference does not end the test: the new text is written to the build folder for copying,
  // the failure is recorded, and the checks below go on with the text made from the table.
  if (inRepo != expected) {
    std::string fresh = std::string(VORN_BINARY_DIR) + "/vornhold.conf.example";
    WriteWholeFile(fresh, expected);
    ADD_FAILURE() << "etc/vornhold.conf.example is out of date; the table's version is in " << fresh
                  << " (copy it over)";
  }
  for (const OptionSpec& spec : ServerOptionTable()) {
    // Actions and command-line-only options must be absent from the example, as ReadConfigFile
    // refuses them; the others appear at the start of a line, either set or commented out with #.
    bool inFile = spec.kind != OptionKind::kAction && !spec.commandLineOnly;
    EXPECT_EQ(expected.find(std::string("\n#") + spec.name + " = ") != std::string::npos ||
                  expected.find(std::string("\n") + spec.name + " = ") != std::string::npos,
              inFile)
        << spec.name;
  }
  // The example, as it stands, is a valid configuration.
  TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir.File("v.conf"), expected));
  OptionValues values(ServerOptionTable());
  std::string error;
  EXPECT_EQ(ReadConfigFile(dir.File("v.conf"), &values, &error), 0) << error;
  // Passing this means that the example sets each required option on a live line; a commented one
  // would not count as given.
  EXPECT_EQ(CheckRequired(values, &error), 0) << error;
}

// Each option written by hand where an operator reads about it: the man
// page (roff writes "--" as "\-\-") and the README's table.
TEST(Options, ManPageAndReadmeDescribeEveryServerOption) {
  std::string man = ReadWholeFile(std::string(VORN_SOURCE_DIR) + "/man/vornhold.1");
  std::string readme = ReadWholeFile(std::string(VORN_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(man.empty());
  for (const OptionSpec& spec : ServerOptionTable()) {
    SCOPED_TRACE(spec.name);
    std::string roff;
    for (char ch : std::string("--") + spec.name) roff += ch == '-' ? "\\-" : std::string(1, ch);
    // As an entry of OPTIONS: ".BI --port " N"", ".B --version", ".BR -h ", " --help".
    bool described = man.find("\n.BI " + roff + " \"") != std::string::npos ||
                     man.find("\n.B " + roff + "\n") != std::string::npos ||
                     man.find("\" " + roff + "\n") != std::string::npos;
    EXPECT_TRUE(described) << "not in man/vornhold.1";
    if (spec.kind != OptionKind::kAction) {
      EXPECT_NE(readme.find("| `--" + std::string(spec.name)), std::string::npos)
          << "not in the README's table";
    }
  }
}

}  // namespace
