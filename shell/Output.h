// vornsh's output modes: how one request's rows are printed. A Printer gets
// the rows of one result set as they arrive and prints them now (csv, json,
// line) or, in table and box modes, once the first 1,000 rows have set the
// column widths, and every row after them as it comes. The raw mode prints
// the reply's bytes as received and is no Printer.
#pragma once

#include <stdio.h>

#include <memory>
#include <string>
#include <string_view>

#include "VornClient.h"

enum class OutputMode { kTable, kBox, kCsv, kJson, kLine, kRaw };

struct OutputSettings {
  OutputMode mode = OutputMode::kTable;
  bool header = true;
  std::string null;  // how NULL is shown (not in json, where it is null)
};

// The mode named by text ("table", "box", ...); false when there is none.
bool ParseOutputMode(std::string_view text, OutputMode* mode);
const char* OutputModeName(OutputMode mode);

class Printer {
 public:
  virtual ~Printer() = default;
  // One row of a result set; the columns are the same for every row of it.
  // A reply of several result sets gets a printer for each.
  virtual void Row(const vorn::RowView& row) = 0;
  // The reply has ended (also after it was cut short): print what is held
  // and, in table and box modes, the row count.
  virtual void End() = 0;
};

// A printer for settings that writes to out (borrowed; it must outlive the
// printer). stop, when not null, is asked while a held table is printed;
// true ends the printing there (Ctrl-C). Null for the raw mode.
std::unique_ptr<Printer> MakePrinter(const OutputSettings& settings, FILE* out,
                                     bool (*stop)() = nullptr);

// Columns a text takes on a terminal: UTF-8 aware (wide characters 2,
// combining marks 0); a byte that is not UTF-8 counts 1.
size_t DisplayWidth(std::string_view text);
