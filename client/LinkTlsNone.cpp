// The link's transfers where this build has no TLS: plain bytes only.
#include <stdio.h>

#include "LinkTls.h"

int LinkTlsAvailable(void) { return 0; }

int LinkStartTls(ServerLink*, const char*, const LinkTlsOptions*, char* error, int errorSize) {
  // A short buffer gets a cut, NUL-ended text: the 8 bytes LinkOpenTls passes for a null error
  // hold "TLS is ".
  if (error != nullptr && errorSize > 0) {
    snprintf(error, static_cast<size_t>(errorSize), "TLS is not available in this build");
  }
  return kLinkHandshake;
}

int LinkSendSome(ServerLink* link, const char* bytes, int count) {
  return NetSend(link->sock, bytes, count);
}

int LinkRecv(ServerLink* link, char* buffer, int count) {
  return NetRecv(link->sock, buffer, count);
}

int LinkWaitReady(ServerLink* link, int forSend, int ms) {
  return forSend ? NetWaitWritable(link->sock, ms) : NetWaitReadable(link->sock, ms);
}

// With 0 here, LinkSend retries a failed send until its budget ends in kLinkTimeout.
int LinkTlsFailed(const ServerLink*) { return 0; }

// LinkStartTls above leaves tls null, so LinkClose has no session to free.
void LinkEndTls(ServerLink*) {}
