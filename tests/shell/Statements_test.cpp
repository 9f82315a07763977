// Statement splitting as the sqlite3 shell splits a script.
#include "Statements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One script, given line by line without newlines, and the split expected of it.
struct SplitCase {
  const char* name;
  std::vector<std::string> lines;
  // LINE counts from 1 and is where the statement's own text starts, after any comments and blank
  // lines before it.
  std::vector<std::string> statements;  // "LINE:TEXT"
  std::string rest;                     // what TakeRest gives at the end
};

// Feeds the lines in order to one splitter and asks for the rest only after the last, so rest
// holds what no line has completed. Statements are flattened to "LINE:TEXT" so that a mismatch
// prints readably.
std::vector<std::string> Split(const std::vector<std::string>& lines, std::string* rest) {
  StatementSplitter s;
  std::vector<StatementSplitter::Statement> done;
  for (const std::string& l : lines) s.AddLine(l, &done);
  std::vector<std::string> out;
  for (const auto& st : done) out.push_back(std::to_string(st.line) + ":" + st.text);
  StatementSplitter::Statement r = s.TakeRest();
  *rest = r.text.empty() ? "" : std::to_string(r.line) + ":" + r.text;
  return out;
}

TEST(StatementSplitter, CutsWhereSqliteSeesTheEndOfAStatement) {
  const SplitCase cases[] = {
      {"one per line", {"SELECT 1;", "SELECT 2;"}, {"1:SELECT 1;", "2:SELECT 2;"}, ""},
      {"two on a line", {"SELECT 1; SELECT 2;"}, {"1:SELECT 1;", "1:SELECT 2;"}, ""},
      {"over several lines", {"SELECT", "  1", ";"}, {"1:SELECT\n  1\n;"}, ""},
      {"semicolon in a string", {"SELECT 'a;b'", ";"}, {"1:SELECT 'a;b'\n;"}, ""},
      {"semicolon in a quoted name", {"SELECT 1 AS \"x;y\";"}, {"1:SELECT 1 AS \"x;y\";"}, ""},
      {"semicolon in comments",
       {"SELECT 1 -- not; the end", "/* nor; this */ ;"},
       {"1:SELECT 1 -- not; the end\n/* nor; this */ ;"},
       ""},
      {"a trigger body",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN", "  UPDATE b SET n = n + 1;", "END;"},
       {"1:CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  UPDATE b SET n = n + 1;\nEND;"},
       ""},
      {"comments and blank lines between",
       {"-- header", "", "SELECT 1;  -- trailing", "", "SELECT", "2;"},
       {"3:SELECT 1;", "5:SELECT\n2;"},
       ""},
      {"an unfinished statement at the end",
       {"SELECT 1;", "SELECT 2"},
       {"1:SELECT 1;"},
       "2:SELECT 2"},
      {"only a comment at the end", {"SELECT 1; -- done"}, {"1:SELECT 1;"}, ""},
      {"an open block comment is pending", {"/* still", "open"}, {}, "1:/* still\nopen"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rest;
    EXPECT_EQ(Split(c.lines, &rest), c.statements);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(StatementSplitter, IdleOnlyWhileNothingButCommentsIsPending) {
  StatementSplitter s;
  std::vector<StatementSplitter::Statement> done;
  EXPECT_TRUE(s.Idle());
  s.AddLine("SELECT 1 -- no end yet", &done);
  EXPECT_FALSE(s.Idle());
  s.Clear();
  EXPECT_TRUE(s.Idle());
  s.AddLine("SELECT 2; -- after", &done);
  EXPECT_TRUE(s.Idle());
  // Stops the test here if the count is wrong, because the lines below index done[0].
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].text, "SELECT 2;");
  EXPECT_EQ(done[0].line, 2);
}

}  // namespace
