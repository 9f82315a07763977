// End-to-end tests of vornsh: the real program against the real server (and
// a scripted one for values the server does not yet frame), in scripts and
// interactively through a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "LoopbackPeer.h"
#include "Printable.h"
#include "RealServer.h"

namespace {

// Runs the vornsh binary as a child process and compares its exit status, standard output and
// standard error with fixed text. The Vornsh fixture writes a served database and an access
// database into a temporary directory, starts the server on them and puts the password into the
// test's own environment, from which the child gets it. Scripted runs go through Run or
// RunProgram; interactive ones go through Pty, which types keys and waits for text on a
// pseudo-terminal. Two tests do without the fixture and bring their own peer: a listener that
// never accepts, and a scripted server. The environment is shared by the whole test process, so a
// test that sets a variable affects later runs until it is cleared.
const char* const kServedSql =
    "CREATE TABLE m(id INTEGER, name TEXT, price REAL, note TEXT);"
    "INSERT INTO m VALUES (1, 'apple', 0.35, NULL),"
    " (2, '', -2, 'two' || char(10) || 'lines'),"
    " (3, '漢字 wide', 1e20, ':colon'),"
    " (10, 'ümlaut', NULL, '!bang'),"
    " (4, 'a value that is longer than thirty-two bytes', 3.25, 'say \"hi\", ok');"
    "CREATE TABLE fruit(name TEXT, colour TEXT);"
    "INSERT INTO fruit VALUES ('apple', 'red'), ('kiwi', 'brown');";

// Ordering by rowid keeps the insertion order, so the row with id 10 comes before the one with id
// 4. The expected texts below depend on that.
const char* const kQuery = "SELECT * FROM m ORDER BY rowid;";

// argv[0] with the rest of argv, in the test's environment, input on stdin.
ChildResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                       int timeoutMs = 20000) {
  // The program is passed apart from its arguments, so argv must hold at least one element; with
  // an empty vector, begin() + 1 would already be out of range.
  return RunChild(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {}, timeoutMs,
                  input);
}

class Vornsh : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFiles(kServedSql, {kLoopback31}, {{"demo", "pw", 31}, {"reader", "rpw", 1}}));
    ASSERT_TRUE(StartServer());
    setenv("VORNHOLD_PASSWORD", "pw", 1);
    unsetenv("VORNHOLD_HOST");
    unsetenv("VORNHOLD_PORT");
  }
  void TearDown() override { unsetenv("VORNHOLD_PASSWORD"); }

  // vornsh against the test's server as demo, with args after the user.
  ChildResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    // The fixed options come first and the test's own follow, so a case can add anything from a
    // mode to a deliberately unknown option.
    std::vector<std::string> argv = {VORNSH_BIN, "-p", std::to_string(server.port()), "-u", "demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input, 20000);
  }
};

// One output mode and the complete standard output it must give for kQuery.
struct ModeCase {
  const char* mode;
  std::string expected;
};

