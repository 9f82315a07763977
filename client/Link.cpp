// The link's transport (address, socket settings, timed send, close) and the
// handshake that opens it.
#include "Link.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "LinkTls.h"
#include "Scan.h"

namespace {

const char kEtx = 3;

// How long a send that failed outright (rather than would block) pauses
// before it tries again: a failed socket reports itself writable at once, so
// waiting for writability would spin.
const int kSendRetryPauseMs = 5;

// The four handshake commands and, when request is not null, the request
// with its ETX, in one block: the server answers requests in the order they
// come, so they can all go out at once. Line mode until the server has
// answered ETX, so the first two commands end with one CR (a CR LF would
// leave the LF in front of the next request once the server is in ETX mode);
// the rest end with ETX. blankLine puts LF CR LF behind the first command:
// the server skips them as empty lines, while a web server met by mistake
// sees a whole HTTP request (a line, then an empty line) and answers it at
// once, instead of waiting for the end of its headers. typed adds the TYPED
// command after the log-in.
struct Conversation {
  char* text = nullptr;
  size_t length = 0;
  Conversation(const char* user, const char* password, const char* request,
               bool blankLine = false, bool typed = false) {
    const char* parts[] = {blankLine ? ":PPRAGMA VER\r\n\r\n" : ":PPRAGMA VER\r",
                           ":PPRAGMA ETX\r:PPRAGMA USER ",
                           user,
                           "\3:PPRAGMA PASS ",
                           password,
                           "\3",
                           typed ? ":PPRAGMA TYPED\3" : nullptr,
                           request,
                           request != nullptr ? "\3" : nullptr};
    size_t total = 0;
    for (const char* p : parts) total += p != nullptr ? strlen(p) : 0;
    text = static_cast<char*>(malloc(total + 1));
    if (text == nullptr) return;
    for (const char* p : parts) {
      if (p == nullptr) continue;
      memcpy(text + length, p, strlen(p));
      length += strlen(p);
    }
    text[length] = '\0';
  }
  // The block holds the password.
  ~Conversation() {
    if (text != nullptr) memset(text, 0, length);
    free(text);
  }
  // Sends it all within the link's budget: kLinkOk, or kLinkHandshake.
  int Send(ServerLink* link) {
    if (text == nullptr || length > 0x7fffffff) return kLinkHandshake;
    return LinkSend(link, text, static_cast<int>(length)) == kLinkOk ? kLinkOk : kLinkHandshake;
  }
};

const int kHandshakeReplies = 4;

// A link record holding a new socket, or null with *status set.
ServerLink* NewLink(int timeout, int* status) {
  *status = kLinkOk;
  ServerLink* link = static_cast<ServerLink*>(malloc(sizeof(ServerLink)));
  if (link == nullptr) {
    *status = kLinkNoMemory;
    return nullptr;
  }
  link->sock = 0;
  link->timeout = timeout;
  link->level = 0;
  link->id = 0;
  link->tls = nullptr;
  link->typed = link->maxRequest = link->inTransaction = link->errorCode = 0;
  link->changes = link->lastRowid = 0;
  link->kinds = nullptr;
  link->decltypes = nullptr;
  link->sock = NetTcpSocket();
  if (link->sock == 0) {
    *status = kLinkNoSocket;
    LinkClose(link);
    return nullptr;
  }
  return link;
}

// Ends a link that failed with rc: closed, *status set, null.
ServerLink* Fail(ServerLink* link, int rc, int* status) {
  *status = rc;
  LinkClose(link);
  return nullptr;
}

}  // namespace

