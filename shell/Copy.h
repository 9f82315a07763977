// \copy: what vornsh's import and export read and write. The command's
// words, and the two file forms read back: csv as vornsh (and sqlite3 -csv)
// writes it, and json as an array of objects (sqlite3 -json). The rows go
// through the server as SQL, so these functions only turn text into values
// and values into SQL literals.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VornClient.h"

struct CopySpec {
  std::string source;  // a table name as SQL writes it, or a query: "(SELECT ...)"
  bool from = false;   // FROM the file into the table; else TO the file
  std::string file;
  bool json = false;    // else csv
  bool header = false;  // csv: a first line of column names (written, or skipped)
};

// Reads "TABLE FROM|TO 'FILE' [csv|json] [header]" (the file may also be a
// bare word; a quote inside '...' is doubled). False with a message.
bool ParseCopy(std::string_view arg, CopySpec* spec, std::string* error);

// The records of csv text: fields split at ',', a field in double quotes may
// hold commas, line ends and doubled quotes; records end at LF or CR LF. An
// empty field without quotes is NULL (as vornsh writes NULL), "" is the empty
// text. False with a message naming the line of a field whose quote never
// ends.
bool ReadCsv(std::string_view text, std::vector<std::vector<vorn::Value>>* records,
             std::string* error);

// One object of a json array: its keys in order, each with the SQL literal
// of its value (a string quoted, a number as written, true 1, false 0, null
// NULL, an array or object as its json text, quoted).
using JsonRow = std::vector<std::pair<std::string, std::string>>;

// The objects of a json array (sqlite3 -json's form). False with a message.
bool ReadJsonRows(std::string_view text, std::vector<JsonRow>* rows, std::string* error);

// The SQL literal of a value: NULL, or the text in single quotes with its
// quotes doubled.
std::string SqlLiteral(const vorn::Value& value);

// A name as an SQL identifier: in double quotes, its quotes doubled.
std::string SqlName(std::string_view name);
