// The C++ client over the link and its reader.
#include "VornClient.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <charconv>

#include "Link.h"
#include "LinkTls.h"
#include "Wire.h"

namespace vorn {

namespace {

// ETX ends every request sent through SendBytes and every part inside a framed body, so Send
// refuses plain text that contains it.
const char kEtx = 3;
const int kMaxPassword = 32;

// Narrows the link's status to the caller's Outcome. A status without a case of its own becomes
// kLost, which SendBytes treats as breaking the connection.
Outcome FromLink(int status) {
  switch (status) {
    case kLinkOk:
      return kOk;
    case kLinkServerError:
      return kServerError;
    case kLinkTimeout:
      return kTimeout;
    case kLinkOutOfSequence:
    case kLinkHeaderLength:
      return kMalformed;
    case kLinkNoMemory:
      return kNoMemory;
    case kLinkPeerClosed:
      return kClosed;
    default:
      return kLost;
  }
}

// What one request's callbacks share: the caller's handlers and the column
// names, copied at the first row of each result set (which the reader marks
// by a new names array).
struct Pending {
  // The handlers and the link are borrowed: SendBytes builds this on its stack and reads the whole
  // reply before it returns, so neither can go away in between.
  const ReplyHandlers* handlers;
  std::vector<std::string> columns;
  const ServerLink* link;
  const char* const* names = nullptr;
  size_t sets = 0;  // result sets seen so far
};

// The row callback given to the link's reader; arg is the address of the Pending made in
// SendBytes. A result of 1 goes on taking rows, and 0 is the handler's wish for no more.
int OnRow(intptr_t arg, int columns, const char* const* values, const char* const* names,
          const int* lengths) {
  Pending* p = reinterpret_cast<Pending*>(arg);
  if (!p->handlers->row) return 1;
  // The pointer itself is compared, not the texts, so two result sets with equal column names
  // still count as two.
  if (names != p->names) {
    p->names = names;
    p->columns.assign(names, names + columns);
    p->sets++;
  }
  // sets was raised at the first row of the set, so sets - 1 is the index from 0 that RowView
  // promises.
  return p->handlers->row(RowView{p->columns, values, lengths, p->sets - 1, p->link->kinds,
                                  p->link->decltypes})
             ? 1
             : 0;
}

// One value of a framed request: "!" or ":" kind length " " bytes, then ETX.
void AppendParam(std::string* out, const Param& p) {
  // NULL has neither kind nor length. That keeps it apart from an empty text, which goes out as
  // kind t with length 0.
  if (p.kind == 0) {
    out->append("!\x03");
    return;
  }
  // The length lets the value hold any byte, ETX included. Param::Integer(42) becomes ":i2 42" and
  // an ETX.
  out->push_back(':');
  out->push_back(p.kind);
  out->append(std::to_string(p.bytes.size()));
  out->push_back(' ');
  out->append(p.bytes);
  out->push_back(kEtx);
}

// Builds body first because its size must stand in front of it. With the 8 bytes "SELECT ?" and
// one set holding the integer 42, the parts are ":t8 SELECT ?" (13 bytes with its ETX), ":P1:1"
// (6) and ":i2 42" (7), so the request starts with ":Q26 ". The ETX that SendBytes appends
// afterwards is not in that count.
std::string FramedRequest(std::string_view sql, const std::vector<std::vector<Param>>& sets) {
  std::string body = ":t" + std::to_string(sql.size()) + " ";
  body.append(sql);
  body.push_back(kEtx);
  // The first set speaks for all of them: RunMany has already refused sets of unequal size. No
  // sets at all gives ":P0:0".
  const size_t count = sets.empty() ? 0 : sets[0].size();
  body += ":P" + std::to_string(count) + ":" + std::to_string(sets.size());
  body.push_back(kEtx);
  for (const std::vector<Param>& set : sets) {
    for (const Param& p : set) AppendParam(&body, p);
  }
  std::string request = ":Q" + std::to_string(body.size()) + " ";
  request += body;
  return request;
}

void OnError(intptr_t arg, const char* line) {
  Pending* p = reinterpret_cast<Pending*>(arg);
  // The wire prefix is removed here, so handlers see only the message.
  if (p->handlers->error) p->handlers->error(ErrorMessage(line));
}

void OnBytes(intptr_t arg, const char* bytes, int count) {
  Pending* p = reinterpret_cast<Pending*>(arg);
  // raw is called without a test because SendBytes passes OnBytes to the reader only when raw is
  // set.
  p->handlers->raw(std::string_view(bytes, static_cast<size_t>(count)));
}

// loggingIn: status is LinkLogIn's, the connection having been made.
std::string ConnectFailure(const ConnectOptions& o, int status, bool loggingIn) {
  std::string where = o.host + ":" + std::to_string(o.port);
  switch (status) {
    case kLinkPeerClosed:
      if (o.tls) return "logging in at " + where + " failed: the server closed the connection";
      return "logging in at " + where +
             " failed: the server closed the connection without a word; a server that "
             "requires TLS does that to a plain client (try --tls, or --tls-ca FILE)";
    case kLinkHttpPeer:
      return "logging in at " + where +
             " failed: the peer answered in HTTP; that port belongs to a web server (or the "
             "metrics side), not to Vornhold's clients";
    case kLinkBusy:
      return "logging in at " + where +
             " failed: the server is at its client limit (busy); try again later";
    case kLinkNoAddress:
      return "cannot connect to " + where + ": the host has no IPv4 address";
    case kLinkNoConnect:
      return "cannot connect to " + where +
             ": nothing accepted the connection (is the server "
             "running?)";
    case kLinkTimeout:
      // A time-out can come from either phase, and each has its own limit; loggingIn picks the
      // text and the number of milliseconds that apply.
      if (loggingIn) {
        return "logging in at " + where + " failed: no answer within " +
               std::to_string(o.replyTimeoutMs) + " ms";
      }
      return "cannot connect to " + where + ": no answer within " +
             std::to_string(o.connectTimeoutMs) + " ms";
    case kLinkNoSocket:
      return "cannot connect to " + where + ": no socket could be made";
    case kLinkConnectionLost:
      return "connection to " + where + " lost while logging in";
    case kLinkHandshake:
      return "logging in at " + where + " failed: the server did not answer as expected";
    default:
      return "cannot connect to " + where + ": out of memory";
  }
}

// The link's TLS settings from the connection's; the texts stay options'.
LinkTlsOptions TlsOptionsOf(const ConnectOptions& options) {
  // An empty option becomes a null pointer. The other pointers lead into options' own strings, so
  // the result must be used while options is alive and unchanged.
  return {
      options.tlsCaFile.empty() ? nullptr : options.tlsCaFile.c_str(),
      options.tlsInsecure ? 1 : 0,
      options.tlsCertFile.empty() ? nullptr : options.tlsCertFile.c_str(),
      options.tlsKeyFile.empty() ? nullptr : options.tlsKeyFile.c_str(),
  };
}

// What a failed TLS handshake most likely means, from OpenSSL's reason: a
// peer that answers the client's hello in plain bytes is no TLS server.
std::string TlsHint(const char* why) {
  static const char* const kPlainPeer[] = {"wrong version number", "packet length too long",
                                           "record layer failure", "unexpected eof"};
  // The match is on fragments of the message text, so a reason worded differently simply gets no
  // hint.
  for (const char* reason : kPlainPeer) {
    if (strstr(why, reason) != nullptr) {
      return " (the server did not answer in TLS: a plain port wants no --tls, or this is "
             "not Vornhold's port)";
    }
  }
  if (strstr(why, "ended during the TLS handshake") != nullptr) {
    return " (the server closed it without answering in TLS: a server that wants a client "
           "certificate (--tls-cert) does that, and so does a port that is not Vornhold's)";
  }
  return "";
}

// True when each byte passes VornLoginByte and the length fits. An empty password passes too,
// which ChangePassword needs for a user without one; it tests the new password for emptiness
// itself.
bool CarriableByLogIn(std::string_view password) {
  if (password.size() > kMaxPassword) return false;
  // unsigned char keeps bytes from 128 up positive when they reach VornLoginByte.
  for (unsigned char c : password) {
    if (!VornLoginByte(c)) return false;
  }
  return true;
}

}  // namespace

// The steps run in a fixed order: network start, TCP connection, TLS, log-in, typed layout, cancel
// key. Until the Connection object exists the link is a bare pointer, so each failure path closes
// it by hand; afterwards the destructor does that.
std::unique_ptr<Connection> Connection::Open(const ConnectOptions& options, std::string* error) {
  if (NetStartup() != 0) {
    *error = "the network cannot be used";
    return nullptr;
  }
  int status;
  ServerLink* link = LinkConnect(options.host.c_str(), options.port, options.connectTimeoutMs,
                                 options.replyTimeoutMs, &status);
  // There is no link to close here; status alone tells why.
  if (link == nullptr) {
    *error = ConnectFailure(options, status, false);
    return nullptr;
  }
  // The session comes before any byte of the log-in.
  if (options.tls) {
    if (!LinkTlsAvailable()) {
      LinkClose(link);
      *error = "TLS is not available in this build";
      return nullptr;
    }
    const LinkTlsOptions tls = TlsOptionsOf(options);
    char why[256];
    status = LinkStartTls(link, options.host.c_str(), &tls, why, sizeof why);
    if (status != kLinkOk) {
      LinkClose(link);
      *error = "TLS with " + options.host + ":" + std::to_string(options.port) + " failed: " + why +
               TlsHint(why);
      return nullptr;
    }
  }
  status = LinkLogIn(link, options.user.c_str(), options.password.c_str());
  if (status != kLinkOk) {
    LinkClose(link);
    *error = ConnectFailure(options, status, true);
    return nullptr;
  }
  // From here c owns the link, and an early return closes it through the destructor.
  std::unique_ptr<Connection> c(new Connection(link, options));
  if (options.typed) {
    // A server without the typed layout answers with an error: the
    // connection then stays in the machine layout.
    const Outcome o = c->Send(":PPRAGMA TYPED", ReplyHandlers());
    // kServerError is let through because the reply was read whole and the connection is still in
    // step. Other failures leave it unusable.
    if (o != kOk && o != kServerError) {
      *error = std::string("logging in failed: ") + OutcomeText(o);
      return nullptr;
    }
  }
  // Level 0 means the log-in was refused. The connection is still returned, without a cancel key.
  if (c->level() > 0) c->AskCancelKey();
  return c;
}

// Every early return leaves cancelId_ at 0 and cancelKey_ empty, so cancellable() stays false and
// Open still succeeds.
void Connection::AskCancelKey() {
  std::string reply;
  ReplyHandlers h;
  // The answer is picked out of the reply's raw bytes, not out of rows, so the whole reply is
  // gathered first.
  h.raw = [&reply](std::string_view b) { reply.append(b); };
  // A server that has no cancelling answers with an error: no key then.
  if (Command("CANCELKEY", h) != kOk) return;
  const std::string word = ":PPRAGMA CANCELKEY ";
  const size_t at = reply.find(word);
  if (at == std::string::npos) return;
  int id = 0;
  char key[17] = {};
  // The width 16 plus the NUL exactly fills key. Both conversions must succeed for the result to
  // be 2.
  if (sscanf(reply.c_str() + at + word.size(), "%d %16[0-9a-f]", &id, key) != 2) return;
  // The scan also accepts a key shorter than 16 digits, so the length is checked here. Number and
  // key are stored only together, after both have passed.
  if (id <= 0 || strlen(key) != 16) return;
  cancelId_ = id;
  cancelKey_ = key;
}

// Static, and works only on its arguments and a link of its own, so it can run while another
// thread waits on the connection to be stopped. It never logs in: number and key identify the
// request's owner.
Outcome Connection::SendCancel(const ConnectOptions& options, int clientId,
                               const std::string& key) {
  if (key.empty() || clientId <= 0) return kRefused;
  int status;
  ServerLink* link = LinkConnect(options.host.c_str(), options.port, options.connectTimeoutMs,
                                 options.replyTimeoutMs, &status);
  if (link == nullptr) return status == kLinkTimeout ? kTimeout : kLost;
  if (options.tls) {
    const LinkTlsOptions tls = TlsOptionsOf(options);
    char why[256];
    if (LinkStartTls(link, options.host.c_str(), &tls, why, sizeof why) != kLinkOk) {
      LinkClose(link);
      return kLost;
    }
  }
  // One request in line mode, then the connection ends.
  std::string request = ":PPRAGMA CANCEL " + std::to_string(clientId) + " " + key + "\r";
  status = LinkSend(link, request.data(), static_cast<int>(request.size()));
  // No callbacks are given, since only the final status matters.
  if (status == kLinkOk) status = LinkReadReplyNoExit(link, 0, nullptr, nullptr, nullptr);
  LinkClose(link);
  Outcome outcome = FromLink(status);
  // An error reply means the server did not take the cancel request, which callers see as
  // kRefused.
  return outcome == kServerError ? kRefused : outcome;
}

// The connection owns its link, which is why copying is deleted: two owners would close it twice.
Connection::~Connection() { LinkClose(link_); }

int Connection::level() const { return link_->level; }
bool Connection::secure() const { return link_->tls != nullptr; }

bool Connection::ClosedByServer(std::string* said) {
  if (broken_) return true;
  // A wait of 0 only polls. With nothing readable the connection is left as it was.
  if (NetWaitReadable(link_->sock, 0) != 1) return false;
  // Between requests the server sends nothing, except what it says as it
  // ends the connection: whatever is readable now is a goodbye.
  std::string bytes;
  char buf[512];
  // The bound limits what is gathered to 64 reads of 512 bytes, 32768 in all, however much the
  // peer sends.
  for (int i = 0; i < 64; i++) {
    const int got = LinkRecv(link_, buf, sizeof buf);
    if (got <= 0) break;
    bytes.append(buf, static_cast<size_t>(got));
  }
  // Set whatever the bytes say: they have been taken off the link, so a later reply could not be
  // read in step.
  broken_ = true;
  if (said != nullptr) {
    said->clear();
    const size_t at = bytes.find(":Err");
    if (at != std::string::npos) {
      // The message runs from ":Err" to the first CR, LF or ETX, or to the end of the bytes when
      // none follows.
      const size_t end = bytes.find_first_of(std::string("\r\n\3", 3), at);
      *said = ErrorMessage(std::string_view(bytes).substr(
          at, end == std::string::npos ? std::string::npos : end - at));
    }
  }
  return true;
}
int Connection::clientId() const { return link_->id; }

Param Param::Integer(int64_t v) { return Param{'i', std::to_string(v)}; }

Param Param::Real(double v) {
  // The shortest text that reads back as the same double.
  char text[32];
  // The longest such text has 24 characters, as in -1.7976931348623157e+308, so 32 bytes suffice.
  // to_chars writes no NUL; the length comes from r.ptr.
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
  return Param{'r', std::string(text, static_cast<size_t>(r.ptr - text))};
}

bool Connection::typed() const { return link_->typed != 0; }

// For unframed text, where an ETX would end the request early and leave the rest to be read as
// another one. Framed requests carry lengths and go straight to SendBytes.
Outcome Connection::Send(std::string request, const ReplyHandlers& handlers) {
  if (request.find(kEtx) != std::string::npos || request.find('\0') != std::string::npos) {
    return broken_ ? kLost : kRefused;
  }
  return SendBytes(std::move(request), handlers);
}

// Every request on this connection passes through here: send, read the reply to its end, then
// decide whether the link is still in step.
Outcome Connection::SendBytes(std::string request, const ReplyHandlers& handlers) {
  if (broken_) return kLost;
  request.push_back(kEtx);
  const int sent = LinkSend(link_, request.data(), static_cast<int>(request.size()));
  if (sent != kLinkOk) {
    // Part of the request may already have gone out, so the link cannot be used for another.
    broken_ = true;
    return sent == kLinkConnectionLost ? kLost : kTimeout;
  }
  Pending pending{&handlers, {}, link_};
  int status = LinkReadReplyNoExit(link_, reinterpret_cast<intptr_t>(&pending), OnRow, OnError,
                                   handlers.raw ? OnBytes : nullptr);
  Outcome outcome = FromLink(status);
  // An error reply was still read to its end and leaves the connection usable; any other failure
  // may leave reply bytes unread.
  if (outcome != kOk && outcome != kServerError) broken_ = true;
  return outcome;
}

Outcome Connection::Stream(std::string_view sql, const ReplyHandlers& handlers) {
  // No request is sent, yet a broken connection is still reported.
  if (sql.empty()) return broken_ ? kLost : kOk;
  return Send(std::string(sql), handlers);
}

// Turns the streamed rows into a Result, copying everything because a RowView is valid only during
// the call.
Outcome Connection::Collect(const std::string& request, bool framed, Result* result) {
  *result = Result();
  ReplyHandlers handlers;
  handlers.row = [result](const RowView& row) {
    if (row.set == 0) {
      // Names and declared types are taken once, at the first row of the first set.
      if (result->columns.empty()) {
        result->columns = row.columns;
        if (row.decltypes != nullptr) {
          result->decltypes.assign(row.decltypes, row.decltypes + row.columns.size());
        }
      }
    } else if (result->more.size() < row.set) {
      // Set n lives in more[n - 1]. The first row of set 1 finds more.size() at 0, below 1, and
      // adds an entry; its second row finds 1 and adds none.
      result->more.push_back(ResultSet{row.columns, {}});
    }
    std::vector<Value> values;
    values.reserve(row.columns.size());
    for (size_t i = 0; i < row.columns.size(); i++) {
      // NULL becomes an empty optional, distinct from a value holding an empty string.
      if (row.IsNull(i)) {
        values.emplace_back();
      } else {
        values.emplace_back(std::string(row.Text(i)));
      }
    }
    (row.set == 0 ? result->rows : result->more.back().rows).push_back(std::move(values));
    if (row.set == 0 && row.kinds != nullptr) {
      // Built from pointer and count, since a NULL value's kind is a 0 byte that would end a C
      // string early.
      result->kinds.emplace_back(row.kinds, row.columns.size());
    }
    return true;
  };
  handlers.error = [result](const std::string& message) { result->errors.push_back(message); };
  Outcome outcome = framed ? SendBytes(request, handlers) : Send(request, handlers);
  // The facts are copied only after a reply read whole; otherwise they keep the defaults of the
  // cleared Result.
  if (link_->typed && (outcome == kOk || outcome == kServerError)) {
    result->changes = link_->changes;
    result->lastRowid = link_->lastRowid;
    result->inTransaction = link_->inTransaction != 0;
    result->errorCode = link_->errorCode;
  }
  return outcome;
}

Outcome Connection::Run(std::string_view sql, Result* result) {
  if (sql.empty()) {
    *result = Result();
    return broken_ ? kLost : kOk;
  }
  return Collect(std::string(sql), false, result);
}

Outcome Connection::Run(std::string_view sql, const std::vector<Param>& params, Result* result) {
  // One set is passed even when params is empty, so the header reads ":P0:1": one run without
  // parameters.
  return RunMany(sql, {params}, result);
}

Outcome Connection::RunMany(std::string_view sql, const std::vector<std::vector<Param>>& sets,
                            Result* result) {
  if (!link_->typed) {
    *result = Result();
    return broken_ ? kLost : kRefused;
  }
  for (const std::vector<Param>& set : sets) {
    // sets[0] exists here, because the loop body runs only when sets is not empty.
    if (set.size() != sets[0].size()) {
      *result = Result();
      return kRefused;
    }
  }
  return Collect(FramedRequest(sql, sets), true, result);
}

Outcome Connection::Command(std::string_view command, const ReplyHandlers& handlers) {
  for (const char* word : {"HUMAN", "MACHINE", "ETX", "TYPED"}) {
    // Compares only the start of the command, so a longer word beginning with one of these is
    // refused too. Open sends TYPED through Send and so bypasses this test.
    if (command.substr(0, strlen(word)) == word) return kRefused;
  }
  return Send(":PPRAGMA " + std::string(command), handlers);
}

Outcome Connection::ChangePassword(std::string_view newPassword, std::string_view current,
                                   std::string* error) {
  // The space is barred because it separates the two passwords in the command.
  if (newPassword.empty() || !CarriableByLogIn(newPassword) || !CarriableByLogIn(current)) {
    *error =
        "a password must be 1 to 32 characters, none of them a space, a control character or "
        "outside ASCII";
    return kRefused;
  }
  // The new password comes first; the current one, when there is one, second.
  std::string command = "NEWPASS ";
  command.append(newPassword);
  if (!current.empty()) command.append(" ").append(current);
  std::vector<std::string> errors;
  ReplyHandlers handlers;
  handlers.error = [&errors](const std::string& m) { errors.push_back(m); };
  Outcome outcome = Send(":PPRAGMA " + command, handlers);
  // errors.front() is the first message the server gave; the fixed text serves when an error
  // outcome came without one.
  if (outcome == kServerError) {
    *error = errors.empty() ? "the password was not changed" : errors.front();
  } else if (outcome != kOk) {
    *error = OutcomeText(outcome);
  }
  return outcome;
}

std::string ErrorMessage(std::string_view line) {
  struct Prefix {
    const char* wire;
    const char* shown;  // replaces the whole line when set
  };
  // The first match wins, so longer prefixes must precede the shorter ones they begin with; ":Err"
  // placed first would match all of them.
  static const Prefix kPrefixes[] = {
      {":Err : SQL error : ", nullptr},
      {":Err : PPRAGMA : ", nullptr},
      {":Err : MAXRECORDS", "the result has more rows than the server's row limit allows"},
      {":Err : ROWSIZE", "a row is larger than the server's row size limit"},
      {":Err : ", nullptr},
      {":Err:", nullptr},
      {":Err", nullptr},
  };
  for (const Prefix& p : kPrefixes) {
    size_t n = strlen(p.wire);
    if (line.substr(0, n) != p.wire) continue;
    if (p.shown != nullptr) return p.shown;
    // For ":Err: busy " the entry ":Err:" matches, and trimming the spaces on both sides leaves
    // "busy".
    std::string_view rest = line.substr(n);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    return std::string(rest);
  }
  // A line without a known prefix is passed on unchanged.
  return std::string(line);
}

const char* OutcomeText(Outcome outcome) {
  switch (outcome) {
    case kOk:
      return "done";
    case kServerError:
      return "the server reported an error";
    case kRefused:
      return "not sent: the text holds an ETX or NUL byte, which the protocol cannot carry "
             "inside a request";
    case kTimeout:
      return "the server did not answer in time; the connection was closed";
    case kLost:
      return "the connection to the server was lost";
    case kMalformed:
      return "the server's reply broke the protocol; the connection was closed";
    case kNoMemory:
      return "out of memory";
    case kClosed:
      return "the server closed the connection";
  }
  // Reached only for a value outside the enumeration, such as a cast integer.
  return "unknown outcome";
}

}  // namespace vorn
