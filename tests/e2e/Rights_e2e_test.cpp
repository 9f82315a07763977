// End-to-end tests of what a client below full rights can reach on the real
// server's one shared handle, tried as a hostile client would: every action
// by its bit whatever path runs it (triggers, a rename earlier in the same
// request, REPLACE written or declared), the pragmas and entry points that
// reach past SQL, what another client made (temporary objects, attached
// databases), and replies that stored data tries to forge. Each refusal has a
// passing control for the full-rights user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Printable.h"
#include "RealServer.h"
#include "SqliteScratch.h"
#include "VornClient.h"

namespace {

// The name of a view's column that carries a whole forged reply: its own end
// line, then a header, a row and an end line of a query of accounts.
const std::string kForgedName =
    "x\x03:OK\x03:H1:7 balance\x03:R\x03"
    "666\x03:OK\x03\r\n";

std::string ServedSql() {
  std::string quoted;
  for (char ch : kForgedName) {
    quoted += ch;
    if (ch == '"') quoted += '"';
  }
  return "CREATE TABLE accounts(id INTEGER PRIMARY KEY, balance INTEGER);"
         "INSERT INTO accounts VALUES(1, 100), (2, 200);"
         "CREATE TABLE orders(id INTEGER PRIMARY KEY, item TEXT);"
         "CREATE TABLE audit(note TEXT);"
         "CREATE TABLE d(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT);"
         "INSERT INTO d VALUES(1, 'a', 'x'), (2, 'b', 'y'), (3, 'c', 'z');"
         // A trigger an administrator made, as an ordinary schema holds one:
         // its body replaces, so whoever fires it may delete rows of d.
         "CREATE TABLE q(x);"
         "CREATE TRIGGER q_copies AFTER INSERT ON q BEGIN"
         "  INSERT OR REPLACE INTO d(id, k, v) VALUES(new.x, 'a', 'q'); END;"
         "CREATE TABLE kv(k TEXT PRIMARY KEY ON CONFLICT REPLACE, v);"
         "INSERT INTO kv VALUES('one', 1);"
         "CREATE TABLE nokeys(a);"
         "CREATE VIRTUAL TABLE ft USING fts4(body);"
         "INSERT INTO ft VALUES('alpha beta');"
         "CREATE VIEW report AS SELECT 1 AS \"" +
         quoted + "\";";
}

constexpr const char* kAdmin = "admin";  // 63
constexpr const char* kNoDel = "nodel";  // 55: every bit but delete
constexpr const char* kComp = "comp";    // 33: read and compute
constexpr const char* kLow = "low";      // 1

std::string SqlError(const std::string& message) {
  return ":Err : SQL error : " + message + "\r:OK\r";
}
const std::string kOk = ":OK\r";
const std::string kRefused = SqlError("not authorized");
const std::string kDeletes =
    SqlError("not authorized: the statement may delete rows, which needs the delete bit");
const std::string kNeedsAll =
    SqlError("not authorized: this needs every right (read, update, insert, delete, other)");
const std::string kTemp = SqlError(
    "not authorized: temporary tables, views, triggers and indexes are refused: every client "
    "shares the handle");
const std::string kSwitchedOff = SqlError("not authorized: this function is switched off");
const std::string kNotYours =
    SqlError("not authorized: that database was attached by another client");
// Any reply without an error line.
const std::string kNoError = "(no error)";

std::string Count(const char* name, int n) {
  return ":H1:" + std::to_string(strlen(name)) + " " + name + "\r:R\r" + std::to_string(n) +
         "\r:OK\r";
}

struct Login {
  const char* user;
  const char* password;
  int level;
};
const Login kLogins[] = {
    {kAdmin, "apw", 63}, {kNoDel, "npw", 55}, {kComp, "cpw", 33}, {kLow, "lpw", 1}};

const Login& LoginOf(const std::string& user) {
  for (const Login& l : kLogins) {
    if (user == l.user) return l;
  }
  return kLogins[3];
}

class Rights : public RealServer {
 protected:
  void SetUp() override {
    std::vector<UserRow> users;
    for (const Login& l : kLogins) users.push_back({l.user, l.password, l.level});
    ASSERT_TRUE(WriteFiles(ServedSql(), {{"127.0.0.0", "255.0.0.0", 63}}, users));
    ASSERT_TRUE(StartServer());
  }

