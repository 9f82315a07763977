#include "Pager.h"

#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Output.h"

namespace {

// Whether program is an executable file in a folder of PATH.
bool OnPath(const char* program) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return false;
}

}  // namespace

std::string PagedOutput::Command() {
  if (const char* p = getenv("PAGER"); p != nullptr) return p;
  if (OnPath("less")) return "less -FRSX";
  if (OnPath("more")) return "more";
  return "";
}

PagedOutput::PagedOutput(FILE* terminal, std::string command)
    : terminal_(terminal), command_(std::move(command)) {
  struct winsize w;
  if (ioctl(fileno(terminal), TIOCGWINSZ, &w) == 0 && w.ws_row > 0 && w.ws_col > 0) {
    rows_ = w.ws_row;
    columns_ = w.ws_col;
  }
  // A pager quit early makes writes fail with EPIPE, not end the shell.
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe_);
  cookie_io_functions_t io;
  memset(&io, 0, sizeof io);
  io.write = &PagedOutput::Write;
  file_ = fopencookie(this, "w", io);
}

PagedOutput::~PagedOutput() {
  if (file_ != nullptr) fclose(file_);
  if (pager_ != nullptr) {
    pclose(pager_);
  } else if (!held_.empty()) {
    fwrite(held_.data(), 1, held_.size(), terminal_);
    fflush(terminal_);
  }
  sigaction(SIGPIPE, &oldPipe_, nullptr);
}

ssize_t PagedOutput::Write(void* self, const char* bytes, size_t n) {
  static_cast<PagedOutput*>(self)->Take(bytes, n);
  return static_cast<ssize_t>(n);  // what the pager does not take is dropped
}

void PagedOutput::Take(const char* bytes, size_t n) {
  if (gone_) return;
  if (command_.empty()) {
    fwrite(bytes, 1, n, terminal_);
    return;
  }
  if (pager_ == nullptr) {
    const size_t from = held_.size();
    held_.append(bytes, n);
    const std::string_view all(held_);
    for (size_t i = from; i < held_.size(); i++) {
      if (held_[i] != '\n') continue;
      if (DisplayWidth(all.substr(lineStart_, i - lineStart_)) > columns_) wide_ = true;
      lines_++;
      lineStart_ = i + 1;
    }
    // The line still open: its bytes are at least its columns.
    if (held_.size() - lineStart_ > columns_ && DisplayWidth(all.substr(lineStart_)) > columns_) {
      wide_ = true;
    }
    if (lines_ < rows_ - 1 && !wide_) return;
    StartPager();
    if (pager_ == nullptr) return;
    bytes = held_.data();
    n = held_.size();
  }
  if (fwrite(bytes, 1, n, pager_) != n || fflush(pager_) != 0) gone_ = true;
  if (!held_.empty()) held_.clear();  // it has just gone to the pager
}

void PagedOutput::StartPager() {
  fflush(terminal_);
  pager_ = popen(command_.c_str(), "w");
  if (pager_ != nullptr) return;
  // No pager after all: the terminal, as without one.
  command_.clear();
  fwrite(held_.data(), 1, held_.size(), terminal_);
  held_.clear();
}
