// The fixed texts of a vorngate page, for tests that compare whole pages.
#pragma once

#include <string>

// The CGI header of a page with the given content type.
inline std::string CgiHeader(const std::string& contentType) {
  return "Content-type: " + contentType + "\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}
inline const std::string kCgiHtmlHeader = CgiHeader("text/html; charset=utf-8");
inline const std::string kCgiTextHeader = CgiHeader("text/plain; charset=utf-8");

// The header of the page for a query string: HTML for mode h, the machine
// format's plain text for a mode letter that no other mode has taken.
inline std::string CgiHeaderForQuery(const std::string& queryString) {
  size_t at = queryString.find("mode=");
  char mode = at == std::string::npos || at + 5 >= queryString.size() ? '\0' : queryString[at + 5];
  switch (mode) {
    case 'h':
    case 't':
      return kCgiHtmlHeader;
    case 'j':
      return CgiHeader("application/json; charset=utf-8");
    case 'c':
      return CgiHeader("text/csv; charset=utf-8");
    default:
      return kCgiTextHeader;
  }
}

inline const std::string kCgiOk = "\r\n:OK\r\n ";

inline std::string CgiTrailer(int code) {
  return "\r\n:Err : Execution code " + std::to_string(code) + "\r\n:OK\r\n ";
}

inline std::string CgiHeading(const std::string& query) {
  return "<p><H3>Result of query:</H3><p>" + query + "<p><hr>";
}
