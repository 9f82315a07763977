#include "Terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <histedit.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Set by the signal handler, which may touch nothing else.
volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

}  // namespace

void InstallInterruptFlag() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read from the terminal returns at once
  sigaction(SIGINT, &sa, nullptr);
}

bool TakeInterrupt() {
  bool was = interrupted != 0;
  interrupted = 0;
  return was;
}

bool InterruptPending() { return interrupted != 0; }

std::unique_ptr<LineEditor> LineEditor::Open(const char* program, const std::string& historyPath) {
  std::unique_ptr<LineEditor> e(new LineEditor());
  e->el_ = el_init(program, stdin, stdout, stderr);
  e->hist_ = history_init();
  if (e->el_ == nullptr || e->hist_ == nullptr) return nullptr;
  HistEvent ev;
  history(e->hist_, &ev, H_SETSIZE, 1000);
  history(e->hist_, &ev, H_SETUNIQUE, 1);
  e->historyPath_ = historyPath;
  if (!historyPath.empty()) history(e->hist_, &ev, H_LOAD, historyPath.c_str());
  el_set(e->el_, EL_CLIENTDATA, e.get());
  el_set(e->el_, EL_PROMPT, &LineEditor::PromptOf);
  el_set(e->el_, EL_EDITOR, "emacs");
  el_set(e->el_, EL_HIST, history, e->hist_);
  // While a line is edited, Ctrl-C is a key, not a signal: a SIGINT that came
  // just before the editor's next read would not interrupt that read, and the
  // key would be lost until Enter. Outside the editor (a reply streaming) the
  // terminal is as it was and Ctrl-C raises SIGINT.
  el_set(e->el_, EL_ADDFN, "vornsh-cancel", "drop the line being typed", &LineEditor::Cancel);
  el_set(e->el_, EL_BIND, "^C", "vornsh-cancel", nullptr);
  el_set(e->el_, EL_SETTY, "-d", "-isig", nullptr);
  el_source(e->el_, nullptr);  // the user's ~/.editrc, when there is one
  return e;
}

LineEditor::~LineEditor() {
  if (hist_ != nullptr) {
    HistEvent ev;
    if (!historyPath_.empty()) history(hist_, &ev, H_SAVE, historyPath_.c_str());
    history_end(hist_);
  }
  if (el_ != nullptr) el_end(el_);
}

unsigned char LineEditor::Cancel(editline*, int) {
  interrupted = 1;
  return CC_EOF;
}

char* LineEditor::PromptOf(editline* el) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  return const_cast<char*>(static_cast<LineEditor*>(data)->prompt_.c_str());
}

LineEditor::Read LineEditor::ReadLine(const std::string& prompt, std::string* line) {
  prompt_ = prompt;
  int count = 0;
  TakeInterrupt();
  const char* got = el_gets(el_, &count);
  if (TakeInterrupt()) {
    el_reset(el_);
    return kInterrupted;
  }
  if (got == nullptr || count <= 0) return kEnd;
  line->assign(got, static_cast<size_t>(count));
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return kLine;
}

void LineEditor::Remember(const std::string& line) {
  if (line.empty()) return;
  HistEvent ev;
  history(hist_, &ev, H_ENTER, line.c_str());
}

bool ReadPassword(const std::string& prompt, std::string* password) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios old;
  bool restore = tcgetattr(fd, &old) == 0;
  if (restore) {
    struct termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ssize_t w = write(fd, prompt.data(), prompt.size());
  (void)w;
  password->clear();
  bool ok = false;
  char c;
  for (;;) {
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) break;  // Ctrl-C: no password
    if (r <= 0) break;
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    password->push_back(c);
  }
  if (restore) tcsetattr(fd, TCSAFLUSH, &old);
  w = write(fd, "\n", 1);
  close(fd);
  if (!ok) password->clear();
  return ok;
}
