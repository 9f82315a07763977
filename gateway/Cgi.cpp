// The CGI front end: query string in, result and status trailer out.
#include "Cgi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CgiInternal.h"
#include "Escape.h"
#include "Link.h"
#include "LinkTls.h"
#include "Modes.h"
#include "Percent.h"
#include "Wire.h"

int RowsPrinted = 0;
char* QueryText = nullptr;
int QueryLength = 0;

const char kCgiDefaultHost[] = "localhost";

namespace {

const char kHeading[] = "<p><H3>Result of query:</H3><p>%s<p><hr>";

// The heading around the query text, escaped. The query's NUL is put back
// first: sending it replaced the NUL with ETX.
void PrintHeading() {
  QueryText[QueryLength] = '\0';
  const char* split = strstr(kHeading, "%s");
  fwrite(kHeading, 1, static_cast<size_t>(split - kHeading), stdout);
  PutHtml(QueryText, static_cast<size_t>(QueryLength));
  fputs(split + 2, stdout);
}

void PutTrailer(int status) {
  if (status != kLinkOk) {
    printf("\r\n:Err : Execution code %i\r\n:OK\r\n ", status);
  } else {
    printf("\r\n:OK\r\n ");
  }
}

}  // namespace

int UrlDecode(char* text, int length) {
  int in = 0, out = 0;
  while (in < length) {
    char c = text[in];
    if (c == '%') {
      int hi = in + 1 < length ? PercentHexDigit(text[in + 1]) : -1;
      if (hi < 0) return -1;
      int lo = in + 2 < length ? PercentHexDigit(text[in + 2]) : -1;
      text[out++] = static_cast<char>(lo < 0 ? hi : hi * 16 + lo);
      in += 3;
    } else {
      text[out++] = c == '&' ? ' ' : c;
      in++;
    }
  }
  text[out] = '\0';
  return 0;
}

void* AllocOrExit(size_t size) {
  void* block = malloc(size);
  if (block == nullptr) {
    fwrite("\nMemory allocation error\n", 1, 25, stderr);
    exit(1);
  }
  return block;
}

int PrintRowHtml(intptr_t, int columns, const char* const* values, const char* const* names,
                 const int* lengths) {
  if (RowsPrinted == 0) {
    PrintHeading();
  } else {
    QueryText[QueryLength] = '\0';
  }
  RowsPrinted++;
  for (int i = 0; i < columns; i++) {
    PutHtmlText(names[i]);
    putchar('=');
    if (values[i] != nullptr) {
      PutHtml(values[i], static_cast<size_t>(lengths[i]));
    } else {
      fputs("(null)", stdout);
    }
    fputs("<p>", stdout);
  }
  return printf("<hr>");
}

int PrintRowMachine(intptr_t, int columns, const char* const* values, const char* const* names,
                    const int* lengths) {
  // Header lines before each result set, as the server sends them.
  if (CgiOpensResultSet(names)) {
    for (int i = 0; i < columns; i++) {
      printf(":H%i:%i %s\r", i + 1, static_cast<int>(strlen(names[i])), names[i]);
    }
    printf(":R\r\n");
  }
  RowsPrinted++;
  int count = 0;
  for (int i = 0; i < columns; i++) {
    if (values[i] != nullptr) {
      // Framed as the server frames it, so a value holding a CR or an end
      // line reads as one value to whoever reads this page.
      const size_t n = static_cast<size_t>(lengths[i]);
      if (VornNeedsFrame(values[i], n)) printf(":F%i ", lengths[i]);
      count = static_cast<int>(fwrite(values[i], 1, n, stdout));
      count += putchar('\r') == EOF ? 0 : 1;
    } else {
      count = printf("!\r");
    }
  }
  return count;
}

int PrintServerError(const char* line) { return printf(":Err : %s\r", line); }

int PrintServerErrorHtml(const char* line) {
  fputs(":Err : ", stdout);
  PutHtmlText(line);
  return putchar('\r');
}

