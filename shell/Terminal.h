// What vornsh needs of the terminal: line editing with a history kept in a
// file (libedit), a password read without echo, and Ctrl-C as a request to
// cancel rather than an end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct editline;
struct history;

// Ctrl-C: while installed, SIGINT only raises a flag that the shell polls
// (TakeInterrupt clears it); reads from the terminal are interrupted by it.
void InstallInterruptFlag();
bool TakeInterrupt();
bool InterruptPending();

// While it lives, fn runs on a thread of its own at every Ctrl-C (once the
// interrupt flag is installed; otherwise never), so that a reply that is
// silent for a long time can still be acted on: vornsh sends a cancel
// request then. fn must not touch what the waiting thread uses. The
// destructor stops the thread and waits for it, so fn must return soon.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> fn);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::function<void()> fn_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

class LineEditor {
 public:
  enum Read { kLine, kInterrupted, kEnd };

  // An editor on the process's terminal (standard input and output), with
  // history loaded from historyPath (when it is not empty). Null when the
  // terminal cannot be set up.
  static std::unique_ptr<LineEditor> Open(const char* program, const std::string& historyPath);
  ~LineEditor();  // saves the history
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows prompt and reads one line (without its line end) into *line.
  // kInterrupted for Ctrl-C, kEnd for Ctrl-D on an empty line or the end
  // of input.
  Read ReadLine(const std::string& prompt, std::string* line);
  // Adds a line to the history (empty lines are not kept).
  void Remember(const std::string& line);

  // Tab completes the word before the cursor from what candidates gives
  // for it (before: the line up to the word; word: the word so far): one
  // candidate is put in whole with a blank after it, several by their
  // longest common start, and when that adds nothing they are listed.
  using Candidates =
      std::function<std::vector<std::string>(const std::string& before, const std::string& word)>;
  void SetCompletion(Candidates candidates);

 private:
  LineEditor() = default;
  static char* PromptOf(editline* el);

  static unsigned char Complete(editline* el, int key);

  Candidates candidates_;
  editline* el_ = nullptr;
  history* hist_ = nullptr;
  std::string historyPath_;
  std::string prompt_;
};

// Shows prompt on the controlling terminal and reads a line from it with
// echo off. False when there is no terminal to ask (or it was closed).
bool ReadPassword(const std::string& prompt, std::string* password);
