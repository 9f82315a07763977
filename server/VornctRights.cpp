// The authorizer and what it looks at beyond the kind of an action: which
// database an action touches (another client's attachment, the temporary
// schema every client would share), which pragmas only report, which
// functions are never to be called, the identity of a file that ATTACH names,
// and, after a statement is prepared, whether its program deletes rows.
#include <sqlite3.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Files.h"
#include "Percent.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "VornstAttached.h"
#include "Vornsec.h"
#include "Vornst.h"
#include "Wire.h"
#include "VornctKeptRead.h"

namespace {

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

// What a read-only server lets any client do at all; fails closed on every
// action code not named, those yet to come included.
bool ReadOnlyAllows(int action, const char* a, const char* b) {
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    // A transaction writes only through the statements inside it, which are
    // judged one by one.
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return true;
    case SQLITE_PRAGMA:
      return VornctReportingPragma(a, b);
    default:
      return false;
  }
}

// Functions no client may call. fts3_tokenizer hands out (and, with two
// arguments, takes) the address of code in the server; load_extension runs a
// library's code in it. The handle has both switched off already; refusing
// them here as well keeps them out whatever the engine's build.
bool ForbiddenFunction(const char* name) {
  return name && (sqlite3_stricmp(name, "fts3_tokenizer") == 0 ||
                  sqlite3_stricmp(name, "load_extension") == 0);
}

// Whether an action on database schema may be taken by c: main, and the
// databases c attached itself. The temporary schema holds nothing a client
// can make (creating there is refused), so reading its empty catalogue is
// harmless.
bool SchemaAllowed(const Vornct* c, const char* schema) {
  if (!schema || sqlite3_stricmp(schema, "main") == 0 || sqlite3_stricmp(schema, "temp") == 0) {
    return true;
  }
  return VornstAttachedBy(c->share ? c->share->attached : nullptr, schema, c);
}

// The messages of refusals that the engine's own "not authorized" would not
// explain: no bit of the client's level would lift them, or all would.
constexpr char kTempRefused[] =
    "not authorized: temporary tables, views, triggers and indexes are refused: every client "
    "shares the handle";
constexpr char kNotYours[] = "not authorized: that database was attached by another client";
constexpr char kNeedsAll[] =
    "not authorized: this needs every right (read, update, insert, delete, other)";
constexpr char kForbidden[] = "not authorized: this function is switched off";

int Deny(Vornct* c, const char* why) {
  c->refusal = why;
  return SQLITE_DENY;
}

}  // namespace

bool VornctReportingPragma(const char* name, const char* arg) {
  // The first group takes the name of a table or index as its argument; the
  // second only reports when it has no argument (with one, it sets).
  static const char* const kWithName[] = {
      "table_info", "table_xinfo",      "table_list",      "index_info",  "index_xinfo",
      "index_list", "foreign_key_list", "integrity_check", "quick_check", "foreign_key_check",
  };
  static const char* const kBare[] = {
      "user_version",  "application_id", "schema_version", "data_version", "journal_mode",
      "page_size",     "page_count",     "freelist_count", "encoding",     "compile_options",
      "database_list", "collation_list", "function_list",  "module_list",  "pragma_list",
      "foreign_keys",  "auto_vacuum",    "max_page_count",
  };
  if (!name) return false;
  for (const char* n : kWithName) {
    if (strcasecmp(name, n) == 0) return true;
  }
  if (arg) return false;
  for (const char* n : kBare) {
    if (strcasecmp(name, n) == 0) return true;
  }
  return false;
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

int VornctProgramDeletes(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_stmt_isexplain(stmt)) return 0;  // it only lists its program
  // The listing of the prepared program, trigger programs included, as the
  // engine compiled it against the schema of this moment.
  char* listing = sqlite3_mprintf("EXPLAIN %s", sqlite3_sql(stmt));
  sqlite3_stmt* ex = nullptr;
  int rc = listing ? sqlite3_prepare_v2(db, listing, -1, &ex, nullptr) : SQLITE_NOMEM;
  sqlite3_free(listing);
  if (rc != SQLITE_OK || !ex) {
    sqlite3_finalize(ex);
    return 1;  // cannot tell: fails closed
  }
  // Columns: addr, opcode, p1, p2, p3, p4, p5, comment. A row deletion is an
  // OP_Delete naming its table (P4) that is not half of an UPDATE's
  // delete-and-insert (OPFLAG_ISUPDATE, 0x04, in P2); REPLACE conflict
  // handling, written or declared, compiles to one even where it only
  // overwrites a row in place. A virtual table's module decides alone what a
  // write does (an FTS "delete-all" command comes as an INSERT), so any
  // write to one counts.
  constexpr int kIsUpdate = 0x04;
  int deletes = 0;
  while (!deletes && (rc = sqlite3_step(ex)) == SQLITE_ROW) {
    const char* op = reinterpret_cast<const char*>(sqlite3_column_text(ex, 1));
    if (!op) continue;
    if (strcmp(op, "VUpdate") == 0) {
      deletes = 1;
    } else if (strcmp(op, "Delete") == 0 && sqlite3_column_type(ex, 5) != SQLITE_NULL &&
               !(sqlite3_column_int(ex, 3) & kIsUpdate)) {
      deletes = 1;
    }
  }
  if (!deletes && rc != SQLITE_DONE) deletes = 1;
  sqlite3_finalize(ex);
  return deletes;
}

