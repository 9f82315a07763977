// Parts of the CGI front end that tests reach directly.
#pragma once

// The connection settings of the program.
struct CgiSettings {
  const char* host;  // borrowed from the environment or a literal
  int port;
  int tls;            // nonzero: speak TLS, checking the server's certificate
  const char* tlsCa;  // PEM authorities to trust, borrowed; null: the system's
};
enum { kCgiDefaultPort = 3002, kCgiTimeoutMs = 5000 };
extern const char kCgiDefaultHost[];

// Reads VORNGATE_HOST, VORNGATE_PORT, VORNGATE_TLS (1: on, 0: off) and
// VORNGATE_TLS_CA (a CA file, with VORNGATE_TLS=1 only); an unset or empty one
// keeps its default. Returns 0; -2 when VORNGATE_TLS is neither 0 nor 1, or
// VORNGATE_TLS_CA is set without it; or -1 when VORNGATE_PORT is not a decimal port number
// from 1 to 65535 (settings then unchanged).
int CgiReadSettings(CgiSettings* settings);

// The fields of a decoded query string, taken with the pattern
// "user=%62s pass=%62s mode=%c query=%n". Fields the text does not reach keep
// their defaults: empty user and password, mode '\0' (machine format), and
// queryAt -1 (the query is then the empty text).
struct CgiFields {
  char user[63];
  char pass[63];
  char mode;
  int queryAt;  // offset of the query in the decoded text, or -1
};
void CgiTakeFields(const char* decoded, CgiFields* fields);
