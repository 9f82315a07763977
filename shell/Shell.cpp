#include "Shell.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "Clock.h"
#include "Output.h"
#include "Terminal.h"
#include "Wire.h"

namespace {

const int kMaxIncludeDepth = 16;
const int kDefaultConnectSeconds = 10;
const int kDefaultReplySeconds = 60;

std::string Trim(const std::string& t) {
  size_t a = t.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = t.find_last_not_of(" \t\r\n");
  return t.substr(a, b - a + 1);
}

// An SQL text literal for s.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += '\'';
    q += c;
  }
  return q + "'";
}

const char kMetaHelp[] =
    "  \\q               quit (Ctrl-D too)\n"
    "  \\?               this list\n"
    "  \\mode [MODE]     show or set the output mode: table, box, csv, json, line, raw\n"
    "  \\timing [on|off] show the time each request takes (toggles without an argument)\n"
    "  \\i FILE          run the statements of FILE\n"
    "  \\tables          list the tables and views\n"
    "  \\schema [TABLE]  show the CREATE statements (of TABLE and its indexes)\n"
    "  \\conninfo        show the connection\n"
    "  \\password        change your password (asked twice, without echo)\n"
    "Statements end with ';' and may span lines; Ctrl-C drops the statement being\n"
    "typed, or stops printing a reply (the rest is read and dropped).\n";

}  // namespace

Shell::Shell(const ShellOptions& options, std::string password, FILE* out, FILE* err)
    : options_(options), password_(std::move(password)), out_(out), err_(err) {}

