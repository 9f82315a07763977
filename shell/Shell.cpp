/*
 * Runs the command shell: input lines become backslash commands or SQL statements, and statements
 * go to the server over a single connection. Lines from the prompt, a script, an option's text, an
 * included file or the editor all pass through Feed, which calls Meta for commands and gives the
 * rest to a splitter that yields complete statements for Execute. Execute streams the reply into a
 * printer, perhaps through the pager. Failures pass through Failure, whose result tells the
 * reading loops whether to go on. Connect has to succeed before the prompt starts; later calls
 * reconnect through EnsureConnected.
 */
#include "Shell.h"

#include <ctype.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Copy.h"
#include "Output.h"
#include "Pager.h"
#include "Terminal.h"
#include "Wire.h"

namespace {

// Stops a file that includes itself. The top level has depth 0 and each \i adds one, so a file at
// depth 15 may still open another, and one at depth 16 may not.
const int kMaxIncludeDepth = 16;

// The level bits that what vornsh sends of its own needs: reading and calling
// a function (the "other" bit or the "compute" bit allows that) for the
// change count, the "other" bit for the transaction around \copy FROM.
const int kLevelRead = 1;
// Tested with a plain &, so either bit is enough. Level 33 (1 + 32) may read and call functions,
// but has no transaction bit (33 & 16 is 0).
const int kLevelFunctions = 16 | 32;
const int kLevelTransactions = 16;

// These hold only while no timeout option above zero is given; a given one replaces both.
const int kDefaultConnectSeconds = 10;
const int kDefaultReplySeconds = 60;

// Blanks here are space, tab, CR and LF; text made of nothing else gives "". For "  ab " a is 2
// and b is 3, so 2 characters are kept.
std::string Trim(const std::string& t) {
  size_t a = t.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = t.find_last_not_of(" \t\r\n");
  return t.substr(a, b - a + 1);
}

// Has to be kept in step by hand with the commands Meta and Feed accept and with the kMeta list in
// Complete.
const char kMetaHelp[] =
    "  \\q               quit (Ctrl-D, quit and exit too)\n"
    "  \\?               this list\n"
    "  \\mode [MODE]     show or set the output mode: table, box, csv, json, line, raw\n"
    "  \\x [on|off]      expanded output: one line per value (\\mode line); toggles\n"
    "  \\timing [on|off] show the time each request takes (toggles without an argument)\n"
    "  \\pager [on|off]  page output longer or wider than the terminal ($PAGER, else\n"
    "                   less); on by default on a terminal\n"
    "  \\o [FILE]        send results to FILE; without FILE, back to the terminal\n"
    "  \\i FILE          run the statements of FILE\n"
    "  \\e [FILE]        edit the statement being typed (or the last one, or FILE) in\n"
    "                   $EDITOR, then run it\n"
    "  \\! [COMMAND]     run COMMAND in the system's shell (without one: a shell)\n"
    "  \\d [TABLE]       list the tables and views, or the columns of TABLE\n"
    "  \\tables          list the tables and views (.tables too)\n"
    "  \\schema [TABLE]  show the CREATE statements (of TABLE and its indexes)\n"
    "  \\copy TABLE FROM|TO 'FILE' [csv|json]\n"
    "                   load a file into TABLE, or write TABLE (or (SELECT ...)) to\n"
    "                   FILE, through the server; csv (the default) as sqlite3 -csv\n"
    "  \\conninfo        show the connection\n"
    "  \\password        change your password (asked twice, without echo)\n"
    "Statements end with ';' and may span lines; a line that begins with a\n"
    "backslash is a command even inside an unfinished statement. Tab completes\n"
    "commands, SQL words and the names of tables and columns. Ctrl-C drops the\n"
    "statement being typed, or asks the server to stop the one running.\n";

// What a newcomer from psql or sqlite3 types first, answered in one line.
const char kHelpHint[] =
    "You are using vornsh, the shell of Vornhold. Type \\? for its commands, \\q to "
    "quit;\nstatements are SQL as SQLite speaks it, ending with ';'.\n";

}  // namespace

// out and err are borrowed. terminalOut_ keeps the first out, so that \o without a file can go
// back to it and Execute can tell whether output is redirected.
Shell::Shell(const ShellOptions& options, std::string password, FILE* out, FILE* err)
    : options_(options), password_(std::move(password)), out_(out), err_(err), terminalOut_(out) {}

Shell::~Shell() {
  // Only a file opened by \o is closed here; the streams given to the constructor stay open for
  // their owner.
  if (outFile_ != nullptr) fclose(outFile_);
}

// Opens a new connection from the options and the current password. On failure the reason has
// already been written to err_ and conn_ is null, so the next EnsureConnected tries again.
bool Shell::Connect() {
  vorn::ConnectOptions o;
  o.host = options_.host;
  o.port = options_.port;
  o.user = options_.user;
  o.password = password_;
  int connectS = options_.timeoutSeconds > 0 ? options_.timeoutSeconds : kDefaultConnectSeconds;
  // A timeout option of 5 makes both limits 5000 ms; with 0 they are 10000 ms to connect and 60000
  // ms for a reply.
  int replyS = options_.timeoutSeconds > 0 ? options_.timeoutSeconds : kDefaultReplySeconds;
  o.connectTimeoutMs = connectS * 1000;
  o.replyTimeoutMs = replyS * 1000;
  o.tls = options_.tls;
  o.tlsCaFile = options_.tlsCaFile;
  o.tlsInsecure = options_.tlsInsecure;
  o.tlsCertFile = options_.tlsCertFile;
  o.tlsKeyFile = options_.tlsKeyFile;
  std::string why;
  // Both belong to the old connection: a new one has no open transaction, and the tables may have
  // changed in the meantime.
  inTransaction_ = false;
  namesLoaded_ = false;
  conn_ = vorn::Connection::Open(o, &why);
  if (conn_ == nullptr) {
    fprintf(err_, "vornsh: %s\n", why.c_str());
    return false;
  }
  // A connection can open and still have no rights: level 0 counts as a refused log-in, and the
  // connection is dropped rather than kept for statements that could not run.
  if (conn_->level() == 0) {
    fprintf(err_,
            "vornsh: log-in refused for user '%s' at %s:%d: wrong password, unknown user, or "
            "no rights from this address (the password comes from VORNHOLD_PASSWORD or the "
            "prompt)\n",
            options_.user.c_str(), options_.host.c_str(), options_.port);
    conn_.reset();
    return false;
  }
  return true;
}