  // Connects c and logs it in as user at that user's level.
  void LogInAs(Client* c, const std::string& user) {
    ASSERT_TRUE(c->Connect(server.port()));
    const Login& l = LoginOf(user);
    ASSERT_TRUE(LogIn(c, l.user, l.password, l.level));
  }

  std::string Ask(Client* c, const std::string& request) {
    std::string reply;
    EXPECT_TRUE(c->Ask(request, &reply)) << request;
    return reply;
  }

  // One request as user on a connection of its own.
  std::string AskAs(const std::string& user, const std::string& request) {
    Client c;
    LogInAs(&c, user);
    return Ask(&c, request);
  }

  vorn::ConnectOptions Options(const std::string& user) {
    vorn::ConnectOptions o;
    o.port = server.port();
    o.user = user;
    o.password = LoginOf(user).password;
    o.replyTimeoutMs = 10000;
    return o;
  }
};

struct RightsCase {
  const char* user;
  const char* sql;
  std::string reply;      // kNoError: any reply without an error line
  const char* undo = "";  // run by the administrator afterwards
};

// Each statement by each level, with the full-rights control beside every
// refusal; after the whole table the file holds exactly what it held.
TEST_F(Rights, EachActionNeedsItsBitWhateverPathRunsIt) {
  const char* const restoreD =
      "DELETE FROM q; DELETE FROM d; INSERT INTO d VALUES(1, 'a', 'x'), (2, 'b', 'y'), "
      "(3, 'c', 'z')";
  const RightsCase cases[] = {
      // A trigger body that replaces deletes rows of d (3 rows would become 2).
      {kNoDel, "INSERT INTO q VALUES(5)", kDeletes},
      {kAdmin, "INSERT INTO q VALUES(5)", kOk, restoreD},
      // A schema changed earlier in the same request is judged as it then is.
      {kNoDel,
       "ALTER TABLE kv RENAME TO kv_; INSERT INTO kv_ VALUES('one', 2); "
       "ALTER TABLE kv_ RENAME TO kv",
       kDeletes, "ALTER TABLE kv_ RENAME TO kv"},
      {kAdmin,
       "ALTER TABLE kv RENAME TO kv_; INSERT INTO kv_ VALUES('one', 2); "
       "ALTER TABLE kv_ RENAME TO kv",
       kOk, "UPDATE kv SET v = 1"},
      {kNoDel, "INSERT INTO kv VALUES('one', 2)", kDeletes},  // declared ON CONFLICT REPLACE
      {kNoDel, "INSERT INTO kv VALUES('two', 2)", kDeletes},  // may conflict: judged by program
      {kNoDel, "INSERT OR REPLACE INTO d VALUES(1, 'a', 'w')", kDeletes},
      {kNoDel, "REPLACE INTO accounts VALUES(1, 0)", kDeletes},
      {kNoDel, "UPDATE OR REPLACE d SET k = 'a' WHERE id = 2", kDeletes},
      {kAdmin, "UPDATE OR REPLACE d SET k = 'a' WHERE id = 2", kOk, restoreD},
      // Nothing to replace in a table without keys.
      {kNoDel, "INSERT OR REPLACE INTO nokeys VALUES(1)", kOk, "DELETE FROM nokeys"},
      {kNoDel, "INSERT INTO d VALUES(1, 'a', 'x') ON CONFLICT(k) DO UPDATE SET v = 'x'", kOk},
      {kNoDel, "INSERT OR IGNORE INTO d VALUES(1, 'a', 'w')", kOk},
      {kNoDel, "UPDATE d SET v = v WHERE id = 1", kOk},
      {kNoDel, "DELETE FROM d WHERE id = 1", kRefused},
      {kNoDel, "DROP TABLE d", kRefused},
      // A virtual table's module decides what a write deletes.
      {kNoDel, "INSERT INTO ft(ft) VALUES('optimize')", kDeletes},
      {kAdmin, "INSERT INTO ft(ft) VALUES('optimize')", kOk},
      // Pragmas that set anything, and every way into the file's structure.
      {kNoDel, "PRAGMA writable_schema = ON", kNeedsAll},
      {kNoDel,
       "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = 2 WHERE name = 'd'",
       kNeedsAll},
      {kAdmin, "PRAGMA writable_schema = ON", kOk},
      // Defensive mode: the schema table stays out of reach of every client.
      {kAdmin,
       "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = 2 WHERE name = 'd'",
       SqlError("table sqlite_master may not be modified"), "PRAGMA writable_schema = OFF"},
      {kNoDel, "PRAGMA journal_mode = OFF", kNeedsAll},
      {kNoDel, "PRAGMA synchronous = OFF", kNeedsAll},
      {kNoDel, "PRAGMA schema_version = 1", kNeedsAll},
      {kNoDel, "PRAGMA trusted_schema = ON", kNeedsAll},
      {kNoDel, "PRAGMA foreign_keys = OFF", kNeedsAll},
      {kNoDel, "VACUUM", kNeedsAll},
      {kAdmin, "VACUUM", kOk},
      {kNoDel, "PRAGMA table_info(d)", kNoError},
      {kNoDel, "PRAGMA user_version", Count("user_version", 0)},
      {kNoDel, "SELECT sql FROM sqlite_stmt", kNeedsAll},
      {kNoDel, "SELECT name FROM dbstat", kNeedsAll},
      {kAdmin, "SELECT count(*) AS n FROM sqlite_stmt", kNoError},
      // What others would run with their own rights.
      {kNoDel, "CREATE TRIGGER t2 AFTER INSERT ON audit BEGIN DELETE FROM accounts; END",
       kNeedsAll},
      {kAdmin, "CREATE TRIGGER t2 AFTER INSERT ON audit BEGIN DELETE FROM accounts; END", kOk,
       "DROP TRIGGER t2"},
      // A view runs with its reader's rights, so the other bit makes one.
      {kNoDel, "CREATE VIEW v AS SELECT id FROM d", kOk, "DROP VIEW v"},
      // Temporary objects would be every client's: refused to all.
      {kNoDel, "CREATE TEMP TABLE orders(id, item)", kTemp},
      {kAdmin, "CREATE TEMP TABLE orders(id, item)", kTemp},
      {kAdmin, "CREATE TABLE temp.orders(id, item)", kTemp},
      {kAdmin, "CREATE TEMP VIEW tv AS SELECT 1", kTemp},
      {kAdmin, "CREATE VIRTUAL TABLE temp.tf USING fts4(x)", kTemp},
      {kNoDel, "CREATE TEMP TRIGGER t1 AFTER INSERT ON main.audit BEGIN DELETE FROM accounts; END",
       kTemp},
      // The engine's entry points into the process.
      {kComp, "SELECT hex(fts3_tokenizer('simple'))", kSwitchedOff},
      {kAdmin, "SELECT hex(fts3_tokenizer('simple'))", kSwitchedOff},
      {kAdmin, "SELECT fts3_tokenizer('simple', x'4141414141414141')", kSwitchedOff},
      {kAdmin, "SELECT load_extension('/nonexistent')", kSwitchedOff},
      // Controls: what each level is granted still works.
      {kLow, "SELECT balance FROM accounts WHERE id = 1", ":H1:7 balance\r:R\r100\r:OK\r"},
      {kLow, "SELECT count(*) AS n FROM accounts",
       SqlError("not authorized to use function: count")},
      {kComp, "SELECT count(*) AS n FROM accounts", Count("n", 2)},
      {kAdmin, "SELECT count(*) AS n FROM ft WHERE ft MATCH 'alpha'", Count("n", 1)},
      {kNoDel, "INSERT INTO orders(item) VALUES('x')", kOk, "DELETE FROM orders"},
  };
  Client admin;
  LogInAs(&admin, kAdmin);
  for (const RightsCase& k : cases) {
    SCOPED_TRACE(std::string(k.user) + ": " + k.sql);
    const std::string reply = AskAs(k.user, k.sql);
    if (k.reply == kNoError) {
      EXPECT_EQ(reply.find(":Err"), std::string::npos) << Printable(reply);
    } else {
      EXPECT_EQ(Printable(reply), Printable(k.reply));
    }
    if (*k.undo) {
      EXPECT_EQ(Ask(&admin, k.undo), kOk);
    }
  }
  EXPECT_EQ(Ask(&admin, "SELECT count(*) AS n FROM sqlite_temp_master"), Count("n", 0));
  admin.Close();
  ASSERT_EQ(server.Stop(), 0);
  sqlite3* own = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &own), SQLITE_OK);
  EXPECT_EQ(Column(own, "SELECT id || k || v FROM d ORDER BY id"),
            (std::vector<std::string>{"1ax", "2by", "3cz"}));
  EXPECT_EQ(Column(own, "SELECT k || v FROM kv"), std::vector<std::string>{"one1"});
  EXPECT_EQ(Column(own, "SELECT count(*) FROM accounts"), std::vector<std::string>{"2"});
  EXPECT_EQ(Column(own, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(Column(own, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  sqlite3_close(own);
}

// What one client makes never changes what another's statement does: the
// administrator's INSERT INTO orders lands in the file, and no trigger of
// another client's runs with its rights.
TEST_F(Rights, NothingOneClientMakesActsForAnother) {
  Client nodel, admin, low;
  LogInAs(&nodel, kNoDel);
  LogInAs(&admin, kAdmin);
  LogInAs(&low, kLow);
  EXPECT_EQ(Ask(&nodel, "CREATE TEMP TABLE orders(id, item)"), kTemp);
  EXPECT_EQ(Ask(&nodel,
                "CREATE TEMP TRIGGER t1 AFTER INSERT ON main.audit BEGIN DELETE FROM accounts "
                "WHERE id = 1; END"),
            kTemp);
  nodel.Close();
  EXPECT_EQ(Ask(&admin, "INSERT INTO orders VALUES(7, 'kept')"), kOk);
  EXPECT_EQ(Ask(&admin, "INSERT INTO audit VALUES('seen')"), kOk);
  EXPECT_EQ(Ask(&low, "SELECT item FROM orders"), ":H1:4 item\r:R\rkept\r:OK\r");

  // Another client's attachment: out of reach by any path, and its name
  // cannot be taken over.
  ASSERT_TRUE(WriteServedDb(dir.File("hr.db"),
                            "CREATE TABLE salaries(name TEXT, pay INTEGER);"
                            "INSERT INTO salaries VALUES('ann', 5000);"));
  ASSERT_EQ(Ask(&admin, "ATTACH '" + dir.File("hr.db") + "' AS hr"), kOk);
  EXPECT_EQ(Ask(&admin, "SELECT pay FROM hr.salaries"), ":H1:3 pay\r:R\r5000\r:OK\r");
  Client other;
  LogInAs(&other, kNoDel);
  EXPECT_EQ(Ask(&low, "SELECT pay FROM hr.salaries"), kNotYours);
  EXPECT_EQ(Ask(&other, "SELECT pay FROM hr.salaries"), kNotYours);
  EXPECT_EQ(Ask(&other, "INSERT INTO hr.salaries VALUES('eve', 1)"), kNotYours);
  EXPECT_EQ(Ask(&other, "SELECT name FROM hr.sqlite_master"), kNotYours);
  EXPECT_EQ(Ask(&other, "PRAGMA hr.table_info(salaries)"), kNotYours);
  EXPECT_NE(Ask(&other, "SELECT * FROM pragma_table_info('salaries', 'hr')").find(":Err"),
            std::string::npos);
  EXPECT_EQ(Ask(&other, "DETACH hr"), kNotYours);
  EXPECT_EQ(Ask(&other, "ATTACH '" + dir.File("mine.db") + "' AS hr"),
            SqlError("database hr is already in use"));
  // The other client's own attachment is its own.
  EXPECT_EQ(Ask(&other, "ATTACH '" + dir.File("mine.db") + "' AS mine"), kOk);
  EXPECT_EQ(Ask(&other, "CREATE TABLE mine.t(x); INSERT INTO mine.t VALUES(1)"), kOk);
  EXPECT_EQ(Ask(&admin, "SELECT x FROM mine.t"), kNotYours);
  EXPECT_EQ(Ask(&admin, "SELECT pay FROM hr.salaries"), ":H1:3 pay\r:R\r5000\r:OK\r");
  admin.Close();
  // Once its client has gone, the name is free again and nothing of it is left.
  ASSERT_TRUE(server.WaitForLog("Detached database hr"));
  EXPECT_EQ(Ask(&low, "SELECT pay FROM hr.salaries"), SqlError("no such table: hr.salaries"));

  ASSERT_EQ(server.Stop(), 0);
  sqlite3* own = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &own), SQLITE_OK);
  EXPECT_EQ(Column(own, "SELECT item FROM orders"), std::vector<std::string>{"kept"});
  EXPECT_EQ(Column(own, "SELECT count(*) FROM accounts"), std::vector<std::string>{"2"});
  sqlite3_close(own);
}

// The tokenizer call that once killed the server is refused, and the FTS
// table reads as before.
TEST_F(Rights, TheTokenizerIsRefusedAndTheServerLives) {
  // The administrator's read connects the FTS table on the shared handle
  // (its constructor asks a pragma, which comp may not).
  EXPECT_EQ(AskAs(kAdmin, "SELECT count(*) AS n FROM ft"), Count("n", 1));
  Client comp;
  LogInAs(&comp, kComp);
  EXPECT_EQ(Ask(&comp, "SELECT fts3_tokenizer('simple', x'4141414141414141')"), kSwitchedOff);
  EXPECT_EQ(Ask(&comp, "SELECT body FROM ft WHERE ft MATCH 'beta'"),
            ":H1:4 body\r:R\ralpha beta\r:OK\r");
  EXPECT_EQ(AskAs(kLow, "SELECT balance FROM accounts WHERE id = 2"),
            ":H1:7 balance\r:R\r200\r:OK\r");
}

// A column name that holds a whole forged reply comes with its length, and
// every reader takes it whole: the balance that follows is the real one.
TEST_F(Rights, AForgedColumnNameIsReadWholeByEveryReader) {
  const std::string request = "SELECT * FROM report; SELECT balance FROM accounts WHERE id = 1";
  // On the wire: the name framed by its header's length, then the second
  // statement's rows under their own header.
  Client raw;
  LogInAs(&raw, kAdmin);
  ASSERT_TRUE(raw.Send(request + "\n"));
  const std::string wire = ":H1:" + std::to_string(kForgedName.size()) + " " + kForgedName +
                           "\r:R\r1\r:H1:7 balance\r:R\r100\r:OK\r";
  std::string got;
  ASSERT_TRUE(raw.ReadBytes(wire.size(), &got));
  EXPECT_EQ(Printable(got), Printable(wire));

  // The client library.
  std::string why;
  auto c = vorn::Connection::Open(Options(kAdmin), &why);
  ASSERT_NE(c, nullptr) << why;
  vorn::Result r;
  ASSERT_EQ(c->Run(request, &r), vorn::kOk);
  EXPECT_EQ(r.columns, std::vector<std::string>{kForgedName});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], "1");
  ASSERT_EQ(r.more.size(), 1u);
  EXPECT_EQ(r.more[0].columns, std::vector<std::string>{"balance"});
  ASSERT_EQ(r.more[0].rows.size(), 1u);
  EXPECT_EQ(r.more[0].rows[0][0], "100");
  // The connection is still in step.
  ASSERT_EQ(c->Run("SELECT balance FROM accounts WHERE id = 2", &r), vorn::kOk);
  EXPECT_EQ(r.rows.at(0).at(0), "200");

  // vornsh, which sends each statement as a request of its own.
  ChildEnv env;
  env.set["VORNHOLD_PASSWORD"] = "apw";
  ChildResult sh = RunChild(
      VORNSH_BIN,
      {"-p", std::to_string(server.port()), "-u", kAdmin, "--mode", "csv", "-c", request + ";"},
      env, 20000);
  EXPECT_EQ(sh.exitCode, 0) << sh.err;
  EXPECT_EQ(Printable(sh.out), Printable("\"" + kForgedName + "\"\n1\nbalance\n100\n"));

  // vorngate, in its JSON mode and the machine format.
  ChildEnv gate;
  gate.set["VORNGATE_PORT"] = std::to_string(server.port());
  gate.unset.push_back("VORNGATE_HOST");
  gate.set["QUERY_STRING"] =
      "user=admin&pass=apw&mode=j&query=SELECT%20*%20FROM%20report%3B%20SELECT%20balance%20FROM"
      "%20accounts%20WHERE%20id%20%3D%201";
  ChildResult j = RunChild(VORNGATE_BIN, {}, gate, 30000);
  EXPECT_EQ(j.exitCode, 0) << j.err;
  const size_t body = j.out.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << Printable(j.out);
  EXPECT_EQ(Printable(j.out.substr(body + 4)),
            Printable("{\"columns\": [\"x\\u0003:OK\\u0003:H1:7 balance\\u0003:R\\u0003"
                      "666\\u0003:OK\\u0003\\r\\n\"],\n\"rows\": [\n[1]],\n\"more\": [\n"
                      "{\"columns\": [\"balance\"],\n\"rows\": [\n[100]]}],\n\"status\": 0,\n"
                      "\"error\": null}\n"));
}