namespace {
bool IsLocalhost(const char* host) {
  static const char kName[] = "localhost";
  for (size_t i = 0; i < sizeof kName - 1; ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return host[sizeof kName - 1] == '\0';
}
}  // namespace

int LinkResolve(struct sockaddr_in* address, const char* host, int port) {
  if (host == nullptr) return 1;
  int a, b, c, d;
  if (ScanPattern(host, "%i.%i.%i.%i", &a, &b, &c, &d) == 4) {
    uint32_t v = (static_cast<uint32_t>(a) << 24) + (static_cast<uint32_t>(b) << 16) +
                 (static_cast<uint32_t>(c) << 8) + static_cast<uint32_t>(d);
    address->sin_addr.s_addr = htonl(v);
  } else if (IsLocalhost(host)) {
    // The loopback name is loopback everywhere: no resolver, no name service
    // daemon to ask, at every start of a CGI program.
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    uint32_t found;
    if (NetResolveName(host, &found) != 0) return 1;
    address->sin_addr.s_addr = found;
  }
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  return 0;
}

int LinkSetSocketOptions(NetSocket sock) {
  NetSetNonBlocking(sock);
  NetSetLingerOff(sock);
  return 0;
}

int LinkSend(ServerLink* link, char* text, int count) {
  if (text == nullptr) return kLinkOk;
  size_t total;
  if (count == 0) {
    total = strlen(text);
  } else if (count < 0) {
    total = strlen(text);
    text[total++] = kEtx;
  } else {
    total = static_cast<size_t>(count);
  }
  const int64_t deadline = NetNowMs() + link->timeout;
  size_t sent = 0;
  while (sent < total) {
    size_t left = total - sent;
    int chunk = left > 0x40000000u ? 0x40000000 : static_cast<int>(left);
    int r = LinkSendSome(link, text + sent, chunk);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      if (sent == total) break;
    }
    if (r == kNetFailed && LinkTlsFailed(link)) return kLinkConnectionLost;
    int64_t remaining = deadline - NetNowMs();
    if (remaining <= 0) return kLinkTimeout;
    int wait = remaining > 0x7fffffff ? 0x7fffffff : static_cast<int>(remaining);
    if (r == kNetFailed) {
      NetSleepMs(wait < kSendRetryPauseMs ? wait : kSendRetryPauseMs);
    } else if (r == kNetWouldBlock) {
      LinkWaitReady(link, 1, wait);
    }
  }
  return kLinkOk;
}

void LinkClose(ServerLink* link) {
  if (link == nullptr) return;
  LinkEndTls(link);
  if (link->sock != 0) NetClose(link->sock);
  free(link);
}

void LinkSetTimeout(ServerLink* link, int milliseconds) { link->timeout = milliseconds; }

ServerLink* LinkOpen(const char* user, const char* password, const char* host, int port,
                     int timeout, int* status) {
  return LinkOpenTls(user, password, host, port, timeout, nullptr, nullptr, 0, status);
}

ServerLink* LinkOpenTls(const char* user, const char* password, const char* host, int port,
                        int timeout, const LinkTlsOptions* tls, char* error, int errorSize,
                        int* status) {
  int ignored;
  return LinkOpenQuery(user, password, host, port, timeout, tls, error, errorSize, nullptr, nullptr,
                       0, nullptr, status, &ignored);
}

namespace {

// LinkOpenQuery, and with typed the TYPED command among the log-in's, its
// reply checked as theirs are; *reading (when not null) is the link from the
// moment it exists, for row callbacks to read the typed layout's kinds (it is
// stale once this returns null).
ServerLink* OpenQuery(const char* user, const char* password, const char* host, int port,
                      int timeout, const LinkTlsOptions* tls, char* error, int errorSize,
                      const char* text, RowCallback rowCallback, intptr_t arg,
                      ErrorCallback errorCallback, int* status, int* queryStatus, bool typed,
                      ServerLink** reading) {
  *queryStatus = kLinkOk;
  ServerLink* link = NewLink(timeout, status);
  if (link == nullptr) return nullptr;
  if (reading != nullptr) *reading = link;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  if (LinkResolve(&address, host, port) != 0) return Fail(link, kLinkNoAddress, status);
  if (NetConnect(link->sock, &address) != 0) return Fail(link, kLinkNoConnect, status);
  LinkSetSocketOptions(link->sock);
  char ignored[8];
  if (tls != nullptr &&
      LinkStartTls(link, host, tls, error ? error : ignored,
                   error ? errorSize : static_cast<int>(sizeof ignored)) != kLinkOk) {
    return Fail(link, kLinkHandshake, status);
  }
  Conversation all(user, password, text, false, typed);
  if (all.Send(link) != kLinkOk) return Fail(link, kLinkHandshake, status);
  // Every handshake reply is checked before the request's is looked at; a
  // failing one fails the open, whatever followed it. A connection reset in
  // any of them ends the program, as in any reply.
  const int handshakes = kHandshakeReplies + (typed ? 1 : 0);
  int which = 0;
  int last = LinkReadReplies(link, handshakes + (text != nullptr ? 1 : 0), arg, rowCallback,
                             errorCallback, &which);
  if (which < handshakes && last != kLinkOk) return Fail(link, kLinkHandshake, status);
  *queryStatus = last;
  return link;
}

}  // namespace

