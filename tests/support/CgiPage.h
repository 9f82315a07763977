// The fixed texts of a vorngate page, for tests that compare whole pages.
#pragma once

#include <string>

inline const std::string kCgiHeader = "Content-type: text/html\r\n\r\n";
inline const std::string kCgiOk = "\r\n:OK\r\n ";

inline std::string CgiTrailer(int code) {
  return "\r\n:Err : Execution code " + std::to_string(code) + "\r\n:OK\r\n ";
}

inline std::string CgiHeading(const std::string& query) {
  return "<p><H3>Result of query:</H3><p>" + query + "<p><hr>";
}
