// Group commit: the autocommit writes of several clients that are ready in
// the same pass share one transaction and one commit. Each request runs in a
// savepoint of its own, so a failing one is undone alone and answers with its
// own error; every reply waits until COMMIT has returned, so no client is told
// of a write that a crash could still take back, and since the whole group
// runs inside one pass no other client's request runs while its writes are
// uncommitted.
#include <sqlite3.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "Chink.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "VornctKeptRead.h"

namespace {

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

bool Blank(char b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f' || b == '\v';
}

bool NamePart(char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         static_cast<unsigned char>(b) >= 0x80;
}

// Past blanks and comments; end when the text ends inside a comment.
const char* SkipBlank(const char* p, const char* end) {
  while (p < end) {
    if (Blank(*p)) {
      ++p;
    } else if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
      const char* close = nullptr;
      for (const char* q = p + 2; q + 1 < end; ++q) {
        if (q[0] == '*' && q[1] == '/') {
          close = q;
          break;
        }
      }
      p = close ? close + 2 : end;
    } else {
      break;
    }
  }
  return p;
}

bool StartsWithWord(const char* p, const char* end, const char* word) {
  const size_t n = strlen(word);
  if (static_cast<size_t>(end - p) < n || strncasecmp(p, word, n) != 0) return false;
  return p + n == end || !NamePart(p[n]);
}

// Whether the request's SQL is exactly one INSERT, REPLACE, UPDATE or DELETE
// statement: the kinds whose effect a savepoint contains whole and that
// behave alike inside a transaction and out of one. Anything the scan is not
// sure of (a quote left open, a second statement, another kind) is not.
bool OneWrite(const char* p, const char* end) {
  p = SkipBlank(p, end);
  if (!StartsWithWord(p, end, "INSERT") && !StartsWithWord(p, end, "REPLACE") &&
      !StartsWithWord(p, end, "UPDATE") && !StartsWithWord(p, end, "DELETE")) {
    return false;
  }
  while (p < end) {
    const char b = *p;
    if (b == '\'' || b == '"' || b == '`' || b == '[') {
      const char close = b == '[' ? ']' : b;
      const void* at = memchr(p + 1, close, static_cast<size_t>(end - p - 1));
      if (!at) return false;
      p = static_cast<const char*>(at) + 1;  // a doubled quote is two quoted runs in a row
    } else if ((b == '-' || b == '/') && SkipBlank(p, end) != p) {
      p = SkipBlank(p, end);
    } else if (b == ';') {
      do {
        p = SkipBlank(p + 1, end);
      } while (p < end && *p == ';');
      return p == end;
    } else {
      ++p;
    }
  }
  return true;
}

}  // namespace

int VornctGroupable(const Vornct* c) {
  if (VornctInterest(c) != VornctHoldsRequest) return 0;
  // A typed reply tells whether a transaction is open after the request,
  // which inside the group's own transaction it could not tell truly.
  if (c->typed) return 0;
  int start = 0;
  const int end = ChinkFindRequest(c->input, &start);
  if (end == 0) return 0;
  const char* text = c->input->data + start;
  if (VornctRequestKind(text) != RequestSql) return 0;
  return OneWrite(text, c->input->data + end) ? 1 : 0;
}

int VornctServeGroup(sqlite3* db, Vornct* const* clients, int count) {
  if (count < 2 || !sqlite3_get_autocommit(db)) return 0;
  if (clients[0]->share) VornctKeptReadLetGo(clients[0]->share);
  if (Exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) {
    if (!sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK");
    return 0;
  }
  std::vector<std::string> replies(static_cast<size_t>(count));
  std::vector<int> cut(static_cast<size_t>(count));
  bool whole = true;
  for (int i = 0; i < count && whole; ++i) {
    Vornct* c = clients[i];
    cut[i] = ChinkBreak(c->input);
    if (cut[i] <= 0 || Exec(db, "SAVEPOINT vornhold_group") != SQLITE_OK) {
      whole = false;
      break;
    }
    int rc;
    {
      VornctReply held(c, &replies[i]);
      rc = VornctRunInto(c, c->input->data, held);
    }
    // Some failures (an interrupt, a full disk, an I/O error) roll back the
    // whole transaction: the members before this one lost their writes too.
    if (sqlite3_get_autocommit(db)) whole = false;
    if (whole && rc != SQLITE_OK && Exec(db, "ROLLBACK TO vornhold_group") != SQLITE_OK) {
      whole = false;
    }
    if (whole && Exec(db, "RELEASE vornhold_group") != SQLITE_OK) whole = false;
  }
  if (whole && Exec(db, "COMMIT") != SQLITE_OK) whole = false;
  if (!whole) {
    // Nothing reached the file and no reply left: every request stays in its
    // input (cutting it again finds the same text), to be served alone.
    if (!sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK");
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    Vornct* c = clients[i];
    const std::string& reply = replies[static_cast<size_t>(i)];
    VornctPut(c, reply.data(), static_cast<int>(reply.size()));
    ChinkConsume(c->input, cut[i]);
    VornctCheck(c);
  }
  return count;
}