bool Shell::Connect() {
  vorn::ConnectOptions o;
  o.host = options_.host;
  o.port = options_.port;
  o.user = options_.user;
  o.password = password_;
  int connectS = options_.timeoutSeconds > 0 ? options_.timeoutSeconds : kDefaultConnectSeconds;
  int replyS = options_.timeoutSeconds > 0 ? options_.timeoutSeconds : kDefaultReplySeconds;
  o.connectTimeoutMs = connectS * 1000;
  o.replyTimeoutMs = replyS * 1000;
  o.tls = options_.tls;
  o.tlsCaFile = options_.tlsCaFile;
  o.tlsInsecure = options_.tlsInsecure;
  o.tlsCertFile = options_.tlsCertFile;
  o.tlsKeyFile = options_.tlsKeyFile;
  std::string why;
  conn_ = vorn::Connection::Open(o, &why);
  if (conn_ == nullptr) {
    fprintf(err_, "vornsh: %s\n", why.c_str());
    return false;
  }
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

bool Shell::EnsureConnected() {
  if (conn_ != nullptr && !conn_->broken()) return true;
  if (conn_ != nullptr) fprintf(err_, "vornsh: connecting afresh\n");
  return Connect();
}

bool Shell::Failure(const Source& source, int line, const std::string& message) {
  failed_ = true;
  if (source.name.empty()) {
    fprintf(err_, "ERROR: %s\n", message.c_str());
  } else {
    fprintf(err_, "%s:%d: ERROR: %s\n", source.name.c_str(), line, message.c_str());
  }
  fflush(err_);
  return !options_.bail || source.interactive;
}

bool Shell::Execute(const StatementSplitter::Statement& s, const Source& source) {
  if (s.text.empty()) return true;
  if (s.text.compare(0, 9, ":PPRAGMA ") == 0) {
    return Failure(source, s.line,
                   "in-band commands are not sent from the shell; see \\? for what it offers");
  }
  if (!EnsureConnected()) {
    return Failure(source, s.line, "not connected");
  }
  std::unique_ptr<Printer> printer = MakePrinter(options_.output, out_, InterruptPending);
  std::vector<std::string> errors;
  bool cancelled = false;
  size_t set = 0;
  vorn::ReplyHandlers h;
  h.row = [&](const vorn::RowView& row) {
    if (InterruptPending()) {
      cancelled = true;
      return false;
    }
    // Each result set of a request is printed under its own columns, as the
    // sqlite3 shell prints each statement's.
    if (printer && row.set != set) {
      printer->End();
      printer = MakePrinter(options_.output, out_, InterruptPending);
      set = row.set;
    }
    if (printer) printer->Row(row);
    return true;
  };
  h.error = [&](const std::string& m) { errors.push_back(m); };
  if (!printer) {
    h.raw = [&](std::string_view bytes) {
      if (InterruptPending()) {
        cancelled = true;
        return;
      }
      fwrite(bytes.data(), 1, bytes.size(), out_);
    };
  }
  const long long t0 = ClockNowUs();
  vorn::Outcome outcome = conn_->Stream(s.text, h);
  double ms = (ClockNowUs() - t0) / 1000.0;
  if (printer && !cancelled) printer->End();
  if (InterruptPending()) cancelled = true;
  fflush(out_);
  if (TakeInterrupt() || cancelled) {
    fprintf(err_, "Cancelled: the rest of the reply was read and dropped.\n");
  }
  if (timing_) fprintf(out_, "Time: %.3f ms\n", ms);
  fflush(out_);
  bool goOn = true;
  for (const std::string& m : errors) goOn = Failure(source, s.line, m) && goOn;
  if (outcome != vorn::kOk && outcome != vorn::kServerError) {
    goOn = Failure(source, s.line, vorn::OutcomeText(outcome)) && goOn;
  } else if (outcome == vorn::kServerError && errors.empty()) {
    goOn = Failure(source, s.line, "the server reported an error") && goOn;
  }
  return goOn;
}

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
    size_t endAt = version.find_first_of(std::string("\r\3", 2), at);
    server = version.substr(at + key.size(), endAt - at - key.size());
  }
  const char* over = !conn_->secure()       ? "plain TCP"
                     : options_.tlsInsecure ? "TLS, server certificate NOT checked"
                                            : "TLS, server certificate checked";
  fprintf(out_, "Connected to %s:%d as user '%s' (level %d, client %d) over %s, server %s.\n",
          options_.host.c_str(), options_.port, options_.user.c_str(), conn_->level(),
          conn_->clientId(), over, server.c_str());
}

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
  password_ = first;
  fprintf(out_, "Password changed for user '%s'.\n", options_.user.c_str());
}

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
    } else if (!ParseOutputMode(arg, &options_.output.mode)) {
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
    StatementSplitter splitter;
    Source inner{arg, source.depth + 1, source.interactive};
    bool goOn = true;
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
    if (goOn && !quit_) goOn = Finish(&splitter, inner);
    if (quit_) return false;
    return goOn || source.interactive;
  } else if (cmd == "\\tables") {
    return Execute({"SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND "
                    "name NOT LIKE 'sqlite_%' ORDER BY name;",
                    0},
                   source);
  } else if (cmd == "\\schema") {
    std::string where = arg.empty() ? "" : " AND tbl_name = " + Quote(arg);
    if (!EnsureConnected()) return Failure(source, 0, "not connected");
    // The statements, one per line, each ended by ';'.
    vorn::Result r;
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

bool Shell::Feed(const std::string& line, StatementSplitter* splitter, const Source& source) {
  std::string trimmed = Trim(line);
  if (splitter->Idle() && !trimmed.empty() && trimmed[0] == '\\') {
    splitter->Clear();
    return Meta(trimmed, source);
  }
  std::vector<StatementSplitter::Statement> done;
  splitter->AddLine(line, &done);
  for (const auto& s : done) {
    if (!Execute(s, source)) return false;
  }
  return true;
}

bool Shell::Finish(StatementSplitter* splitter, const Source& source) {
  StatementSplitter::Statement rest = splitter->TakeRest();
  if (rest.text.empty()) return true;
  return Execute(rest, source);
}

bool Shell::RunScript(FILE* in, const std::string& name) {
  StatementSplitter splitter;
  Source source{name, 0, false};
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  bool goOn = true;
  while (goOn && (n = getline(&buf, &cap, in)) >= 0) {
    std::string line(buf, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    goOn = Feed(line, &splitter, source);
  }
  free(buf);
  if (goOn && !quit_) goOn = Finish(&splitter, source);
  return goOn;
}

bool Shell::RunText(const std::string& text) {
  StatementSplitter splitter;
  Source source{"", 0, false};
  size_t at = 0;
  bool goOn = true;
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

std::string Shell::Prompt(bool continuation) const {
  return options_.user + "@" + options_.host + ":" + std::to_string(options_.port) +
         (continuation ? "-> " : "=> ");
}

void Shell::RunInteractive() {
  InstallInterruptFlag();
  const char* home = getenv("HOME");
  std::string history =
      home != nullptr && home[0] != '\0' ? std::string(home) + "/.vornsh_history" : "";
  std::unique_ptr<LineEditor> editor = LineEditor::Open("vornsh", history);
  if (editor == nullptr) {
    RunScript(stdin, "<stdin>");
    return;
  }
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
    if (r == LineEditor::kInterrupted) {
      splitter.Clear();
      typed.clear();
      fputs("\n", out_);
      fflush(out_);
      continue;
    }
    if (r == LineEditor::kEnd) {
      fputs("\n", out_);
      break;
    }
    if (!typed.empty()) typed += line.find("--") == std::string::npos ? " " : "\n";
    typed += line;
    Feed(line, &splitter, source);
    if (splitter.Idle()) {
      editor->Remember(Trim(typed));
      typed.clear();
    }
  }
  fflush(out_);
}

int ShellMain(const ShellOptions& options) {
  bool interactive = !options.command && !options.file && isatty(STDIN_FILENO);
  std::string password;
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
    return kShellOk;
  } else {
    shell.RunScript(stdin, "<stdin>");
  }
  return shell.ExitStatus();
}