// Called before a request is sent, so that a dead connection is replaced first. True means conn_
// can be used; false means Connect has already told the user why not. A transaction open on the
// old connection is not carried over, and Connect clears its mark.
bool Shell::EnsureConnected() {
  if (conn_ != nullptr && !conn_->broken()) {
    // A server that stopped, or ended an idle connection, while the shell
    // waited is told now, and the statement goes to a new connection rather
    // than into one that is gone.
    std::string said;
    if (!conn_->ClosedByServer(&said)) return true;
    fprintf(err_, "vornsh: the server closed the connection%s%s\n", said.empty() ? "" : ": ",
            said.c_str());
  }
  if (conn_ != nullptr) fprintf(err_, "vornsh: connecting afresh\n");
  fflush(err_);
  // The old connection goes first, so it never holds the place the new one
  // needs on a server at its client limit.
  conn_.reset();
  return Connect();
}

// Prints one error and answers whether the input should be read further: false only when the bail
// option is set and the source is not the prompt. failed_ stays set from then on, whatever the
// answer.
bool Shell::Failure(const Source& source, int line, const std::string& message) {
  failed_ = true;
  // The prompt and an option's text have no name, so their errors carry no file and line.
  if (source.name.empty()) {
    fprintf(err_, "ERROR: %s\n", message.c_str());
  } else {
    fprintf(err_, "%s:%d: ERROR: %s\n", source.name.c_str(), line, message.c_str());
  }
  fflush(err_);
  return !options_.bail || source.interactive;
}

