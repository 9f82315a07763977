// Cuts SQL text, line by line, into complete statements as SQLite's own
// sqlite3_complete judges them: a ';' inside a string, a quoted name, a
// comment or a trigger's body does not end a statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class StatementSplitter {
 public:
  struct Statement {
    std::string text;  // without white space around it, ending with its ';'
    int line;          // the input line (from 1) where it begins
  };

  // Adds one line of input (without its line end). Each statement it
  // completes is appended to *done, in order.
  void AddLine(std::string_view line, std::vector<Statement>* done);
  // True when what is pending is only white space and comments, so a prompt
  // for a new statement, not a continuation, is due.
  bool Idle() const;
  // The incomplete text pending (at the end of the input it is still run,
  // as the sqlite3 shell runs it), leaving nothing pending. Empty when Idle.
  Statement TakeRest();
  // Drops what is pending (Ctrl-C while typing).
  void Clear();

 private:
  std::string pending_;
  int lines_ = 0;        // lines added so far
  int pendingLine_ = 0;  // the line where pending_ begins
};

// The first word of sql in upper case, after white space and comments
// ("select" gives "SELECT"); empty when there is none.
std::string LeadingKeyword(std::string_view sql);

// Whether sql holds word (upper case) as a whole word outside comments and
// quotes, in any case: "RETURNING" in "INSERT ... returning id".
bool HoldsKeyword(std::string_view sql, std::string_view word);
