// Running SQL text statement by statement, the way the request path needs it:
// with every value's whole byte length at hand, which a callback that only
// gets C strings cannot have.
#include <sqlite3.h>

#include "VornctInternal.h"

int VornctRun(sqlite3* db, const char* sql, VornctBeginFn begin, VornctRowFn row, void* ctx,
              char** message, VornctRunInfo* info) {
  if (message) *message = nullptr;
  if (!sql) sql = "";
  int rc = SQLITE_OK;
  // Each statement is prepared only when the one before it has finished, so
  // the authorizer judges it then and it sees what the earlier ones made.
  while (rc == SQLITE_OK && *sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* rest = nullptr;
    const char* at = sql;
    if (info) info->failedAt = at;
    rc = sqlite3_prepare_v2(db, sql, -1, &stmt, &rest);
    if (rc != SQLITE_OK) break;
    sql = rest;
    if (!stmt) continue;  // only white space or a comment
    const bool inTransaction = !sqlite3_get_autocommit(db);
    bool rows = false;
    int stepped = begin ? begin(ctx, stmt) : SQLITE_OK;
    if (stepped != SQLITE_OK) {
      sqlite3_finalize(stmt);
      if (message) {
        *message = sqlite3_mprintf("%s", sqlite3_errstr(stepped));
        if (!*message) return SQLITE_NOMEM;
      }
      return stepped;
    }
    while ((stepped = sqlite3_step(stmt)) == SQLITE_ROW) {
      rows = true;
      const int r = row ? row(ctx, stmt) : SQLITE_OK;
      if (r != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
        if (info) info->failedRows = true;
        // The engine itself has no error to tell: the reason is the row
        // handler's, and the text is the engine's own for that code.
        if (message) {
          *message = sqlite3_mprintf("%s", sqlite3_errstr(r));
          if (!*message) return SQLITE_NOMEM;
        }
        return r;
      }
    }
    (void)stepped;
    if (info) info->failedRows = rows;
    // Finalizing hands the step's failure (if any) and its message to db.
    rc = sqlite3_finalize(stmt);
    while (*sql == ' ' || *sql == '\t' || *sql == '\r' || *sql == '\n' || *sql == ';') ++sql;
    const bool ended = rc == SQLITE_OK && inTransaction && sqlite3_get_autocommit(db);
    if (ended && info) info->ended = true;
    if (ended && info && info->yield && *sql && info->yield(info->yieldCtx)) {
      return VORNCT_RUN_YIELDED;
    }
  }
  if (rc != SQLITE_OK && message) {
    *message = sqlite3_mprintf("%s", sqlite3_errmsg(db));
    if (!*message) rc = SQLITE_NOMEM;
  }
  return rc;
}
