// The in-band commands: a request that begins with ":PPRAGMA " names one of
// them by its leading bytes. Each reply is built whole in the caller's buffer
// of VORNCT_REPLY_BYTES and sent by NewQuery.
#include <sqlite3.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Chink.h"
#include "Clock.h"
#include "Vornct.h"
#include "VornctInternal.h"
#include "Vornsec.h"
#include "Vornst.h"
#include "VornstStats.h"
#include "Wire.h"

namespace {

constexpr char kETX = 3;

// Formats into the caller's reply buffer of VORNCT_REPLY_BYTES. Text that
// would not fit is cut; nothing is ever written past the end.
class ReplyText {
 public:
  explicit ReplyText(char* buf) : buf_(buf) { buf_[0] = 0; }

  void Clear() {
    len_ = 0;
    buf_[0] = 0;
  }
  [[gnu::format(printf, 2, 3)]] void Add(const char* fmt, ...) {
    const int room = VORNCT_REPLY_BYTES - len_;
    if (room <= 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf_ + len_, static_cast<size_t>(room), fmt, ap);
    va_end(ap);
    if (n > 0) len_ += n < room ? n : room - 1;
  }
  int Len() const { return len_; }

 private:
  char* buf_;
  int len_ = 0;
};

bool HasKey(const char* command, const char* key) {
  return strncmp(command, key, strlen(key)) == 0;
}

// USER and PASS keep the argument up to its first byte that is not a
// VornLoginByte, and of that at most VORNSEC_MAX_NAME bytes.
void CopyArgument(char* dst, const char* arg) {
  int n = 0;
  while (n < VORNSEC_MAX_NAME) {
    const unsigned char b = static_cast<unsigned char>(arg[n]);
    if (!VornLoginByte(b)) break;
    dst[n] = static_cast<char>(b);
    ++n;
  }
  dst[n] = 0;
}

// Reads one integer as "%i" does: white space, a sign, a base from the prefix
// (0x hexadecimal, 0 octal, else decimal). Values beyond int are clamped.
bool ReadInt(const char*& p, int* out) {
  char* end = nullptr;
  const long long v = strtoll(p, &end, 0);
  if (end == p) return false;
  p = end;
  *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  return true;
}

// The next run of non-white-space bytes after any white space; its length is
// measured whole, however long it is.
const char* NextWord(const char*& p, size_t* len) {
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  const char* start = p;
  while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
  *len = static_cast<size_t>(p - start);
  return *len ? start : nullptr;
}

// The user name is the client's own text; the password is never logged. A
// guessing peer would fill the log, so the lines are rationed
// (VornsecLogLine) and the next one that goes out tells how many were held.
void LogFailedLogin(const Vornct* c) {
  const int held = c->sec ? VornsecLogLine(c->sec, ClockNowMs()) : 0;
  if (held < 0) return;
  char user[VORNSEC_MAX_NAME * 4 + 8];
  VornctLogText(c->user, VORNSEC_MAX_NAME, user, sizeof user);
  char more[64] = "";
  if (held > 0) snprintf(more, sizeof more, " (%d more failed-login lines held back)", held);
  const char* trouble = c->sec ? VornsecFailureText(c->sec->failure) : nullptr;
  if (trouble) {
    VornctLogf(c, "Access-control file %s: login of user '%s' from %s refused%s", trouble, user,
               c->peer, more);
  } else {
    VornctLogf(c, "Failed login for user '%s' from %s%s", user, c->peer, more);
  }
}

void DoExec(Vornct* c, ReplyText& r, const char* arg) {
  const char t = c->term;
  int first = 0;
  int last = 0;
  const char* p = arg;
  if (!ReadInt(p, &first) || !ReadInt(p, &last)) {
    r.Add(":Err : PPRAGMA : EXEC args invalid%c:OK%c", t, t);
    return;
  }
  if (c->txnLost) {  // as for its SQL: nothing runs until its ROLLBACK
    r.Add("%s%c:OK%c", kTxnLostLine, t, t);
    return;
  }
  // The stored statements, and the selection that finds them, run with this
  // client's rights, exactly like its own SQL.
  int result;
  bool passed;
  bool cancelled;
  bool lost;
  {
    VornctRequestRights guard(c);
    c->judgeWrites = 0;
    result = execDB(c->db, first, last, c);
    passed = guard.Passed();
    cancelled = guard.Cancelled();
    if (guard.Stopped())
      VornctLogf(c, "Statement of client %i interrupted: the server is stopping", c->id);
    lost = guard.TxnLost();
  }
  if (lost) VornctLoseTxn(c, "a stored statement failed");
  if (passed || cancelled) {
    char request[48];
    snprintf(request, sizeof request, ":PPRAGMA EXEC %i %i", first, last);
    VornctLogStopped(c, request, passed, false, cancelled);
  }
  // One past last in 32-bit arithmetic, as execDB counts past INT_MAX.
  if (static_cast<unsigned int>(result) == static_cast<unsigned int>(last) + 1u) {
    r.Add(":OK%c", t);
  } else if (lost) {
    r.Add(":Err : PPRAGMA : EXEC Failed at %i%c%s%c:OK%c", result, t, kTxnLostLine, t, t);
  } else {
    r.Add(":Err : PPRAGMA : EXEC Failed at %i%c:OK%c", result, t, t);
  }
}

void DoNewPass(Vornct* c, ReplyText& r, const char* arg) {
  const char t = c->term;
  const char* p = arg;
  size_t newLen = 0;
  size_t curLen = 0;
  const char* newWord = NextWord(p, &newLen);
  const char* curWord = newWord ? NextWord(p, &curLen) : nullptr;
  if (!newWord) {
    r.Add(":Err : PPRAGMA : NEWPASS arguments error (oldpass newpass)%c:OK%c", t, t);
    return;
  }
  if (newLen > VORNSEC_MAX_NAME || curLen > VORNSEC_MAX_NAME) {
    r.Add(":Err : PPRAGMA : user/pass max 32 chars%c:OK%c", t, t);
    return;
  }
  char newPass[VORNSEC_MAX_NAME + 1] = {};
  char curPass[VORNSEC_MAX_NAME + 1] = {};
  memcpy(newPass, newWord, newLen);
  if (curWord) memcpy(curPass, curWord, curLen);
  const int changed = c->sec ? VornsecNewPass(c->sec, c->user, newPass, curPass) : 0;
  if (changed == 0) {
    r.Add(":Err : PPRAGMA : NEWPASS failed%c:OK%c", t, t);
  } else {
    r.Add(":PPRAGMA NEWPASS %s%c:OK%c", c->user, t, t);
  }
}

// CANCELKEY: the connection's own cancel secret, for a client that has
// logged in (a connection that has not could only cancel itself, and its
// request runs at level 0 anyway).
void DoCancelKey(Vornct* c, ReplyText& r, const char*) {
  const char t = c->term;
  if (c->level <= 0 || c->cancelKey == 0) {
    r.Add(":Err : PPRAGMA : CANCELKEY needs a log-in%c:OK%c", t, t);
    return;
  }
  r.Add(":PPRAGMA CANCELKEY %i %016llx%c:OK%c", c->id, c->cancelKey, t, t);
}

// CANCEL <client number> <key>: stops that client's running request when the
// key is its own. The reply is the same whether or not anything was stopped,
// so it tells a stranger nothing; the stopped request's own reply says so.
// It needs no log-in: the key is the proof, as only the client's own
// connection was ever told it.
void DoCancel(Vornct* c, ReplyText& r, const char* arg) {
  const char t = c->term;
  const char* p = arg;
  int id = 0;
  size_t keyLen = 0;
  const bool haveId = ReadInt(p, &id);
  const char* keyText = haveId ? NextWord(p, &keyLen) : nullptr;
  char* end = nullptr;
  const unsigned long long key = keyText && keyLen == 16 ? strtoull(keyText, &end, 16) : 0;
  if (!haveId || !keyText || keyLen != 16 || end != keyText + 16) {
    r.Add(":Err : PPRAGMA : CANCEL args invalid (client number and key)%c:OK%c", t, t);
    return;
  }
  const int stopped = VornctCancelRunning(&Env(c).cancels, id, key);
  if (stopped > 0) {
    VornctLogf(c, "Cancel request from %s for the running request of client %i", c->peer, id);
  } else if (stopped < 0) {
    VornctLogf(c, "Cancel request from %s for client %i refused: wrong key", c->peer, id);
  }
  r.Add(":PPRAGMA CANCEL %i%c:OK%c", id, t, t);
}

void DoHuman(Vornct* c, ReplyText& r, const char*) {
  c->human = 1;
  c->typed = 0;
  if (c->input) c->input->framed = 0;
  r.Add(":PPRAGMA HUMAN MODE%c:OK%c", c->term, c->term);
}

void DoMachine(Vornct* c, ReplyText& r, const char*) {
  c->human = 0;
  c->typed = 0;
  if (c->input) c->input->framed = 0;
  r.Add(":PPRAGMA MACHINE MODE%c:OK%c", c->term, c->term);
}

void DoVer(Vornct* c, ReplyText& r, const char*) {
  r.Add(":PPRAGMA VER Vornhold %s%c:OK%c", kVornVersion, c->term, c->term);
}

// The typed layout; the reply tells the driver the largest framed request
// it may send. From the next request on, the input takes framed requests.
void DoTyped(Vornct* c, ReplyText& r, const char*) {
  c->human = 0;
  c->typed = 1;
  if (c->input) c->input->framed = 1;
  r.Add(":PPRAGMA TYPED MODE %i%c:OK%c", VornctLargestRequest(c), c->term, c->term);
}

void DoId(Vornct* c, ReplyText& r, const char*) {
  r.Add(":PPRAGMA ID %i%c:OK%c", c->id, c->term, c->term);
}

void DoEtx(Vornct* c, ReplyText& r, const char*) {
  // The opening T went out under the old terminator.
  if (c->input) c->input->break1 = c->input->break2 = kETX;
  c->term = kETX;
  r.Add(":PPRAGMA ETX MODE %s%c:OK%c", c->user, c->term, c->term);
}

void DoUser(Vornct* c, ReplyText& r, const char* arg) {
  CopyArgument(c->user, arg);
  r.Add(":PPRAGMA USER %s%c:OK%c", c->user, c->term, c->term);
}

void DoPass(Vornct* c, ReplyText& r, const char* arg) {
  CopyArgument(c->pass, arg);
  const int userLevel = c->sec ? VornsecGetUserLevel(c->sec, c->user, c->pass) : 0;
  VornstCount(Env(c).stats, userLevel != 0 ? StatLoginOk : StatLoginFailed);
  c->level = userLevel & c->netLevel;
  if (c->level > 0) {
    c->loggedIn = 1;
  } else {
    ++c->failedLogins;
    LogFailedLogin(c);
  }
  r.Add(":PPRAGMA USELEVEL %i%c:OK%c", c->level, c->term, c->term);
}

constexpr char kCommandPrefix[] = ":PPRAGMA ";
constexpr size_t kCommandPrefixBytes = sizeof kCommandPrefix - 1;

// The in-band commands, each by the bytes that follow ":PPRAGMA" and its
// handler, which gets the text behind those bytes. First match wins, in this
// order: " ID" would also match " IDLE", and USER, PASS, EXEC and NEWPASS need
// the space behind the word. A new command is one entry here and its handler.
struct Command {
  const char* key;
  VornstRequestKind kind;
  void (*run)(Vornct* c, ReplyText& r, const char* arg);
};
constexpr Command kCommands[] = {
    {" HUMAN", RequestHuman, DoHuman},
    {" MACHINE", RequestMachine, DoMachine},
    {" VER", RequestVer, DoVer},
    {" ID", RequestId, DoId},
    {" ETX", RequestEtx, DoEtx},
    {" USER ", RequestUser, DoUser},
    {" PASS ", RequestPass, DoPass},
    {" EXEC ", RequestExec, DoExec},
    {" NEWPASS ", RequestNewPass, DoNewPass},
    {" CANCELKEY", RequestCancelKey, DoCancelKey},
    {" CANCEL ", RequestCancel, DoCancel},
    {" TYPED", RequestTyped, DoTyped},
};

const Command* FindCommand(const char* command) {
  for (const Command& k : kCommands) {
    if (HasKey(command, k.key)) return &k;
  }
  return nullptr;
}

}  // namespace

VornstRequestKind VornctRequestKind(const char* request) {
  if (strncmp(request, kCommandPrefix, kCommandPrefixBytes) != 0) return RequestSql;
  const Command* k = FindCommand(request + kCommandPrefixBytes - 1);
  return k ? k->kind : RequestUnknown;
}

int DoPPragma(Vornct* c, char* reply, char* command) {
  ReplyText r(reply);
  const Command* k = FindCommand(command);
  if (!k) {
    r.Add(":Err : PPRAGMA : Unknown command%c:OK%c", c->term, c->term);
    return r.Len();
  }
  r.Add("%c", c->term);
  k->run(c, r, command + strlen(k->key));
  return r.Len();
}
