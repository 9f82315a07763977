#include "Vornst.h"

#include <sqlite3.h>

#include <cstdio>

#include "VornsecInternal.h"

// ---------------------------------------------------------------------------
// Stored statements: the numbered SQL texts of Vorn_P that the EXEC command
// runs. The selection is collected whole before the first statement runs, so
// statements that change Vorn_P do not change what this call runs. Nothing is
// logged and no error text is collected; the result alone tells how far the
// run got.
// ---------------------------------------------------------------------------

int execDB(sqlite3* db, int first, int last) {
  if (!db) return 0;
  char sql[128];
  snprintf(sql, sizeof sql, "Select Idx,Query from Vorn_P where Idx between %i and %i", first,
           last);
  char** table = nullptr;
  int rows = 0;
  int columns = 0;
  if (sqlite3_get_table(db, sql, &table, &rows, &columns, nullptr) != SQLITE_OK || rows == 0 ||
      columns != 2) {
    sqlite3_free_table(table);
    return 0;
  }
  int result = 0;
  bool failed = false;
  for (int i = 1; i <= rows && !failed; ++i) {  // row 0 holds the headings
    result = VornsecReadDecimal(table[i * 2]);
    const char* query = table[i * 2 + 1];
    failed = sqlite3_exec(db, query ? query : "", nullptr, nullptr, nullptr) != SQLITE_OK;
  }
  sqlite3_free_table(table);
  // After a full run the result is one past the last Idx; Idx may be INT_MAX,
  // so the step wraps (to INT_MIN) instead of overflowing.
  return failed ? result : static_cast<int>(static_cast<unsigned int>(result) + 1u);
}