// Runs one statement and shows its reply: rows through the printer, then the row count, the time,
// and last the errors. Returns false when the caller should stop reading. Empty text is ignored
// and does not replace lastStatement_, which \e offers for editing.
bool Shell::Execute(const StatementSplitter::Statement& s, const Source& source) {
  if (s.text.empty()) return true;
  lastStatement_ = s.text;
  const std::string verb = LeadingKeyword(s.text);
  // Dropped before the statement runs and whether or not it succeeds; the cost of a needless drop
  // is one reload at the next completion.
  if (verb == "CREATE" || verb == "DROP" || verb == "ALTER") namesLoaded_ = false;
  // 9 is the length of the prefix with its blank. The connection uses the same prefix for its own
  // commands, so such text must not go out as a statement.
  if (s.text.compare(0, 9, ":PPRAGMA ") == 0) {
    return Failure(source, s.line,
                   "in-band commands are not sent from the shell; see \\? for what it offers");
  }
  if (!EnsureConnected()) {
    return Failure(source, s.line, "not connected");
  }
  // The change count and "(0 rows)" are added for these two modes alone; in the others the output
  // holds no such extra lines.
  const bool grid =
      options_.output.mode == OutputMode::kTable || options_.output.mode == OutputMode::kBox;
  // The count of changed rows rides in the same request, so no other
  // client's statement can come between (the server's handle is shared);
  // only where it cannot mix with rows of the statement (RETURNING) and the
  // level allows the SELECT of a function (the read bit 1, and 16 or 32).
  const bool changes =
      grid && (verb == "INSERT" || verb == "UPDATE" || verb == "DELETE" || verb == "REPLACE") &&
      !HoldsKeyword(s.text, "RETURNING") && (conn_->level() & kLevelRead) &&
      (conn_->level() & kLevelFunctions);
  std::string text = s.text;
  // The line break ends a "--" comment on the statement's last line, which would otherwise swallow
  // the SELECT. The ';' ends a statement that came without one, as Finish may pass at the end of
  // input.
  if (changes) text += "\n;SELECT changes();";
  // On the terminal, what does not fit goes through the pager.
  std::optional<PagedOutput> paged;
  // Paging needs all four: switched on, a source that is interactive (files included from the
  // prompt are too), no \o file in force, and a real terminal.
  if (pager_ && source.interactive && out_ == terminalOut_ && isatty(fileno(out_))) {
    std::string command = PagedOutput::Command();
    if (!command.empty()) paged.emplace(out_, std::move(command));
  }
  // From here the statement's output goes to out, not out_: it may be the pager's stream, which
  // lives only until paged is reset below.
  FILE* out = paged && paged->file() ? paged->file() : out_;
  // May be null; then there is nothing to format rows with, and the raw handler below writes the
  // reply's bytes instead.
  std::unique_ptr<Printer> printer = MakePrinter(options_.output, out, InterruptPending);
  std::vector<std::string> errors;
  bool cancelled = false;
  size_t rows = 0;
  std::string changed;
  size_t set = 0;
  vorn::ReplyHandlers h;
  h.row = [&](const vorn::RowView& row) {
    // Quitting the pager counts as a cancel just as Ctrl-C does, since further rows would be
    // dropped anyway.
    if (InterruptPending() || (paged && paged->gone())) {
      cancelled = true;
      return false;
    }
    // With changes set the statement itself has no RETURNING and so gives no rows; the row seen
    // here is the one from SELECT changes(). It is kept for the line below instead of being
    // printed as a table.
    if (changes) {
      changed = std::string(row.Text(0));
      return true;
    }
    rows++;
    // Each result set of a request is printed under its own columns, as the
    // sqlite3 shell prints each statement's.
    if (printer && row.set != set) {
      // The old printer has to finish its set before the new one starts, because the new set may
      // have other columns and widths.
      printer->End();
      printer = MakePrinter(options_.output, out, InterruptPending);
      set = row.set;
    }
    if (printer) printer->Row(row);
    return true;
  };
  // Errors are collected and reported after the printer has ended and the pager has closed, so
  // they don't land in the middle of the rows.
  h.error = [&](const std::string& m) { errors.push_back(m); };
  if (!printer) {
    h.raw = [&](std::string_view bytes) {
      if (InterruptPending()) {
        cancelled = true;
        return;
      }
      fwrite(bytes.data(), 1, bytes.size(), out);
    };
  }
  // Starts after any reconnect, so that is not counted. Rows are printed inside the handlers, so
  // the time does include that printing.
  const long long t0 = ClockNowUs();
  vorn::Outcome outcome;
  std::atomic<bool> cancelSent{false};
  {
    // Ctrl-C asks the server to stop the statement, from a thread of its
    // own: the reply may be silent for as long as the statement runs. The
    // request needs a connection of its own, which may take a while; it
    // runs detached, on copies, so the prompt never waits for it.
    // Each Ctrl-C sends one, so one that came before the statement began can
    // be followed by another.
    InterruptWatch watch([&] {
      if (!conn_->cancellable()) return;
      // Atomic because the watch's callback sets it while this thread is busy in Stream.
      cancelSent = true;
      // The options, id and key are copied into the thread, which may outlive this call and even
      // this connection; it must not refer to conn_ or to locals.
      std::thread([o = conn_->options(), id = conn_->cancelId(), key = conn_->cancelKey()] {
        vorn::Connection::SendCancel(o, id, key);
      }).detach();
    });
    // The watch lives just as long as this call. Its callback uses conn_, so it has to be gone
    // before a later statement can replace the connection.
    outcome = conn_->Stream(text, h);
  }
  // Microseconds to milliseconds: 1500 us is shown as 1.500 ms.
  double ms = (ClockNowUs() - t0) / 1000.0;
  // Catches a Ctrl-C after which no further row or byte arrived, so that no handler had the chance
  // to notice it.
  if (InterruptPending()) cancelled = true;
  if (printer) printer->End();
  // Said only for statements that can return rows, and only when nothing went wrong; a CREATE,
  // say, stays silent.
  if (grid && rows == 0 && !changes && errors.empty() && outcome == vorn::kOk &&
      (verb == "SELECT" || verb == "WITH" || verb == "VALUES" || verb == "PRAGMA" ||
       HoldsKeyword(s.text, "RETURNING"))) {
    fprintf(out, "(0 rows)\n");
  }
  // Prints the verb and the count, such as "UPDATE 3".
  if (!changed.empty()) fprintf(out, "%s %s\n", verb.c_str(), changed.c_str());
  if (timing_) fprintf(out, "Time: %.3f ms\n", ms);
  // Closing the pager's stream shows what is held or waits until the user quits the pager. It must
  // come after the last write to out, which is invalid from here on, and before the messages to
  // err_, which would otherwise run into the pager's screen.
  paged.reset();
  fflush(out_);
  // TakeInterrupt stands first so that it is called even when cancelled is already true; the other
  // way round the || would skip it and the interrupt would still be pending for the next
  // statement.
  const bool interrupted = TakeInterrupt() || cancelled;
  if (interrupted && cancelSent) {
    // The server's own word for the stop is no error of the user's.
    bool stopped = false;
    // Just one "interrupted" is taken out; any other error the server sent is still reported
    // below.
    for (size_t i = 0; i < errors.size(); i++) {
      if (errors[i] == "interrupted") {
        errors.erase(errors.begin() + static_cast<long>(i));
        stopped = true;
        break;
      }
    }
    // The terminal echoed "^C" where the cursor stood.
    if (rows == 0 && source.interactive) fputs("\n", err_);
    fprintf(err_, stopped ? "Cancelled: the server stopped the statement.\n"
                          : "Cancelled: the rest of the reply was read and dropped.\n");
  } else if (interrupted) {
    fprintf(err_, "Cancelled: the rest of the reply was read and dropped.\n");
  }
  fflush(err_);
  // A statement that failed does not change the mark: a refused BEGIN opens nothing, and a refused
  // COMMIT may leave the transaction open.
  if (outcome == vorn::kOk && errors.empty()) NoteTransaction(verb, s.text);
  // The server's transaction cannot be continued once its connection is lost.
  if (conn_->broken()) inTransaction_ = false;
  bool goOn = true;
  // Failure stands left of && so that each message is printed, even after an earlier one has
  // already decided to stop.
  for (const std::string& m : errors) goOn = Failure(source, s.line, m) && goOn;
  if (outcome != vorn::kOk && outcome != vorn::kServerError) {
    // Covers failures of the connection or the request, which have no text from the server. A
    // server error normally has its messages printed above; the branch below speaks up when there
    // were none, unless it was the user's own cancel.
    goOn = Failure(source, s.line, vorn::OutcomeText(outcome)) && goOn;
  } else if (outcome == vorn::kServerError && errors.empty() && !(interrupted && cancelSent)) {
    goOn = Failure(source, s.line, "the server reported an error") && goOn;
  }
  return goOn;
}

// Follows the transaction from the statement's first word, for the prompt's '*' and for \copy,
// which must not BEGIN inside an open one. In SQLite a SAVEPOINT outside a transaction opens one,
// and ROLLBACK TO goes back to a savepoint but leaves the transaction open.
void Shell::NoteTransaction(const std::string& verb, const std::string& text) {
  if (verb == "BEGIN" || (verb == "SAVEPOINT" && !inTransaction_)) {
    inTransaction_ = true;
  } else if (verb == "COMMIT" || verb == "END" ||
             (verb == "ROLLBACK" && !HoldsKeyword(text, "TO"))) {
    inTransaction_ = false;
  }
}

