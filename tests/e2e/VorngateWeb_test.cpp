// vorngate's web modes end to end, through a real lighttpd and the real
// server: content types, the JSON compared with SQLite's own values, the
// CSV compared with the sqlite3 program's, failures in each mode, POSTed
// forms and the form page.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CgiPage.h"
#include "ChildProcess.h"
#include "Printable.h"
#include "WebFixture.h"

namespace {

using Row = std::vector<std::optional<std::string>>;

// Ends in "mode=" so that a test appends the mode letter and then a query part, which opens with
// "&" to close the mode's value: kAll + "j" + kSelectAll.
const std::string kAll = "user=alice&pass=secret&mode=";
const std::string kSelectAll = "&query=SELECT%20id,%20name,%20note%20FROM%20t%20ORDER%20BY%20id";

// SQLite's own values for sql, straight from the file: text as the engine
// gives it (the text form of a BLOB is its bytes), NULL as no value.
std::vector<Row> SqliteRows(const std::string& db, const std::string& sql) {
  // A file that will not open or an SQL error gives the same empty result as a query without rows,
  // so a caller that expects rows has to check the count.
  std::vector<Row> rows;
  sqlite3* h = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        // The type is asked before the text is fetched, since fetching converts the value in place
        // and the type is not reliable afterwards.
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.push_back(std::nullopt);
        } else {
          const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          // The length is read after the text call, so it counts the bytes of that text form;
          // building the string with it keeps NUL bytes inside a value.
          row.push_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(st, i))));
        }
      }
      rows.push_back(row);
    }
  }
  // Both calls accept a null pointer, so a failed open or prepare needs no branch of its own. The
  // statement goes first: sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// RFC 4180 records. strict: every record ends with CR LF; otherwise a bare
// LF ends one too (the sqlite3 program writes LF). Returns false on a
// malformed text.
bool ParseCsv(const std::string& text, bool strict, std::vector<std::vector<std::string>>* out) {
  out->clear();
  std::vector<std::string> record;
  std::string field;
  size_t i = 0;
  // quoted carries the state between characters: while it is set, commas, CR and LF are data and
  // only a quote is special.
  bool quoted = false, any = false;
  while (i < text.size()) {
    char c = text[i];
    if (quoted) {
      // A doubled quote is one quote of data, so "a""b" in quotes reads as a"b. It must be tested
      // before the closing quote, which would otherwise take the first of the pair.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        i += 2;
      } else if (c == '"') {
        // Closing the quotes does not store the field; the comma or line end that follows does.
        quoted = false;
        i++;
      } else {
        field += c;
        i++;
      }
      continue;
    }
    // Quotes open only at the start of a field. In a"b the field already holds a, so the quote
    // falls through to the malformed branch.
    if (c == '"' && field.empty()) {
      quoted = true;
      any = true;
      i++;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
      i++;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // A line end stores the last field first and then the record, so an empty line counts as a
      // record of one empty field.
      record.push_back(field);
      out->push_back(record);
      record.clear();
      field.clear();
      i += 2;
    } else if (c == '\n' && !strict) {
      // Reached only for a bare LF, as CR LF was matched above; a lenient parse therefore takes
      // both line ends.
      record.push_back(field);
      out->push_back(record);
      record.clear();
      field.clear();
      i++;
    } else if (c == '\r' || c == '\n' || c == '"') {
      return false;  // a line break or quote outside quotes
    } else {
      field += c;
      any = true;
      i++;
    }
  }
  (void)any;
  // The last record needs its line end too: "a,b" without one leaves a in record and b in field,
  // and is refused. An empty text passes with no records.
  return !quoted && field.empty() && record.empty();
}