int VornctBegin(void* ctx, sqlite3_stmt* stmt) noexcept {
  auto* c = static_cast<Vornct*>(ctx);
  if (!c) return SQLITE_OK;
  if (c->share) VornctKeptReadBefore(c->share, stmt);
  c->stmtRows = 0;
  if (!c->human) {
    // A header line carries its name with the name's length, so any byte but
    // NUL may stand in it; a length the readers refuse (outside
    // 1..kVornMaxNameBytes) would leave the reply unreadable to them, so such
    // a statement does not run.
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      const size_t n = name ? strnlen(name, kVornMaxNameBytes + 1) : 0;
      if (n < 1 || n > static_cast<size_t>(kVornMaxNameBytes)) {
        c->refusal = "a column name must be 1 to 2048 bytes long to be sent";
        return SQLITE_ERROR;
      }
    }
  }
  if (!c->judgeWrites) return SQLITE_OK;
  // The listing is prepared under the same authorizer, which sets the mark
  // again; it is cleared once the program has been judged.
  const int deletes = VornctProgramDeletes(sqlite3_db_handle(stmt), stmt);
  c->judgeWrites = 0;
  if (!deletes) return SQLITE_OK;
  c->refusal = "not authorized: the statement may delete rows, which needs the delete bit";
  return SQLITE_AUTH;
}

int xAuth(void* ctx, int action, const char* a, const char* b, const char* schema,
          const char*) noexcept {
  auto* c = static_cast<Vornct*>(ctx);
  if (!c) return SQLITE_DENY;
  // A ROLLBACK the client asked for is not the engine's doing (RequestGuard).
  if (action == SQLITE_TRANSACTION && a && sqlite3_stricmp(a, "ROLLBACK") == 0) {
    c->rollbackAsked = 1;
  }
  // It would put the engine's own LIKE back on the handle, for every client,
  // in place of the server's bounded one (VornstCalls.h).
  if (action == SQLITE_PRAGMA && a && sqlite3_stricmp(a, "case_sensitive_like") == 0) {
    return SQLITE_DENY;
  }
  if (Env(c).readOnly && !ReadOnlyAllows(action, a, b)) return SQLITE_DENY;
  // Another client's attachment is out of reach, whatever the action.
  if (!SchemaAllowed(c, action == SQLITE_DETACH ? a : schema)) return Deny(c, kNotYours);
  // Nothing is made in the temporary schema, however it is named: CREATE
  // TABLE temp.x comes as an ordinary creation there, and every creation
  // inserts into its catalogue. (ALTER TABLE updates that catalogue, which
  // stays empty.)
  if (schema && sqlite3_stricmp(schema, "temp") == 0 &&
      (action == SQLITE_INSERT || action == SQLITE_CREATE_TABLE || action == SQLITE_CREATE_INDEX ||
       action == SQLITE_CREATE_VIEW || action == SQLITE_CREATE_TRIGGER ||
       action == SQLITE_CREATE_VTABLE)) {
    return Deny(c, kTempRefused);
  }
  // VACUUM rewrites the whole file through the engine's own schema of that
  // name (and VACUUM INTO writes a copy wherever it is told).
  if (schema && sqlite3_stricmp(schema, "vacuum_db") == 0 && (c->level & LevelFull) != LevelFull) {
    return Deny(c, kNeedsAll);
  }
  int bits;  // every one of these is needed
  switch (action) {
    case SQLITE_DELETE:
      bits = LevelDelete;
      break;
    case SQLITE_INSERT:
      bits = LevelInsert;
      break;
    case SQLITE_READ:
      // sqlite_stmt lists the SQL of every statement prepared on the shared
      // handle, other clients' included; dbstat the tables and pages of any
      // database on it, another client's attachment included.
      if (a && (sqlite3_stricmp(a, "sqlite_stmt") == 0 || sqlite3_stricmp(a, "dbstat") == 0) &&
          (c->level & LevelFull) != LevelFull) {
        return Deny(c, kNeedsAll);
      }
      bits = LevelRead;
      break;
    case SQLITE_SELECT:
      bits = LevelRead;
      break;
    case SQLITE_UPDATE:
      bits = LevelUpdate;
      break;
    case SQLITE_FUNCTION:
      if (ForbiddenFunction(b)) return Deny(c, kForbidden);
      [[fallthrough]];
    case SQLITE_RECURSIVE:
      // Either bit allows them: LevelOther always has, LevelCompute alone
      // allows nothing else.
      return (c->level & (LevelCompute | LevelOther)) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_ATTACH:
      if (!AttachAllowed(c, a)) return SQLITE_DENY;
      bits = LevelOther;
      break;
    // One temporary schema serves every client of the handle: what one made
    // there would shadow the main tables another names, and its triggers
    // would run with another's rights.
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
      return Deny(c, kTempRefused);
    // A trigger runs with the rights of whoever fires it, so only a client
    // that may do everything may make one.
    case SQLITE_CREATE_TRIGGER:
      bits = LevelFull;
      break;
    // Setting a pragma changes the handle every client shares, and several
    // can corrupt or rewrite the file (writable_schema, journal_mode,
    // synchronous, schema_version): only the ones that report stay with the
    // other bit.
    case SQLITE_PRAGMA:
      bits = VornctReportingPragma(a, b) ? LevelOther : LevelFull;
      break;
    default:  // schema, transactions, and codes yet to come
      bits = LevelOther;
      break;
  }
  const bool write = action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE;
  // The stored statements are code that others run with their own rights.
  if (write && a && sqlite3_stricmp(a, "Vorn_P") == 0) bits |= LevelOther;
  if ((c->level & bits) != bits) {
    return bits == LevelFull ? Deny(c, kNeedsAll) : SQLITE_DENY;
  }
  // An INSERT or UPDATE deletes rows through REPLACE conflict handling: the
  // prepared program tells (VornctBegin).
  if ((action == SQLITE_INSERT || action == SQLITE_UPDATE) && !(c->level & LevelDelete)) {
    c->judgeWrites = 1;
  }
  return SQLITE_OK;
}