// Asks the server for its version and prints it with what the connection knows about itself. A
// reply without the expected key leaves the version as "unknown".
void Shell::ShowConnection() {
  if (!EnsureConnected()) return;
  std::string version;
  vorn::ReplyHandlers h;
  h.raw = [&version](std::string_view b) { version.append(b); };
  conn_->Command("VER", h);
  conn_->Command("ID", vorn::ReplyHandlers());
  const std::string key = ":PPRAGMA VER ";
  size_t at = version.find(key);
  std::string server = "unknown";
  if (at != std::string::npos) {
    // The value ends at a CR or an ETX byte. For ":PPRAGMA VER 1.2" followed by CR, at is 0, the
    // key is 13 long and endAt is 16, which leaves the 3 characters "1.2". With no end mark the
    // length is far too large and substr stops at the end of the text.
    size_t endAt = version.find_first_of(std::string("\r\3", 2), at);
    server = version.substr(at + key.size(), endAt - at - key.size());
  }
  // tlsInsecure says something only about a connection that uses TLS, so secure() is asked first.
  const char* over = !conn_->secure()       ? "plain TCP"
                     : options_.tlsInsecure ? "TLS, server certificate NOT checked"
                                            : "TLS, server certificate checked";
  fprintf(out_, "Connected to %s:%d as user '%s' (level %d, client %d) over %s, server %s.\n",
          options_.host.c_str(), options_.port, options_.user.c_str(), conn_->level(),
          conn_->clientId(), over, server.c_str());
}

// Both entries are read and compared before the server is contacted, so a typing mistake changes
// nothing.
void Shell::ChangePassword(const Source& source) {
  std::string first, second;
  if (!ReadPassword("New password: ", &first) || !ReadPassword("Repeat new password: ", &second)) {
    Failure(source, 0, "no terminal to ask for the password");
    return;
  }
  if (first != second) {
    Failure(source, 0, "the passwords differ; nothing was changed");
    return;
  }
  if (!EnsureConnected()) return;
  std::string why;
  if (conn_->ChangePassword(first, password_, &why) != vorn::kOk) {
    Failure(source, 0, "password not changed: " + why);
    return;
  }
  // Replaced only once the server has accepted the change, since a later reconnect logs in with
  // password_.
  password_ = first;
  fprintf(out_, "Password changed for user '%s'.\n", options_.user.c_str());
}