TEST_F(WebFixture, EachModeHasItsContentTypeAndForbidsSniffing) {
  const struct {
    const char* mode;
    const char* type;
  } cases[] = {
      {"t", "text/html; charset=utf-8"},        {"h", "text/html; charset=utf-8"},
      {"j", "application/json; charset=utf-8"}, {"c", "text/csv; charset=utf-8"},
      {"m", "text/plain; charset=utf-8"},       {"H", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // The checks in the loop do not stop it, so the trace is what tells which mode a failure
    // belongs to.
    SCOPED_TRACE(c.mode);
    HttpResponse page = Get(kAll + c.mode + kSelectAll);
    EXPECT_EQ(page.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(HeaderValue(page, "Content-type"), c.type) << page.headers;
    EXPECT_EQ(HeaderValue(page, "X-Content-Type-Options"), "nosniff") << page.headers;
  }
}

TEST_F(WebFixture, JsonHoldsSqlitesOwnValues) {
  HttpResponse page = Get(kAll + "j" + kSelectAll);
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line can report along with the page.
  nlohmann::json doc = nlohmann::json::parse(page.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << Printable(page.body);
  EXPECT_EQ(doc["columns"], nlohmann::json({"id", "name", "note"}));
  EXPECT_EQ(doc["status"], 0);
  EXPECT_TRUE(doc["error"].is_null());
  std::vector<Row> want = SqliteRows(db, "SELECT id, name, note FROM t ORDER BY id");
  // The text of the BLOB x'41ff42' is not UTF-8: its 0xFF byte becomes U+FFFD.
  ASSERT_EQ(want.size(), 7u);
  // Row 7, column name. The literal is in two pieces because a hex escape takes every hex digit
  // that follows: written together, \xBD and B would be read as one escape.
  want[6][1] =
      "A\xEF\xBF\xBD"
      "B";
  // Sizes are asserted before indexing, here and for each row: a non-const json array grows with
  // nulls when indexed past its end, which would hide missing values.
  ASSERT_EQ(doc["rows"].size(), want.size());
  for (size_t r = 0; r < want.size(); r++) {
    SCOPED_TRACE("row " + std::to_string(r + 1));
    ASSERT_EQ(doc["rows"][r].size(), want[r].size());
    for (size_t i = 0; i < want[r].size(); i++) {
      // SqliteRows gives text for every value, so the id is turned back into a number; json never
      // treats the string "1" and the number 1 as equal.
      if (want[r][i] && i == 0) {
        // The id column holds INTEGERs: JSON numbers.
        EXPECT_EQ(doc["rows"][r][i], std::stoll(*want[r][i]));
      } else if (want[r][i]) {
        EXPECT_EQ(doc["rows"][r][i], *want[r][i]);
      } else {
        EXPECT_TRUE(doc["rows"][r][i].is_null());
      }
    }
  }
}

TEST_F(WebFixture, CsvHoldsTheRecordsOfTheSqlite3Program) {
  const std::string sql = "SELECT id, name, note FROM t ORDER BY id";
  HttpResponse page = Get(kAll + "c" + kSelectAll);
  ChildResult cli = RunChild("/usr/bin/sqlite3", {"-csv", "-header", db, sql}, {}, 20000);
  ASSERT_EQ(cli.exitCode, 0) << cli.err;
  std::vector<std::vector<std::string>> ours, theirs;
  // Only vorngate's text is held to CR LF. Comparing parsed records rather than bytes leaves the
  // two programs free to differ in line ends and in which fields they quote.
  ASSERT_TRUE(ParseCsv(page.body, true, &ours)) << Printable(page.body);
  ASSERT_TRUE(ParseCsv(cli.out, false, &theirs)) << Printable(cli.out);
  EXPECT_EQ(ours, theirs);
  // One header and seven rows; this also keeps two equally empty results from passing.
  EXPECT_EQ(ours.size(), 8u);
}

TEST_F(WebFixture, NoRowsInEachMode) {
  // Decodes to SELECT * FROM t WHERE id > 99, which matches nothing. Without a row the column
  // names are absent as well: JSON has an empty columns list and CSV not even a header line.
  const std::string none = "&query=SELECT%20*%20FROM%20t%20WHERE%20id%20%3E%2099";
  EXPECT_EQ(Get(kAll + "j" + none).body,
            "{\"columns\": [],\n\"rows\": [],\n\"status\": 0,\n\"error\": null}\n");
  EXPECT_EQ(Get(kAll + "c" + none).body, "");
  std::string table = Get(kAll + "t" + none).body;
  EXPECT_NE(table.find("<p class=\"note\">No rows.</p>"), std::string::npos) << table;
  EXPECT_EQ(table.find("<table>"), std::string::npos);
}

TEST_F(WebFixture, FailuresInEachMode) {
  const std::string refused = "user=alice&pass=wrong&mode=";
  const std::string query = "&query=SELECT%20id%20FROM%20t";
  // A wrong password reads as a failed login, not as the refused query.
  const std::string failed =
      "the login failed: wrong user name or password (or no rights from this network)";
  HttpResponse json = Get(refused + "j" + query);
  EXPECT_EQ(json.status, 401);
  nlohmann::json doc = nlohmann::json::parse(json.body, nullptr, false);
  // The web modes report the refused login as 14, while mode h gives code 7 in its trailer for the
  // same wrong password.
  EXPECT_EQ(doc["status"], 14);
  EXPECT_EQ(doc["error"], failed);
  EXPECT_EQ(doc["rows"].size(), 0u);
  // In CSV a failure is a record of its own: the marker #error, the status and the message. With
  // no rows before it there is no header either.
  EXPECT_EQ(Get(refused + "c" + query).body, "#error,14," + failed + "\r\n");
  std::string table = Get(refused + "t" + query).body;
  EXPECT_NE(table.find("<strong>Status 14</strong>: " + failed + ".</p>\n</div>"),
            std::string::npos)
      << table;
  // The trailer of the h and m modes must not show through in the page.
  EXPECT_EQ(table.find(":Err"), std::string::npos) << table;

  // An error after rows: the rows stand, the end reports it.
  const std::string late =
      kAll + "c&query=SELECT%20id%20FROM%20t%20WHERE%20id%20%3C%203%3B%20SELECT%20nonsense";
  HttpResponse page = Get(late);
  std::vector<std::vector<std::string>> records;
  ASSERT_TRUE(ParseCsv(page.body, true, &records)) << Printable(page.body);
  // The query is SELECT id FROM t WHERE id < 3; SELECT nonsense. That makes the header, ids 1 and
  // 2, and then the #error record.
  ASSERT_EQ(records.size(), 4u) << Printable(page.body);
  EXPECT_EQ(records[2], std::vector<std::string>{"2"});
  EXPECT_EQ(records[3], (std::vector<std::string>{"#error", "7", "no such column: nonsense"}));

  // Everything that needs a running server has to come before this; the requests below reach only
  // the gateway, which reports status 4 in each mode's own form.
  ASSERT_EQ(server.Stop(), 0);
  doc = nlohmann::json::parse(Get(kAll + "j" + query).body, nullptr, false);
  EXPECT_EQ(doc["status"], 4);
  EXPECT_EQ(doc["error"], "no connection to the server could be made (is it running?)");
  EXPECT_EQ(Get(kAll + "c" + query).body,
            "#error,4,no connection to the server could be made (is it running?)\r\n");
  EXPECT_NE(Get(kAll + "t" + query).body.find("<strong>Status 4</strong>"), std::string::npos);
  EXPECT_EQ(Get(kAll + "m" + query).body, CgiTrailer(4));
}

TEST_F(WebFixture, TablePageEscapesEverythingAndMarksNull) {
  // The first column is named <b> by an alias, so markup has to be escaped in the heading and in
  // the echoed query as well as in the cells.
  std::string page =
      Get(kAll + "t&query=SELECT%20name%20AS%20%22%3Cb%3E%22,%20note%20FROM%20t%20ORDER%20BY%20id")
          .body;
  // rfind with position 0 can match only at the very start, so this checks a prefix without
  // searching the page.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>",
                       0),
            0u);
  EXPECT_NE(page.find("<pre class=\"query\">SELECT name AS &quot;&lt;b&gt;&quot;, note FROM t"),
            std::string::npos);
  EXPECT_NE(page.find("<thead><tr><th>&lt;b&gt;</th><th>note</th></tr></thead>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td>café</td><td>plain</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td class=\"null\">NULL</td><td>n/a</td></tr>"), std::string::npos);
  EXPECT_NE(
      page.find("<td>&lt;img src=x onerror=&quot;document.title=&#39;PWNED&#39;&quot;&gt;</td>"),
      std::string::npos);
  // CR shows as its symbol; TAB and LF stay (the cells keep white space).
  EXPECT_NE(page.find("<td>x&#x240D;y</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>tab\tx</td>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"note\">7 rows.</p>"), std::string::npos);
  // 16 is the length of the expected ending, two tags of 7 characters with a line feed after each;
  // a page cut short fails here.
  EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");

  // A NUL byte inside a value shows as U+2400 and ends nothing; JSON and the
  // machine format carry it as it is, the machine format framed by its length.
  const std::string nul = "&query=SELECT%20x'6100620d'%20AS%20v";
  // The bytes are a, NUL, b, CR.
  EXPECT_NE(Get(kAll + "t" + nul).body.find("<td>a&#x2400;b&#x240D;</td>"), std::string::npos);
  EXPECT_NE(Get(kAll + "h" + nul).body.find("v=a&#x2400;b&#x240D;<p><hr>"), std::string::npos);
  nlohmann::json doc = nlohmann::json::parse(Get(kAll + "j" + nul).body, nullptr, false);
  // The explicit length is needed, as a string made from the bare literal would stop at the NUL.
  EXPECT_EQ(doc["rows"][0][0], std::string("a\0b\r", 4));
  // F4 announces four bytes, so the first CR after b belongs to the value and the second ends the
  // field. The 21 counts every byte of the literal, NUL included.
  EXPECT_EQ(Get(kAll + "m" + nul).body, std::string(":H1:1 v\r:R\r\n:F4 a\0b\r\r", 21) + kCgiOk);
}

// lighttpd answers 400 itself for an escaped ETX or NUL in the URL, so they
// come in a form body here (the query string's case is a gateway test).
TEST_F(WebFixture, QueryWithEtxOrNulIsRefusedWithoutSendingIt) {
  // The byte lands between SELECT 1 and DELETE FROM t, so a query that got through whole or in
  // parts could empty the table; the row count at the end would show it.
  for (const char* byte : {"%03", "%00"}) {
    for (const char* mode : {"m", "j", "t"}) {
      SCOPED_TRACE(std::string(byte) + " mode " + mode);
      HttpResponse page;
      ASSERT_TRUE(HttpPost(web_.port(), "/vorngate.cgi", "application/x-www-form-urlencoded",
                           "user=alice&pass=secret&mode=" + std::string(mode) + "&query=SELECT+1" +
                               byte + "DELETE+FROM+t",
                           &page));
      if (*mode == 'm') {
        // The whole body is the trailer: no header or row comes before the refusal.
        EXPECT_EQ(page.body, CgiTrailer(12));
      }
      if (*mode == 'j') {
        nlohmann::json doc = nlohmann::json::parse(page.body, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << page.body;
        EXPECT_EQ(doc["status"], 12);
      }
      if (*mode == 't') {
        EXPECT_NE(page.body.find("<strong>Status 12</strong>"), std::string::npos);
      }
    }
  }
  // Nothing was run.
  EXPECT_EQ(SqliteRows(db, "SELECT count(*) FROM t")[0][0], "7");
}

TEST_F(WebFixture, PostedFormsTakeFieldsInAnyOrderWithPlusAsSpace) {
  // The three bodies ask for the same thing in different orders, the last with an unknown field,
  // extra, that must not matter. All have to give the identical page.
  const char* const bodies[] = {
      "user=alice&pass=secret&mode=j&query=SELECT+name+FROM+t+WHERE+id+%3D+1",
      "query=SELECT+name+FROM+t+WHERE+id+%3D+1&mode=j&pass=secret&user=alice",
      "mode=j&query=SELECT+name+FROM+t+WHERE+id+%3D+1&user=alice&extra=1&pass=secret",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    HttpResponse page;
    ASSERT_TRUE(
        HttpPost(web_.port(), "/vorngate.cgi", "application/x-www-form-urlencoded", body, &page))
        << web_.ErrorLog();
    EXPECT_EQ(HeaderValue(page, "Content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(page.body,
              "{\"columns\": [\"name\"],\n\"rows\": [\n[\"café\"]],\n\"status\": 0,\n"
              "\"error\": null}\n");
  }
  // An escaped plus is a plus; the query string of the URL is not read.
  HttpResponse page;
  // Had the URL's mode=t been taken, the answer would be an HTML page, not machine format. The
  // charset parameter checks that the content type is still recognised with something after it.
  ASSERT_TRUE(HttpPost(web_.port(), "/vorngate.cgi?user=bob&mode=t",
                       "application/x-www-form-urlencoded; charset=UTF-8",
                       "user=alice&pass=secret&mode=m&query=SELECT+1%2B1+AS+x", &page));
  // The value 2 proves that %2B arrived as a plus: SELECT 1+1 was computed.
  EXPECT_EQ(page.body, ":H1:1 x\r:R\r\n2\r" + kCgiOk);
}

TEST_F(WebFixture, PostsThatCannotBeTakenGetAnErrorPage) {
  const struct {
    const char* name;
    std::string contentType, body;
    const char* status;
  } cases[] = {
      {"over the body limit", "application/x-www-form-urlencoded",
       "user=alice&pass=secret&mode=t&query=" + std::string(1 << 20, 'x'), "413"},
      {"not form-encoded", "multipart/form-data; boundary=x", "--x--", "415"},
      {"no content type", "", "user=alice", "415"},
  };
  // In the first case the x's alone fill 1 MiB exactly, and the 36 characters of fields before
  // them push the body over. The other two carry no mode, yet get an HTML page as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse page;
    ASSERT_TRUE(HttpPost(web_.port(), "/vorngate.cgi", c.contentType, c.body, &page));
    // Twelve characters cover "HTTP/1.0 " and the three digits, leaving the reason phrase open.
    // The page's own status is 13 for all three, so only the HTTP status tells them apart.
    EXPECT_EQ(page.statusLine.substr(0, 12), std::string("HTTP/1.0 ") + c.status);
    EXPECT_EQ(HeaderValue(page, "Content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<strong>Status 13</strong>"), std::string::npos) << page.body;
  }
}

TEST_F(WebFixture, GetWithoutFieldsShowsTheForm) {
  // No query string, an empty one, and a mode on its own all count as nothing submitted.
  for (const char* target : {"/vorngate.cgi", "/vorngate.cgi?", "/vorngate.cgi?mode=t"}) {
    SCOPED_TRACE(target);
    HttpResponse page;
    ASSERT_TRUE(HttpGet(web_.port(), target, &page));
    EXPECT_EQ(HeaderValue(page, "Content-type"), "text/html; charset=utf-8");
    // An empty action posts back to the address the form came from. That may still hold ?mode=t,
    // which does no harm because a POST does not read the URL's query string.
    EXPECT_NE(page.body.find("<form method=\"post\" action=\"\""), std::string::npos);
    for (const char* field :
         {"name=\"user\"", "name=\"pass\" type=\"password\"", "name=\"query\"", "name=\"mode\""}) {
      EXPECT_NE(page.body.find(field), std::string::npos) << field;
    }
  }
}

TEST_F(WebFixture, HundredThousandRowsStreamInEveryWebMode) {
  const std::string query = "&query=SELECT%20id,%20word%20FROM%20big%20ORDER%20BY%20id";
  nlohmann::json doc = nlohmann::json::parse(Get(kAll + "j" + query).body, nullptr, false);
  // Asserted first so that the index 99999 below is within the array.
  ASSERT_EQ(doc["rows"].size(), 100000u);
  EXPECT_EQ(doc["rows"][99999], nlohmann::json({100000, "row-100000"}));
  EXPECT_EQ(doc["status"], 0);
  std::vector<std::vector<std::string>> records;
  ASSERT_TRUE(ParseCsv(Get(kAll + "c" + query).body, true, &records));
  // The header line and 100000 rows.
  EXPECT_EQ(records.size(), 100001u);
  std::string table = Get(kAll + "t" + query).body;
  // The last row has to stand directly before the end of the table body, so a lost or an extra row
  // at the end is noticed.
  EXPECT_NE(table.find("<tr><td>100000</td><td>row-100000</td></tr>\n</tbody>"), std::string::npos);
  EXPECT_NE(table.find("100000 rows."), std::string::npos);
}

}  // namespace
