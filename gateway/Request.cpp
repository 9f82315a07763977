// Taking the web request: the query string of a GET, the form body of a
// POST, and the command line of a person running vorngate by hand.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "Cgi.h"
#include "CgiInternal.h"
#include "Percent.h"
#include "Wire.h"

namespace {

const char kFormType[] = "application/x-www-form-urlencoded";

// True when the media type of CONTENT_TYPE (before any parameter) is the
// form encoding, in any letter case.
bool IsFormType(const char* contentType) {
  if (contentType == nullptr) return false;
  // Cutting at ';' or a blank lets "application/x-www-form-urlencoded; charset=UTF-8" pass. The
  // length test that follows keeps the loop inside kFormType and rejects mere prefixes.
  size_t n = strcspn(contentType, "; \t");
  if (n != strlen(kFormType)) return false;
  for (size_t i = 0; i < n; i++) {
    char c = contentType[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFormType[i]) return false;
  }
  return true;
}

// Stores the pointers, not copies, so both texts must outlive the request; the callers here pass
// string literals.
void Refuse(CgiRequest* r, const char* httpStatus, const char* reason) {
  r->kind = CgiRequest::kRefused;
  r->httpStatus = httpStatus;
  r->reason = reason;
}

// Reads and drops what is left of a body of length bytes (got of them
// read), up to the end of standard input.
void Drain(unsigned long length, unsigned long got) {
  char sink[16384];
  while (got < length) {
    const unsigned long want = length - got < sizeof sink ? length - got : sizeof sink;
    const size_t n = fread(sink, 1, want, stdin);
    if (n == 0) return;
    got += n;
  }
}

// A request that lacks a field the query needs gets the form again.
void RequireFields(CgiRequest* r) {
  if (r->fields.hasUser && r->fields.hasPass && r->fields.queryAt >= 0) return;
  free(r->block);
  r->block = nullptr;
  r->query = nullptr;
  r->queryLength = 0;
  r->kind = CgiRequest::kForm;
  r->httpStatus = "400 Bad Request";
  r->reason = "the request needs the fields user, pass and query";
}

void ReadForm(CgiRequest* r) {
  const char* lengthText = getenv("CONTENT_LENGTH");
  unsigned long length = 0;
  // A body without a length (sent chunked, passed on as such) cannot be
  // told from an empty one; it is refused rather than taken for no form.
  if (lengthText == nullptr || *lengthText == '\0') {
    Refuse(r, "411 Length Required",
           "a POST must say its length (CONTENT_LENGTH); a chunked body is not taken");
    return;
  }
  {
    char* stop = nullptr;
    length = strtoul(lengthText, &stop, 10);
    if (*lengthText < '0' || *lengthText > '9' || *stop != '\0') {
      Refuse(r, "400 Bad Request", "CONTENT_LENGTH is not a byte count");
      return;
    }
  }
#ifdef _WIN32
  // The body is bytes: no CR LF translation, no end at a ^Z.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  if (!IsFormType(getenv("CONTENT_TYPE"))) {
    Drain(length, 0);
    Refuse(r, "415 Unsupported Media Type",
           "a POST must carry a form encoded as application/x-www-form-urlencoded");
    return;
  }
  if (length > kCgiMaxBody) {
    Drain(length, 0);
    Refuse(r, "413 Content Too Large",
           "the form is larger than vorngate accepts (1048576 bytes, 1 MiB)");
    return;
  }
  char* body = static_cast<char*>(AllocOrExit(length + 1));
  size_t got = 0;
  while (got < length) {
    size_t n = fread(body + got, 1, length - got, stdin);
    if (n == 0) break;
    got += n;
  }
  if (got < length) {
    free(body);
    Refuse(r, "400 Bad Request", "the form body ended before CONTENT_LENGTH bytes");
    return;
  }
  body[length] = '\0';
  size_t queryLength = 0;
  CgiTakeFormFields(body, length, &r->fields, &queryLength);
  r->block = body;
  r->query = r->fields.queryAt >= 0 ? body + r->fields.queryAt : body + length;
  r->queryLength = r->fields.queryAt >= 0 ? queryLength : 0;
  RequireFields(r);
}

// True when text holds no field but, at most, a mode: a link to the form.
bool AsksForForm(const char* text) {
  if (*text == '\0') return true;
  return strncmp(text, "mode=", 5) == 0 && strchr(text, '&') == nullptr;
}

