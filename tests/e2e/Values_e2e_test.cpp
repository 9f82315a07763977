// Every value reaches a careful reader whole and in its column: values with
// line-ending bytes, NUL bytes, BLOBs and texts that look like protocol lines,
// through the real vornhold program, in both terminator modes and both
// layouts, compared with what SQLite itself returns for the same SELECT.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Printable.h"
#include "RealServer.h"
#include "WireReply.h"

namespace {

// Ends requests and replies once a session is in ETX mode; in line mode CR does.
const char kETX = 3;
// The constant last column shows whether v ended where it should: a value that spilled over or was
// cut short would displace 'after'. The order by k puts kValues[i] in row i.
const char* const kSelect = "SELECT k, v, 'after' AS tail FROM vals ORDER BY k";

// For the numeric types, bytes holds decimal text that Store parses before binding; for
// SQLITE_NULL it is not used.
struct StoredValue {
  const char* name;
  int type;  // SQLITE_TEXT, SQLITE_BLOB, SQLITE_INTEGER, SQLITE_FLOAT or SQLITE_NULL
  std::string bytes;
};

// Position matters: Store gives entry i the key i + 1, and the single-value test names entries by
// that key, so a new entry belongs at the end. Values with an inner NUL need the explicit length,
// or the literal would stop at the first NUL.
const StoredValue kValues[] = {
    {"CR inside", SQLITE_TEXT, "x\ry"},
    {"LF inside", SQLITE_TEXT, "x\ny"},
    {"ETX inside", SQLITE_TEXT, "x\x03y"},
    {"NUL inside a text", SQLITE_TEXT, std::string("ab\0cd", 5)},
    {"a forged end line", SQLITE_TEXT, "innocent\x03:OK\x03"},
    {"a forged error line", SQLITE_TEXT, "x\r:Err : SQL error : no\r"},
    {"BLOB with NUL and 0xFF", SQLITE_BLOB, std::string("A\0B\0\xff", 5)},
    {"empty BLOB", SQLITE_BLOB, ""},
    {"empty text", SQLITE_TEXT, ""},
    {"a lone bang", SQLITE_TEXT, "!"},
    {"a lone colon", SQLITE_TEXT, ":"},
    {"32 bytes", SQLITE_TEXT, std::string(32, 'a')},
    {"33 bytes", SQLITE_TEXT, std::string(33, 'b')},
    {"33 bytes ending in CR", SQLITE_TEXT, std::string(32, 'c') + "\r"},
    {"a frame header", SQLITE_TEXT, ":F3 abc"},
    {"the text NULL", SQLITE_TEXT, "NULL"},
    {"NULL", SQLITE_NULL, ""},
    {"integer", SQLITE_INTEGER, "-42"},
    {"real", SQLITE_FLOAT, "2.5"},
    {"plain text", SQLITE_TEXT, "bob"},
};

using Rows = std::vector<std::vector<WireReply::Field>>;

// What SQLite returns for sql: each value's bytes (sqlite3_column_blob and
// _bytes), nullopt for NULL.
Rows Direct(const std::string& path, const std::string& sql) {
  Rows rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<WireReply::Field> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // The type is asked before the value is fetched, because sqlite3_column_blob may convert the
      // column and the reported type is then undefined.
      if (sqlite3_column_type(st, i) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
        continue;
      }
      // For an integer or a real this yields its text form, so -42 comes back as the three bytes
      // "-42". The length is taken after the fetch, so that it describes the converted form.
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      const int n = sqlite3_column_bytes(st, i);
      // SQLite returns a null pointer for a zero-length BLOB. It becomes an empty string here, not
      // nullopt, which keeps it distinct from NULL.
      row.emplace_back(p ? std::string(p, static_cast<size_t>(n)) : std::string());
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Fills vals with kValues, keyed from 1 in array order. A failed ASSERT leaves only this function,
// so the caller has to check for fatal failures itself.
void Store(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Column v has no declared type, hence no affinity: each value keeps the storage class it is
  // bound with.
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE vals(k INTEGER PRIMARY KEY, v)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO vals VALUES (?, ?)", -1, &st, nullptr), SQLITE_OK);
  int k = 0;
  for (const StoredValue& v : kValues) {
    sqlite3_bind_int(st, 1, ++k);
    const int n = static_cast<int>(v.bytes.size());
    switch (v.type) {
      case SQLITE_TEXT:
        // The explicit length keeps bytes after an inner NUL; with -1 SQLite would stop at the
        // first one.
        sqlite3_bind_text(st, 2, v.bytes.data(), n, SQLITE_TRANSIENT);
        break;
      case SQLITE_BLOB:
        // data() of an empty string is not null, so this stores an empty BLOB; a null pointer
        // would store NULL.
        sqlite3_bind_blob(st, 2, v.bytes.data(), n, SQLITE_TRANSIENT);
        break;
      case SQLITE_INTEGER:
        sqlite3_bind_int64(st, 2, std::stoll(v.bytes));
        break;
      case SQLITE_FLOAT:
        sqlite3_bind_double(st, 2, std::stod(v.bytes));
        break;
      default:
        sqlite3_bind_null(st, 2);
    }
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << v.name;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The human layout as it must be for rows: a banner per row, then
// "name = value" with the value's whole bytes.
std::string HumanLayout(const std::vector<std::string>& names, const Rows& rows, char t) {
  // With CR as t, the first row gives "====( 1 )====", "k = 1", "v = x\ry" and "tail = after",
  // each followed by CR. A NULL and the text NULL look the same in this layout; only the machine
  // layout tells them apart.
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    out += "====( " + std::to_string(r + 1) + " )====" + t;
    for (size_t i = 0; i < names.size(); ++i) {
      out += names[i] + " = " + (rows[r][i] ? *rows[r][i] : std::string("NULL")) + t;
    }
  }
  return out + ":OK" + t;
}

class Values : public RealServer {
 protected:
  // The table is written and its connection closed before the server starts on the same file.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_NO_FATAL_FAILURE(Store(db));
    ASSERT_TRUE(WriteAclDb(acl, {kLoopback31}, {kAlice}));
    ASSERT_TRUE(StartServer());
  }

  // A logged-in connection in the given terminator mode and layout.
  void OpenIn(Client* c, bool etx, bool human) {
    ASSERT_TRUE(Open(c));
    std::string reply;
    const char t = etx ? kETX : '\r';
    if (etx) {
      // This request still ends in CR because the session is in line mode until the server has
      // read it; the reply already ends in ETX. Later requests, HUMAN included, must use the new
      // terminator.
      ASSERT_TRUE(c->Send(":PPRAGMA ETX\r"));
      ASSERT_TRUE(c->ReadReply(&reply, kETX));
    }
    if (human) {
      ASSERT_TRUE(c->Send(std::string(":PPRAGMA HUMAN") + t));
      ASSERT_TRUE(c->ReadReply(&reply, t));
    }
  }
};

// Runs the same SELECT in all four combinations of terminator and layout, on a new connection each
// time, and compares it with SQLite's own rows.
TEST_F(Values, EveryValueArrivesWholeInItsColumnInEachModeAndLayout) {
  const Rows want = Direct(db, kSelect);
  // Also guards the later use of kValues[r] as the name of row r.
  ASSERT_EQ(want.size(), std::size(kValues));
  const std::vector<std::string> names = {"k", "v", "tail"};
  for (const bool etx : {false, true}) {
    for (const bool human : {false, true}) {
      SCOPED_TRACE(std::string(etx ? "ETX mode, " : "line mode, ") + (human ? "human" : "machine"));
      Client c;
      ASSERT_NO_FATAL_FAILURE(OpenIn(&c, etx, human));
      const char t = etx ? kETX : '\r';
      ASSERT_TRUE(c.Send(kSelect + std::string(1, t)));
      if (human) {
        const std::string layout = HumanLayout(names, want, t);
        std::string got;
        // Reads by length, not up to a terminator: several values contain CR, ETX or even a whole
        // ":OK" line, which would end such a read too early.
        ASSERT_TRUE(c.ReadBytes(layout.size(), &got));
        EXPECT_EQ(Printable(got), Printable(layout));
      } else {
        WireReply got;
        ASSERT_TRUE(c.ReadDecoded(&got, t));
        EXPECT_EQ(got.names, names);
        EXPECT_TRUE(got.errors.empty());
        ASSERT_EQ(got.rows.size(), want.size());
        for (size_t r = 0; r < want.size(); ++r) {
          SCOPED_TRACE(kValues[r].name);
          EXPECT_EQ(got.rows[r], want[r]);
        }
      }
      // Nothing stray follows the reply: the next one is the next request's.
      std::string reply;
      ASSERT_TRUE(c.Send(std::string(":PPRAGMA VER") + t));
      ASSERT_TRUE(c.ReadReply(&reply, t));
      // The VER reply opens with a terminator of its own, so a leftover byte from the SELECT would
      // shift the comparison and fail it.
      EXPECT_EQ(Printable(reply),
                Printable(std::string(1, t) + ":PPRAGMA VER Vornhold 0.4" + t + ":OK" + t));
    }
  }
}

// One value per request: exactly the bytes of a single field, so each case
// shows its own encoding.
TEST_F(Values, EachValueIsPlainOnlyWhenNoReaderCanMisreadIt) {
  struct Case {
    // Key in vals, counted from 1; the matching entry is kValues[k - 1].
    int k;
    std::string field;  // in line mode
  };
  // A framed field is ":F", the byte count, a space and the raw bytes: "x\ry" has 3 bytes and
  // gives ":F3 x\ry". 32 harmless bytes go plain, 33 are framed. NULL is a bare "!", so the text
  // "!" is framed as ":F1 !". Empty texts and empty BLOBs both give an empty field.
  const std::vector<Case> cases = {
      {1, ":F3 x\ry"},
      {2, ":F3 x\ny"},
      {3, ":F3 x\x03y"},
      {4, std::string(":F5 ab\0cd", 9)},
      {5, ":F13 innocent\x03:OK\x03"},
      {7, std::string(":F5 A\0B\0\xff", 9)},
      {8, ""},
      {9, ""},
      {10, ":F1 !"},
      {11, ":F1 :"},
      {12, std::string(32, 'a')},
      {13, ":F33 " + std::string(33, 'b')},
      {15, ":F7 :F3 abc"},
      {17, "!"},
      {18, "-42"},
      {20, "bob"},
  };
  Client c;
  ASSERT_NO_FATAL_FAILURE(OpenIn(&c, false, false));
  for (const Case& k : cases) {
    SCOPED_TRACE(kValues[k.k - 1].name);
    ASSERT_TRUE(c.Send("SELECT v FROM vals WHERE k = " + std::to_string(k.k) + "\r"));
    // One header of a one-byte name, the row mark, the field and the end line. For an empty field
    // two CRs meet: ":R\r\r:OK\r".
    const std::string want = ":H1:1 v\r:R\r" + k.field + "\r:OK\r";
    std::string got;
    ASSERT_TRUE(c.ReadBytes(want.size(), &got));
    EXPECT_EQ(Printable(got), Printable(want));
  }
}

// Random values of every type, many of them made of the bytes that matter to
// the encoding, stored directly, then selected through the wire: a reader that
// honours the frame must get exactly SQLite's bytes, column for column.
TEST_F(Values, RandomValuesThroughTheWireEqualSQLitesOwn) {
  const char kTricky[] = {'\r', '\n', 3, 0, ':', '!', 'F', ' ', '1', '3', 'O', 'K', '\xff', '\x80'};
  // The fixed seed makes each run draw the same values, so a failing row can be reproduced.
  std::mt19937_64 random(20261218);
  auto below = [&](uint64_t n) { return random() % n; };
  auto bytes = [&]() {
    // Mostly near the plain limit of 32 bytes, now and then much longer.
    const size_t n = below(8) == 0 ? below(300) : below(40);
    std::string b(n, '\0');
    for (char& ch : b) {
      // About half the bytes come from kTricky, the others from the full byte range. kTricky is a
      // brace list without a closing NUL, so its sizeof is its element count.
      ch = below(2) ? kTricky[below(sizeof kTricky)] : static_cast<char>(below(256));
    }
    return b;
  };
  constexpr int kRounds = 4;
  constexpr int kRows = 250;
  constexpr int kColumns = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sqlite3* direct = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &direct), SQLITE_OK);
    // Replaces the previous round's table while the server runs. The transaction stays open across
    // the inserts, so the 250 rows are committed together.
    ASSERT_EQ(sqlite3_exec(direct, "DROP TABLE IF EXISTS mixed; CREATE TABLE mixed(a, b, c); BEGIN",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(direct, "INSERT INTO mixed VALUES (?, ?, ?)", -1, &insert, nullptr),
        SQLITE_OK);
    for (int r = 0; r < kRows; ++r) {
      for (int i = 1; i <= kColumns; ++i) {
        const std::string b = bytes();
        switch (below(5)) {
          case 0:
            sqlite3_bind_null(insert, i);
            break;
          case 1: {
            const int64_t extremes[] = {INT64_MIN, INT64_MAX, 0, -1, 13};
            // Three draws in four are random 64-bit numbers, the fourth picks one of the extremes.
            sqlite3_bind_int64(insert, i,
                               below(4) ? static_cast<int64_t>(random()) : extremes[below(5)]);
            break;
          }
          case 2: {
            uint64_t raw = random();
            double d;
            // Copies random bits, not a converted number, so infinities, subnormals and huge
            // exponents can occur as well.
            memcpy(&d, &raw, sizeof d);
            if (d != d) d = -0.0;  // SQLite stores NaN as NULL
            sqlite3_bind_double(insert, i, d);
            break;
          }
          case 3:
            sqlite3_bind_text(insert, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
            break;
          default:
            sqlite3_bind_blob(insert, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        }
      }
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // Until this commit, other connections, the server's and the one in Direct, do not see the new
    // rows.
    ASSERT_EQ(sqlite3_exec(direct, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(direct);

    const std::string select = "SELECT a, b, c FROM mixed ORDER BY rowid";
    const Rows want = Direct(db, select);
    ASSERT_EQ(want.size(), static_cast<size_t>(kRows));
    // Rounds 0 and 2 use line mode, rounds 1 and 3 ETX mode.
    const bool etx = round % 2 == 1;
    const char t = etx ? kETX : '\r';
    Client c;
    ASSERT_NO_FATAL_FAILURE(OpenIn(&c, etx, false));
    ASSERT_TRUE(c.Send(select + t));
    WireReply got;
    ASSERT_TRUE(c.ReadDecoded(&got, t));
    EXPECT_TRUE(got.errors.empty());
    ASSERT_EQ(got.rows.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
      // Compares whole rows of optional fields, so a NULL received as an empty value fails too. It
      // stops at the first differing row.
      ASSERT_EQ(got.rows[r], want[r]) << "row " << r + 1;
    }
  }
}

}  // namespace
