/*
 * Walks a table of switches over one handle, giving up at the first refusal.
 */
#include "Engine.h"

#include <sqlite3.h>

int EngineHarden(sqlite3* db) {
  if (!db) return -1;
  static const struct {
    int op;
    int on;
  } kSettings[] = {
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
  };
  for (const auto& s : kSettings) {
    // Matches neither 0 nor 1, so a setting never reported back counts as refused.
    int now = -1;
    if (sqlite3_db_config(db, s.op, s.on, &now) != SQLITE_OK || now != s.on) return -1;
  }
  return sqlite3_enable_load_extension(db, 0) == SQLITE_OK ? 0 : -1;
}
