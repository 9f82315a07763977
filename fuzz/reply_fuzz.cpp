// Fuzz target: the client's reply reader (LinkReadReply) fed arbitrary
// server bytes in arbitrary pieces by a fake peer.
//
// The peer stands in for the client's platform layer (Net.h): this file
// defines every Net function, so the POSIX one is not linked in. Its receive
// hands out the input piece by piece, now and then reports that nothing has
// arrived yet, and reports an orderly close once the input is used up; it
// never reports a reset, which would end the process by design. Its clock
// moves only when the reader waits or sleeps, so a reply without an end line
// runs out of its budget at once instead of in real time.
//
// Input: the first byte seeds the schedule (piece sizes, pauses, the time
// budget, which callbacks are given and when the row callback asks for no
// more); the rest is what the server sends.
//
// Checked, besides surviving under the sanitizers:
// - the result is a status of the table (0, 1, 6, 7, 8, 10);
// - every row has at least one column, names of at most 2048 bytes, values
//   that are terminated texts (a NULL has length 0), and every error line
//   begins with ":Err";
// - the same bytes in one piece give exactly the same calls, level, id and
//   status as in the scheduled pieces;
// - every output mode of vorngate (HTML fragment, table, JSON, CSV, machine)
//   renders the same reply to its end, as vorngate drives it (its output
//   goes to /dev/null).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cgi.h"
#include "Link.h"
#include "Modes.h"
#include "Net.h"
#include "Schedule.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "reply_fuzz: %s\n%s\n", what, detail.c_str());
  abort();
}

// The fake peer: the pieces still to come and the fake clock.
struct FakePeer {
  std::vector<std::string> pieces;
  std::vector<bool> pauseBefore;  // report "nothing yet" once before the piece
  size_t piece = 0, offset = 0;
  bool paused = false;
  int64_t clock = 0;
} peer;

}  // namespace

int NetStartup(void) { return 0; }
NetSocket NetTcpSocket(void) { return 5; }
int NetResolveName(const char*, uint32_t*) { return 1; }
int NetConnect(NetSocket, const struct sockaddr_in*) { return -1; }
int NetConnectWithin(NetSocket, const struct sockaddr_in*, int) { return -1; }
void NetSetNonBlocking(NetSocket) {}
void NetSetLingerOff(NetSocket) {}
int NetSend(NetSocket, const char*, int count) { return count; }
void NetClose(NetSocket) {}
int64_t NetNowMs(void) { return peer.clock; }
void NetSleepMs(int ms) { peer.clock += ms > 0 ? ms : 0; }

int NetRecv(NetSocket, char* buffer, int count) {
  while (peer.piece < peer.pieces.size() && peer.offset == peer.pieces[peer.piece].size()) {
    ++peer.piece;
    peer.offset = 0;
    peer.paused = false;
  }
  if (peer.piece == peer.pieces.size()) return kNetClosed;
  if (peer.pauseBefore[peer.piece] && peer.offset == 0 && !peer.paused) {
    peer.paused = true;
    return kNetWouldBlock;
  }
  const std::string& p = peer.pieces[peer.piece];
  size_t n = std::min(p.size() - peer.offset, static_cast<size_t>(count));
  memcpy(buffer, p.data() + peer.offset, n);
  peer.offset += n;
  return static_cast<int>(n);
}

// Waiting costs a millisecond of the budget; the next piece is then there.
int NetWaitReadable(NetSocket, int ms) {
  peer.clock += ms > 0 ? 1 : 0;
  return 1;
}
int NetWaitWritable(NetSocket, int ms) { return NetWaitReadable(0, ms); }

