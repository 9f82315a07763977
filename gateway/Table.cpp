// Mode t, the HTML table page, and the two other whole pages vorngate
// writes: the form that asks for a query and the page for a request it
// cannot take. Every text from the request or the server goes through
// PutHtml; rows are written as they arrive.
#include <stdio.h>
#include <string.h>

#include "Cgi.h"
#include "Escape.h"
#include "Modes.h"

namespace {

const char kHtmlType[] = "text/html; charset=utf-8";

// Readable without any external resource: system fonts, a ruled table that
// keeps line breaks in values, NULL in a grey italic cell of its own.
const char kStyle[] =
    "body{font:15px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.3em}"
    "pre.query{background:#f4f4f4;padding:.6em;white-space:pre-wrap;border-left:3px solid #888}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "th,td{border:1px solid #bbb;padding:.25em .6em;text-align:left;vertical-align:top;"
    "white-space:pre-wrap}"
    "th{background:#e8e8e8}"
    "tr:nth-child(even) td{background:#fafafa}"
    "td.null{color:#888;font-style:italic;background:#eee}"
    ".error{border:2px solid #c33;background:#fdeeee;padding:.5em 1em;margin:1em 0}"
    ".note{color:#555}"
    "label{margin-right:1em}"
    "textarea{width:100%;max-width:60em;font-family:monospace}";

void PutPageHead(const char* title) {
  fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>", stdout);
  PutHtmlText(title);
  printf("</title>\n<style>%s</style>\n</head>\n<body>\n", kStyle);
}

void PutPageEnd() { fputs("</body>\n</html>\n", stdout); }

// The status in words and every message of the failure.
void PutErrorBlock(int status) {
  printf("<div class=\"error\" role=\"alert\">\n<p><strong>Status %i</strong>: ", status);
  PutHtmlText(CgiStatusWords(status));
  fputs(".</p>\n", stdout);
  if (CgiMessageCount() > 0) {
    fputs("<ul>\n", stdout);
    for (size_t i = 0; i < CgiMessageCount(); i++) {
      fputs("<li>", stdout);
      PutHtmlText(CgiMessage(i));
      fputs("</li>\n", stdout);
    }
    fputs("</ul>\n", stdout);
  }
  fputs("</div>\n", stdout);
}

void TableBegin() {
  PutPageHead("vorngate: query result");
  fputs("<h1>Result of query</h1>\n<pre class=\"query\">", stdout);
  PutHtml(QueryText, static_cast<size_t>(QueryLength));
  fputs("</pre>\n", stdout);
  // The browser shows the page head while the rest of the rows arrive.
  fflush(stdout);
}

// Rows of the table being written.
int tableRows = 0;

void CloseTable() {
  printf("</tbody>\n</table>\n<p class=\"note\">%i row%s.</p>\n", tableRows,
         tableRows == 1 ? "" : "s");
}

int TableRow(intptr_t, int columns, const char* const* values, const char* const* names,
             const int* lengths) {
  if (CgiOpensResultSet(names)) {
    if (RowsPrinted > 0) CloseTable();
    tableRows = 0;
    fputs("<table>\n<thead><tr>", stdout);
    for (int i = 0; i < columns; i++) {
      fputs("<th>", stdout);
      PutHtmlText(names[i]);
      fputs("</th>", stdout);
    }
    fputs("</tr></thead>\n<tbody>\n", stdout);
  }
  RowsPrinted++;
  tableRows++;
  fputs("<tr>", stdout);
  for (int i = 0; i < columns; i++) {
    if (values[i] == nullptr) {
      fputs("<td class=\"null\">NULL</td>", stdout);
    } else {
      fputs("<td>", stdout);
      PutHtml(values[i], static_cast<size_t>(lengths[i]));
      fputs("</td>", stdout);
    }
  }
  fputs("</tr>\n", stdout);
  return 1;
}

void TableEnd(int status, bool queried) {
  if (RowsPrinted > 0) {
    CloseTable();
  } else if (queried && status == kLinkOk) {
    fputs(QueryLength == 0 ? "<p class=\"note\">The query is empty: nothing was sent.</p>\n"
                           : "<p class=\"note\">No rows.</p>\n",
          stdout);
  }
  if (status != kLinkOk) PutErrorBlock(status);
  fputs("<p><a href=\"?\">New query</a></p>\n", stdout);
  PutPageEnd();
}

}  // namespace

extern const CgiMode kTableMode = {.contentType = kHtmlType,
                                   .begin = TableBegin,
                                   .onRow = TableRow,
                                   .onError = CgiKeepServerError,
                                   .end = TableEnd,
                                   .httpStatus = true,
                                   .typed = false};

void CgiPutFormPage(const char* httpStatus, const char* reason) {
  CgiPutHeader(httpStatus, kHtmlType);
  PutPageHead("vorngate");
  fputs("<h1>vorngate</h1>\n", stdout);
  if (reason != nullptr) {
    CgiNoteMessage(reason, strlen(reason));
    PutErrorBlock(kCgiBadRequest);
  }
  fputs(
      "<form method=\"post\" action=\"\" accept-charset=\"utf-8\">\n"
      "<p><label>User <input name=\"user\" autocomplete=\"username\"></label>\n"
      "<label>Password <input name=\"pass\" type=\"password\" "
      "autocomplete=\"current-password\"></label></p>\n"
      "<p><label for=\"query\">Query</label><br>\n"
      "<textarea id=\"query\" name=\"query\" rows=\"6\" cols=\"80\"></textarea></p>\n"
      "<p><label>Output <select name=\"mode\">\n"
      "<option value=\"t\" selected>HTML table</option>\n"
      "<option value=\"j\">JSON</option>\n"
      "<option value=\"c\">CSV</option>\n"
      "<option value=\"m\">machine format</option>\n"
      "<option value=\"h\">HTML fragment</option>\n"
      "</select></label>\n"
      "<button type=\"submit\">Run</button></p>\n"
      "</form>\n",
      stdout);
  PutPageEnd();
}

void CgiPutRefusalPage(const char* httpStatus, const char* reason) {
  CgiPutHeader(httpStatus, kHtmlType);
  PutPageHead("vorngate: request refused");
  fputs("<h1>Request refused</h1>\n", stdout);
  CgiNoteMessage(reason, strlen(reason));
  PutErrorBlock(kCgiBadRequest);
  fputs("<p><a href=\"?\">New query</a></p>\n", stdout);
  PutPageEnd();
}
