// The output modes. csv and json print exactly what the sqlite3 shell prints
// for the same values with -csv -header and -json; json prints each value by
// its storage class, as the typed layout brings it (from a server in the
// machine layout, a text with the form of a number is taken for one).
#include "Output.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <wchar.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Csv.h"
#include "Utf8.h"

namespace {

struct ModeName {
  OutputMode mode;
  const char* name;
};
const ModeName kModes[] = {
    {OutputMode::kTable, "table"}, {OutputMode::kBox, "box"},   {OutputMode::kCsv, "csv"},
    {OutputMode::kJson, "json"},   {OutputMode::kLine, "line"}, {OutputMode::kRaw, "raw"},
};

// The UTF-8 sequence at text[i] (Utf8Decode): its length, 0 when not UTF-8.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* cp) {
  return Utf8Decode(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i, cp);
}

int CodePointWidth(char32_t cp) {
  int w = wcwidth(static_cast<wchar_t>(cp));
  return w < 0 ? 1 : w;
}

// The text of a cell in table and box modes: control bytes and bytes that
// are not UTF-8 become visible escapes, so nothing in a value moves the
// cursor or breaks the frame; line feeds stay and make the cell taller.
std::string CellText(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(value, i, &cp);
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (n == 0) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
      i++;
      continue;
    }
    if (cp == '\n') {
      out += '\n';
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(cp));
      out += esc;
    } else {
      out.append(value.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (;;) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// A text that SQLite's own text form of a number could be: an optional
// minus, digits, and for a real a point with digits and an exponent.
// How a value prints outside json: as SQLite's own text of it. A REAL of
// the typed layout comes as the shortest text of the exact double; SQLite
// writes one with 15 significant digits ("-2.0", "1.0e+20"), as the sqlite3
// shell shows it, so that form is made in *scratch.
std::string_view ShownText(const vorn::RowView& row, size_t i, std::string* scratch) {
  if (row.kinds == nullptr || row.kinds[i] != 'r') return row.Text(i);
  char z[50];
  sqlite3_snprintf(sizeof z, z, "%!.15g", strtod(std::string(row.Text(i)).c_str(), nullptr));
  *scratch = z;
  return *scratch;
}

bool LooksNumeric(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') i++;
  size_t digits = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
  if (i == digits) return false;
  if (i < t.size() && t[i] == '.') {
    i++;
    size_t frac = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    if (i == frac) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    size_t exp = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    if (i == exp) return false;
  }
  return i == t.size();
}

// Table and box modes. The first kBatch rows are held to set the column
// widths and alignment; then they are printed, and every later row as it
// comes, in those widths (a wider cell widens its own line only), so a long
// result shows its start at once instead of after its last row.
class Grid : public Printer {
 public:
  enum { kBatch = 1000 };

  Grid(const OutputSettings& s, FILE* out, bool box, bool (*stop)())
      : s_(s), out_(out), box_(box), stop_(stop) {}
  void Row(const vorn::RowView& row) override {
    if (columns_.empty()) {
      for (const std::string& c : row.columns) columns_.push_back(CellText(c));
      numeric_.assign(columns_.size(), true);
    }
    std::vector<std::string> cells;
    for (size_t i = 0; i < columns_.size(); i++) {
      if (row.IsNull(i)) {
        cells.push_back(CellText(s_.null));
      } else {
        std::string scratch;
        const std::string_view text = ShownText(row, i, &scratch);
        cells.push_back(CellText(text));
        if (!started_ && !LooksNumeric(text)) numeric_[i] = false;
      }
    }
    received_++;
    if (started_) {
      PrintRow(cells, width_, right_, false);
      shown_++;
      return;
    }
    rows_.push_back(std::move(cells));
    if (rows_.size() >= kBatch) Start();
  }
  void End() override {
    if (received_ == 0) return;
    if (!started_) Start();
    if (box_) Rule(width_, "└", "┴", "┘", "─");
    if (shown_ < received_) {
      fprintf(out_, "(%zu of %zu rows shown)\n", shown_, received_);
    } else {
      fprintf(out_, "(%zu row%s)\n", received_, received_ == 1 ? "" : "s");
    }
  }

 private:
  // Sets the widths from the rows held, prints the head and those rows.
  void Start() {
    started_ = true;
    size_t n = columns_.size();
    width_.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
      if (s_.header) width_[i] = MaxLineWidth(columns_[i]);
      for (const auto& r : rows_) width_[i] = std::max(width_[i], MaxLineWidth(r[i]));
    }
    // Numbers line up on the right in table mode, as psql shows them.
    right_.assign(n, false);
    if (!box_) right_ = numeric_;
    if (box_) Rule(width_, "┌", "┬", "┐", "─");
    if (s_.header) {
      PrintRow(columns_, width_, std::vector<bool>(n, false), true);
      if (box_) {
        Rule(width_, "├", "┼", "┤", "─");
      } else {
        Rule(width_, "", "+", "", "-");
      }
    }
    for (const auto& r : rows_) {
      if (stop_ != nullptr && stop_()) break;
      PrintRow(r, width_, right_, false);
      shown_++;
    }
    rows_.clear();
  }

 private:
  static size_t MaxLineWidth(const std::string& cell) {
    size_t w = 0;
    for (const std::string& line : SplitLines(cell)) w = std::max(w, DisplayWidth(line));
    return w;
  }
  void Rule(const std::vector<size_t>& width, const char* left, const char* mid, const char* right,
            const char* fill) {
    std::string line = left;
    for (size_t i = 0; i < width.size(); i++) {
      if (i > 0) line += mid;
      for (size_t k = 0; k < width[i] + 2; k++) line += fill;
    }
    line += right;
    fprintf(out_, "%s\n", line.c_str());
  }
  void PrintRow(const std::vector<std::string>& cells, const std::vector<size_t>& width,
                const std::vector<bool>& right, bool centre) {
    std::vector<std::vector<std::string>> lines;
    size_t height = 1;
    for (const std::string& c : cells) {
      lines.push_back(SplitLines(c));
      height = std::max(height, lines.back().size());
    }
    const char* bar = box_ ? "│" : "|";
    for (size_t h = 0; h < height; h++) {
      std::string out = box_ ? bar : "";
      for (size_t i = 0; i < cells.size(); i++) {
        std::string text = h < lines[i].size() ? lines[i][h] : "";
        const size_t used = DisplayWidth(text);
        size_t pad = width[i] > used ? width[i] - used : 0;
        size_t before = centre ? pad / 2 : right[i] ? pad : 0;
        bool last = i + 1 == cells.size();
        if (i > 0) out += bar;
        out += " " + std::string(before, ' ') + text;
        // The last column of a table line carries no trailing blanks.
        if (!last || box_) out += std::string(pad - before, ' ') + " ";
      }
      if (box_) out += bar;
      fprintf(out_, "%s\n", out.c_str());
    }
  }

  OutputSettings s_;
  FILE* out_;
  bool box_;
  bool (*stop_)();
  std::vector<std::string> columns_;
  std::vector<bool> numeric_;
  std::vector<std::vector<std::string>> rows_;  // held until the widths are set
  bool started_ = false;
  std::vector<size_t> width_;
  std::vector<bool> right_;
  size_t received_ = 0;
  size_t shown_ = 0;
};

// CSV as the sqlite3 shell's -csv writes it (CsvSqliteShell, Csv.h); rows end
// with LF, as there (RFC 4180's CR LF would make every file differ from it).
class Csv : public Printer {
 public:
  Csv(const OutputSettings& s, FILE* out) : s_(s), out_(out) {}
  void Row(const vorn::RowView& row) override {
    if (first_ && s_.header) {
      for (size_t i = 0; i < row.columns.size(); i++) Field(row.columns[i], i == 0);
      fputc('\n', out_);
    }
    first_ = false;
    for (size_t i = 0; i < row.columns.size(); i++) {
      if (row.IsNull(i)) {
        if (i > 0) fputc(',', out_);
        fputs(s_.null.c_str(), out_);
      } else {
        std::string scratch;
        Field(ShownText(row, i, &scratch), i == 0);
      }
    }
    fputc('\n', out_);
  }
  void End() override {}

 private:
  void Field(std::string_view v, bool first) {
    if (!first) fputc(',', out_);
    CsvPutField(out_, CsvForm::CsvSqliteShell, v.data(), v.size());
  }
  OutputSettings s_;
  FILE* out_;
  bool first_ = true;
};

class Json : public Printer {
 public:
  explicit Json(FILE* out) : out_(out) {}
  void Row(const vorn::RowView& row) override {
    fputs(rows_++ == 0 ? "[{" : ",\n{", out_);
    for (size_t i = 0; i < row.columns.size(); i++) {
      String(row.columns[i]);
      fputc(':', out_);
      if (row.IsNull(i)) {
        fputs("null", out_);
      } else if (row.kinds != nullptr) {
        Typed(row.kinds[i], row.Text(i));
      } else {
        Value(row.Text(i));
      }
      if (i + 1 < row.columns.size()) fputc(',', out_);
    }
    fputc('}', out_);
  }
  void End() override {
    if (rows_ > 0) fputs("]\n", out_);
  }

 private:
  // A value of the typed layout as the sqlite3 shell prints its storage
  // class: an INTEGER's digits; a REAL with 20 significant digits through
  // SQLite's own printf, infinities as 1e999 and -1e999; TEXT as a string up
  // to its first NUL (the shell reads it as a C string); a BLOB as a string
  // of all its bytes.
  void Typed(char kind, std::string_view v) {
    switch (kind) {
      case 'i':
        fwrite(v.data(), 1, v.size(), out_);
        return;
      case 'r': {
        const double d = strtod(std::string(v).c_str(), nullptr);
        if (std::isinf(d)) {
          fputs(d > 0 ? "1e999" : "-1e999", out_);
          return;
        }
        char z[50];
        sqlite3_snprintf(sizeof z, z, "%!.20g", d);
        fputs(z, out_);
        return;
      }
      case 't':
        String(v.substr(0, v.find('\0')));
        return;
      default:
        String(v);
        return;
    }
  }
  // Without types (a server in the machine layout): an integer prints as it
  // came; a real as SQLite prints a double for json (20 significant digits);
  // any other text as a string.
  void Value(std::string_view v) {
    if (!LooksNumeric(v)) {
      String(v);
      return;
    }
    if (v.find_first_of(".eE") == std::string_view::npos) {
      fwrite(v.data(), 1, v.size(), out_);
      return;
    }
    std::string text(v);
    char z[50];
    sqlite3_snprintf(sizeof z, z, "%!.20g", strtod(text.c_str(), nullptr));
    fputs(z, out_);
  }
  void String(std::string_view v) {
    fputc('"', out_);
    for (unsigned char c : v) {
      if (c == '\\' || c == '"') {
        fputc('\\', out_);
        fputc(c, out_);
      } else if (c <= 0x1f) {
        static const char kShort[] = "\bb\ff\nn\rr\tt";
        const char* s = c == 0 ? nullptr : strchr(kShort, c);
        if (s != nullptr && (s - kShort) % 2 == 0) {
          fputc('\\', out_);
          fputc(s[1], out_);
        } else {
          fprintf(out_, "\\u%04x", c);
        }
      } else {
        fputc(c, out_);
      }
    }
    fputc('"', out_);
  }
  FILE* out_;
  size_t rows_ = 0;
};

// "name = value", names right-aligned to the widest, a blank line between
// rows, as the sqlite3 shell's line mode.
class Line : public Printer {
 public:
  Line(const OutputSettings& s, FILE* out) : s_(s), out_(out) {}
  void Row(const vorn::RowView& row) override {
    if (width_ == 0) {
      for (const std::string& c : row.columns) width_ = std::max(width_, DisplayWidth(c));
    }
    if (rows_++ > 0) fputc('\n', out_);
    for (size_t i = 0; i < row.columns.size(); i++) {
      std::string scratch;
      std::string_view v = row.IsNull(i) ? std::string_view(s_.null) : ShownText(row, i, &scratch);
      size_t pad = width_ - DisplayWidth(row.columns[i]);
      fprintf(out_, "%*s%s = ", static_cast<int>(pad), "", row.columns[i].c_str());
      fwrite(v.data(), 1, v.size(), out_);
      fputc('\n', out_);
    }
  }
  void End() override {}

 private:
  OutputSettings s_;
  FILE* out_;
  size_t width_ = 0;
  size_t rows_ = 0;
};

}  // namespace

bool ParseOutputMode(std::string_view text, OutputMode* mode) {
  for (const ModeName& m : kModes) {
    if (text == m.name) {
      *mode = m.mode;
      return true;
    }
  }
  return false;
}

const char* OutputModeName(OutputMode mode) {
  for (const ModeName& m : kModes) {
    if (m.mode == mode) return m.name;
  }
  return "?";
}

std::unique_ptr<Printer> MakePrinter(const OutputSettings& settings, FILE* out, bool (*stop)()) {
  switch (settings.mode) {
    case OutputMode::kTable:
      return std::make_unique<Grid>(settings, out, false, stop);
    case OutputMode::kBox:
      return std::make_unique<Grid>(settings, out, true, stop);
    case OutputMode::kCsv:
      return std::make_unique<Csv>(settings, out);
    case OutputMode::kJson:
      return std::make_unique<Json>(out);
    case OutputMode::kLine:
      return std::make_unique<Line>(settings, out);
    case OutputMode::kRaw:
      break;
  }
  return nullptr;
}

size_t DisplayWidth(std::string_view text) {
  size_t w = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0) {
      w++;
      i++;
      continue;
    }
    w += static_cast<size_t>(CodePointWidth(cp));
    i += n;
  }
  return w;
}