// Runs one backslash command. line comes trimmed from Feed and is split at its first blank: "\mode
// csv" gives "\mode" and "csv". Returns false when the input should not be read further, after \q
// or a failure under bail.
bool Shell::Meta(const std::string& line, const Source& source) {
  std::string cmd = line, arg;
  size_t sp = line.find_first_of(" \t");
  if (sp != std::string::npos) {
    cmd = line.substr(0, sp);
    arg = Trim(line.substr(sp));
  }
  if (cmd == "\\q") {
    quit_ = true;
    return false;
  }
  if (cmd == "\\?") {
    fputs(kMetaHelp, out_);
  } else if (cmd == "\\mode") {
    if (arg.empty()) {
      fprintf(out_, "%s\n", OutputModeName(options_.output.mode));
    } else if (ParseOutputMode(arg, &options_.output.mode)) {
      // Choosing a mode by name ends expanded display, so the next \x saves this mode and switches
      // to line output again.
      expanded_ = false;
    } else {
      return Failure(source, 0, "unknown mode '" + arg + "' (table, box, csv, json, line, raw)");
    }
  } else if (cmd == "\\timing") {
    if (arg == "on") {
      timing_ = true;
    } else if (arg == "off") {
      timing_ = false;
    } else if (arg.empty()) {
      timing_ = !timing_;
    } else {
      return Failure(source, 0, "\\timing takes on or off");
    }
    fprintf(out_, "Timing is %s.\n", timing_ ? "on" : "off");
  } else if (cmd == "\\i") {
    if (arg.empty()) return Failure(source, 0, "\\i needs a file name");
    if (source.depth >= kMaxIncludeDepth) return Failure(source, 0, "\\i nested too deeply");
    FILE* f = fopen(arg.c_str(), "r");
    if (f == nullptr) return Failure(source, 0, "cannot open '" + arg + "': " + strerror(errno));
    // The file has its own splitter, so an unfinished statement at the prompt is neither completed
    // by the file nor lost.
    StatementSplitter splitter;
    // Interactive is inherited: a file run from the prompt is paged and outlives errors as typed
    // lines do, while one run from a script obeys the bail option.
    Source inner{arg, source.depth + 1, source.interactive};
    bool goOn = true;
    // getline allocates and grows this buffer and uses it again for each line, so it is freed
    // once, after the loop.
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (goOn && !quit_ && (n = getline(&buf, &cap, f)) >= 0) {
      std::string l(buf, static_cast<size_t>(n));
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      goOn = Feed(l, &splitter, inner);
    }
    free(buf);
    fclose(f);
    // The last statement of a file may lack its ';'. It is not run after \q or a stop.
    if (goOn && !quit_) goOn = Finish(&splitter, inner);
    // \q inside a file ends the whole shell, so false goes up through every including file.
    if (quit_) return false;
    // At the prompt the shell goes on however the file ended; in a script the stop is passed to
    // whoever included it.
    return goOn || source.interactive;
  } else if (cmd == "\\tables") {
    // Goes through Execute, so the current mode, the pager and the timing apply as for a typed
    // statement.
    return Execute({"SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND "
                    "name NOT LIKE 'sqlite_%' ORDER BY name;",
                    0},
                   source);
  } else if (cmd == "\\schema") {
    // Matching tbl_name rather than name brings in the table's indexes as well.
    std::string where = arg.empty() ? "" : " AND tbl_name = " + SqlLiteral(arg);
    if (!EnsureConnected()) return Failure(source, 0, "not connected");
    // The statements, one per line, each ended by ';'.
    vorn::Result r;
    // SQLite stores no text for the indexes it makes by itself, hence the NULL test. "type DESC"
    // puts a table before its indexes, so the output can be run as a script in that order.
    vorn::Outcome o = conn_->Run("SELECT sql || ';' FROM sqlite_master WHERE sql IS NOT NULL" +
                                     where + " ORDER BY tbl_name, type DESC, name;",
                                 &r);
    for (const auto& row : r.rows) {
      if (row[0]) fprintf(out_, "%s\n", row[0]->c_str());
    }
    bool goOn = true;
    for (const std::string& m : r.errors) goOn = Failure(source, 0, m) && goOn;
    if (o != vorn::kOk && o != vorn::kServerError) goOn = Failure(source, 0, vorn::OutcomeText(o));
    if (!goOn) return false;
  } else if (cmd == "\\x") {
    if (!arg.empty() && arg != "on" && arg != "off")
      return Failure(source, 0, "\\x takes on or off");
    const bool on = arg.empty() ? !expanded_ : arg == "on";
    // The mode is saved only on a real change. With table mode, "\x on" twice and then "\x off"
    // ends in table mode again; saving each time would store line mode as the one to go back to.
    if (on && !expanded_) {
      modeBeforeExpanded_ = options_.output.mode;
      options_.output.mode = OutputMode::kLine;
    } else if (!on && expanded_) {
      options_.output.mode = modeBeforeExpanded_;
    }
    expanded_ = on;
    fprintf(out_, "Expanded display is %s.\n", on ? "on" : "off");
  } else if (cmd == "\\pager") {
    if (!arg.empty() && arg != "on" && arg != "off") {
      return Failure(source, 0, "\\pager takes on or off");
    }
    pager_ = arg.empty() ? !pager_ : arg == "on";
    fprintf(out_, "Pager is %s.\n", pager_ ? "on" : "off");
  } else if (cmd == "\\o") {
    // The former file is closed and output set back to the terminal before the new file is tried,
    // so a name that cannot be opened leaves out_ on the terminal and never on a closed stream.
    if (outFile_ != nullptr) fclose(outFile_);
    outFile_ = nullptr;
    out_ = terminalOut_;
    if (!arg.empty()) {
      outFile_ = fopen(arg.c_str(), "w");
      if (outFile_ == nullptr) {
        return Failure(source, 0, "cannot write '" + arg + "': " + strerror(errno));
      }
      out_ = outFile_;
    }
  } else if (cmd == "\\!") {
    // Text still buffered here would otherwise appear after the command's own output.
    fflush(out_);
    const char* sh = getenv("SHELL");
    const std::string command = arg.empty() ? (sh != nullptr && sh[0] ? sh : "/bin/sh") : arg;
    const int status = system(command.c_str());
    // The status of a plain shell session is ignored, since it is merely that of the last command
    // typed there.
    if (status != 0 && !arg.empty()) {
      // system returns a wait status, not an exit code: a command that exits with 1 gives 256,
      // which WEXITSTATUS turns back into 1. If a signal ended it, the raw status is shown.
      return Failure(source, 0,
                     "the command ended with status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status));
    }
  } else if (cmd == "\\d") {
    if (arg.empty()) return Meta("\\tables", source);
    return Describe(arg, source);
  } else if (cmd == "\\copy") {
    return Copy(arg, source);
  } else if (cmd == "\\conninfo") {
    ShowConnection();
  } else if (cmd == "\\password") {
    ChangePassword(source);
  } else {
    return Failure(source, 0, "unknown command '" + cmd + "'; \\? lists the commands");
  }
  fflush(out_);
  return true;
}

bool Shell::Describe(const std::string& table, const Source& source) {
  if (!EnsureConnected()) return Failure(source, 0, "not connected");
  vorn::Result r;
  const std::string name = SqlLiteral(table);
  vorn::Outcome o = conn_->Run(
      "SELECT 1 FROM sqlite_master WHERE name = " + name + " AND type IN ('table', 'view');", &r);
  if (o != vorn::kOk) {
    return Failure(source, 0, r.errors.empty() ? vorn::OutcomeText(o) : r.errors.front());
  }
  if (r.rows.empty()) return Failure(source, 0, "no table or view named '" + table + "'");
  // pk is the column's place in the primary key, counted from 1, and 0 outside it; with PRIMARY
  // KEY (a, b) both columns are marked.
  return Execute({"SELECT name AS \"Column\", type AS \"Type\", CASE WHEN \"notnull\" THEN "
                  "'not null' ELSE '' END AS \"Nullable\", coalesce(dflt_value, '') AS "
                  "\"Default\", CASE WHEN pk > 0 THEN 'primary key' ELSE '' END AS \"Key\" FROM "
                  "pragma_table_info(" +
                      name + ") ORDER BY cid;",
                  0},
                 source);
}

// Parses and connects before either direction opens its file, so a mistyped command or a missing
// server does not empty an existing target.
bool Shell::Copy(const std::string& arg, const Source& source) {
  CopySpec spec;
  std::string why;
  if (!ParseCopy(arg, &spec, &why)) return Failure(source, 0, why);
  if (!EnsureConnected()) return Failure(source, 0, "not connected");
  return spec.from ? CopyFrom(spec, source) : CopyTo(spec, source);
}

// Writes each row to the file as it arrives, without holding the table in memory. Opening with "w"
// empties the file before the statement is sent.
bool Shell::CopyTo(const CopySpec& spec, const Source& source) {
  FILE* f = fopen(spec.file.c_str(), "w");
  if (f == nullptr)
    return Failure(source, 0, "cannot write '" + spec.file + "': " + strerror(errno));
  OutputSettings settings;
  settings.mode = spec.json ? OutputMode::kJson : OutputMode::kCsv;
  settings.header = spec.header;
  std::unique_ptr<Printer> printer = MakePrinter(settings, f);
  size_t rows = 0;
  std::vector<std::string> errors;
  vorn::ReplyHandlers h;
  h.row = [&](const vorn::RowView& row) {
    printer->Row(row);
    rows++;
    return true;
  };
  h.error = [&](const std::string& m) { errors.push_back(m); };
  // A query in parentheses is sent without them: "(SELECT 1)" is 10 long, and the 8 characters
  // from index 1 are "SELECT 1". Otherwise the source is a table to be read whole.
  const std::string sql = spec.source[0] == '(' ? spec.source.substr(1, spec.source.size() - 2)
                                                : "SELECT * FROM " + spec.source;
  const vorn::Outcome o = conn_->Stream(sql, h);
  // End may still write the closing part of the output, so it has to come before fclose.
  printer->End();
  // Buffered data may reach the disk only here, so a full disk can show up as a failed fclose. The
  // statement's own error is reported first when there are both.
  const bool written = fclose(f) == 0;
  if (o != vorn::kOk || !errors.empty()) {
    return Failure(source, 0, errors.empty() ? vorn::OutcomeText(o) : errors.front());
  }
  if (!written) return Failure(source, 0, "cannot write '" + spec.file + "': " + strerror(errno));
  fprintf(out_, "COPY %zu\n", rows);
  return true;
}

// Loads a file in three steps: read it whole, turn each record into SQL literals, send them as
// INSERTs of many rows. The file is parsed completely before the first request, so a syntax error
// on its last line still sends nothing.
bool Shell::CopyFrom(const CopySpec& spec, const Source& source) {
  FILE* f = fopen(spec.file.c_str(), "rb");
  if (f == nullptr)
    return Failure(source, 0, "cannot open '" + spec.file + "': " + strerror(errno));
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  // Each row as "(literal, ...)" with the column list it needs (json rows
  // name theirs; csv rows fill the table's columns in order).
  std::vector<std::pair<std::string, std::string>> rows;
  std::string why;
  if (spec.json) {
    std::vector<JsonRow> objects;
    if (!ReadJsonRows(text, &objects, &why)) return Failure(source, 0, spec.file + ": " + why);
    for (const JsonRow& o : objects) {
      std::string names, values;
      for (const auto& [key, literal] : o) {
        // The first key opens the parenthesis and later ones add a comma; the closing one is added
        // below. Two keys a and b with values 1 and 2 give a column list of two names and "(1,
        // 2)".
        names += (names.empty() ? "(" : ", ") + SqlName(key);
        values += (values.empty() ? "(" : ", ") + literal;
      }
      // An object without keys has no columns to insert, so it is skipped and not counted.
      if (names.empty()) continue;
      rows.emplace_back(names + ")", values + ")");
    }
  } else {
    std::vector<std::vector<vorn::Value>> records;
    if (!ReadCsv(text, &records, &why)) return Failure(source, 0, spec.file + ": " + why);
    // With a header the first record is left out. An empty file is fine: the index starts at 1,
    // which is already past the 0 records.
    for (size_t i = spec.header ? 1 : 0; i < records.size(); i++) {
      std::string values;
      for (const vorn::Value& v : records[i])
        values += (values.empty() ? "(" : ", ") + SqlLiteral(v);
      rows.emplace_back("", values + ")");
    }
  }
  // Requests of up to about 256 KiB, in one transaction unless one is open
  // (and the level allows it), so a failure leaves the table as it was.
  const bool own = !inTransaction_ && (conn_->level() & kLevelTransactions);
  vorn::Result r;
  if (own && conn_->Run("BEGIN", &r) != vorn::kOk) {
    return Failure(source, 0, r.errors.empty() ? "BEGIN failed" : r.errors.front());
  }
  size_t done = 0;
  std::string failure;
  for (size_t i = 0; i < rows.size() && failure.empty();) {
    std::string sql;
    // One INSERT has one column list, so a batch ends where the next row names other columns. If
    // the first 3 of 5 rows agree, k stops at 3, done becomes 3 and the next batch starts at row
    // 3.
    const std::string& names = rows[i].first;
    sql = "INSERT INTO " + spec.source + names + " VALUES " + rows[i].second;
    size_t k = i + 1;
    // The size is tested before a row is added, so a request can pass 262144 bytes by its last
    // row, and a single row larger than that still goes out by itself.
    while (k < rows.size() && rows[k].first == names && sql.size() < 256 * 1024) {
      sql += ", " + rows[k].second;
      k++;
    }
    const vorn::Outcome o = conn_->Run(sql + ";", &r);
    if (o == vorn::kRefused) {
      failure = "a value holds an ETX or NUL byte, which a request cannot carry";
    } else if (o != vorn::kOk) {
      failure = r.errors.empty() ? vorn::OutcomeText(o) : r.errors.front();
    } else {
      // Counted only after the server accepted the batch, so done is right for the message when a
      // later one fails.
      done += k - i;
    }
    i = k;
  }
  if (own) conn_->Run(failure.empty() ? "COMMIT" : "ROLLBACK", &r);
  if (!failure.empty()) {
    // Without a transaction of its own, the batches accepted before the failure are not undone, so
    // the message gives their count.
    return Failure(
        source, 0,
        failure + (own ? " (nothing was loaded)" : " (" + std::to_string(done) + " rows loaded)"));
  }
  fprintf(out_, "COPY %zu\n", done);
  return true;
}

// Opens the user's editor and then feeds the saved text to the splitter as if it had been typed.
// Returns false when a line of it ends the input.
bool Shell::Edit(const std::string& arg, StatementSplitter* splitter, const Source& source) {
  // The file to edit: the one named, or a scratch file with the statement
  // being typed (or, with none, the last one run).
  std::string path = arg;
  bool scratch = arg.empty();
  if (scratch) {
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") + "/vornsh-XXXXXX.sql";
    // mkstemps writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    // The 4 is the length of ".sql", which has to stay behind them.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0)
      return Failure(source, 0, std::string("cannot make a scratch file: ") + strerror(errno));
    path = name.data();
    // Taken out of the splitter, not just read: the edited text is fed back in below and would
    // otherwise follow the unedited one. It happens after the file was made, so a failure to make
    // it leaves the statement pending.
    StatementSplitter::Statement pending = splitter->TakeRest();
    const std::string& body = pending.text.empty() ? lastStatement_ : pending.text;
    const std::string text = body.empty() ? "" : body + "\n";
    const bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!wrote) {
      unlink(path.c_str());
      return Failure(source, 0, "cannot write the scratch file");
    }
  }
  const char* editor = getenv("VISUAL");
  if (editor == nullptr || editor[0] == '\0') editor = getenv("EDITOR");
  if (editor == nullptr || editor[0] == '\0') editor = "vi";
  // The name goes to the editor as one word of the system's shell.
  std::string quoted = "'";
  // Inside single quotes only the quote itself is special to the shell; it is written as close,
  // escaped quote, open. The name o'k becomes 'o'\''k'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const int status = system((std::string(editor) + " " + quoted).c_str());
  std::string text;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  // The text is in memory by now, so the scratch file goes before the status is looked at and is
  // left behind in neither case. A file the user named is kept.
  if (scratch) unlink(path.c_str());
  // Leaving the editor with a failure status is a way to call the edit off: none of the text is
  // run.
  if (status != 0) return Failure(source, 0, std::string("the editor ") + editor + " failed");
  // What was written is typed in, line by line: complete statements run, the
  // rest stays pending for the prompt.
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Going through Feed means that backslash commands in the edited text work too.
    if (!Feed(line, splitter, source)) return false;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return true;
}

