// The two CSV forms the programs write, each named for what it follows, so a
// field is quoted in one place for both:
// - CsvRfc4180 (vorngate's c mode, text/csv): a field is quoted only when it
//   holds a comma, a quote, CR or LF.
// - CsvSqliteShell (vornsh's csv mode): quoted as the sqlite3 shell's -csv
//   quotes, when it is empty or holds a control byte, a space, '"', '\'', ',',
//   DEL or any byte of 128 and above, so its files match the shell's.
// In both, quotes inside a quoted field are doubled and bytes are not
// translated. Separators and line ends are the caller's.
#pragma once

#include <cstddef>
#include <cstdio>

enum class CsvForm { CsvRfc4180, CsvSqliteShell };

inline bool CsvNeedsQuotes(CsvForm form, const char* bytes, size_t count) {
  if (form == CsvForm::CsvSqliteShell && count == 0) return true;
  for (size_t i = 0; i < count; i++) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    if (form == CsvForm::CsvSqliteShell && (c < 0x20 || c == ' ' || c == '\'' || c >= 0x7f)) {
      return true;
    }
  }
  return false;
}

// Writes one field to out in the given form.
inline void CsvPutField(FILE* out, CsvForm form, const char* bytes, size_t count) {
  if (!CsvNeedsQuotes(form, bytes, count)) {
    fwrite(bytes, 1, count, out);
    return;
  }
  fputc('"', out);
  for (size_t i = 0; i < count; i++) {
    if (bytes[i] == '"') fputc('"', out);
    fputc(bytes[i], out);
  }
  fputc('"', out);
}
