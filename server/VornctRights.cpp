// What the authorizer looks at beyond the kind of an action: the REPLACE
// conflict handling that lets an INSERT or UPDATE delete rows, and the
// identity of a file that ATTACH names.
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "Files.h"
#include "Percent.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "Vornsec.h"

namespace {

bool WordByte(unsigned char b) { return isalnum(b) || b == '_' || b == '$' || b >= 0x80; }

// Index of the first byte at or after i that is neither white space nor part
// of a comment.
size_t SkipBlank(const char* s, size_t i) {
  for (;;) {
    while (s[i] && isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (s[i] == '-' && s[i + 1] == '-') {
      while (s[i] && s[i] != '\n') ++i;
    } else if (s[i] == '/' && s[i + 1] == '*') {
      i += 2;
      while (s[i] && !(s[i] == '*' && s[i + 1] == '/')) ++i;
      if (s[i]) i += 2;
    } else {
      return i;
    }
  }
}

std::string Lower(const char* s) {
  std::string out(s ? s : "");
  for (char& ch : out) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The path a "file:" URI names (authority dropped, query and fragment cut,
// escapes decoded), or "" for any other name.
std::string UriPath(const char* name) {
  if (sqlite3_strnicmp(name, "file:", 5) != 0) return "";
  const char* p = name + 5;
  if (p[0] == '/' && p[1] == '/') {
    p += 2;
    while (*p && *p != '/') ++p;
  }
  std::string path(p, strcspn(p, "?#"));
  path.resize(PercentDecode(path.data(), path.size(), false));
  return path;
}

}  // namespace

bool SqlMayReplace(const char* s) {
  if (!s) return false;
  size_t i = 0;
  while (s[i]) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if ((b == '-' && s[i + 1] == '-') || (b == '/' && s[i + 1] == '*')) {
      i = SkipBlank(s, i);
    } else if (b == '\'' || b == '"' || b == '`' || b == '[') {
      const char close = b == '[' ? ']' : static_cast<char>(b);
      ++i;
      while (s[i]) {
        if (s[i] == close) {
          if (close != ']' && s[i + 1] == close) {  // a doubled quote stays inside
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
    } else if (WordByte(b)) {
      const size_t start = i;
      while (s[i] && WordByte(static_cast<unsigned char>(s[i]))) ++i;
      if (i - start == 7 && sqlite3_strnicmp(s + start, "replace", 7) == 0 &&
          s[SkipBlank(s, i)] != '(') {
        return true;
      }
    } else {
      ++i;
    }
  }
  return false;
}

struct VornctWrites::Books {
  bool textReplaces = false;
  bool unknown = false;             // a schema could not be read: nothing may be written
  std::set<std::string> schemas;    // lower case
  std::set<std::string> replacing;  // "schema.table", lower case
};

VornctWrites::VornctWrites(Vornct* c, sqlite3* db, const char* sql)
    : c_(c), books_(new (std::nothrow) Books) {
  c_->writes = this;
  if (!books_) return;  // MayWrite refuses everything
  AddText(sql);
  for (int i = 0; const char* schema = sqlite3_db_name(db, i); ++i) {
    char* query =
        sqlite3_mprintf("SELECT name, sql FROM \"%w\".sqlite_master WHERE type = 'table'", schema);
    sqlite3_stmt* stmt = nullptr;
    int rc = query ? sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) : SQLITE_NOMEM;
    sqlite3_free(query);
    if (rc == SQLITE_OK) rc = SQLITE_ROW;
    while (rc == SQLITE_ROW && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const char* table = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      const char* create = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      if (SqlMayReplace(create)) books_->replacing.insert(Lower(schema) + "." + Lower(table));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) books_->unknown = true;
    books_->schemas.insert(Lower(schema));
  }
}

VornctWrites::~VornctWrites() {
  c_->writes = nullptr;
  delete books_;
}

void VornctWrites::AddText(const char* sql) {
  if (books_ && SqlMayReplace(sql)) books_->textReplaces = true;
}

bool VornctWrites::MayWrite(const char* schema, const char* table) const {
  if (!books_ || books_->textReplaces || books_->unknown || !schema || !table) return false;
  const std::string s = Lower(schema);
  if (books_->schemas.count(s) == 0) return false;
  return books_->replacing.count(s + "." + Lower(table)) == 0;
}

int AttachAllowed(const Vornct* c, const char* file) {
  if (!file) return 0;
  if (!c->sec) return 1;  // no access-control file on this record to keep out
  const char* acl = sqlite3_db_filename(c->sec->db, "main");
  if (!acl || !*acl) return 0;
  // Unknown (the file cannot be examined) counts as the same file.
  if (FileSameAs(file, acl) != 0) return 0;
  const std::string uri = UriPath(file);
  if (!uri.empty() && FileSameAs(uri.c_str(), acl) != 0) return 0;
  return 1;
}