// Takes one line without its line end, from whatever source, and either runs it as a command or
// adds it to the statement being built. Returns false when the caller should stop reading: after
// quitting, or when Failure says so.
bool Shell::Feed(const std::string& line, StatementSplitter* splitter, const Source& source) {
  std::string trimmed = Trim(line);
  // A command may begin any line, also one inside an unfinished statement,
  // which then stays pending behind it.
  if (!trimmed.empty() && trimmed[0] == '\\') {
    // Handled here because Edit needs the splitter, which Meta does not get. The blank in the
    // comparison keeps longer words that begin with "\e" from matching.
    if (trimmed == "\\e" || trimmed.compare(0, 3, "\\e ") == 0) {
      return Edit(Trim(trimmed.substr(2)), splitter, source);
    }
    return Meta(trimmed, source);
  }
  // The sqlite3 shell's dot-commands and psql's words, at the start of a
  // statement.
  if (splitter->Idle()) {
    // Trailing semicolons are ignored, so "quit;" works like "quit".
    std::string word = trimmed;
    while (!word.empty() && word.back() == ';') word.pop_back();
    if (word == "quit" || word == "exit" || word == ".quit" || word == ".exit" || word == ".q") {
      quit_ = true;
      return false;
    }
    if (word == "help" || word == ".help") {
      fputs(kHelpHint, out_);
      fflush(out_);
      return true;
    }
    // The dot is exchanged for a backslash and the argument is kept: ".schema t" runs as "\schema
    // t".
    if (word.compare(0, 7, ".tables") == 0 || word.compare(0, 7, ".schema") == 0) {
      return Meta("\\" + word.substr(1), source);
    }
    if (!word.empty() && word[0] == '.') {
      return Failure(source, 0, "vornsh's commands begin with a backslash: \\? lists them");
    }
  }
  std::vector<StatementSplitter::Statement> done;
  // The line goes in untrimmed, since its blanks may belong to a string that spans lines. One line
  // can complete several statements, which then run in order.
  splitter->AddLine(line, &done);
  for (const auto& s : done) {
    if (!Execute(s, source)) return false;
  }
  return true;
}

