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

// The fields of a request. A field the request does not carry keeps its
// default: empty user and password (hasUser, hasPass false), mode '\0'
// (machine format), and queryAt -1.
struct CgiFields {
  char user[63];
  char pass[63];
  char mode;
  int queryAt;  // offset of the query in the decoded text, or -1
  bool hasUser;
  bool hasPass;
};
// Cuts the user name and password at their first byte outside 33..127.
void CgiCutCredentials(CgiFields* fields);

// Takes the fields from length bytes of pairs NAME=VALUE joined by '&', in
// any order, decoding names and values in place: "%XY" with two hexadecimal
// digits is that byte (any other '%' stays as it is). The first user, pass,
// mode and query field counts; others are ignored. The user name and
// password keep at most 62 bytes, cut as CgiCutCredentials cuts them; the
// mode is the value's first byte; the query stays in text, NUL-terminated,
// at fields->queryAt with *queryLength bytes (NUL bytes of a %00 included).
// text must have room for its NUL at length.
// CgiTakeFormFields reads a form body as browsers encode it: '+' is a space.
// CgiTakeQueryFields reads a query string as hand-written links have it:
// '+' stays a plus, and the query runs to the next '&' that starts another
// of the four fields ("&user=", "&pass=", "&mode=", "&query=") or to the
// end, every other '&' in it read as a space.
void CgiTakeFormFields(char* body, size_t length, CgiFields* fields, size_t* queryLength);
void CgiTakeQueryFields(char* text, size_t length, CgiFields* fields, size_t* queryLength);

// The largest form body vorngate reads (bytes).
enum { kCgiMaxBody = 1 << 20 };

// One web request, as vorngate takes it from its environment.
struct CgiRequest {
  enum Kind { kRun, kForm, kRefused } kind;
  char* block;  // the decoded query string or form body (owned; free it)
  CgiFields fields;
  char* query;         // the query, NUL-terminated, inside block
  size_t queryLength;  // its bytes up to the decoded end (NUL bytes included)
  // kRefused, and kForm for a request that lacks a field: the HTTP status
  // and the reason, static texts. kForm asked for: both null (200).
  const char* httpStatus;
  const char* reason;
};

// Reads the request: a POST with a form-encoded body (CONTENT_TYPE,
// CONTENT_LENGTH, standard input), else QUERY_STRING. A GET with an empty
// or missing query string, or with a mode field alone, asks for the form
// page; a request without a user, pass or query field gets the form with
// "400 Bad Request". A body that cannot be taken is read to its end all the
// same (or up to the end of standard input) before the refusal, since a
// web server whose program exits with the body unread answers with an
// error of its own instead of the page. Always fills *request; block is
// null unless kind is kRun.
void CgiReadRequest(CgiRequest* request);

// Answers the command line when vorngate runs outside a web server (no
// GATEWAY_INTERFACE): --help and --version print to standard output and
// give 0, anything else is a usage error (2). Returns -1 when the program
// is to answer a web request: under a web server, which may pass words of
// the query string as arguments, or without arguments.
int VorngateCommandLine(int argc, char** argv);