int CgiReadSettings(CgiSettings* settings) {
  const char* host = getenv("VORNGATE_HOST");
  const char* port = getenv("VORNGATE_PORT");
  int portNumber = settings->port;
  if (port != nullptr && *port != '\0') {
    char* stop = nullptr;
    long v = strtol(port, &stop, 10);
    if (*port < '0' || *port > '9' || *stop != '\0' || v < 1 || v > 65535) return -1;
    portNumber = static_cast<int>(v);
  }
  const char* tls = getenv("VORNGATE_TLS");
  const char* ca = getenv("VORNGATE_TLS_CA");
  int tlsOn = settings->tls;
  if (tls != nullptr && *tls != '\0') {
    if (strcmp(tls, "0") != 0 && strcmp(tls, "1") != 0) return -2;
    tlsOn = tls[0] == '1';
  }
  // A CA file without TLS would be a plain connection the operator believes
  // is checked.
  if (ca != nullptr && *ca != '\0' && !tlsOn) return -2;
  if (host != nullptr && *host != '\0') settings->host = host;
  settings->port = portNumber;
  settings->tls = tlsOn;
  if (ca != nullptr && *ca != '\0') settings->tlsCa = ca;
  return 0;
}

namespace {
void CutAtUnsendable(char* text) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) {
    if (!VornLoginByte(*p)) {
      *p = '\0';
      return;
    }
  }
}
}  // namespace

void CgiCutCredentials(CgiFields* fields) {
  // The server keeps a user name or password only up to its first byte that
  // is not a VornLoginByte. Cutting them here the same way changes no login, and keeps an
  // escaped ETX in a web client's credentials from ending the USER or PASS
  // command early and slipping a request of its own into the handshake.
  CutAtUnsendable(fields->user);
  CutAtUnsendable(fields->pass);
}

namespace {

void FragmentEnd(int status, bool queried) {
  // Without rows the heading follows the reply; without a reply, no heading.
  if (queried && RowsPrinted == 0) PrintHeading();
  PutTrailer(status);
}

void MachineEnd(int status, bool) { PutTrailer(status); }

bool HoldsByte(const char* bytes, size_t count, char byte) {
  return memchr(bytes, byte, count) != nullptr;
}

// The header and the page's beginning, once: at the first row, or with the
// outcome's status when no row came.
void StartPage(const CgiMode* mode, const char* httpStatus) {
  static bool started = false;
  if (started) return;
  started = true;
  CgiPutHeader(httpStatus, mode->contentType);
  if (mode->begin != nullptr) mode->begin();
}

// The link of a query in the typed layout while its replies are read, for
// CgiRowKinds; null otherwise. One query per process, like RowsPrinted.
ServerLink* Reading = nullptr;

// The row callback of a mode with an HTTP status; arg is the mode.
int RowAfterHeader(intptr_t arg, int columns, const char* const* values, const char* const* names,
                   const int* lengths) {
  const CgiMode* mode = reinterpret_cast<const CgiMode*>(arg);
  StartPage(mode, nullptr);
  return mode->onRow(arg, columns, values, names, lengths);
}

}  // namespace

const char* CgiRowKinds(void) { return Reading != nullptr ? Reading->kinds : nullptr; }

extern const CgiMode kFragmentMode = {.contentType = "text/html; charset=utf-8",
                                      .begin = nullptr,
                                      .onRow = PrintRowHtml,
                                      .onError = PrintServerErrorHtml,
                                      .end = FragmentEnd,
                                      .httpStatus = false,
                                      .typed = false};
extern const CgiMode kMachineMode = {.contentType = "text/plain; charset=utf-8",
                                     .begin = nullptr,
                                     .onRow = PrintRowMachine,
                                     .onError = PrintServerError,
                                     .end = MachineEnd,
                                     .httpStatus = false,
                                     .typed = false};

