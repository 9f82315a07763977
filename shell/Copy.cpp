/*
 * Parses the text after a \copy command into a CopySpec, reads CSV and JSON text into rows, and
 * quotes values and names for SQL. ReadCsv hands out plain values, whereas ReadJsonRows hands out
 * decoded keys beside finished SQL literals, so its values must not be quoted again. The JSON side
 * runs on one Json cursor whose methods move a shared position and keep the first error. ParseCopy
 * and both readers empty their output first and return false with *error set when they turn the
 * input down; what was read before that point stays in the output.
 */
#include "Copy.h"

#include <ctype.h>
#include <string.h>

namespace {

// Only a is folded to lower case, so b must be given in lower case already. The cast matters
// because tolower is undefined for a negative char, which a byte above 127 can be.
bool SameWord(std::string_view a, const char* b) {
  std::string_view w(b);
  if (a.size() != w.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (tolower(static_cast<unsigned char>(a[i])) != w[i]) return false;
  }
  return true;
}

void SkipBlanks(std::string_view t, size_t* i) {
  while (*i < t.size() && isspace(static_cast<unsigned char>(t[*i]))) ++*i;
}

// The next word: up to white space, or a quoted run ('...' or "..." with the
// quote doubled inside) kept with its quotes when keepQuotes.
bool NextToken(std::string_view t, size_t* i, std::string* out, bool keepQuotes) {
  SkipBlanks(t, i);
  out->clear();
  // False here means the text is used up; ParseCopy's option loop ends on it.
  if (*i >= t.size()) return false;
  const char q = t[*i];
  if (q == '\'' || q == '"') {
    if (keepQuotes) out->push_back(q);
    for (++*i; *i < t.size(); ++*i) {
      if (t[*i] == q) {
        // A doubled quote is one quote of content: 'it''s' gives it's, or 'it''s' unchanged with
        // keepQuotes, so a kept token is still properly quoted. The position moves to the second
        // quote here and the loop steps past it.
        if (*i + 1 < t.size() && t[*i + 1] == q) {
          if (keepQuotes) out->push_back(q);
          out->push_back(q);
          ++*i;
          continue;
        }
        ++*i;
        if (keepQuotes) out->push_back(q);
        return true;
      }
      out->push_back(t[*i]);
    }
    return false;  // the quote never ends
  }
  while (*i < t.size() && !isspace(static_cast<unsigned char>(t[*i]))) out->push_back(t[(*i)++]);
  return true;
}

// A parenthesised query at t[*i] == '(', up to its matching ')', quotes
// respected.
bool NextQuery(std::string_view t, size_t* i, std::string* out) {
  // Only parentheses outside quotes count, so (select ')') ends at its last byte. The outer pair
  // stays in out, and ParseCopy later knows a query by that first parenthesis.
  int depth = 0;
  const size_t start = *i;
  char quote = 0;
  for (; *i < t.size(); ++*i) {
    const char c = t[*i];
    if (quote) {
      // A doubled quote needs no case of its own: the first closes the run and the second opens it
      // again at once.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      depth++;
    } else if (c == ')' && --depth == 0) {
      ++*i;
      *out = std::string(t.substr(start, *i - start));
      return true;
    }
  }
  return false;
}

// json reading: a cursor over the text.
struct Json {
  // A view, not a copy: the text must outlive the cursor.
  std::string_view t;
  size_t i = 0;
  std::string error;

