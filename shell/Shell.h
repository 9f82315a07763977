// shell/: vornsh, the interactive shell, on the client library: the session
// (this header), its command line (ShellOptions.h, over host/Options.h),
// statement splitting (Statements.h), output modes (Output.h) and the
// terminal (Terminal.h).
//
// vornsh's session: the connection, the statements and meta-commands it
// runs, interactively or from a script, and the exit status.
#pragma once

#include <stdio.h>

#include <memory>
#include <string>

#include "ShellOptions.h"
#include "Statements.h"
#include "VornClient.h"

// Exit statuses.
enum ShellExit : int { kShellOk = 0, kShellFailed = 1, kShellNoSession = 2 };

class Shell {
 public:
  // out and err are borrowed and outlive the shell.
  Shell(const ShellOptions& options, std::string password, FILE* out, FILE* err);

  // Connects and logs in. False (with the message printed) when that fails
  // or the server refuses the log-in.
  bool Connect();
  // Runs the statements and meta-commands of in, named name in messages.
  // False when the run was stopped (\q, or --bail after a failure).
  bool RunScript(FILE* in, const std::string& name);
  // Runs text (-c) as a script.
  bool RunText(const std::string& text);
  // The interactive loop on the terminal, until \q or Ctrl-D.
  void RunInteractive();

  // kShellOk, or kShellFailed once any statement or command failed.
  int ExitStatus() const { return failed_ ? kShellFailed : kShellOk; }

 private:
  struct Source {
    std::string name;  // for messages ("FILE:LINE: ERROR: ..."); empty: no place
    int depth;         // \i nesting
    bool interactive;  // typed at the prompt: --bail does not apply
  };
  // Takes one input line. False when the input should stop.
  bool Feed(const std::string& line, StatementSplitter* splitter, const Source& source);
  // Runs what is left at the end of an input.
  bool Finish(StatementSplitter* splitter, const Source& source);
  bool Execute(const StatementSplitter::Statement& s, const Source& source);
  bool Meta(const std::string& line, const Source& source);
  bool Failure(const Source& source, int line, const std::string& message);
  bool EnsureConnected();
  std::string Prompt(bool continuation) const;
  void ShowConnection();
  void ChangePassword(const Source& source);

  ShellOptions options_;
  std::string password_;
  FILE* out_;
  FILE* err_;
  std::unique_ptr<vorn::Connection> conn_;
  bool failed_ = false;
  bool quit_ = false;
  bool timing_ = false;
};

// The whole program after its options are read: the exit status.
int ShellMain(const ShellOptions& options);