int VorngateMain(int (*handOffTls)(void)) {
  CgiSettings settings = {kCgiDefaultHost, kCgiDefaultPort, 0, nullptr};
  const int bad = CgiReadSettings(&settings);
  if (bad == -1) {
    fputs("vorngate: VORNGATE_PORT must be a port number from 1 to 65535\n", stderr);
    return 1;
  }
  if (bad != 0) {
    fputs(
        "vorngate: VORNGATE_TLS must be 1 (TLS) or 0 (plain), and VORNGATE_TLS_CA needs "
        "VORNGATE_TLS=1\n",
        stderr);
    return 1;
  }
  if (settings.tls && !LinkTlsAvailable()) {
    // Nothing has been read or written yet: the program handed over sees the
    // request as it came.
    if (handOffTls != nullptr) return handOffTls();
    fputs("vorngate: VORNGATE_TLS=1, but TLS is not available in this build\n", stderr);
    return 1;
  }
  if (NetStartup() != 0) {
    fputs("This program requires winsock 2 DLL or higher\n", stderr);
    return 1;
  }

  CgiRequest request;
  CgiReadRequest(&request);
  if (request.kind == CgiRequest::kForm) {
    CgiPutFormPage(request.httpStatus, request.reason);
    return 0;
  }
  if (request.kind == CgiRequest::kRefused) {
    CgiPutRefusalPage(request.httpStatus, request.reason);
    return 0;
  }

  const CgiMode* mode = CgiModeFor(request.fields.mode);
  QueryText = request.query;
  QueryLength = static_cast<int>(request.queryLength);
  if (!mode->httpStatus) StartPage(mode, nullptr);

  int status = kLinkOk;
  bool queried = false;
  ServerLink* link = nullptr;
  // An ETX would end the request early and start another, whose reply would
  // never be read; a NUL cannot be sent at all. Such a query is not sent.
  if (HoldsByte(QueryText, request.queryLength, '\3') ||
      HoldsByte(QueryText, request.queryLength, '\0')) {
    status = kCgiQueryRefused;
  } else {
    // The protocol has no empty request: the server skips a lone terminator
    // as it skips empty lines, so sending one would leave the reader waiting
    // out its whole time budget. An empty query is answered as the server
    // answers an empty statement: nothing is sent after the login.
    RowsPrinted = 0;
    int queryStatus = kLinkOk;
    const LinkTlsOptions tls = {settings.tlsCa, 0, nullptr, nullptr};
    char why[256] = "";
    const char* query = QueryLength > 0 ? QueryText : nullptr;
    RowCallback onRow = mode->httpStatus ? RowAfterHeader : mode->onRow;
    const intptr_t arg = reinterpret_cast<intptr_t>(mode);
    if (mode->typed) {
      link = LinkOpenTypedQuery(request.fields.user, request.fields.pass, settings.host,
                                settings.port, kCgiTimeoutMs, settings.tls ? &tls : nullptr, why,
                                sizeof why, query, onRow, arg, mode->onError, &status,
                                &queryStatus, &Reading);
      Reading = nullptr;
    } else {
      link = LinkOpenQuery(request.fields.user, request.fields.pass, settings.host, settings.port,
                           kCgiTimeoutMs, settings.tls ? &tls : nullptr, why, sizeof why, query,
                           onRow, arg, mode->onError, &status, &queryStatus);
    }
    // The page shows only the status; the web server's error log gets why.
    if (why[0] != '\0') fprintf(stderr, "vorngate: TLS with %s failed: %s\n", settings.host, why);
    if (link != nullptr) {
      queried = true;
      status = queryStatus;
      // Level 0 refuses every action: the query's refusal would only hide
      // that the login failed.
      if (mode->httpStatus && link->level == 0) {
        CgiForgetMessages();
        status = kCgiLoginFailed;
      }
    }
  }
  QueryText[QueryLength] = '\0';
  StartPage(mode, CgiHttpStatus(status));
  mode->end(status, queried);
  LinkClose(link);
  free(request.block);
  return 0;
}