void ReadQueryString(CgiRequest* r) {
  const char* text = getenv("QUERY_STRING");
  if (text == nullptr || AsksForForm(text)) {
    r->kind = CgiRequest::kForm;
    return;
  }
  size_t length = strlen(text);
  if (length > 0x7ffffffe) length = 0x7ffffffe;
  char* copy = static_cast<char*>(AllocOrExit(length + 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  size_t queryLength = 0;
  CgiTakeQueryFields(copy, length, &r->fields, &queryLength);
  r->block = copy;
  r->query = r->fields.queryAt >= 0 ? copy + r->fields.queryAt : copy + length;
  r->queryLength = r->fields.queryAt >= 0 ? queryLength : 0;
  RequireFields(r);
}

void CopyCredential(char* to, const char* from, size_t length) {
  // At most 62 bytes and a NUL are written, so the target needs room for 63. Longer values are
  // cut, not refused.
  if (length > 62) length = 62;
  memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

namespace {

// Whether the pair at text (length bytes) is named name, as written.
bool PairNamed(const char* text, size_t length, const char* name) {
  const size_t n = strlen(name);
  return length > n && memcmp(text, name, n) == 0 && text[n] == '=';
}

// Where the query's value that starts at valueAt ends, for a query string:
// at the next '&' that starts one of the four fields, or at length. The
// ampersands it runs over become spaces.
size_t QueryValueEnd(char* text, size_t valueAt, size_t length) {
  for (size_t at = valueAt; at < length; at++) {
    if (text[at] != '&') continue;
    const char* next = text + at + 1;
    const size_t rest = length - at - 1;
    if (PairNamed(next, rest, "user") || PairNamed(next, rest, "pass") ||
        PairNamed(next, rest, "mode") || PairNamed(next, rest, "query")) {
      return at;
    }
    text[at] = ' ';
  }
  return length;
}

void TakePairs(char* body, size_t length, bool form, CgiFields* f, size_t* queryLength) {
  f->user[0] = '\0';
  f->pass[0] = '\0';
  f->mode = '\0';
  f->queryAt = -1;
  f->hasUser = false;
  f->hasPass = false;
  *queryLength = 0;
  bool haveMode = false;
  size_t at = 0;
  while (at < length) {
    const bool isQuery = PairNamed(body + at, length - at, "query");
    const char* amp = static_cast<const char*>(memchr(body + at, '&', length - at));
    size_t pairEnd = amp != nullptr ? static_cast<size_t>(amp - body) : length;
    if (isQuery && !form) pairEnd = QueryValueEnd(body, at + 6, length);
    const char* eq = static_cast<const char*>(memchr(body + at, '=', pairEnd - at));
    const size_t nameEnd = eq != nullptr ? static_cast<size_t>(eq - body) : pairEnd;
    // The name is decoded in place as well; the four names are short.
    const size_t nameLength = PercentDecode(body + at, nameEnd - at, form);
    char name[6] = "";
    if (nameLength < sizeof name) {
      memcpy(name, body + at, nameLength);
      name[nameLength] = '\0';
    }
    const size_t valueAt = eq != nullptr ? nameEnd + 1 : pairEnd;
    const size_t valueLength = PercentDecode(body + valueAt, pairEnd - valueAt, form);
    const char* value = body + valueAt;
    if (strcmp(name, "user") == 0 && !f->hasUser) {
      f->hasUser = true;
      CopyCredential(f->user, value, valueLength);
    } else if (strcmp(name, "pass") == 0 && !f->hasPass) {
      f->hasPass = true;
      CopyCredential(f->pass, value, valueLength);
    } else if (strcmp(name, "mode") == 0 && !haveMode) {
      haveMode = true;
      f->mode = valueLength > 0 ? value[0] : '\0';
    } else if (strcmp(name, "query") == 0 && f->queryAt < 0) {
      f->queryAt = static_cast<int>(valueAt);
      *queryLength = valueLength;
      // Ends the query; at most the '&' that ended its pair, or the NUL at
      // length, is overwritten.
      body[valueAt + valueLength] = '\0';
    }
    at = pairEnd + 1;
  }
  CgiCutCredentials(f);
}

}  // namespace

void CgiTakeFormFields(char* body, size_t length, CgiFields* f, size_t* queryLength) {
  TakePairs(body, length, true, f, queryLength);
}

void CgiTakeQueryFields(char* text, size_t length, CgiFields* f, size_t* queryLength) {
  TakePairs(text, length, false, f, queryLength);
}

void CgiReadRequest(CgiRequest* r) {
  r->kind = CgiRequest::kRun;
  r->block = nullptr;
  r->query = nullptr;
  r->queryLength = 0;
  r->httpStatus = nullptr;
  r->reason = nullptr;
  size_t none = 0;
  char empty[1] = "";
  CgiTakeFormFields(empty, 0, &r->fields, &none);
  const char* method = getenv("REQUEST_METHOD");
  if (method != nullptr && strcmp(method, "POST") == 0) {
    ReadForm(r);
  } else {
    ReadQueryString(r);
  }
}

int VorngateCommandLine(int argc, char** argv) {
  if (getenv("GATEWAY_INTERFACE") != nullptr || argc < 2) return -1;
  const char* a = argv[1];
  if (strcmp(a, "--version") == 0) {
    printf("vorngate %s\n", kVornVersion);
    return 0;
  }
  const char* usage =
      "Usage: vorngate [--help | --version]\n"
      "\n"
      "vorngate is a CGI program: a web server runs it once per request, with\n"
      "GATEWAY_INTERFACE set. It takes user, pass, mode and query from QUERY_STRING\n"
      "(GET) or from a form body (POST, application/x-www-form-urlencoded, at most\n"
      "1 MiB), in any order, runs the query on the Vornhold server and writes the\n"
      "result as a web page. A GET without fields shows a form; a request without\n"
      "user, pass or query gets the form with HTTP status 400.\n"
      "\n"
      "Modes: t HTML table page, j JSON, c CSV, h HTML fragment, any other letter\n"
      "the server's machine format.\n"
      "\n"
      "Environment (set by the web server's configuration):\n"
      "  VORNGATE_HOST   the server's host (default localhost)\n"
      "  VORNGATE_PORT   the server's port (default 3002)\n"
      "  VORNGATE_TLS    1: speak TLS, checking the server's certificate (default 0)\n"
      "  VORNGATE_TLS_CA a PEM file of authorities to trust instead of the system's\n"
      "\n"
      "Run by hand, without GATEWAY_INTERFACE, it answers QUERY_STRING as a web\n"
      "server would have it answered, e.g.\n"
      "  QUERY_STRING='user=demo&pass=demo&mode=t&query=SELECT%201' vorngate\n"
      "\n"
      "  -h, --help  show this text and exit\n"
      "  --version   show the version and exit\n";
  if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
    fputs(usage, stdout);
    return 0;
  }
  fprintf(stderr, "vorngate: unknown argument '%s'\n\n%s", a, usage);
  return 2;
}
