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
#include <vector>

#include "ShellOptions.h"
#include "Statements.h"
#include "VornClient.h"

struct CopySpec;

// Exit statuses.
enum ShellExit : int { kShellOk = 0, kShellFailed = 1, kShellNoSession = 2 };

class Shell {
 public:
  // out and err are borrowed and outlive the shell.
  Shell(const ShellOptions& options, std::string password, FILE* out, FILE* err);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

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
  // \d TABLE: the table's columns.
  bool Describe(const std::string& table, const Source& source);
  // \copy and its two directions.
  bool Copy(const std::string& arg, const Source& source);
  bool CopyTo(const CopySpec& spec, const Source& source);
  bool CopyFrom(const CopySpec& spec, const Source& source);
  // \e: edits the pending statement (or FILE) and types the result in.
  bool Edit(const std::string& arg, StatementSplitter* splitter, const Source& source);
  bool Failure(const Source& source, int line, const std::string& message);
  bool EnsureConnected();
  std::string Prompt(bool continuation) const;
  void ShowConnection();
  // Tab completion: the candidates for word (LineEditor::Candidates).
  std::vector<std::string> Complete(const std::string& before, const std::string& word);
  // Reads the names of the tables, views and their columns for completion.
  void LoadNames();
  // Follows whether a transaction is open from a statement that succeeded.
  void NoteTransaction(const std::string& verb, const std::string& text);
  void ChangePassword(const Source& source);

  ShellOptions options_;
  std::string password_;
  FILE* out_;
  FILE* err_;
  std::unique_ptr<vorn::Connection> conn_;
  bool failed_ = false;
  bool quit_ = false;
  bool timing_ = false;
  bool inTransaction_ = false;  // as far as the statements typed tell
  FILE* terminalOut_;           // where results go without \o
  FILE* outFile_ = nullptr;     // \o FILE, owned
  bool expanded_ = false;       // \x
  OutputMode modeBeforeExpanded_ = OutputMode::kTable;
  bool pager_ = false;              // \pager; on by default on a terminal
  std::string lastStatement_;       // for \e with nothing typed
  std::vector<std::string> names_;  // tables, views and columns, for completion
  bool namesLoaded_ = false;        // names_ is current (until the schema changes)
};

// The whole program after its options are read: the exit status.
int ShellMain(const ShellOptions& options);
