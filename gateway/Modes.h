// vorngate's output modes. Each mode is one record of what it writes: its
// content type, the page before the query is sent, a row callback, an error
// callback and the end of the page once the outcome is known. The entry
// routine picks one record by the mode letter and drives it; no printer
// tests the mode itself.
//
//   h          HTML fragment, as the old pages (text/html); each value
//              beside its column name
//   t          a complete HTML document with a table per result set
//              (text/html)
//   j          JSON (application/json): one object with the first result
//              set's columns and rows, and the later sets as objects of
//              their own in "more"
//   c          CSV, RFC 4180 (text/csv): each further result set after an
//              empty line, under a header record of its own
//   any other  the server's machine format (text/plain), header lines
//              before each result set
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
  // The server refused the login (it granted level 0): a wrong user name or
  // password, or a user with no rights from this network. Only the modes
  // that carry an HTTP status report it; the others keep the server's
  // refusal of the query (kLinkServerError).
  kCgiLoginFailed = 14,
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
  // True: the page carries an HTTP status that fits the outcome, so its
  // header (and begin) waits for the first row, which makes it 200, or for
  // the outcome (CgiHttpStatus). False: the header goes out at once without
  // a status line, as pages of modes h and machine always have.
  bool httpStatus;
  // The query goes in the typed layout; during each row callback
  // CgiRowKinds tells each value's storage class.
  bool typed;
};

// Whether the row whose names array this is opens a result set: the first
// row of the reply, or the first under a new names array, which is how the
// reader marks the next statement's rows (Link.h). Each row callback asks it
// once per row. One reply per process, like RowsPrinted.
bool CgiOpensResultSet(const char* const* names);
// During a row callback of a mode whose query went in the typed layout
// (CgiMode::typed): each value's storage class ('i', 'r', 't', 'b'; 0 for
// NULL); null otherwise.
const char* CgiRowKinds(void);
// The result sets opened so far (0 before the first row).
int CgiResultSets(void);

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

// The HTTP status line text of an outcome, or null for success (200):
// 401 for kCgiLoginFailed; for kLinkServerError 403 when the server refused
// an action ("not authorized"), 504 when it interrupted the statement at its
// time limit, else 400 (an SQL error); 400 for a request vorngate cannot
// send; 504 for a time-out; 500 for memory; 502 when the server cannot be
// reached or its reply is broken.
const char* CgiHttpStatus(int status);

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
// Forgets the messages kept so far.
void CgiForgetMessages(void);
// An error callback that keeps the server's message (wire prefixes taken off).
int CgiKeepServerError(const char* line);
// The server's message of an error line: ":Err : SQL error : near ..." gives
// "near ...". *length receives its byte count.
const char* CgiServerMessage(const char* line, size_t* length);

// The page that asks for a query: user, password, query and mode, posted to
// the same URL. With httpStatus (and reason), the form follows a block that
// tells why the request was not run. Writes the header too.
void CgiPutFormPage(const char* httpStatus, const char* reason);
// A page for a request vorngate cannot take (status kCgiBadRequest), with
// an HTTP status and the reason. Writes the header too.
void CgiPutRefusalPage(const char* httpStatus, const char* reason);