// Called at the end of an input to run what is left in the splitter, so the last statement needs
// no ';'.
bool Shell::Finish(StatementSplitter* splitter, const Source& source) {
  StatementSplitter::Statement rest = splitter->TakeRest();
  if (rest.text.empty()) return true;
  return Execute(rest, source);
}

// Reads a stream to its end or until Feed says stop. The stream stays open for the caller to
// close; name goes before error messages.
bool Shell::RunScript(FILE* in, const std::string& name) {
  StatementSplitter splitter;
  Source source{name, 0, false};
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  bool goOn = true;
  while (goOn && (n = getline(&buf, &cap, in)) >= 0) {
    // Built from the length getline returned, so a NUL byte in the line does not cut it short.
    std::string line(buf, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    goOn = Feed(line, &splitter, source);
  }
  free(buf);
  // A statement left unfinished when \q was read is dropped, not run.
  if (goOn && !quit_) goOn = Finish(&splitter, source);
  return goOn;
}

// Works as RunScript does, on text held in memory. The source has no name, so errors are printed
// without a position.
bool Shell::RunText(const std::string& text) {
  StatementSplitter splitter;
  Source source{"", 0, false};
  size_t at = 0;
  bool goOn = true;
  // "a;\nb" is fed as "a;" and "b": after the line break at 2, at is 3, no further break is found
  // and the loop ends. The <= lets a text that ends in a line break feed one last empty line,
  // which is harmless.
  while (goOn && at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    goOn = Feed(line, &splitter, source);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  if (goOn && !quit_) goOn = Finish(&splitter, source);
  return goOn;
}

// "=> " asks for a new statement and "-> " for more of the current one; inside a transaction the
// latter reads "user@host:5000*-> ".
std::string Shell::Prompt(bool continuation) const {
  // A '*' while a transaction is open, as psql marks it.
  return options_.user + "@" + options_.host + ":" + std::to_string(options_.port) +
         (inTransaction_ ? "*" : "") + (continuation ? "-> " : "=> ");
}

// Fills names_ for completion with tables, views and columns. It never connects by itself:
// pressing Tab on a lost connection simply offers no names.
void Shell::LoadNames() {
  names_.clear();
  // Set before the queries, so that a failure is not tried again at each Tab. A new connection or
  // a CREATE, DROP or ALTER clears it.
  namesLoaded_ = true;
  if (conn_ == nullptr || conn_->broken()) return;
  // Columns need the table-valued pragma, which a low level may not read:
  // then the tables alone.
  for (const char* sql :
       {"SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE "
        "'sqlite_%';",
        "SELECT DISTINCT p.name FROM sqlite_master AS m, pragma_table_info(m.name) AS p WHERE "
        "m.type IN ('table', 'view') AND m.name NOT LIKE 'sqlite_%';"}) {
    vorn::Result r;
    // A query that fails is passed over, and the names from the other one are kept.
    if (conn_->Run(sql, &r) != vorn::kOk) continue;
    for (const auto& row : r.rows) {
      if (row[0]) names_.push_back(*row[0]);
    }
  }
}

// Returns the sorted candidates for a word. One that begins with a backslash or a dot is matched
// with the commands alone; any other with the database's names and SQLite's keywords.
std::vector<std::string> Shell::Complete(const std::string&, const std::string& word) {
  static const char* const kMeta[] = {
      "\\q", "\\?", "\\mode", "\\x",      "\\timing", "\\pager", "\\o",        "\\i",
      "\\e", "\\!", "\\d",    "\\tables", "\\schema", "\\copy",  "\\conninfo", "\\password"};
  static const char* const kDot[] = {".tables", ".schema", ".quit", ".exit", ".help"};
  // Compares without regard to case. The casts are needed because tolower is undefined for
  // negative values, which a plain char can hold for bytes above 127.
  auto starts = [&word](std::string_view c) {
    if (c.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); i++) {
      if (tolower(static_cast<unsigned char>(c[i])) !=
          tolower(static_cast<unsigned char>(word[i]))) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::string> found;
  if (!word.empty() && (word[0] == '\\' || word[0] == '.')) {
    for (const char* m : kMeta) {
      if (word[0] == '\\' && starts(m)) found.push_back(m);
    }
    for (const char* d : kDot) {
      if (word[0] == '.' && starts(d)) found.push_back(d);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // Loaded at the first completion that needs names, so a session that never completes any sends
  // no extra queries.
  if (!namesLoaded_) LoadNames();
  for (const std::string& n : names_) {
    if (starts(n)) found.push_back(n);
  }
  // An empty word matches everything; the names are offered then, but the whole keyword list is
  // not.
  if (!word.empty()) {
    // SQL words in the case the word was begun in.
    bool lower = false;
    // One small letter is enough: "Sel" is completed to "select", "SEL" to "SELECT".
    for (char c : word) lower = lower || (c >= 'a' && c <= 'z');
    for (int i = 0; i < sqlite3_keyword_count(); i++) {
      const char* k = nullptr;
      int n = 0;
      if (sqlite3_keyword_name(i, &k, &n) != SQLITE_OK) continue;
      // SQLite gives the keyword as a pointer and a length, without a terminating NUL, so the
      // length must be used.
      std::string keyword(k, static_cast<size_t>(n));
      if (!starts(keyword)) continue;
      if (lower) {
        for (char& c : keyword) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }
      found.push_back(keyword);
    }
  }
  std::sort(found.begin(), found.end());
  // A name can come up more than once, as a table and as a column, or as a keyword. unique removes
  // only neighbours, so it relies on the sort before it.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// The prompt's loop. It needs a successful Connect before it, since the greeting reads conn_
// directly. It ends on a quit command or at the end of input.
void Shell::RunInteractive() {
  InstallInterruptFlag();
  const char* home = getenv("HOME");
  std::string history =
      home != nullptr && home[0] != '\0' ? std::string(home) + "/.vornsh_history" : "";
  std::unique_ptr<LineEditor> editor = LineEditor::Open("vornsh", history);
  pager_ = isatty(fileno(terminalOut_));
  // Without a line editor, standard input is read as a script: no prompt, no paging, and the bail
  // option applies.
  if (editor == nullptr) {
    RunScript(stdin, "<stdin>");
    return;
  }
  editor->SetCompletion([this](const std::string& before, const std::string& word) {
    return Complete(before, word);
  });
  fprintf(out_, "vornsh %s: connected to %s:%d as %s (level %d). Type \\? for help, \\q to quit.\n",
          kVornVersion, options_.host.c_str(), options_.port, options_.user.c_str(),
          conn_->level());
  fflush(out_);
  StatementSplitter splitter;
  Source source{"", 0, true};
  // The lines of the statement being typed: once it is complete they go
  // into the history as one entry, so recalling it brings all of it back.
  std::string typed;
  while (!quit_) {
    std::string line;
    LineEditor::Read r = editor->ReadLine(Prompt(!splitter.Idle()), &line);
    // Ctrl-C at the prompt drops both copies of the statement, the splitter's and the one meant
    // for the history, so they stay in step.
    if (r == LineEditor::kInterrupted) {
      splitter.Clear();
      typed.clear();
      fputs("\n", out_);
      fflush(out_);
      continue;
    }
    // Unlike in a script, an unfinished statement is not run when the input ends here.
    if (r == LineEditor::kEnd) {
      fputs("\n", out_);
      break;
    }
    if (!typed.empty()) typed += line.find("--") == std::string::npos ? " " : "\n";
    typed += line;
    // The result is not needed: at the prompt an error never ends the loop, and quitting is seen
    // through quit_.
    Feed(line, &splitter, source);
    if (splitter.Idle()) {
      editor->Remember(Trim(typed));
      typed.clear();
    }
  }
  fflush(out_);
}

// Sets up one session and picks its input: an option's text first, then a file, then the prompt,
// else standard input. Without a session, or when the file cannot be opened, it returns
// kShellNoSession.
int ShellMain(const ShellOptions& options) {
  bool interactive = !options.command && !options.file && isatty(STDIN_FILENO);
  std::string password;
  // A variable that is set but empty counts as an empty password, and nothing is asked.
  if (const char* p = getenv("VORNHOLD_PASSWORD"); p != nullptr) {
    password = p;
  } else if (!ReadPassword("Password for " + options.user + ": ", &password)) {
    password.clear();  // no terminal: a user without a password can still log in
  }
  Shell shell(options, password, stdout, stderr);
  // The password's copy here is no longer needed.
  memset(password.data(), 0, password.size());
  if (!shell.Connect()) return kShellNoSession;
  if (options.command) {
    // The result is dropped here and for scripts, because it only tells whether reading went on;
    // the exit status comes from ExitStatus below.
    shell.RunText(*options.command);
  } else if (options.file && *options.file != "-") {
    FILE* f = fopen(options.file->c_str(), "r");
    if (f == nullptr) {
      fprintf(stderr, "vornsh: cannot open '%s': %s\n", options.file->c_str(), strerror(errno));
      return kShellNoSession;
    }
    shell.RunScript(f, *options.file);
    fclose(f);
  } else if (interactive) {
    shell.RunInteractive();
    // A session at the prompt ends with kShellOk even if statements in it failed, as the user has
    // already seen those errors.
    return kShellOk;
  } else {
    // Reached when standard input is not a terminal, and also for the file name "-", even on a
    // terminal.
    shell.RunScript(stdin, "<stdin>");
  }
  return shell.ExitStatus();
}
