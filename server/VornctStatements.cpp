// The handle's prepared statements kept between requests, and the one
// authorizer installed on the handle that makes keeping them possible:
// sqlite3_set_authorizer expires every prepared statement, so it is called
// once, and each request only says whose rights apply (VornctShare::running).
#include <sqlite3.h>

#include <cstring>
#include <list>
#include <new>
#include <string>
#include <unordered_map>

#include "Vorn.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "VornctKeptRead.h"

namespace {

// Bounds of one handle's cache: statements, and bytes of their keys.
constexpr size_t kMaxStatements = 128;
constexpr size_t kMaxKeyBytes = 1 << 20;

// The handle's authorizer: the running client's rights, or, while none
// runs, the server's own fixed statements (which only this module's callers
// and the registry issue).
int HandleAuth(void* ctx, int action, const char* a, const char* b, const char* c,
               const char* d) noexcept {
  const auto* share = static_cast<const VornctShare*>(ctx);
  if (!share->running) return SQLITE_OK;
  return xAuth(share->running, action, a, b, c, d);
}

// Everything the authorizer's verdict on a statement depends on besides the
// schema (whose changes the engine itself answers by preparing again, under
// the rights then running): the text, the level and the read-only mode.
std::string KeyOf(const Vornct* c, const char* sql, int len) {
  std::string key;
  key.reserve(static_cast<size_t>(len) + 12);
  key.append(reinterpret_cast<const char*>(&c->level), sizeof c->level);
  key.push_back(Env(c).readOnly ? 'r' : 'w');
  key.append(sql, static_cast<size_t>(len));
  return key;
}

// Whether c's statements may come from the cache and go back to it: only
// when their verdict depends on nothing but the text, the level and the
// mode. A client without the delete bit has each program judged before it
// runs (VornctBegin, told by the authorizer at the statement's preparation),
// and a database attached to the handle belongs to one client, whose
// statements on it no other may run: those statements are prepared afresh.
bool Keepable(const Vornct* c) {
  return (c->level & LevelDelete) && sqlite3_db_name(c->db, 2) == nullptr;
}

}  // namespace

struct VornctStatements {
  struct Entry {
    std::string key;
    sqlite3_stmt* stmt;
  };
  std::list<Entry> lru;  // most recently given back first
  std::unordered_map<std::string, std::list<Entry>::iterator> byKey;
  size_t keyBytes = 0;

  void Drop(std::list<Entry>::iterator it) {
    keyBytes -= it->key.size();
    byKey.erase(it->key);
    sqlite3_finalize(it->stmt);
    lru.erase(it);
  }
};

void VornctShareOpen(VornctShare* share, sqlite3* db) {
  share->statements = new (std::nothrow) VornctStatements();
  share->running = nullptr;
  sqlite3_set_authorizer(db, HandleAuth, share);
  share->authorizing = 1;
  share->kept = VornctKeptReadMake(db);
}

void VornctShareClose(VornctShare* share) {
  VornctKeptReadDestroy(share->kept);
  share->kept = nullptr;
  VornctStatements* s = share->statements;
  if (!s) return;
  while (!s->lru.empty()) s->Drop(s->lru.begin());
  delete s;
  share->statements = nullptr;
}

VornctRunAs::VornctRunAs(Vornct* c, Vornct* whose) : c_(c) {
  if (c->share && c->share->authorizing) {
    before_ = c->share->running;
  } else {
    // Alone on its handle, a record's scopes are its request and, inside it,
    // the server's own statements.
    before_ = whose ? nullptr : c;
  }
  Judge(whose);
}

VornctRunAs::~VornctRunAs() { Judge(before_); }

void VornctRunAs::Judge(Vornct* whose) {
  if (c_->share && c_->share->authorizing) {
    c_->share->running = whose;
  } else if (whose) {
    sqlite3_set_authorizer(c_->db, xAuth, whose);
  } else {
    sqlite3_set_authorizer(c_->db, nullptr, nullptr);
  }
}

sqlite3_stmt* VornctTakeStatement(Vornct* c, const char* sql, int len, bool* fresh,
                                  const char** tail, int* rc) {
  VornctStatements* s = c->share && Keepable(c) ? c->share->statements : nullptr;
  *fresh = true;
  *tail = nullptr;
  *rc = SQLITE_OK;
  if (s) {
    const auto found = s->byKey.find(KeyOf(c, sql, len));
    if (found != s->byKey.end()) {
      // Taken out while it runs, so no other use can meet it half-stepped.
      const auto it = found->second;
      sqlite3_stmt* stmt = it->stmt;
      s->keyBytes -= it->key.size();
      s->byKey.erase(found);
      s->lru.erase(it);
      *fresh = false;
      return stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare_v3(c->db, sql, len, s ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, tail);
  return *rc == SQLITE_OK ? stmt : nullptr;
}

void VornctGiveBack(Vornct* c, const char* sql, int len, sqlite3_stmt* stmt, bool keep) {
  if (!stmt) return;
  VornctStatements* s = c->share && Keepable(c) ? c->share->statements : nullptr;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (!keep || !s) {
    sqlite3_finalize(stmt);
    return;
  }
  std::string key = KeyOf(c, sql, len);
  if (s->byKey.count(key)) {  // the same text ran twice at once: one copy is enough
    sqlite3_finalize(stmt);
    return;
  }
  s->keyBytes += key.size();
  s->lru.push_front({std::move(key), stmt});
  s->byKey.emplace(s->lru.front().key, s->lru.begin());
  while (s->lru.size() > kMaxStatements || s->keyBytes > kMaxKeyBytes) {
    s->Drop(std::prev(s->lru.end()));
  }
}