  void Blank() { SkipBlanks(t, &i); }
  bool Fail(const std::string& why) {
    // The first failure wins, because the innermost reader knows best what went wrong; callers may
    // add their general message without hiding it. Bytes are counted from 1.
    if (error.empty()) error = why + " at byte " + std::to_string(i + 1);
    return false;
  }
  // Skips white space, then steps over c if it is next. A mismatch is no error by itself, which
  // lets callers probe for an optional comma or closing bracket.
  bool Take(char c) {
    Blank();
    if (i < t.size() && t[i] == c) {
      i++;
      return true;
    }
    return false;
  }
  // A string's bytes, \u escapes as UTF-8 (pairs of surrogates joined).
  bool String(std::string* out) {
    Blank();
    if (i >= t.size() || t[i] != '"') return Fail("a string expected");
    out->clear();
    for (i++; i < t.size(); i++) {
      char c = t[i];
      if (c == '"') {
        i++;
        return true;
      }
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (++i >= t.size()) break;
      // The one-letter escapes, each followed by the byte it stands for.
      static const char kEscapes[] = "n\nt\tr\rb\bf\f";
      // The zero byte is kept out because strchr would find the table's terminator, at even offset
      // 10, and letter[1] would then lie past the array. Letters stand at even offsets; a match at
      // an odd one is a control byte and falls through to the switch.
      const char* letter = t[i] != 0 ? strchr(kEscapes, t[i]) : nullptr;
      if (letter != nullptr && (letter - kEscapes) % 2 == 0) {
        out->push_back(letter[1]);
        continue;
      }
      switch (t[i]) {
        case 'u': {
          unsigned long cp = Hex4();
          if (cp == ~0ul) return Fail("a bad \\u escape");
          if (cp >= 0xd800 && cp < 0xdc00 && i + 2 < t.size() && t[i + 1] == '\\' &&
              t[i + 2] == 'u') {
            i += 2;
            unsigned long low = Hex4();
            if (low == ~0ul || low < 0xdc00 || low > 0xdfff) return Fail("a bad \\u escape");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          Utf8(cp, out);
          break;
        }
        default:
          // A quote, backslash or slash after the backslash stands for itself.
          out->push_back(t[i]);
          break;
      }
    }
    return Fail("a string that never ends");
  }
  // Reads the four digits after the u at t[i] and leaves i on the last of them, since String's
  // loop does the final step. Returns ~0ul, which four digits cannot give, when they are cut short
  // or not hexadecimal; i has not moved then.
  unsigned long Hex4() {
    if (i + 4 >= t.size()) return ~0ul;
    unsigned long v = 0;
    for (int k = 1; k <= 4; k++) {
      const char c = t[i + static_cast<size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned long>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned long>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned long>(c - 'A' + 10);
      else
        return ~0ul;
    }
    i += 4;
    return v;
  }
  static void Utf8(unsigned long cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  // Any value, skipped; its text is t[from, i).
  bool Skip() {
    Blank();
    if (i >= t.size()) return Fail("a value expected");
    const char c = t[i];
    std::string ignored;
    if (c == '"') return String(&ignored);
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      i++;
      // An empty array or object has to be caught before the loop, which demands a value first and
      // so also refuses a comma right before the closing bracket.
      if (Take(close)) return true;
      do {
        if (c == '{' && (!String(&ignored) || !Take(':'))) return Fail("an object key expected");
        if (!Skip()) return false;
      } while (Take(','));
      return Take(close) || Fail(std::string("'") + close + "' expected");
    }
    const size_t from = i;
    // Takes a whole run of word and number characters without judging it; Literal does that for
    // the values it returns.
    while (i < t.size() && (isalnum(static_cast<unsigned char>(t[i])) || t[i] == '-' ||
                            t[i] == '+' || t[i] == '.')) {
      i++;
    }
    return i > from || Fail("a value expected");
  }
  // One value as an SQL literal.
  bool Literal(std::string* out) {
    Blank();
    if (i >= t.size()) return Fail("a value expected");
    const char c = t[i];
    if (c == '"') {
      std::string s;
      if (!String(&s)) return false;
      *out = SqlLiteral(s);
      return true;
    }
    // Skip finds where the value ends, and the text between is then sorted by kind. true and false
    // become 1 and 0, and a nested array or object becomes a string literal holding its JSON text
    // as written.
    const size_t from = i;
    if (!Skip()) return false;
    const std::string_view text = t.substr(from, i - from);
    if (text == "null") {
      *out = "NULL";
    } else if (text == "true") {
      *out = "1";
    } else if (text == "false") {
      *out = "0";
    } else if (c == '[' || c == '{') {
      *out = SqlLiteral(std::string(text));
    } else {
      // This text goes into the SQL unquoted, so a bare word such as nan is refused. Going back to
      // from makes the error name the value's first byte, not its end.
      for (char d : text) {
        if (!isdigit(static_cast<unsigned char>(d)) && d != '-' && d != '+' && d != '.' &&
            d != 'e' && d != 'E') {
          i = from;
          return Fail("a value expected");
        }
      }
      *out = std::string(text);
    }
    return true;
  }
};

}  // namespace

// For users TO 'out.csv' header the source is users, from stays unset, the file is out.csv and
// header is set. The source keeps its quotes while the file name loses them.
bool ParseCopy(std::string_view arg, CopySpec* spec, std::string* error) {
  *spec = CopySpec();
  const char* usage = "\\copy takes TABLE FROM|TO 'FILE' [csv|json] [header]";
  size_t i = 0;
  SkipBlanks(arg, &i);
  bool ok = i < arg.size() && arg[i] == '(' ? NextQuery(arg, &i, &spec->source)
                                            : NextToken(arg, &i, &spec->source, true);
  std::string word;
  if (!ok || spec->source.empty() || !NextToken(arg, &i, &word, false)) {
    *error = usage;
    return false;
  }
  if (SameWord(word, "from")) {
    spec->from = true;
  } else if (!SameWord(word, "to")) {
    *error = usage;
    return false;
  }
  // Only NextQuery can yield a source that starts with a parenthesis; a quoted table name starts
  // with its quote.
  if (spec->from && spec->source[0] == '(') {
    *error = "\\copy FROM needs a table, not a query";
    return false;
  }
  if (!NextToken(arg, &i, &spec->file, false) || spec->file.empty()) {
    *error = usage;
    return false;
  }
  // Options come in any order, and the last of csv and json wins.
  while (NextToken(arg, &i, &word, false)) {
    if (SameWord(word, "csv")) {
      spec->json = false;
    } else if (SameWord(word, "json")) {
      spec->json = true;
    } else if (SameWord(word, "header")) {
      spec->header = true;
    } else {
      *error = "unknown \\copy option '" + word + "' (csv, json, header)";
      return false;
    }
  }
  return true;
}

bool ReadCsv(std::string_view text, std::vector<std::vector<vorn::Value>>* records,
             std::string* error) {
  records->clear();
  size_t i = 0;
  int line = 1;
  while (i < text.size()) {
    std::vector<vorn::Value> record;
    for (;;) {
      std::string field;
      bool quoted = false;
      if (i < text.size() && text[i] == '"') {
        quoted = true;
        // Quoted fields may span lines, so the error names the line where the quote opened.
        const int startLine = line;
        for (i++;; i++) {
          if (i >= text.size()) {
            *error = "line " + std::to_string(startLine) + ": a quoted field never ends";
            return false;
          }
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field.push_back('"');
              i++;
              continue;
            }
            i++;
            break;
          }
          if (text[i] == '\n') line++;
          field.push_back(text[i]);
        }
      }
      // Also picks up text after a closing quote, so "a"b reads as ab. A carriage return ends the
      // field only before a newline; elsewhere it is data.
      while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
             !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
        field.push_back(text[i++]);
      }
      // Keeps nothing and empty apart: in a,,"" the second field is a default Value and the third
      // an empty string.
      if (!quoted && field.empty()) {
        record.emplace_back();
      } else {
        record.emplace_back(std::move(field));
      }
      if (i < text.size() && text[i] == ',') {
        i++;
        // After a comma another field always follows, even at the end of the text: a, gives two
        // fields.
        continue;
      }
      break;
    }
    if (i < text.size() && text[i] == '\r') i++;
    // A newline ends a record and does not start one, so a final newline adds no record, while a
    // blank line gives a record with one default Value.
    if (i < text.size() && text[i] == '\n') {
      i++;
      line++;
    }
    records->push_back(std::move(record));
  }
  return true;
}