struct GateCase {
  const char* mode;
  std::string body;  // the page after the CGI header
};

// Several result sets in one request: each under its own columns in every
// mode of vorngate, the first statement's single header line unchanged.
TEST_F(Rights, EachResultSetComesUnderItsOwnColumnsInEveryGatewayMode) {
  const GateCase cases[] = {
      {"j",
       "{\"columns\": [\"a\"],\n\"rows\": [\n[1]],\n\"more\": [\n{\"columns\": [\"b\", \"c\"],"
       "\n\"rows\": [\n[2,3]]}],\n\"status\": 0,\n\"error\": null}\n"},
      {"c", "a\r\n1\r\n\r\nb,c\r\n2,3\r\n"},
      {"m", ":H1:1 a\r:R\r\n1\r:H1:1 b\r:H2:1 c\r:R\r\n2\r3\r\r\n:OK\r\n "},
  };
  for (const GateCase& k : cases) {
    SCOPED_TRACE(k.mode);
    ChildEnv gate;
    gate.set["VORNGATE_PORT"] = std::to_string(server.port());
    gate.unset.push_back("VORNGATE_HOST");
    gate.set["QUERY_STRING"] =
        std::string("user=admin&pass=apw&mode=") + k.mode +
        "&query=SELECT%201%20AS%20a%3B%20SELECT%202%20AS%20b%2C%203%20AS%20c";
    ChildResult r = RunChild(VORNGATE_BIN, {}, gate, 30000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const size_t body = r.out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << Printable(r.out);
    EXPECT_EQ(Printable(r.out.substr(body + 4)), Printable(k.body));
  }
  // The table page: one table per result set, each with its own head.
  ChildEnv gate;
  gate.set["VORNGATE_PORT"] = std::to_string(server.port());
  gate.unset.push_back("VORNGATE_HOST");
  gate.set["QUERY_STRING"] =
      "user=admin&pass=apw&mode=t&query=SELECT%201%20AS%20a%2C%202%20AS%20b%2C%203%20AS%20c%3B"
      "%20SELECT%20'x'%20AS%20z";
  ChildResult t = RunChild(VORNGATE_BIN, {}, gate, 30000);
  EXPECT_NE(t.out.find("<table>\n<thead><tr><th>a</th><th>b</th><th>c</th></tr></thead>\n<tbody>\n"
                       "<tr><td>1</td><td>2</td><td>3</td></tr>\n</tbody>\n</table>\n"
                       "<p class=\"note\">1 row.</p>\n<table>\n<thead><tr><th>z</th></tr></thead>"
                       "\n<tbody>\n<tr><td>x</td></tr>\n</tbody>\n</table>\n"
                       "<p class=\"note\">1 row.</p>\n"),
            std::string::npos)
      << Printable(t.out);
}

// A digest stored in the old form still opens its login; NEWPASS stores the
// new password derived, with a salt of its own, and the old one is gone.
TEST_F(Rights, AnOldDigestLogsInAndIsUpgradedOnNewPass) {
  Client c;
  LogInAs(&c, kLow);  // WriteAclDb stores the old salted SHA-224 form
  EXPECT_EQ(Ask(&c, ":PPRAGMA NEWPASS fresh lpw"), "\r:PPRAGMA NEWPASS low\r:OK\r");
  sqlite3* file = nullptr;
  ASSERT_EQ(sqlite3_open(acl.c_str(), &file), SQLITE_OK);
  const std::vector<std::string> stored =
      Column(file, "SELECT Password FROM Users WHERE UserName = 'low'");
  sqlite3_close(file);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].rfind("pbkdf2-sha256$", 0), 0u) << stored[0];
  EXPECT_EQ(stored[0].find("fresh"), std::string::npos);

  Client again;
  ASSERT_TRUE(again.Connect(server.port()));
  EXPECT_EQ(Ask(&again, ":PPRAGMA USER low"), "\r:PPRAGMA USER low\r:OK\r");
  EXPECT_EQ(Ask(&again, ":PPRAGMA PASS lpw"), "\r:PPRAGMA USELEVEL 0\r:OK\r");
  EXPECT_EQ(Ask(&again, ":PPRAGMA PASS fresh"), "\r:PPRAGMA USELEVEL 1\r:OK\r");
}

// Guessing on one connection: after the fifth failure the server says why
// and closes; the log gets a bounded number of lines however many fail.
TEST_F(Rights, GuessingEndsTheConnectionAndTheLogStaysReadable) {
  constexpr int kConnections = 4;
  for (int n = 0; n < kConnections; ++n) {
    Client c;
    ASSERT_TRUE(c.Connect(server.port()));
    EXPECT_EQ(Ask(&c, ":PPRAGMA USER admin"), "\r:PPRAGMA USER admin\r:OK\r");
    for (int i = 1; i <= 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Ask(&c, ":PPRAGMA PASS guess" + std::to_string(i)), "\r:PPRAGMA USELEVEL 0\r:OK\r");
    }
    std::string rest;
    ASSERT_TRUE(c.ReadToClose(&rest));
    EXPECT_EQ(rest, ":Err : PPRAGMA : too many failed logins\r:OK\r");
  }
  // The right password still opens a new connection.
  EXPECT_EQ(AskAs(kAdmin, "SELECT count(*) AS n FROM accounts"), Count("n", 2));
  ASSERT_TRUE(server.WaitForLog("Failed login for user 'admin'"));
  EXPECT_EQ(server.CountInLog("Failed login for user 'admin'"), 10);
}

}  // namespace