namespace {

struct Trace {
  std::string calls;
  int rows = 0;
  int stopAfter = -1;  // the row callback returns 0 at this row (-1: never)
} trace;

std::string Show(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

int OnRow(intptr_t arg, int columns, const char* const* values, const char* const* names,
          const int* lengths) {
  if (arg != 42) Fail("callback argument changed");
  if (columns < 1 || !values || !names || !lengths) Fail("row without columns");
  std::string row = "row(" + std::to_string(columns);
  for (int i = 0; i < columns; ++i) {
    if (!names[i] || strlen(names[i]) > 2048) Fail("bad column name");
    if (!values[i] && lengths[i] != 0) Fail("NULL value with a length");
    row += " " + Show(names[i]) + "=" + Show(values[i]) + "/" + std::to_string(lengths[i]);
  }
  trace.calls += row + ")\n";
  return trace.rows++ == trace.stopAfter ? 0 : 1;
}

int OnError(const char* line) {
  if (!line || strncmp(line, ":Err", 4) != 0) Fail("error callback without an error line");
  trace.calls += "err(" + Show(line) + ")\n";
  return 0;
}

struct Outcome {
  std::string calls;
  int status, level, id;
};

Outcome Read(const std::vector<std::string>& pieces, const std::vector<bool>& pauses, int timeout,
             bool rows, bool errors, int stopAfter, bool typed) {
  peer = FakePeer();
  peer.pieces = pieces;
  peer.pauseBefore = pauses;
  trace = Trace();
  trace.stopAfter = stopAfter;
  ServerLink link{};
  link.sock = 5;
  link.timeout = timeout;
  link.typed = typed ? 1 : 0;  // the typed layout's values, headers, facts and errors
  int status = LinkReadReply(&link, 42, rows ? OnRow : nullptr, errors ? OnError : nullptr);
  switch (status) {
    case kLinkOk:
    case kLinkNoMemory:
    case kLinkTimeout:
    case kLinkServerError:
    case kLinkOutOfSequence:
    case kLinkHeaderLength:
      break;
    default:
      Fail("status outside the table", std::to_string(status));
  }
  return {trace.calls, status, link.level, link.id};
}

// The reply as one of vorngate's modes prints it: the page's start, every row
// and error line through the mode's printers, the page's end.
void Render(char letter, const std::vector<std::string>& pieces, const std::vector<bool>& pauses,
            int timeout) {
  static FILE* sink = freopen("/dev/null", "w", stdout);
  if (!sink) Fail("cannot send the pages to /dev/null");
  peer = FakePeer();
  peer.pieces = pieces;
  peer.pauseBefore = pauses;
  const CgiMode* mode = CgiModeFor(letter);
  // The query the page's heading shows, as the entry routine leaves it.
  static char query[] = "SELECT <b>&\"'</b> FROM t";
  QueryText = query;
  QueryLength = static_cast<int>(sizeof query - 1);
  RowsPrinted = 0;
  CgiPutHeader(nullptr, mode->contentType);
  if (mode->begin) mode->begin();
  ServerLink link{};
  link.sock = 5;
  link.timeout = timeout;
  const int status = LinkReadReply(&link, 0, mode->onRow, mode->onError);
  mode->end(status, true);
  fflush(stdout);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Schedule plan(0x2545F491u ^ (static_cast<uint32_t>(data[0]) * 0x9E3779B1u));
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> pieces;
  std::vector<bool> pauses;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min<size_t>(bytes.size() - at,
                                plan.Range(0, 3) ? plan.Range(1, 16) : plan.Range(1, 700));
    pieces.push_back(bytes.substr(at, n));
    pauses.push_back(plan.Range(0, 3) == 0);
    at += n;
  }
  // Budgets too short for the whole input would let the split decide where
  // the reading stops, so only the long one is compared across splits.
  const int budgets[] = {5000, 5000, 5000, 0, 3};
  const int timeout = budgets[plan.Range(0, 4)];
  const bool rows = plan.Range(0, 5) != 0;
  const bool errors = plan.Range(0, 5) != 0;
  const int stopAfter = plan.Range(0, 3) == 0 ? plan.Range(0, 3) : -1;
  const bool typed = plan.Range(0, 1) == 1;

  Outcome split = Read(pieces, pauses, timeout, rows, errors, stopAfter, typed);
  if (timeout == 5000) {
    Outcome whole = Read({bytes}, {false}, timeout, rows, errors, stopAfter, typed);
    if (whole.calls != split.calls || whole.status != split.status || whole.level != split.level ||
        whole.id != split.id) {
      Fail("the split changed the outcome", "whole: status " + std::to_string(whole.status) + "\n" +
                                                whole.calls + "split: status " +
                                                std::to_string(split.status) + "\n" + split.calls);
    }
  }
  Render("htjcm"[plan.Range(0, 4)], pieces, pauses, timeout);
  return 0;
}
