// The CGI front end: query string in, result and status trailer out.
#include "Cgi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CgiInternal.h"
#include "Link.h"
#include "LinkTls.h"
#include "Scan.h"

int RowsPrinted = 0;
char* QueryText = nullptr;
int QueryLength = 0;

const char kCgiDefaultHost[] = "localhost";

namespace {

const char kHeading[] = "<p><H3>Result of query:</H3><p>%s<p><hr>";

// The CGI header must end in exactly one blank line, CR LF CR LF, for a web
// server to find its end. Standard output stays in text mode, where the
// Windows runtime writes each LF as CR LF, so the Windows build writes bare
// LFs to put those bytes out. (Written as on POSIX, the header would arrive
// as CR CR LF CR CR LF, which lighttpd does not take for a header end: it
// serves the header as page text, or answers 502 once the page is large.)
#ifdef _WIN32
const char kCgiHeader[] = "Content-type: text/html\n\n";
#else
const char kCgiHeader[] = "Content-type: text/html\r\n\r\n";
#endif

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes text to standard output with the five HTML-special characters
// escaped, so neither a stored value nor a crafted query adds markup.
void PutHtml(const char* text) {
  for (const char* p = text; *p; p++) {
    switch (*p) {
      case '&':
        fputs("&amp;", stdout);
        break;
      case '<':
        fputs("&lt;", stdout);
        break;
      case '>':
        fputs("&gt;", stdout);
        break;
      case '"':
        fputs("&quot;", stdout);
        break;
      case '\'':
        fputs("&#39;", stdout);
        break;
      default:
        putchar(*p);
    }
  }
}

// The heading around the query text, escaped. The query's NUL is put back
// first: sending it replaced the NUL with ETX.
void PrintHeading() {
  QueryText[QueryLength] = '\0';
  const char* split = strstr(kHeading, "%s");
  fwrite(kHeading, 1, static_cast<size_t>(split - kHeading), stdout);
  PutHtml(QueryText);
  fputs(split + 2, stdout);
}

}  // namespace

int UrlDecode(char* text, int length) {
  int in = 0, out = 0;
  while (in < length) {
    char c = text[in];
    if (c == '%') {
      int hi = in + 1 < length ? HexDigit(text[in + 1]) : -1;
      if (hi < 0) return -1;
      int lo = in + 2 < length ? HexDigit(text[in + 2]) : -1;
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
                 const int*) {
  if (RowsPrinted == 0) {
    PrintHeading();
  } else {
    QueryText[QueryLength] = '\0';
  }
  RowsPrinted++;
  for (int i = 0; i < columns; i++) {
    PutHtml(names[i]);
    putchar('=');
    PutHtml(values[i] != nullptr ? values[i] : "(null)");
    fputs("<p>", stdout);
  }
  return printf("<hr>");
}

int PrintRowMachine(intptr_t, int columns, const char* const* values, const char* const* names,
                    const int*) {
  if (RowsPrinted == 0) {
    for (int i = 0; i < columns; i++) {
      printf(":H%i:%i %s\r", i + 1, static_cast<int>(strlen(names[i])), names[i]);
    }
    printf(":R\r\n");
  }
  RowsPrinted++;
  int count = 0;
  for (int i = 0; i < columns; i++) {
    count = values[i] != nullptr ? printf("%s\r", values[i]) : printf("!\r");
  }
  return count;
}

int PrintServerError(const char* line) { return printf(":Err : %s\r", line); }

int PrintServerErrorHtml(const char* line) {
  fputs(":Err : ", stdout);
  PutHtml(line);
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
    if (*p < 33 || *p > 127) {
      *p = '\0';
      return;
    }
  }
}
}  // namespace

void CgiTakeFields(const char* decoded, CgiFields* fields) {
  fields->user[0] = '\0';
  fields->pass[0] = '\0';
  fields->mode = '\0';
  fields->queryAt = -1;
  ScanPattern(decoded, "user=%62s pass=%62s mode=%c query=%n", fields->user, fields->pass,
              &fields->mode, &fields->queryAt);
  // The server keeps a user name or password only up to its first byte outside
  // 33..127. Cutting them here the same way changes no login, and keeps an
  // escaped ETX in a web client's credentials from ending the USER or PASS
  // command early and slipping a request of its own into the handshake.
  CutAtUnsendable(fields->user);
  CutAtUnsendable(fields->pass);
}

namespace {
// The protocol has no empty request: the server skips a lone terminator as it
// skips empty lines, so sending one would leave the reader waiting out its
// whole time budget and report a time-out. A query of nothing but ETX bytes is
// no request either.
bool QueryIsEmpty(const char* query) {
  for (; *query; ++query) {
    if (*query != 3) return false;
  }
  return true;
}
}  // namespace

int VorngateMain(void) {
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
    fputs("vorngate: VORNGATE_TLS=1, but TLS is not available in this build\n", stderr);
    return 1;
  }
  if (NetStartup() != 0) {
    fputs("This program requires winsock 2 DLL or higher\n", stderr);
    return 1;
  }
  fputs(kCgiHeader, stdout);

  const char* query = getenv("QUERY_STRING");
  if (query == nullptr) query = "";
  size_t length = strlen(query);
  char* copy = static_cast<char*>(AllocOrExit(length + 1));
  memcpy(copy, query, length + 1);
  // A malformed escape leaves the text as far as it was decoded; the fields
  // are taken from that all the same.
  UrlDecode(copy, length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length));

  CgiFields fields;
  CgiTakeFields(copy, &fields);
  QueryText = fields.queryAt >= 0 ? copy + fields.queryAt : copy + strlen(copy);
  QueryLength = static_cast<int>(strlen(QueryText));

  int status = kLinkOk;
  const LinkTlsOptions tls = {settings.tlsCa, 0, nullptr, nullptr};
  char why[256] = "";
  ServerLink* link =
      LinkOpenTls(fields.user, fields.pass, settings.host, settings.port, kCgiTimeoutMs,
                  settings.tls ? &tls : nullptr, why, sizeof why, &status);
  // The page shows only the status; the web server's error log gets why.
  if (why[0] != '\0') fprintf(stderr, "vorngate: TLS with %s failed: %s\n", settings.host, why);
  if (link != nullptr) {
    RowsPrinted = 0;
    if (QueryIsEmpty(QueryText)) {
      // Nothing to send: answered as the server answers an empty statement.
      status = kLinkOk;
      if (fields.mode == 'h') PrintHeading();
    } else if (fields.mode == 'h') {
      status = LinkQuery(link, QueryText, PrintRowHtml, 0, PrintServerErrorHtml);
      if (RowsPrinted == 0) PrintHeading();
    } else {
      status = LinkQuery(link, QueryText, PrintRowMachine, 0, PrintServerError);
    }
  }
  if (status != kLinkOk) {
    printf("\r\n:Err : Execution code %i\r\n:OK\r\n ", status);
  } else {
    printf("\r\n:OK\r\n ");
  }
  LinkClose(link);
  free(copy);
  return 0;
}