bool ReadJsonRows(std::string_view text, std::vector<JsonRow>* rows, std::string* error) {
  rows->clear();
  Json j;
  j.t = text;
  if (!j.Take('[')) {
    *error = "a json array of objects expected";
    return false;
  }
  if (!j.Take(']')) {
    do {
      if (!j.Take('{')) {
        j.Fail("an object expected");
        break;
      }
      JsonRow row;
      if (!j.Take('}')) {
        do {
          std::string key, value;
          // String and Literal have recorded their own error by now; the general message below
          // shows only when the colon is lacking.
          if (!j.String(&key) || !j.Take(':') || !j.Literal(&value)) {
            j.Fail("a key and value expected");
            break;
          }
          row.emplace_back(std::move(key), std::move(value));
        } while (j.Take(','));
        if (j.error.empty() && !j.Take('}')) j.Fail("'}' expected");
      }
      // The break inside the key loop leaves that loop only, so the error is tested again here,
      // before a half-read row could be stored.
      if (!j.error.empty()) break;
      rows->push_back(std::move(row));
    } while (j.Take(','));
    if (j.error.empty() && !j.Take(']')) j.Fail("']' expected");
  }
  j.Blank();
  // Only white space may follow the closing bracket.
  if (j.error.empty() && j.i < text.size()) j.Fail("text after the array");
  if (!j.error.empty()) {
    *error = j.error;
    return false;
  }
  return true;
}

// Doubling each single quote keeps it inside the literal: O'Brien becomes 'O''Brien'. A null value
// becomes the bare word NULL, an empty string ''.
std::string SqlLiteral(const vorn::Value& value) {
  if (!value) return "NULL";
  std::string q = "'";
  for (char c : *value) {
    if (c == '\'') q += '\'';
    q += c;
  }
  return q + "'";
}

// The same doubling for an identifier, with double quotes: a"b becomes "a""b".
std::string SqlName(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}
