#include "VornstAttached.h"

#include <sqlite3.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "Vornct.h"
#include "Vornst.h"
#include "VornctKeptRead.h"

// Which client attached each database now on the handle. A client that left
// while its database could not be detached (another client's transaction had
// read it) leaves the entry with a null client; it is tried again after every
// request until it goes.
struct VornstAttached {
  struct Entry {
    std::string name;  // the schema name
    std::string file;  // sqlite3_db_filename: a new file under an old name is a new attachment
    Vornct* by;        // null once its client has left
  };
  std::vector<Entry> entries;
};

namespace {

void LogLine(const Vornst* server, const char* message) {
  if (server->logFn) server->logFn("Vornst", message, 0);
}

std::string FileOf(sqlite3* db, const char* name) {
  const char* file = sqlite3_db_filename(db, name);
  return file ? file : "";
}

// Detaches entry i; true when it went (the entry is then erased). A failure
// is logged only when told: a retry after every request would fill the log.
bool Detach(Vornst* server, size_t i, int clientId, bool logFailure) {
  VornstAttached::Entry& e = server->attached->entries[i];
  char* sql = sqlite3_mprintf("DETACH DATABASE \"%w\"", e.name.c_str());
  char* message = nullptr;
  VornctKeptReadLetGo(&server->share);
  const int rc = sql ? sqlite3_exec(server->db, sql, nullptr, nullptr, &message) : SQLITE_NOMEM;
  sqlite3_free(sql);
  char line[256];
  if (rc == SQLITE_OK) {
    snprintf(line, sizeof line, "Detached database %s that client %i attached", e.name.c_str(),
             clientId);
  } else {
    snprintf(line, sizeof line, "Could not detach database %s yet: %s", e.name.c_str(),
             message ? message : sqlite3_errstr(rc));
  }
  if (rc == SQLITE_OK || logFailure) LogLine(server, line);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return false;
  server->attached->entries.erase(server->attached->entries.begin() + static_cast<long>(i));
  return true;
}

// Brings the books in line with the handle: a database that is new (by name
// or by file) was attached by c, one that is gone was detached.
void NoteAttachments(Vornst* server, Vornct* c) {
  std::vector<VornstAttached::Entry>& books = server->attached->entries;
  std::vector<VornstAttached::Entry> now;
  for (int i = 2; const char* name = sqlite3_db_name(server->db, i); ++i) {
    now.push_back({name, FileOf(server->db, name), c});
    for (const VornstAttached::Entry& e : books) {
      if (e.name == now.back().name && e.file == now.back().file) now.back().by = e.by;
    }
  }
  books.swap(now);
  for (size_t i = 0; i < books.size();) {
    if (!books[i].by && Detach(server, i, 0, false)) continue;
    ++i;
  }
}

}  // namespace

int AttachedMake(Vornst* server) {
  server->attached = new (std::nothrow) VornstAttached;
  server->share.attached = server->attached;
  return server->attached ? 0 : -1;
}

void AttachedDestroy(Vornst* server) {
  delete server->attached;
  server->attached = nullptr;
  server->share.attached = nullptr;
}

int VornstAttachedBy(const VornstAttached* books, const char* schema, const Vornct* c) {
  if (!books) return 1;
  for (const VornstAttached::Entry& e : books->entries) {
    if (sqlite3_stricmp(e.name.c_str(), schema) == 0) return e.by == c ? 1 : 0;
  }
  return 1;
}

void AttachedAfterRequest(Vornst* server, Vornct* c) {
  if (server->db && server->attached) NoteAttachments(server, c);
}

void AttachedClientLeaves(Vornst* server, Vornct* c) {
  if (!server->db || !server->attached) return;
  std::vector<VornstAttached::Entry>& books = server->attached->entries;
  for (size_t i = 0; i < books.size();) {
    if (books[i].by == c) {
      if (Detach(server, i, c->id, true)) continue;
      books[i].by = nullptr;  // tried again after later requests
    }
    ++i;
  }
}
