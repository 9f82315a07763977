// The mode table, the CGI header, the words for each status and the
// messages of a failed request.
#include "Modes.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// Defined beside their printers.
extern const CgiMode kFragmentMode;  // Cgi.cpp
extern const CgiMode kMachineMode;   // Cgi.cpp
extern const CgiMode kTableMode;     // Table.cpp
extern const CgiMode kJsonMode;      // Data.cpp
extern const CgiMode kCsvMode;       // Data.cpp

// The CGI header must end in exactly one blank line, CR LF CR LF, for a web
// server to find its end. Standard output stays in text mode, where the
// Windows runtime writes each LF as CR LF, so the Windows build writes bare
// LFs to put those bytes out. (Written as on POSIX, the header would arrive
// as CR CR LF CR CR LF, which lighttpd does not take for a header end: it
// serves the header as page text, or answers 502 once the page is large.)
#ifdef _WIN32
extern const char kCgiEol[] = "\n";
#else
extern const char kCgiEol[] = "\r\n";
#endif

namespace {

const size_t kMessageBudget = 64 * 1024;

// The failure's messages, in arrival order; see CgiNoteMessage.
struct Messages {
  std::vector<std::string> list;
  size_t bytes = 0;
  bool dropped = false;
  // What the server's error lines said, beyond an SQL error.
  bool refused = false;      // "not authorized": an action above the level
  bool interrupted = false;  // "interrupted": the statement's time limit
};
Messages& TheMessages() {
  static Messages m;
  return m;
}

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

namespace {
struct ResultSets {
  const char* const* names = nullptr;
  int count = 0;
};
ResultSets& TheResultSets() {
  static ResultSets r;
  return r;
}
}  // namespace

bool CgiOpensResultSet(const char* const* names) {
  ResultSets& r = TheResultSets();
  if (r.count > 0 && names == r.names) return false;
  r.names = names;
  r.count++;
  return true;
}

int CgiResultSets(void) { return TheResultSets().count; }

const CgiMode* CgiModeFor(char letter) {
  switch (letter) {
    case 'h':
      return &kFragmentMode;
    case 't':
      return &kTableMode;
    case 'j':
      return &kJsonMode;
    case 'c':
      return &kCsvMode;
    default:
      return &kMachineMode;
  }
}

const CgiMode* CgiTableMode(void) { return &kTableMode; }

void CgiPutHeader(const char* httpStatus, const char* contentType) {
  if (httpStatus != nullptr) printf("Status: %s%s", httpStatus, kCgiEol);
  printf("Content-type: %s%sX-Content-Type-Options: nosniff%s%s", contentType, kCgiEol, kCgiEol,
         kCgiEol);
}

const char* CgiHttpStatus(int status) {
  switch (status) {
    case kLinkOk:
      return nullptr;
    case kCgiLoginFailed:
      return "401 Unauthorized";
    case kLinkServerError:
      if (TheMessages().refused) return "403 Forbidden";
      if (TheMessages().interrupted) return "504 Gateway Timeout";
      return "400 Bad Request";
    case kCgiQueryRefused:
    case kCgiBadRequest:
      return "400 Bad Request";
    case kLinkTimeout:
      return "504 Gateway Timeout";
    case kLinkNoMemory:
      return "500 Internal Server Error";
    default:
      return "502 Bad Gateway";
  }
}

const char* CgiStatusWords(int status) {
  switch (status) {
    case kLinkOk:
      return "success";
    case kLinkNoMemory:
      return "vorngate ran out of memory";
    case kLinkNoSocket:
      return "vorngate could not create a socket";
    case kLinkNoAddress:
      return "the server's host name has no IPv4 address";
    case kLinkNoConnect:
      return "no connection to the server could be made (is it running?)";
    case kLinkHandshake:
      return "the server did not complete the opening handshake";
    case kLinkTimeout:
      return "the server did not answer in time";
    case kLinkServerError:
      return "the server reported an error";
    case kLinkOutOfSequence:
      return "the server's reply was out of sequence";
    case kLinkHeaderLength:
      return "the server's reply announced a column name of impossible length";
    case kCgiQueryRefused:
      return "the query holds an ETX or NUL byte, which cannot be sent as one request; nothing "
             "was sent";
    case kCgiBadRequest:
      return "vorngate could not take the request; nothing was sent";
    case kCgiLoginFailed:
      return "the login failed: wrong user name or password (or no rights from this network)";
    default:
      return "unknown status";
  }
}

void CgiNoteMessage(const char* message, size_t length) {
  Messages& m = TheMessages();
  if (m.dropped) return;
  if (m.bytes + length > kMessageBudget) {
    m.dropped = true;
    m.list.push_back("(further messages left out)");
    return;
  }
  m.list.emplace_back(message, length);
  m.bytes += length;
}

void CgiForgetMessages(void) { TheMessages() = Messages(); }

size_t CgiMessageCount(void) { return TheMessages().list.size(); }

const char* CgiMessage(size_t i) { return TheMessages().list[i].c_str(); }

const char* CgiServerMessage(const char* line, size_t* length) {
  const char* p = line;
  if (StartsWith(p, ":Err")) p += 4;
  while (*p == ' ') p++;
  if (*p == ':') p++;
  while (*p == ' ') p++;
  if (StartsWith(p, "SQL error : ")) {
    p += strlen("SQL error : ");
  } else if (StartsWith(p, "PPRAGMA : ")) {
    p += strlen("PPRAGMA : ");
  }
  size_t n = strlen(p);
  while (n > 0 && p[n - 1] == ' ') n--;
  *length = n;
  return p;
}

int CgiKeepServerError(const char* line) {
  size_t n;
  const char* message = CgiServerMessage(line, &n);
  // The two limits the server reports by a word of its own.
  if (n == 10 && strncmp(message, "MAXRECORDS", 10) == 0) {
    message = "MAXRECORDS: the result has more rows than the server's row limit";
    n = strlen(message);
  } else if (n == 7 && strncmp(message, "ROWSIZE", 7) == 0) {
    message = "ROWSIZE: a row is larger than the server's output limit";
    n = strlen(message);
  }
  Messages& m = TheMessages();
  if (n == 14 && strncmp(message, "not authorized", 14) == 0) m.refused = true;
  if (n == 11 && strncmp(message, "interrupted", 11) == 0) m.interrupted = true;
  CgiNoteMessage(message, n);
  return 0;
}