// Every mode's exact bytes for NULLs, an empty text, UTF-8 and wide
// characters, a multi-line value, numbers, and values the server frames (over
// 32 bytes, a leading ':' or '!').
TEST_F(Vornsh, EachModePrintsItsExactBytes) {
  // Widths are counted in screen columns, not bytes or characters: '漢字 wide' takes 4 + 5 = 9
  // columns, so 35 spaces pad it to the 44 of the longest name. A value with a line break fills
  // two screen lines but counts as one row. In csv the quotes tell the empty text "" from the bare
  // NULL marker, and json writes null whatever --null says.
  const ModeCase cases[] = {
      {"table",
       " id |                     name                     |  price  |     note\n"
       "----+----------------------------------------------+---------+--------------\n"
       "  1 | apple                                        |    0.35 | ∅\n"
       "  2 |                                              |    -2.0 | two\n"
       "    |                                              |         | lines\n"
       "  3 | 漢字 wide                                    | 1.0e+20 | :colon\n"
       " 10 | ümlaut                                       |       ∅ | !bang\n"
       "  4 | a value that is longer than thirty-two bytes |    3.25 | say \"hi\", ok\n"
       "(5 rows)\n"},
      {"box",
       "┌────┬──────────────────────────────────────────────┬─────────┬──────────────┐\n"
       "│ id │                     name                     │  price  │     note     │\n"
       "├────┼──────────────────────────────────────────────┼─────────┼──────────────┤\n"
       "│ 1  │ apple                                        │ 0.35    │ ∅            │\n"
       "│ 2  │                                              │ -2.0    │ two          │\n"
       "│    │                                              │         │ lines        │\n"
       "│ 3  │ 漢字 wide                                    │ 1.0e+20 │ :colon       │\n"
       "│ 10 │ ümlaut                                       │ ∅       │ !bang        │\n"
       "│ 4  │ a value that is longer than thirty-two bytes │ 3.25    │ say \"hi\", ok │\n"
       "└────┴──────────────────────────────────────────────┴─────────┴──────────────┘\n"
       "(5 rows)\n"},
      {"csv",
       "id,name,price,note\n"
       "1,apple,0.35,∅\n"
       "2,\"\",-2.0,\"two\nlines\"\n"
       "3,\"漢字 wide\",1.0e+20,:colon\n"
       "10,\"ümlaut\",∅,!bang\n"
       "4,\"a value that is longer than thirty-two bytes\",3.25,\"say \"\"hi\"\", ok\"\n"},
      {"json",
       "[{\"id\":1,\"name\":\"apple\",\"price\":0.34999999999999997779,\"note\":null},\n"
       "{\"id\":2,\"name\":\"\",\"price\":-2.0,\"note\":\"two\\nlines\"},\n"
       "{\"id\":3,\"name\":\"漢字 wide\",\"price\":1.0e+20,\"note\":\":colon\"},\n"
       "{\"id\":10,\"name\":\"ümlaut\",\"price\":null,\"note\":\"!bang\"},\n"
       "{\"id\":4,\"name\":\"a value that is longer than thirty-two bytes\",\"price\":3.25,"
       "\"note\":\"say \\\"hi\\\", ok\"}]\n"},
      {"line",
       "   id = 1\n name = apple\nprice = 0.35\n note = ∅\n\n"
       "   id = 2\n name = \nprice = -2.0\n note = two\nlines\n\n"
       "   id = 3\n name = 漢字 wide\nprice = 1.0e+20\n note = :colon\n\n"
       "   id = 10\n name = ümlaut\nprice = ∅\n note = !bang\n\n"
       "   id = 4\n name = a value that is longer than thirty-two bytes\nprice = 3.25\n"
       " note = say \"hi\", ok\n"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildResult r = Run({"--mode", c.mode, "--null", "∅", "-c", kQuery});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
    // Standard error has to stay empty, so that a warning cannot slip through beside correct
    // output.
    EXPECT_EQ(r.err, "");
  }
  // Without the header the rule below it goes too, but the row count stays. The last column gets
  // no trailing padding, which is why the shorter 'kiwi' ends right at its line break.
  ChildResult r = Run({"--mode", "table", "--no-header", "-c", "SELECT name FROM fruit;"});
  EXPECT_EQ(r.out, " apple\n kiwi\n(2 rows)\n");
}

TEST_F(Vornsh, RawModePrintsTheReplyAsItCameOffTheWire) {
  ChildResult r = Run({"--mode", "raw", "-c", "SELECT name, NULL FROM fruit LIMIT 1;"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Printable(r.out), Printable(gwtest::Etx(
                                 ":H1:4 name|:Y1:4 TEXT|:H2:4 NULL|:Y2:0 |:R|:t5 apple|!|:C0:0:0|:OK|")));
}

// The sqlite3 shell on the same database file and query is the reference for
// csv and json.
TEST_F(Vornsh, CsvAndJsonAreByteForByteTheSqlite3Shells) {
  const char* const queries[] = {
      kQuery,
      "SELECT name, colour, length(name) AS n FROM fruit ORDER BY name;",
      "SELECT 'a,b' AS comma, 'it''s' AS quote, ' lead' AS space, -7 AS neg, 0.1 + 0.2 = 0.3 AS f;",
      "SELECT 1 AS x WHERE 0;",
      // Every storage class, by the types the typed layout brings: infinities,
      // negative zero, a real with no fraction, the largest integer, a real
      // that needs 17 digits, a subnormal, BLOBs, text that looks like a
      // number. (Values holding NUL: json only, below; csv passes them whole.)
      "SELECT 1e999 AS a, -1e999 AS b, -0.0 AS c, 2.0 AS d, 9223372036854775807 AS e, "
      "0.1 + 0.2 AS f, 1.5e-320 AS g, x'ff' AS j, '12' AS k, 12 AS l, NULL AS m, 1e300 AS n;",
      "SELECT 'a' || char(0) || 'b' AS h, x'610062' AS i;",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    for (const char* mode : {"csv", "json"}) {
      if (strstr(q, "char(0)") && strcmp(mode, "csv") == 0) continue;
      SCOPED_TRACE(mode);
      std::vector<std::string> ref = {"/usr/bin/sqlite3", std::string("-") + mode};
      if (std::string(mode) == "csv") ref.push_back("-header");
      ref.push_back(db);
      ref.push_back(q);
      ChildResult want = RunProgram(ref);
      ASSERT_EQ(want.exitCode, 0) << want.err;
      ChildResult got = Run({"--mode", mode, "-c", q});
      EXPECT_EQ(got.exitCode, 0) << got.err;
      EXPECT_EQ(Printable(got.out), Printable(want.out));
    }
  }
}

// A schema file as people write them: comments, statements over several
// lines, semicolons inside strings and a trigger body.
TEST_F(Vornsh, ScriptFileRunsAsTheSqlite3ShellWouldRunIt) {
  std::string path = dir.File("schema.sql");
  // The stream is a temporary that ends with this statement, so the file is flushed and closed
  // before vornsh opens it.
  std::ofstream(path) << "-- the schema\n"
                         "CREATE TABLE note(\n"
                         "  id INTEGER PRIMARY KEY,\n"
                         "  body TEXT  -- may hold ';'\n"
                         ");\n"
                         "CREATE TABLE counter(n INTEGER); INSERT INTO counter VALUES (0);\n"
                         "/* a trigger; its body has statements */\n"
                         "CREATE TRIGGER count_notes AFTER INSERT ON note BEGIN\n"
                         "  UPDATE counter SET n = n + 1;\n"
                         "END;\n"
                         "INSERT INTO note(body) VALUES ('one; two'), ('it''s;\n"
                         "three');\n"
                         "SELECT n FROM counter;\n"
                         "SELECT body FROM note ORDER BY id\n";  // the last without ';'
  ChildResult r = Run({"--mode", "csv", "-f", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The counter reads 2 because the trigger fires once for each of the two inserted rows. That
  // needs the trigger body to reach the server in one piece, not cut at the semicolon inside it.
  // Each SELECT prints its own header line.
  EXPECT_EQ(r.out, "n\n2\nbody\n\"one; two\"\n\"it's;\nthree\"\n");
  EXPECT_EQ(r.err, "");
}

// One command line with its standard input and the results it must have. The output is compared
// whole, but errHas only has to occur somewhere in standard error; an empty errHas matches any
// text, so those cases do not check standard error.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;
  std::string errHas;
};

TEST_F(Vornsh, ExitStatusesAndBail) {
  const ExitCase cases[] = {
      {"all succeed",
       {"--mode", "csv", "-c", "SELECT 1 AS a; SELECT 2 AS b;"},
       "",
       0,
       "a\n1\nb\n2\n",
       ""},
      {"a failure in the middle goes on",
       {"--mode", "csv", "-c", "SELECT 1 AS a; SELECT * FROM nope; SELECT 2 AS b;"},
       "",
       1,
       "a\n1\nb\n2\n",
       "ERROR: no such table: nope"},
      {"--bail stops at the failure",
       {"--bail", "--mode", "csv", "-c", "SELECT 1 AS a; SELECT * FROM nope; SELECT 2 AS b;"},
       "",
       1,
       "a\n1\n",
       "ERROR: no such table: nope"},
      {"standard input as a script with its line",
       {"--mode", "csv"},
       "SELECT 1 AS a;\n\nSELECT *\nFROM nope;\n",
       1,
       "a\n1\n",
       "<stdin>:3: ERROR: no such table: nope"},
      {"--bail on standard input",
       {"--bail", "--mode", "csv"},
       "SELECT x FROM nope;\nSELECT 1 AS a;\n",
       1,
       "",
       "<stdin>:1: ERROR"},
      {"a meta-command in a script",
       {"--mode", "csv"},
       "\\mode line\nSELECT 1 AS a;\n",
       0,
       "a = 1\n",
       ""},
      {"an unknown meta-command fails", {}, "\\nonsense\n", 1, "", "unknown command"},
      {"an in-band command is not sent", {}, ":PPRAGMA HUMAN;\n", 1, "", "in-band commands"},
      {"a missing file", {"-f", "/nonexistent/x.sql"}, "", 2, "", "cannot open"},
      {"an unknown option", {"--frobnicate"}, "", 2, "", "unknown option '--frobnicate'"},
      {"a bad mode", {"--mode", "html"}, "", 2, "", "unknown mode 'html'"},
      {"-c and -f together", {"-c", "SELECT 1;", "-f", "x"}, "", 2, "", "either -c or -f"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = Run(c.args, c.input);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  }
}

TEST_F(Vornsh, RefusedLogInAndServerDownAreStatusTwo) {
  // Run takes the password from the environment, so changing the variable is enough to try a wrong
  // one with the same user.
  setenv("VORNHOLD_PASSWORD", "wrong", 1);
  ChildResult r = Run({"-c", "SELECT 1;"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("log-in refused for user 'demo'"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // A user whose rights do not cover the statement: the server's message.
  setenv("VORNHOLD_PASSWORD", "rpw", 1);
  // Run would log in as demo, so the command line is spelled out here. The log-in succeeds and
  // only the statement is refused, hence status 1 and not 2.
  r = RunProgram({VORNSH_BIN, "-p", std::to_string(server.port()), "-u", "reader", "-c",
                  "DELETE FROM fruit;"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("ERROR: not authorized"), std::string::npos) << r.err;

  // The right password is put back first, so the status 2 that follows can only come from the
  // missing server.
  setenv("VORNHOLD_PASSWORD", "pw", 1);
  // The port is noted before the stop, so that the next run aims at the very port the server has
  // just left.
  int port = server.port();
  ASSERT_EQ(server.Stop(), 0);
  r = RunProgram({VORNSH_BIN, "-p", std::to_string(port), "-u", "demo", "-c", "SELECT 1;"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << r.err;
}

// A connection the server ends while the shell waits is told at the next
// statement, with what the server said, and that statement runs on a new
// connection; a server at its client limit is named as such at once.
TEST_F(Vornsh, AConnectionTheServerEndedIsToldAndMadeAfresh) {
  ServerProcess strict{dir};
  ASSERT_TRUE(strict.Start(db, acl, {"--txn-idle-timeout", "200", "--max-clients", "1"}));
  ChildResult r =
      RunProgram({VORNSH_BIN, "-p", std::to_string(strict.port()), "-u", "demo", "--mode", "csv"},
                 "BEGIN;\n\\! sleep 1\nSELECT 'afresh' AS a;\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "a\nafresh\n");
  EXPECT_EQ(r.err,
            "vornsh: the server closed the connection: transaction idle timeout, rolled back\n"
            "vornsh: connecting afresh\n");

  Client holder;
  ASSERT_TRUE(holder.Connect(strict.port()));
  ASSERT_TRUE(LogIn(&holder, "demo", "pw"));
  r = RunProgram(
      {VORNSH_BIN, "-p", std::to_string(strict.port()), "-u", "demo", "-c", "SELECT 1;"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("the server is at its client limit (busy)"), std::string::npos) << r.err;
}

struct HabitCase {
  const char* name;
  std::string input;
  std::string out;
  std::string errHas;  // empty: no error at all
};

// What psql's and sqlite3's users type first, in a script: row and change
// counts, commands at the start of any line, the dot-commands and words
// they know, expanded output, \d, \o, \! and \e.
TEST_F(Vornsh, HabitsOfPsqlAndSqlite3) {
  const std::string outFile = dir.File("out.txt");
  setenv("EDITOR", "sed -i s/1/2/", 1);
  const HabitCase cases[] = {
      {"an empty result", "SELECT * FROM fruit WHERE 0;\n", "(0 rows)\n", ""},
      {"change counts",
       "INSERT INTO fruit VALUES ('fig', 'green'), ('lime', 'green');\n"
       "UPDATE fruit SET colour = 'x' WHERE colour = 'green';\n"
       "DELETE FROM fruit WHERE colour = 'x';\nCREATE TABLE e(x);\nDROP TABLE e;\n",
       "INSERT 2\nUPDATE 2\nDELETE 2\n", ""},
      {"a change with RETURNING shows its rows",
       "DELETE FROM fruit WHERE name = 'none' RETURNING name;\n", "(0 rows)\n", ""},
      {"a command inside an unfinished statement", "SELECT 1 AS a,\n\\mode csv\n2 AS b;\n",
       "a,b\n1,2\n", ""},
      {".tables", ".tables\n",
       " name  | type\n-------+-------\n fruit | table\n m     | table\n(2 rows)\n", ""},
      {"help", "help\n", "You are using vornsh", ""},
      {"quit", "quit\nSELECT 1 AS a;\n", "", ""},
      {"exit;", "exit;\nSELECT 1 AS a;\n", "", ""},
      {"an unknown dot-command", ".mode csv\n", "", "commands begin with a backslash"},
      {"\\x", "\\x\nSELECT 1 AS a, 2 AS b;\n\\x\nSELECT 3 AS c;\n",
       "Expanded display is on.\na = 1\nb = 2\nExpanded display is off.\n c\n---\n 3\n(1 row)\n",
       ""},
      {"\\d TABLE", "\\d fruit\n",
       " Column | Type | Nullable | Default | Key\n--------+------+----------+---------+-----\n"
       " name   | TEXT |          |         | \n colour | TEXT |          |         | \n(2 rows)\n",
       ""},
      {"\\d of no table", "\\d nope\n", "", "no table or view named 'nope'"},
      {"\\o", "\\o " + outFile + "\nSELECT 1 AS a;\n\\o\nSELECT 2 AS b;\n",
       " b\n---\n 2\n(1 row)\n", ""},
      {"\\!", "\\! echo from the shell of the system\n", "from the shell of the system\n", ""},
      {"\\e edits what is typed", "SELECT 1 AS v\n\\e\n", " v\n---\n 2\n(1 row)\n", ""},
  };
  for (const HabitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = Run({}, c.input);
    EXPECT_EQ(r.exitCode, c.errHas.empty() ? 0 : 1) << r.err;
    if (c.out.size() > 12 && c.out.back() != '\n') {
      EXPECT_EQ(r.out.find(c.out), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.errHas.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
  }
  std::ifstream saved(outFile);
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, " a\n---\n 1\n(1 row)\n");
  unsetenv("EDITOR");
}

// \copy through the server: what it writes is what sqlite3 -csv (and -json)
// writes for the same table, and reading it back gives the same table again.
TEST_F(Vornsh, CopyRoundTripsAsTheSqlite3ShellWritesIt) {
  const std::string csv = dir.File("m.csv");
  const std::string json = dir.File("m.json");
  ChildResult r = Run({}, "\\copy m TO '" + csv + "'\n\\copy m TO '" + json +
                              "' json\nCREATE TABLE m2 AS SELECT * FROM m WHERE 0;\n"
                              "CREATE TABLE m3 AS SELECT * FROM m WHERE 0;\n\\copy m2 FROM '" +
                              csv + "' csv\n\\copy m3 FROM '" + json + "' json\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "COPY 5\nCOPY 5\nCOPY 5\nCOPY 5\n");
  auto file = [](const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  for (const char* table : {"m", "m2"}) {
    SCOPED_TRACE(table);
    ChildResult want =
        RunProgram({"/usr/bin/sqlite3", "-csv", db, std::string("SELECT * FROM ") + table + ";"});
    EXPECT_EQ(Printable(want.out), Printable(file(csv)));
  }
  for (const char* table : {"m", "m3"}) {
    SCOPED_TRACE(table);
    ChildResult want =
        RunProgram({"/usr/bin/sqlite3", "-json", db, std::string("SELECT * FROM ") + table + ";"});
    EXPECT_EQ(Printable(want.out), Printable(file(json)));
  }

  // Failures load nothing and say why.
  std::ofstream(dir.File("bad.csv")) << "1,ok\n2,\"never ends\n";
  const HabitCase failures[] = {
      {"a missing table", "\\copy nope FROM '" + csv + "'\n", "", "no such table: nope"},
      {"a quote that never ends", "\\copy fruit FROM '" + dir.File("bad.csv") + "'\n", "",
       "line 2: a quoted field never ends"},
      {"a missing file", "\\copy fruit FROM '/nonexistent/x.csv'\n", "", "cannot open"},
      {"no direction", "\\copy fruit 'x.csv'\n", "", "\\copy takes TABLE FROM|TO"},
      {"too few columns", "\\copy fruit FROM '" + csv + "'\n", "", "nothing was loaded"},
  };
  for (const HabitCase& c : failures) {
    SCOPED_TRACE(c.name);
    ChildResult f = Run({}, c.input);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_NE(f.err.find(c.errHas), std::string::npos) << f.err;
  }
  r = Run({"--mode", "csv", "-c", "SELECT count(*) AS n FROM fruit;"});
  EXPECT_EQ(r.out, "n\n2\n");
}

// Host and port from the environment; --help and --version.
TEST_F(Vornsh, EnvironmentHelpAndVersion) {
  setenv("VORNHOLD_HOST", "127.0.0.1", 1);
  setenv("VORNHOLD_PORT", std::to_string(server.port()).c_str(), 1);
  // No -p is given, so reaching the server at all shows that the port was taken from the
  // environment.
  ChildResult r = RunProgram({VORNSH_BIN, "-u", "demo", "--mode", "csv", "-c", "SELECT 5 AS v;"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "v\n5\n");
  // 99999 is above 65535, the highest TCP port. The message has to name the variable, since the
  // user typed no port on the command line.
  setenv("VORNHOLD_PORT", "99999", 1);
  r = RunProgram({VORNSH_BIN, "-u", "demo", "-c", "SELECT 5;"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("VORNHOLD_PORT"), std::string::npos);
  unsetenv("VORNHOLD_HOST");
  unsetenv("VORNHOLD_PORT");

  r = RunProgram({VORNSH_BIN, "--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char* word : {"--mode", "--bail", "--timeout", "VORNHOLD_PASSWORD", "\\password"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  r = RunProgram({VORNSH_BIN, "--version"});
  // The whole output is compared, so this text has to change together with the program's version.
  EXPECT_EQ(r.out, "vornsh 0.4\n");
}

// A listener whose queue is full leaves further connection attempts without
// an answer, as a host that drops packets would.
TEST(VornshConnect, NonAnsweringPortTimesOut) {
  HeldPort full(0);
  ASSERT_TRUE(full.ok());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(full.port()));
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  setenv("VORNHOLD_PASSWORD", "pw", 1);
  auto t0 = std::chrono::steady_clock::now();
  ChildResult r = RunProgram(
      {VORNSH_BIN, "-p", full.text(), "-u", "demo", "--timeout", "1", "-c", "SELECT 1;"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("no answer within 1000 ms"), std::string::npos) << r.err;
  EXPECT_LT(took, std::chrono::seconds(10));
  for (int s : fillers) close(s);
  unsetenv("VORNHOLD_PASSWORD");
}

// Values the server does not frame yet come from a scripted server: a frame
// holding a NUL, an ETX and a CR; vornsh shows them safely in a table and
// passes them on exactly in csv and json.
TEST(VornshScripted, FramedValuesWithAnyBytesArePrintedWhole) {
  const std::string value = std::string("a\0b", 3) + "\x03" + "c\r";
  const std::string reply = ":H1:1 v\x03:R\x03:F6 " + value + "\x03" + ":OK\x03";
  struct Case {
    const char* mode;
    std::string out;
  } cases[] = {
      {"table", "      v\n-------------\n a\\0b\\x03c\\r\n(1 row)\n"},
      {"csv", "v\n\"" + value + "\"\n"},
      {"json", "[{\"v\":\"a\\u0000b\\u0003c\\r\"}]\n"},
  };
  setenv("VORNHOLD_PASSWORD", "pw", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<gwtest::FakeServer::Step> steps = gwtest::FakeServer::Handshake("demo", 31);
    // A server without the typed layout: vornsh goes on in the machine layout.
    steps.push_back({'\x03', ":Err : PPRAGMA : Unknown command\x03:OK\x03"});
    // A server without cancelling answers CANCELKEY as an unknown command.
    steps.push_back({'\x03', gwtest::Etx(":Err : PPRAGMA : Unknown command|:OK|")});
    steps.push_back({'\x03', reply});
    gwtest::FakeServer fake(steps, 3000);
    ChildResult r = RunProgram({VORNSH_BIN, "-p", std::to_string(fake.port()), "-u", "demo",
                                "--mode", c.mode, "-c", "SELECT v;"});
    fake.Join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Printable(r.out), Printable(c.out));
  }
  unsetenv("VORNHOLD_PASSWORD");
}

// vornsh on a pseudo-terminal of 24 rows and 80 columns: what it prints is
// the screen. No pager unless pager names one.
class Pty {
 public:
  explicit Pty(const std::vector<std::string>& argv, const std::string& home,
               const std::string& pager = "") {
    int terminal = -1;
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&fd_, &terminal, nullptr, nullptr, &size) != 0) return;
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    ChildSpec spec;
    spec.path = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.env.set = {{"HOME", home}, {"TERM", "dumb"}, {"PAGER", pager}};
    spec.env.unset = {"VORNHOLD_PASSWORD"};
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = terminal;
    spec.ownTerminal = true;
    child_.Start(spec);
    close(terminal);
  }
  ~Pty() {
    child_.Stop(SIGKILL, 5000);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return child_.running(); }
  void Type(const std::string& keys) {
    ssize_t n = write(fd_, keys.data(), keys.size());
    (void)n;
  }
  // Reads until the screen since the last Expect holds text; false after
  // timeoutMs. The bytes read stay in screen().
  bool Expect(const std::string& text, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fresh_.find(text) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      fresh_.append(buf, static_cast<size_t>(n));
    }
    size_t at = fresh_.find(text) + text.size();
    screen_ += fresh_.substr(0, at);
    fresh_.erase(0, at);
    return true;
  }
  // Answers the password prompt with password and waits for the prompt of
  // user at 127.0.0.1:port; that prompt.
  std::string LogIn(const std::string& password, const std::string& user, int port) {
    const std::string prompt = user + "@127.0.0.1:" + std::to_string(port) + "=> ";
    if (!Expect("Password for " + user + ": ")) return "";
    Type(password + "\r");
    return Expect(prompt) ? prompt : "";
  }
  // The exit status once the program ends (-1 after timeoutMs). The time is
  // the clock's: a round that only drained output took none of it.
  int Wait(int timeoutMs = 10000) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0 && read(fd_, buf, sizeof buf) > 0) continue;
      if (child_.Wait(10)) return child_.exitCode();
    }
    return -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  ChildProcess child_;
  int fd_ = -1;
  // screen_ holds what Expect has matched so far, fresh_ what has been read beyond that.
  std::string screen_, fresh_;
};

TEST_F(Vornsh, InteractiveSessionThroughAPseudoTerminal) {
  std::string script = dir.File("two.sql");
  std::ofstream(script) << "SELECT 'from the file' AS source;\n";
  Pty t({VORNSH_BIN, "-p", std::to_string(server.port()), "-u", "demo"}, dir.path());
  ASSERT_TRUE(t.ok());
  const std::string prompt = "demo@127.0.0.1:" + std::to_string(server.port()) + "=> ";
  const std::string more = "demo@127.0.0.1:" + std::to_string(server.port()) + "-> ";

  // The password prompt, without echo.
  ASSERT_TRUE(t.Expect("Password for demo: ")) << t.screen();
  t.Type("pw\r");
  ASSERT_TRUE(t.Expect(prompt)) << t.screen();
  EXPECT_EQ(t.screen().find("pw"), std::string::npos) << t.screen();

  // A statement over two lines, with the continuation prompt, as a table.
  t.Type("SELECT name, colour\r");
  ASSERT_TRUE(t.Expect(more)) << t.screen();
  t.Type("FROM fruit ORDER BY name;\r");
  ASSERT_TRUE(t.Expect(prompt)) << t.screen();
  EXPECT_NE(
      t.screen().find(" name  | colour\r\n-------+--------\r\n apple | red\r\n kiwi  | brown\r\n"
                      "(2 rows)\r\n"),
      std::string::npos)
      << t.screen();

  // Ctrl-C drops the statement being typed: the next prompt is a fresh one.
  t.Type("SELECT 'never");
  ASSERT_TRUE(t.Expect("never")) << t.screen();
  t.Type("\x03");
  ASSERT_TRUE(t.Expect(prompt)) << t.screen();
  t.Type("SELECT 7 AS seven;\r");
  ASSERT_TRUE(t.Expect(prompt)) << t.screen();
  EXPECT_EQ(t.screen().find("never'"), std::string::npos);

  // History: the arrow up brings the whole two-line statement back.
  t.Type("\x1b[A\x1b[A\r");
  ASSERT_TRUE(t.Expect("(2 rows)")) << t.screen();
  ASSERT_TRUE(t.Expect(prompt)) << t.screen();

  // \timing, then \i.
  t.Type("\\timing on\r");
  ASSERT_TRUE(t.Expect("Timing is on.")) << t.screen();
  t.Type("\\i " + script + "\r");
  ASSERT_TRUE(t.Expect("from the file")) << t.screen();
  ASSERT_TRUE(t.Expect("Time: ")) << t.screen();
  ASSERT_TRUE(t.Expect(prompt)) << t.screen();

  // Ctrl-C during a long reply stops the printing; the connection stays
  // usable for the next statement.
  t.Type("\\mode csv\r");
  ASSERT_TRUE(t.Expect(prompt)) << t.screen();
  t.Type(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900000) "
      "SELECT i, 'some text to make it long' FROM n;\r");
  ASSERT_TRUE(t.Expect("\r\n1000,")) << "no rows came";
  t.Type("\x03");
  ASSERT_TRUE(t.Expect("Cancelled: ", 60000));
  ASSERT_TRUE(t.Expect(prompt, 60000)) << t.screen().substr(t.screen().size() - 500);
  t.Type("SELECT 'still here' AS alive;\r");
  ASSERT_TRUE(t.Expect("\"still here\"")) << t.screen().substr(t.screen().size() - 500);
  ASSERT_TRUE(t.Expect(prompt));

  // Ctrl-D ends the session with status 0, and the history file is written.
  t.Type("\x04");
  EXPECT_EQ(t.Wait(), 0);
  std::ifstream history(dir.File(".vornsh_history"));
  std::string saved((std::istreambuf_iterator<char>(history)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("seven;"), std::string::npos) << saved;  // libedit escapes the spaces
}

// Ctrl-C during a statement that sends nothing for as long as it runs: the
// server is asked to stop it, the prompt comes back with the server's word
// for it, and the connection (and the server) serve the next statement.
TEST_F(Vornsh, CtrlCStopsAStatementOnTheServer) {
  ServerProcess limited{dir};
  ASSERT_TRUE(limited.Start(db, acl, {"--statement-timeout", "60000"}));
  Pty t({VORNSH_BIN, "-p", std::to_string(limited.port()), "-u", "demo"}, dir.path());
  ASSERT_TRUE(t.ok());
  const std::string prompt = t.LogIn("pw", "demo", limited.port());
  ASSERT_FALSE(prompt.empty()) << t.screen();
  t.Type(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;\r");
  ASSERT_TRUE(t.Expect("FROM c;\r\n")) << t.screen();
  ASSERT_TRUE(limited.WaitForLog("New connection", 1));
  // Each Ctrl-C sends a cancel request; one that comes before the statement
  // has begun stops nothing, and the next is sent.
  bool stopped = false;
  for (int i = 0; i < 20 && !stopped; i++) {
    t.Type("\x03");
    stopped = t.Expect("Cancelled: the server stopped the statement.\r\n", 1000);
  }
  ASSERT_TRUE(stopped) << t.screen();
  ASSERT_TRUE(t.Expect(prompt, 30000)) << t.screen();
  EXPECT_EQ(t.screen().find("ERROR"), std::string::npos) << t.screen();
  EXPECT_EQ(limited.CountInLog("interrupted after"), 0);  // not the time limit
  EXPECT_EQ(limited.CountInLog("cancelled: WITH RECURSIVE"), 1);
  t.Type("SELECT 'still here' AS alive;\r");
  ASSERT_TRUE(t.Expect("still here\r\n(1 row)")) << t.screen();
  t.Type("\\q\r");
  EXPECT_EQ(t.Wait(), 0);
}

// At the terminal: Tab completes commands, SQL words and the names of
// tables and columns (and lists the choices when they share no more); output
// longer than the screen goes through the pager; '*' marks an open
// transaction in the prompt.
TEST_F(Vornsh, CompletionPagerAndTransactionMarker) {
  Pty t({VORNSH_BIN, "-p", std::to_string(server.port()), "-u", "demo"}, dir.path(),
        "sed s/^/paged:/");
  ASSERT_TRUE(t.ok());
  const std::string port = std::to_string(server.port());
  const std::string prompt = t.LogIn("pw", "demo", server.port());
  ASSERT_FALSE(prompt.empty()) << t.screen();

  t.Type("sel\t");
  ASSERT_TRUE(t.Expect("select ")) << t.screen();
  t.Type("colo\t");
  ASSERT_TRUE(t.Expect("select colour ")) << t.screen();
  t.Type("FROM fr\t");  // "from" and "fruit": both are shown
  ASSERT_TRUE(t.Expect("from  fruit")) << t.screen();
  t.Type("u\t");
  ASSERT_TRUE(t.Expect("FROM fruit ")) << t.screen();
  t.Type("ORDER BY 1;\r");
  ASSERT_TRUE(t.Expect(" brown\r\n red\r\n(2 rows)\r\n")) << t.screen();
  ASSERT_TRUE(t.Expect(prompt));
  EXPECT_EQ(t.screen().find("paged:"), std::string::npos) << "a short result was paged";
  t.Type("\\ti\t");
  ASSERT_TRUE(t.Expect("\\timing ")) << t.screen();
  t.Type("\x03");
  ASSERT_TRUE(t.Expect(prompt));
  t.Type("\\t\t");
  ASSERT_TRUE(t.Expect("\\tables  \\timing")) << t.screen();
  t.Type("\x03");
  ASSERT_TRUE(t.Expect(prompt));

  t.Type(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
      "SELECT i FROM n;\r");
  ASSERT_TRUE(t.Expect("paged: 30\r\npaged:(30 rows)")) << t.screen();
  ASSERT_TRUE(t.Expect(prompt));
  t.Type("\\pager off\r");
  ASSERT_TRUE(t.Expect("Pager is off.")) << t.screen();

  t.Type("BEGIN;\r");
  ASSERT_TRUE(t.Expect("demo@127.0.0.1:" + port + "*=> ")) << t.screen();
  t.Type("INSERT INTO fruit VALUES ('fig', 'green');\r");
  ASSERT_TRUE(t.Expect("INSERT 1\r\n")) << t.screen();
  t.Type("ROLLBACK;\r");
  ASSERT_TRUE(t.Expect(prompt)) << t.screen();
  t.Type("\\q\r");
  EXPECT_EQ(t.Wait(), 0);
}

// \password changes the password with NEWPASS (new one first); the next
// log-in needs the new one.
TEST_F(Vornsh, PasswordCommandChangesThePassword) {
  Pty t({VORNSH_BIN, "-p", std::to_string(server.port()), "-u", "demo"}, dir.path());
  ASSERT_TRUE(t.ok());
  const std::string prompt = t.LogIn("pw", "demo", server.port());
  ASSERT_FALSE(prompt.empty()) << t.screen();
  t.Type("\\password\r");
  ASSERT_TRUE(t.Expect("New password: ")) << t.screen();
  t.Type("fresh1\r");
  ASSERT_TRUE(t.Expect("Repeat new password: ")) << t.screen();
  t.Type("fresh1\r");
  ASSERT_TRUE(t.Expect("Password changed for user 'demo'.")) << t.screen();
  ASSERT_TRUE(t.Expect(prompt));
  EXPECT_EQ(t.screen().find("fresh1"), std::string::npos) << t.screen();
  t.Type("\\q\r");
  EXPECT_EQ(t.Wait(), 0);

  setenv("VORNHOLD_PASSWORD", "pw", 1);
  EXPECT_EQ(Run({"-c", "SELECT 1;"}).exitCode, 2);
  setenv("VORNHOLD_PASSWORD", "fresh1", 1);
  EXPECT_EQ(Run({"-c", "SELECT 1;"}).exitCode, 0);
}

}  // namespace
