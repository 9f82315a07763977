// The pager: one statement's output goes to the terminal as it is, or,
// once it holds more lines than the terminal has rows or a line wider than
// it, through a pager program (PAGER, else less), as psql pages.
#pragma once

#include <signal.h>
#include <stdio.h>

#include <string>

class PagedOutput {
 public:
  // terminal: the terminal's stream (borrowed). command: the pager's command
  // line for the system's shell; empty never pages.
  PagedOutput(FILE* terminal, std::string command);
  // Writes what is held to the terminal, or ends the pager's input and waits
  // for the pager to be quit.
  ~PagedOutput();
  PagedOutput(const PagedOutput&) = delete;
  PagedOutput& operator=(const PagedOutput&) = delete;

  // Where the output is written; null when no such stream could be made
  // (then write to the terminal).
  FILE* file() const { return file_; }
  // True once the pager has been quit before the output ended: what is
  // written from then on is dropped.
  bool gone() const { return gone_; }

  // The pager command line from PAGER (set but empty: none), else less -FRSX
  // (or more) when found on PATH; empty when there is none.
  static std::string Command();

 private:
  static ssize_t Write(void* self, const char* bytes, size_t n);
  void Take(const char* bytes, size_t n);
  void StartPager();

  FILE* terminal_;
  std::string command_;
  FILE* file_ = nullptr;
  FILE* pager_ = nullptr;
  std::string held_;      // written before a pager was needed
  size_t lines_ = 0;      // line ends in held_
  size_t lineStart_ = 0;  // where the line still open begins in held_
  bool wide_ = false;     // a line is wider than the terminal
  size_t rows_ = 24;
  size_t columns_ = 80;
  bool gone_ = false;
  struct sigaction oldPipe_;
};
