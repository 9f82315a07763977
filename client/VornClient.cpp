// The C++ client over the link and its reader.
#include "VornClient.h"

#include <string.h>

#include "Link.h"
#include "LinkTls.h"
#include "Wire.h"

namespace vorn {

namespace {

const char kEtx = 3;
const int kMaxPassword = 32;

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
    default:
      return kLost;
  }
}

// What one request's callbacks share: the caller's handlers and the column
// names, copied once at the first row.
struct Pending {
  const ReplyHandlers* handlers;
  std::vector<std::string> columns;
};

int OnRow(intptr_t arg, int columns, const char* const* values, const char* const* names,
          const int* lengths) {
  Pending* p = reinterpret_cast<Pending*>(arg);
  if (!p->handlers->row) return 1;
  if (p->columns.empty()) p->columns.assign(names, names + columns);
  return p->handlers->row(RowView{p->columns, values, lengths}) ? 1 : 0;
}

void OnError(intptr_t arg, const char* line) {
  Pending* p = reinterpret_cast<Pending*>(arg);
  if (p->handlers->error) p->handlers->error(ErrorMessage(line));
}

void OnBytes(intptr_t arg, const char* bytes, int count) {
  Pending* p = reinterpret_cast<Pending*>(arg);
  p->handlers->raw(std::string_view(bytes, static_cast<size_t>(count)));
}

std::string ConnectFailure(const ConnectOptions& o, int status) {
  std::string where = o.host + ":" + std::to_string(o.port);
  switch (status) {
    case kLinkNoAddress:
      return "cannot connect to " + where + ": the host has no IPv4 address";
    case kLinkNoConnect:
      return "cannot connect to " + where +
             ": nothing accepted the connection (is the server "
             "running?)";
    case kLinkTimeout:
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

bool CarriableByLogIn(std::string_view password) {
  if (password.size() > kMaxPassword) return false;
  for (unsigned char c : password) {
    if (!VornLoginByte(c)) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Connection> Connection::Open(const ConnectOptions& options, std::string* error) {
  if (NetStartup() != 0) {
    *error = "the network cannot be used";
    return nullptr;
  }
  int status;
  ServerLink* link = LinkConnect(options.host.c_str(), options.port, options.connectTimeoutMs,
                                 options.replyTimeoutMs, &status);
  if (link == nullptr) {
    *error = ConnectFailure(options, status);
    return nullptr;
  }
  // The session comes before any byte of the log-in.
  if (options.tls) {
    if (!LinkTlsAvailable()) {
      LinkClose(link);
      *error = "TLS is not available in this build";
      return nullptr;
    }
    const LinkTlsOptions tls = {
        options.tlsCaFile.empty() ? nullptr : options.tlsCaFile.c_str(),
        options.tlsInsecure ? 1 : 0,
        options.tlsCertFile.empty() ? nullptr : options.tlsCertFile.c_str(),
        options.tlsKeyFile.empty() ? nullptr : options.tlsKeyFile.c_str(),
    };
    char why[256];
    status = LinkStartTls(link, options.host.c_str(), &tls, why, sizeof why);
    if (status != kLinkOk) {
      LinkClose(link);
      *error = "TLS with " + options.host + ":" + std::to_string(options.port) + " failed: " + why;
      return nullptr;
    }
  }
  status = LinkLogIn(link, options.user.c_str(), options.password.c_str());
  if (status != kLinkOk) {
    LinkClose(link);
    *error = ConnectFailure(options, status);
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(link, options));
}

Connection::~Connection() { LinkClose(link_); }

int Connection::level() const { return link_->level; }
bool Connection::secure() const { return link_->tls != nullptr; }
int Connection::clientId() const { return link_->id; }

Outcome Connection::Send(std::string request, const ReplyHandlers& handlers) {
  if (broken_) return kLost;
  if (request.find(kEtx) != std::string::npos || request.find('\0') != std::string::npos) {
    return kRefused;
  }
  request.push_back(kEtx);
  const int sent = LinkSend(link_, request.data(), static_cast<int>(request.size()));
  if (sent != kLinkOk) {
    broken_ = true;
    return sent == kLinkConnectionLost ? kLost : kTimeout;
  }
  Pending pending{&handlers, {}};
  int status = LinkReadReplyNoExit(link_, reinterpret_cast<intptr_t>(&pending), OnRow, OnError,
                                   handlers.raw ? OnBytes : nullptr);
  Outcome outcome = FromLink(status);
  if (outcome != kOk && outcome != kServerError) broken_ = true;
  return outcome;
}

Outcome Connection::Stream(std::string_view sql, const ReplyHandlers& handlers) {
  if (sql.empty()) return broken_ ? kLost : kOk;
  return Send(std::string(sql), handlers);
}

Outcome Connection::Run(std::string_view sql, Result* result) {
  *result = Result();
  ReplyHandlers handlers;
  handlers.row = [result](const RowView& row) {
    if (result->columns.empty()) result->columns = row.columns;
    std::vector<Value> values;
    values.reserve(row.columns.size());
    for (size_t i = 0; i < row.columns.size(); i++) {
      if (row.IsNull(i)) {
        values.emplace_back();
      } else {
        values.emplace_back(std::string(row.Text(i)));
      }
    }
    result->rows.push_back(std::move(values));
    return true;
  };
  handlers.error = [result](const std::string& message) { result->errors.push_back(message); };
  return Stream(sql, handlers);
}

Outcome Connection::Command(std::string_view command, const ReplyHandlers& handlers) {
  for (const char* word : {"HUMAN", "MACHINE", "ETX"}) {
    if (command.substr(0, strlen(word)) == word) return kRefused;
  }
  return Send(":PPRAGMA " + std::string(command), handlers);
}

Outcome Connection::ChangePassword(std::string_view newPassword, std::string_view current,
                                   std::string* error) {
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
    std::string_view rest = line.substr(n);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    return std::string(rest);
  }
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
  }
  return "unknown outcome";
}

}  // namespace vorn
