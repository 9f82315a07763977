// Modes j and c: results for programs, JSON or CSV, written row by row as
// they arrive; a failure is reported at the end, once the status is known.
#include <stdio.h>
#include <string.h>

#include <string>

#include "Cgi.h"
#include "Escape.h"
#include "Modes.h"

namespace {

// The failure's messages in one text, joined by sep.
std::string JoinedMessages(const char* sep) {
  std::string all;
  for (size_t i = 0; i < CgiMessageCount(); i++) {
    if (i > 0) all += sep;
    all += CgiMessage(i);
  }
  return all;
}

// The failure in one text: the server's messages for an error line, else
// the status in words followed by any message of the front end.
std::string FailureText(int status) {
  if (status == kLinkServerError && CgiMessageCount() > 0) return JoinedMessages("\n");
  std::string text = CgiStatusWords(status);
  if (CgiMessageCount() > 0) text += ": " + JoinedMessages("; ");
  return text;
}

void PutJsonText(const char* text) {
  putchar('"');
  PutJson(text, strlen(text));
  putchar('"');
}

// A REAL of the typed layout as a JSON number: its shortest text is one,
// but for the infinities, which JSON has no word for: 1e999 and -1e999 read
// back as them (as the sqlite3 shell writes them).
void PutJsonReal(const char* text, int length) {
  if (strcmp(text, "inf") == 0) {
    fputs("1e999", stdout);
  } else if (strcmp(text, "-inf") == 0) {
    fputs("-1e999", stdout);
  } else {
    fwrite(text, 1, static_cast<size_t>(length), stdout);
  }
}

// The first result set's columns and rows are the top object's; each later
// one is an object of its own in "more".
int JsonRow(intptr_t, int columns, const char* const* values, const char* const* names,
            const int* lengths) {
  // The typed layout: INTEGER and REAL values are JSON numbers.
  const char* kinds = CgiRowKinds();
  if (CgiOpensResultSet(names)) {
    const int set = CgiResultSets();
    fputs(set == 1 ? "{" : set == 2 ? "],\n\"more\": [\n{" : "]},\n{", stdout);
    fputs("\"columns\": [", stdout);
    for (int i = 0; i < columns; i++) {
      if (i > 0) fputs(", ", stdout);
      PutJsonText(names[i]);
    }
    fputs("],\n\"rows\": [\n[", stdout);
  } else {
    fputs(",\n[", stdout);
  }
  RowsPrinted++;
  for (int i = 0; i < columns; i++) {
    if (i > 0) putchar(',');
    if (values[i] == nullptr) {
      fputs("null", stdout);
    } else if (kinds != nullptr && kinds[i] == 'i') {
      fwrite(values[i], 1, static_cast<size_t>(lengths[i]), stdout);
    } else if (kinds != nullptr && kinds[i] == 'r') {
      PutJsonReal(values[i], lengths[i]);
    } else {
      putchar('"');
      PutJson(values[i], static_cast<size_t>(lengths[i]));
      putchar('"');
    }
  }
  putchar(']');
  return 1;
}

void JsonEnd(int status, bool) {
  if (RowsPrinted == 0) fputs("{\"columns\": [],\n\"rows\": [", stdout);
  fputs(CgiResultSets() > 1 ? "]}]" : "]", stdout);
  printf(",\n\"status\": %i,\n\"error\": ", status);
  if (status == kLinkOk) {
    fputs("null", stdout);
  } else {
    PutJsonText(FailureText(status).c_str());
  }
  fputs("}\n", stdout);
}

// A later result set follows after an empty line, under its own header.
int CsvRow(intptr_t, int columns, const char* const* values, const char* const* names,
           const int* lengths) {
  if (CgiOpensResultSet(names)) {
    if (RowsPrinted > 0) fputs(kCgiEol, stdout);
    for (int i = 0; i < columns; i++) {
      if (i > 0) putchar(',');
      PutCsv(names[i], strlen(names[i]));
    }
    fputs(kCgiEol, stdout);
  }
  RowsPrinted++;
  for (int i = 0; i < columns; i++) {
    if (i > 0) putchar(',');
    if (values[i] != nullptr) PutCsv(values[i], static_cast<size_t>(lengths[i]));
  }
  fputs(kCgiEol, stdout);
  return 1;
}

// A failure ends the body with one record: "#error", the status, the text.
void CsvEnd(int status, bool) {
  if (status == kLinkOk) return;
  std::string text = FailureText(status);
  printf("#error,%i,", status);
  PutCsv(text.data(), text.size());
  fputs(kCgiEol, stdout);
}

}  // namespace

extern const CgiMode kJsonMode = {.contentType = "application/json; charset=utf-8",
                                  .begin = nullptr,
                                  .onRow = JsonRow,
                                  .onError = CgiKeepServerError,
                                  .end = JsonEnd,
                                  .httpStatus = true,
                                  .typed = true};
extern const CgiMode kCsvMode = {.contentType = "text/csv; charset=utf-8",
                                 .begin = nullptr,
                                 .onRow = CsvRow,
                                 .onError = CgiKeepServerError,
                                 .end = CsvEnd,
                                 .httpStatus = true,
                                 .typed = false};
