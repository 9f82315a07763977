// vorngate's output modes. Each mode is one record of what it writes: its
// content type, the page before the query is sent, a row callback, an error
// callback and the end of the page once the outcome is known. The entry
// routine picks one record by the mode letter and drives it; no printer
// tests the mode itself.
//
//   h          HTML fragment, as the old pages (text/html)
//   t          a complete HTML document with a table (text/html)
//   j          JSON (application/json)
//   c          CSV, RFC 4180 (text/csv)
//   any other  the server's machine format (text/plain)
#pragma once

#include <stddef.h>

#include "Link.h"

// Statuses of the front end itself, beside the link's (11 is the link's
// lost connection, which vorngate's reader never returns: it ends the
// program instead).
enum CgiStatus : int {
  // The query holds an ETX or NUL byte after decoding: the protocol cannot
  // carry it as one request, so nothing was sent.
  kCgiQueryRefused = 12,
  // The request itself could not be taken: a POST body over the limit, not
  // form-encoded, or shorter than announced. Nothing was sent.
  kCgiBadRequest = 13,
};

struct CgiMode {
  const char* contentType;
  // After the CGI header, before the link opens. May be null.
  void (*begin)(void);
  RowCallback onRow;
  ErrorCallback onError;
  // The end of the page. queried: the link opened and the query was handled
  // (sent, or found empty); false when nothing reached the server.
  void (*end)(int status, bool queried);
  // The query goes in the typed layout: onRow's arg then points to the link
  // (a ServerLink*), whose kinds tell each value's storage class.
  bool typed;
};

// The mode for a mode letter; never null.
const CgiMode* CgiModeFor(char letter);
// The HTML table mode, which also answers requests vorngate cannot take.
const CgiMode* CgiTableMode(void);

// Writes the CGI header: an optional "Status: ..." line (null: none, the web
// server's 200), the content type and "X-Content-Type-Options: nosniff",
// then the blank line, as exactly one CR LF CR LF on every platform.
void CgiPutHeader(const char* httpStatus, const char* contentType);

// The line end of the new modes' text: CR LF on the wire. (The Windows
// runtime's text mode makes CR LF of each LF, so there it is a bare LF.)
extern const char kCgiEol[];

// What a status means, in words (for 0: "success").
const char* CgiStatusWords(int status);

// The messages of the request's failure, in order: the server's error lines
// without their wire prefixes, and the front end's own notes. They are kept
// for the modes that report them after the rows, at most about 64 KiB in
// all (later ones are dropped, with a note that they were). One request per
// process, so this is process-wide state, as RowsPrinted is.
void CgiNoteMessage(const char* message, size_t length);
size_t CgiMessageCount(void);
const char* CgiMessage(size_t i);  // NUL-terminated, valid until the process ends
// An error callback that keeps the server's message (wire prefixes taken off).
int CgiKeepServerError(const char* line);
// The server's message of an error line: ":Err : SQL error : near ..." gives
// "near ...". *length receives its byte count.
const char* CgiServerMessage(const char* line, size_t* length);

// The page that asks for a query: user, password, query and mode, posted to
// the same URL. Writes the header too.
void CgiPutFormPage(void);
// A page for a request vorngate cannot take (status kCgiBadRequest), with
// an HTTP status and the reason. Writes the header too.
void CgiPutRefusalPage(const char* httpStatus, const char* reason);