ServerLink* LinkOpenQuery(const char* user, const char* password, const char* host, int port,
                          int timeout, const LinkTlsOptions* tls, char* error, int errorSize,
                          const char* text, RowCallback rowCallback, intptr_t arg,
                          ErrorCallback errorCallback, int* status, int* queryStatus) {
  return OpenQuery(user, password, host, port, timeout, tls, error, errorSize, text, rowCallback,
                   arg, errorCallback, status, queryStatus, false, nullptr);
}

ServerLink* LinkOpenTypedQuery(const char* user, const char* password, const char* host, int port,
                               int timeout, const LinkTlsOptions* tls, char* error, int errorSize,
                               const char* text, RowCallback rowCallback, intptr_t arg,
                               ErrorCallback errorCallback, int* status, int* queryStatus,
                               ServerLink** reading) {
  return OpenQuery(user, password, host, port, timeout, tls, error, errorSize, text, rowCallback,
                   arg, errorCallback, status, queryStatus, true, reading);
}

ServerLink* LinkConnect(const char* host, int port, int connectTimeout, int timeout, int* status) {
  ServerLink* link = NewLink(timeout, status);
  if (link == nullptr) return nullptr;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  if (LinkResolve(&address, host, port) != 0) return Fail(link, kLinkNoAddress, status);
  int r = NetConnectWithin(link->sock, &address, connectTimeout);
  if (r == kNetConnectTimedOut) return Fail(link, kLinkTimeout, status);
  if (r != kNetConnected) return Fail(link, kLinkNoConnect, status);
  LinkSetSocketOptions(link->sock);
  return link;
}

namespace {

// The first bytes the peer sent, to tell a web server from Vornhold and
// Vornhold's busy reply (which begins like HTTP, for web clients) from both.
struct FirstBytes {
  char bytes[64];
  int count = 0;
  bool Begins(const char* text) const {
    return count >= static_cast<int>(strlen(text)) && memcmp(bytes, text, strlen(text)) == 0;
  }
  bool Holds(const char* text) const {
    const size_t n = strlen(text);
    for (int i = 0; i + static_cast<int>(n) <= count; i++) {
      if (memcmp(bytes + i, text, n) == 0) return true;
    }
    return false;
  }
};

void KeepFirstBytes(intptr_t arg, const char* bytes, int count) {
  FirstBytes* f = reinterpret_cast<FirstBytes*>(arg);
  while (count-- > 0 && f->count < static_cast<int>(sizeof f->bytes))
    f->bytes[f->count++] = *bytes++;
}

}  // namespace

int LinkLogIn(ServerLink* link, const char* user, const char* password) {
  Conversation handshake(user, password, nullptr, true);
  if (handshake.Send(link) != kLinkOk) return kLinkHandshake;
  int which;
  FirstBytes first;
  int rc = LinkReadRepliesNoExit(link, kHandshakeReplies, reinterpret_cast<intptr_t>(&first),
                                 nullptr, nullptr, KeepFirstBytes, &which);
  if (rc == kLinkOk) return kLinkOk;
  if (first.Holds(":Err: Server Busy")) return kLinkBusy;
  if (first.Begins("HTTP/")) return kLinkHttpPeer;
  if (rc == kLinkConnectionLost || rc == kLinkPeerClosed || rc == kLinkTimeout) return rc;
  return kLinkHandshake;
}

int LinkQuery(ServerLink* link, char* text, RowCallback rowCallback, intptr_t arg,
              ErrorCallback errorCallback) {
  if (LinkSend(link, text, -1) == kLinkTimeout) return kLinkTimeout;
  return LinkReadReply(link, arg, rowCallback, errorCallback);
}
