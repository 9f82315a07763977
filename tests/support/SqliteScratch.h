// Small helpers for driving a real SQLite file from a test the way an
// operator's tool would. Every test that runs SQL text of its own goes
// through Exec here.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

// Runs SQL text (one or more statements) and reports SQLite's message on failure.
inline ::testing::AssertionResult Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure()
                                       << "'" << sql << "': " << (message ? message : "?");
  sqlite3_free(message);
  return failure;
}

// The first column of every row of a query, as text; NULL cells read "NULL".
// A failing query gives a single entry "error: <message>".
inline std::vector<std::string> Column(sqlite3* db, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return {std::string("error: ") + sqlite3_errmsg(db)};
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  if (rc != SQLITE_DONE) values.push_back(std::string("error: ") + sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  return values;
}

// Binds each text as a parameter (a null pointer binds NULL) and runs sql once.
inline ::testing::AssertionResult ExecBound(sqlite3* db, const std::string& sql,
                                            const std::vector<const char*>& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return ::testing::AssertionFailure() << "'" << sql << "': " << sqlite3_errmsg(db);
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i]) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i], -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, static_cast<int>(i + 1));
    }
  }
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_DONE) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << sql << "': " << sqlite3_errmsg(db);
}
