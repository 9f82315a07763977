// Parts of the CGI front end that tests reach directly.
#pragma once

#include <stddef.h>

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
// Cuts the user name and password at their first byte outside 33..127.
void CgiCutCredentials(CgiFields* fields);

// UrlDecode, also telling where the decoded text ends: *end is the offset
// of the NUL written after it (result 0), or length (result -1: the text
// then runs to the block's own NUL at length). A %00 escape leaves a NUL
// before *end.
int CgiUrlDecode(char* text, int length, int* end);

// Decodes an application/x-www-form-urlencoded body in place, as browsers
// encode forms: pairs NAME=VALUE joined by '&', in any order, '+' a space,
// "%XY" with two hexadecimal digits a byte (any other '%' stays as it is).
// Takes the first user, pass, mode and query field; others are ignored. The
// user name and password keep at most 62 bytes and are cut as CgiTakeFields
// cuts them; the mode is the value's first byte; the query stays in body,
// NUL-terminated, at fields->queryAt with *queryLength bytes (NUL bytes of
// a %00 included). body must have room for its NUL at length.
void CgiTakeFormFields(char* body, size_t length, CgiFields* fields, size_t* queryLength);

// The largest form body vorngate reads (bytes).
enum { kCgiMaxBody = 1 << 20 };

// One web request, as vorngate takes it from its environment.
struct CgiRequest {
  enum Kind { kRun, kForm, kRefused } kind;
  char* block;  // the decoded query string or form body (owned; free it)
  CgiFields fields;
  char* query;         // the query, NUL-terminated, inside block
  size_t queryLength;  // its bytes up to the decoded end (NUL bytes included)
  // kRefused: the HTTP status and the reason, static texts.
  const char* httpStatus;
  const char* reason;
};

// Reads the request: a POST with a form-encoded body (CONTENT_TYPE,
// CONTENT_LENGTH, standard input), else QUERY_STRING. A GET with an empty
// or missing query string, or with "mode=t" alone, asks for the form page.
// Always fills *request; block is null unless kind is kRun.
void CgiReadRequest(CgiRequest* request);

// Answers the command line when vorngate runs outside a web server (no
// GATEWAY_INTERFACE): --help and --version print to standard output and
// give 0, anything else is a usage error (2). Returns -1 when the program
// is to answer a web request: under a web server, which may pass words of
// the query string as arguments, or without arguments.
int VorngateCommandLine(int argc, char** argv);
