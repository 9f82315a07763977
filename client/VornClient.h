// client/: the client side of the protocol, shared by every program that
// talks to the server: the link and its transfers, plain or TLS (Link.h,
// LinkTls.h), the reply reader (Scan.h), the platform's network calls for
// POSIX and Windows (Net.h), and the C++ client (this header).
//
// A C++ client of the Vornhold server over the link: connect (with a connect
// time-out), log in, run one request at a time in ETX mode, and get its
// result whole or row by row. One Connection is one TCP connection; it is
// used by one thread at a time. Nothing here ends the program: every failure
// is a status.
//
//   vorn::ConnectOptions o;
//   o.host = "127.0.0.1"; o.port = 3002; o.user = "demo"; o.password = pw;
//   std::string why;
//   std::unique_ptr<vorn::Connection> c = vorn::Connection::Open(o, &why);
//   if (c == nullptr) { fprintf(stderr, "%s\n", why.c_str()); return 2; }
//   vorn::Result r;
//   if (c->Run("SELECT name FROM fruit", &r) == vorn::kOk) ... r.rows ...
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ServerLink;

namespace vorn {

struct ConnectOptions {
  std::string host = "127.0.0.1";
  int port = 3002;
  std::string user;
  std::string password;
  int connectTimeoutMs = 10000;  // for the TCP connection to be made or refused
  int replyTimeoutMs = 60000;    // for each send and each whole reply, log-in included
  // TLS: the server's certificate is checked against the system's
  // authorities (or tlsCaFile's) and against host, unless tlsInsecure.
  bool tls = false;
  std::string tlsCaFile;     // empty: the system's store
  bool tlsInsecure = false;  // accept any certificate: only when asked for
  std::string tlsCertFile;   // a client certificate, for servers that ask for one
  std::string tlsKeyFile;    // its key (empty: in tlsCertFile)
  // The typed layout (README "Typed requests and replies"): values with their
  // storage class, declared types, bound parameters and each reply's facts.
  // Off: the machine layout, every value as text.
  bool typed = true;
};

// Outcomes of a request. After kTimeout, kLost, kMalformed or kClosed the
// connection is out of step with the server and broken() is true: open a new
// one.
enum Outcome : int {
  kOk = 0,           // the reply ended with its end line and held no error
  kServerError = 1,  // the reply held error lines (in errors); it was read whole
  kRefused = 2,      // not sent: the text holds an ETX or NUL byte, which end requests
  kTimeout = 3,      // the reply (or the send) did not complete within replyTimeoutMs
  kLost = 4,         // the connection failed (reset) or was already broken
  kMalformed = 5,    // the reply broke the protocol's grammar
  kNoMemory = 6,
  kClosed = 7,  // the server closed the connection before the reply's end line
};

// A value: nothing for NULL, else its bytes, which may hold any byte.
using Value = std::optional<std::string>;

// The rows of one statement that returned rows, under its own columns.
struct ResultSet {
  std::vector<std::string> columns;      // names in order
  std::vector<std::vector<Value>> rows;  // each with columns.size() values
};

// A request of several statements gives one result set per statement that
// returned rows: the first in columns and rows, the others in more, in order.
struct Result {
  std::vector<std::string> columns;      // names in order; empty when no row came
  std::vector<std::vector<Value>> rows;  // each with columns.size() values
  std::vector<ResultSet> more;           // the result sets after the first
  std::vector<std::string> errors;       // server messages, wire prefixes removed
  // In the typed layout: the first result set's declared types and each of
  // its rows' storage classes (kinds[r][i]: 'i', 'r', 't', 'b', or 0 for
  // NULL), and the facts of
  // the reply: rows changed, this client's last insert rowid, whether a
  // transaction is open, SQLite's extended result code of a failure.
  std::vector<std::string> decltypes;
  std::vector<std::string> kinds;
  long long changes = 0;
  long long lastRowid = 0;
  bool inTransaction = false;
  int errorCode = 0;
};

// A parameter value bound by the server: its storage class and its bytes.
struct Param {
  char kind = 0;  // 'i', 'r', 't', 'b'; 0 for NULL
  std::string bytes;
  static Param Null() { return Param{}; }
  static Param Integer(int64_t v);
  static Param Real(double v);  // every double exactly, infinities included
  static Param Text(std::string_view v) { return Param{'t', std::string(v)}; }
  static Param Blob(std::string_view v) { return Param{'b', std::string(v)}; }
};

// One row while a reply streams; valid only during the call.
struct RowView {
  const std::vector<std::string>& columns;  // the columns of this row's result set
  const char* const* values;                // values[i] has lengths[i] bytes; null for NULL
  const int* lengths;
  size_t set;  // which result set of the reply the row is in, from 0
  // In the typed layout: each value's storage class ('i', 'r', 't', 'b'; 0
  // for NULL) and each column's declared type; null in the machine layout.
  const char* kinds = nullptr;
  const char* const* decltypes = nullptr;
  bool IsNull(size_t i) const { return values[i] == nullptr; }
  std::string_view Text(size_t i) const {
    return values[i] == nullptr ? std::string_view()
                                : std::string_view(values[i], static_cast<size_t>(lengths[i]));
  }
};

// Callbacks for Stream; any may be empty.
struct ReplyHandlers {
  // Once per row. Returning false asks for no more rows: the reply is still
  // read to its end, so the connection stays usable.
  std::function<bool(const RowView&)> row;
  // Once per error line, with the message (wire prefixes removed).
  std::function<void(const std::string&)> error;
  // Every byte of the reply as received, before it is read.
  std::function<void(std::string_view)> raw;
};

class Connection {
 public:
  // Connects and logs in. Returns the connection, or null with *error set to
  // a message for a person ("cannot connect to HOST:PORT: ..."). A log-in
  // the server refuses still returns a connection, with level() 0.
  static std::unique_ptr<Connection> Open(const ConnectOptions& options, std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The level the server granted at log-in (0: refused) and its client number
  // (0 until announced).
  int level() const;
  int clientId() const;
  bool broken() const { return broken_; }
  // Nonzero when the bytes go over TLS.
  bool secure() const;
  // Asks the server to stop the request this connection is running now,
  // over a connection of its own, made, used and closed within the connect
  // and reply time-outs. The server knows it by the client number and the
  // secret key this connection was given at log-in, which no other
  // connection learns. It may be called from another thread while Stream
  // or Run waits for the reply (it reads nothing that they change). kOk when
  // the server took the request; whether a request was running shows in
  // that request's own reply (an error line, "interrupted"). kRefused when
  // there is no key (a refused log-in, or a server without cancelling);
  // otherwise how the cancel connection failed.
  Outcome Cancel() const { return SendCancel(options_, cancelId_, cancelKey_); }
  // Whether Cancel can be tried: the server gave this connection a key.
  bool cancellable() const { return !cancelKey_.empty(); }
  // Cancel without the connection: for a thread that may outlive it, with
  // copies of the options, cancelId() and cancelKey().
  static Outcome SendCancel(const ConnectOptions& options, int clientId, const std::string& key);
  // The client number and key the server gave at log-in (0 and empty: none).
  int cancelId() const { return cancelId_; }
  const std::string& cancelKey() const { return cancelKey_; }

  // Looks, without waiting, whether the server has closed the connection
  // while it was idle (a stopped server, an idle or login time-out). True
  // when it has: broken() is then true too, and *said (when not null) holds
  // the message of the error line the server sent before it closed, if any.
  bool ClosedByServer(std::string* said);
  const ConnectOptions& options() const { return options_; }

  // Sends sql as one request and collects the reply into *result (cleared
  // first). An empty text is no request: kOk with an empty result.
  Outcome Run(std::string_view sql, Result* result);
  // One statement with its parameters bound by the server (typed layout
  // only: kRefused otherwise), as a framed request: any bytes are safe.
  // sets holds one parameter set per run of the statement (executemany in
  // one round trip; see the README for how a failing set is reported).
  Outcome Run(std::string_view sql, const std::vector<Param>& params, Result* result);
  Outcome RunMany(std::string_view sql, const std::vector<std::vector<Param>>& sets,
                  Result* result);
  // Whether the connection speaks the typed layout.
  bool typed() const;
  // Sends sql as one request and hands the reply to handlers as it arrives.
  Outcome Stream(std::string_view sql, const ReplyHandlers& handlers);
  // Sends the in-band command text that follows ":PPRAGMA " (for instance
  // "ID") as one request, its reply handed to handlers. A command that
  // changes the layout or the terminator (HUMAN, MACHINE, ETX) would put the
  // connection out of step with this reader: kRefused.
  Outcome Command(std::string_view command, const ReplyHandlers& handlers);
  // Changes the logged-in user's password with NEWPASS (current may be empty
  // for a user without one). kOk; kRefused when a password is longer than 32
  // bytes or holds a byte the log-in could never carry (not a VornLoginByte);
  // kServerError with the server's message. *error is set on failure.
  Outcome ChangePassword(std::string_view newPassword, std::string_view current,
                         std::string* error);

 private:
  Connection(ServerLink* link, const ConnectOptions& options) : link_(link), options_(options) {}
  Outcome Send(std::string request, const ReplyHandlers& handlers);
  // Sends request as it is (a framed request may hold any byte).
  Outcome SendBytes(std::string request, const ReplyHandlers& handlers);
  Outcome Collect(const std::string& request, bool framed, Result* result);
  // Asks the server for this connection's cancel key (CANCELKEY).
  void AskCancelKey();

  ServerLink* link_;
  ConnectOptions options_;
  bool broken_ = false;
  int cancelId_ = 0;
  std::string cancelKey_;  // 16 hexadecimal digits; empty: none given
};

// The message of an error line: ":Err : SQL error : no such table: t" gives
// "no such table: t"; ":Err : MAXRECORDS " gives a sentence about the limit.
std::string ErrorMessage(std::string_view line);

// A short description of an outcome ("the server did not answer in time").
const char* OutcomeText(Outcome outcome);

}  // namespace vorn
