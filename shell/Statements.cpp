/*
 * Collects input lines in a buffer and cuts off a statement at each ';' where sqlite3_complete
 * accepts the text up to it; what follows stays for the next line. Line numbers move along with
 * every cut, so messages can point at the input. Keyword lookup is separate: a small scanner walks
 * the SQL, skips comments and quoted parts, and hands each word in upper case to a callback.
 */
#include "Statements.h"

#include <sqlite3.h>

namespace {

// Unlike isspace, this does not depend on the locale and takes bytes from 0x80 up, which may be
// negative as char.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string Trim(std::string_view t) {
  size_t a = 0, b = t.size();
  while (a < b && IsSpace(t[a])) a++;
  while (b > a && IsSpace(t[b - 1])) b--;
  return std::string(t.substr(a, b - a));
}

// The number of line ends in t before offset at.
int LinesBefore(const std::string& t, size_t at) {
  int n = 0;
  for (size_t i = 0; i < at && i < t.size(); i++) n += t[i] == '\n';
  return n;
}

// Only white space and complete comments ("--" to the line end, "/* */").
bool OnlyBlanksAndComments(const std::string& t) {
  size_t i = 0;
  while (i < t.size()) {
    if (IsSpace(t[i])) {
      i++;
    } else if (t.compare(i, 2, "--") == 0) {
      size_t nl = t.find('\n', i);
      if (nl == std::string::npos) return true;
      i = nl + 1;
    } else if (t.compare(i, 2, "/*") == 0) {
      size_t close = t.find("*/", i + 2);
      // An open block comment is not blank: it may go on over later lines, so it must stay
      // pending.
      if (close == std::string::npos) return false;
      i = close + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void StatementSplitter::AddLine(std::string_view line, std::vector<Statement>* done) {
  lines_++;
  if (OnlyBlanksAndComments(pending_)) {
    pending_.clear();
    pendingLine_ = lines_;
  }
  pending_.append(line);
  // The line end is put back because it closes a "--" comment and is what LinesBefore counts.
  pending_.push_back('\n');
  size_t from = 0;
  for (;;) {
    size_t semi = pending_.find(';', from);
    if (semi == std::string::npos) return;
    std::string prefix = pending_.substr(0, semi + 1);
    // For "SELECT 'a;b';" the prefix ending at offset 9 is refused, being inside the string, and
    // the search goes on to offset 12.
    if (!sqlite3_complete(prefix.c_str())) {
      from = semi + 1;
      continue;
    }
    // The statement begins at its first byte that is not white space.
    size_t first = 0;
    while (first < prefix.size() && IsSpace(prefix[first])) first++;
    done->push_back(Statement{Trim(prefix), pendingLine_ + LinesBefore(pending_, first)});
    int consumedLines = LinesBefore(pending_, semi + 1);
    pending_.erase(0, semi + 1);
    pendingLine_ += consumedLines;
    from = 0;
  }
}

bool StatementSplitter::Idle() const { return OnlyBlanksAndComments(pending_); }

StatementSplitter::Statement StatementSplitter::TakeRest() {
  Statement rest{"", pendingLine_};
  if (!Idle()) {
    size_t first = 0;
    while (first < pending_.size() && IsSpace(pending_[first])) first++;
    rest = Statement{Trim(pending_), pendingLine_ + LinesBefore(pending_, first)};
  }
  Clear();
  return rest;
}

void StatementSplitter::Clear() {
  pending_.clear();
  // lines_ is kept, so numbering continues with the next line added.
  pendingLine_ = lines_ + 1;
}

namespace {

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Calls word(text) for each word of sql outside comments, strings and quoted
// names, in order, until it returns false.
template <typename Fn>
void EachWord(std::string_view sql, Fn word) {
  // A doubled quote needs no special case: 'it''s' is skipped as two strings side by side.
  // Anything left unclosed runs to the end of the text.
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') i++;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      const size_t end = sql.find(close, i + 1);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (IsWordByte(c)) {
      size_t j = i;
      while (j < sql.size() && IsWordByte(sql[j])) j++;
      std::string w(sql.substr(i, j - i));
      for (char& ch : w) {
        // Only ASCII letters are changed, so UTF-8 bytes in names stay intact.
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      if (!word(w)) return;
      i = j;
    } else {
      i++;
    }
  }
}

}  // namespace

// Punctuation is passed over too, so "(select 1)" gives SELECT.
std::string LeadingKeyword(std::string_view sql) {
  std::string first;
  EachWord(sql, [&first](const std::string& w) {
    first = w;
    return false;
  });
  return first;
}

bool HoldsKeyword(std::string_view sql, std::string_view word) {
  bool found = false;
  EachWord(sql, [&](const std::string& w) {
    // The comparison is exact, so word must already be in upper case. RETURNING_ID does not match
    // RETURNING, since '_' belongs to the word.
    found = w == word;
    return !found;
  });
  return found;
}
