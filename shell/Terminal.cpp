#include "Terminal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

namespace {

// The write end is written by the signal handler, so that a Ctrl-C that comes
// while the editor is between reads still wakes the next one (a flag alone
// would be seen only once a key was pressed). -1 until installed.
int wakeRead = -1;
int wakeWrite = -1;

// Set by the signal handler, which may touch nothing else.
volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
  const int saved = errno;
  interrupted = 1;
  if (wakeWrite >= 0) (void)!write(wakeWrite, "", 1);
  errno = saved;
}

// The editor's key reader: one character from standard input (UTF-8 decoded),
// waiting on the wake pipe as well, so a Ctrl-C is never left unseen until the
// next key. 1 with *key, 0 at the end of input, -1 (errno EINTR) when
// interrupted.
int ReadKey(editline*, wchar_t* key) {
  static mbstate_t state;
  for (;;) {
    if (interrupted) {
      errno = EINTR;
      return -1;
    }
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (poll(p, wakeRead >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (wakeRead >= 0 && (p[1].revents & POLLIN)) {
      char drain[16];
      while (read(wakeRead, drain, sizeof drain) > 0) {
      }
      continue;
    }
    char byte;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    wchar_t wc;
    const size_t r = mbrtowc(&wc, &byte, 1, &state);
    if (r == static_cast<size_t>(-2)) continue;  // the rest of the character is to come
    if (r == static_cast<size_t>(-1)) {          // not UTF-8: the byte as it is
      state = mbstate_t{};
      wc = static_cast<unsigned char>(byte);
    }
    if (wc == 3) {  // Ctrl-C, which the terminal hands over as a key while editing
      interrupted = 1;
      errno = EINTR;
      return -1;
    }
    *key = wc;
    return 1;
  }
}

}  // namespace

void InstallInterruptFlag() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read from the terminal returns at once
  if (wakeRead < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
  }
  sigaction(SIGINT, &sa, nullptr);
}

bool TakeInterrupt() {
  bool was = interrupted != 0;
  interrupted = 0;
  return was;
}

bool InterruptPending() { return interrupted != 0; }

InterruptWatch::InterruptWatch(std::function<void()> fn) : fn_(std::move(fn)) {
  if (wakeRead < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{stop_[0], POLLIN, 0}, {wakeRead, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents != 0) return;
      if (p[1].revents & POLLIN) {
        char drain[16];
        while (read(wakeRead, drain, sizeof drain) > 0) {
        }
        if (interrupted) fn_();
      }
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (thread_.joinable()) {
    (void)!write(stop_[1], "", 1);
    thread_.join();
  }
  for (int fd : stop_) {
    if (fd >= 0) close(fd);
  }
}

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
  el_set(e->el_, EL_GETCFN, &ReadKey);
  // While a line is edited the terminal hands Ctrl-C over as a key rather than
  // raising SIGINT, so ReadKey sees it in order with the keys typed before it.
  // Outside the editor (a reply streaming) Ctrl-C raises SIGINT as before.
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

void LineEditor::SetCompletion(Candidates candidates) {
  candidates_ = std::move(candidates);
  // The wide forms: the narrow el_set copies the name and help with wcsdup
  // and never frees the copies.
  el_wset(el_, EL_ADDFN, L"vornsh-complete", L"complete the word", &LineEditor::Complete);
  el_wset(el_, EL_BIND, L"^I", L"vornsh-complete", nullptr);
}

unsigned char LineEditor::Complete(editline* el, int) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  auto* self = static_cast<LineEditor*>(data);
  const LineInfo* li = el_line(el);
  if (self == nullptr || !self->candidates_ || li == nullptr) return CC_ERROR;
  const char* start = li->cursor;
  auto inWord = [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\\' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while (start > li->buffer && inWord(start[-1])) start--;
  const std::string before(li->buffer, static_cast<size_t>(start - li->buffer));
  const std::string word(start, static_cast<size_t>(li->cursor - start));
  std::vector<std::string> found = self->candidates_(before, word);
  if (found.empty()) return CC_ERROR;
  // The longest start they share, compared without case (the candidates
  // come in the case the word was typed in).
  std::string common = found[0];
  for (const std::string& f : found) {
    size_t n = 0;
    while (n < common.size() && n < f.size() &&
           tolower(static_cast<unsigned char>(common[n])) ==
               tolower(static_cast<unsigned char>(f[n]))) {
      n++;
    }
    common.resize(n);
  }
  if (found.size() == 1) common += " ";
  if (common.size() > word.size()) {
    el_deletestr(el, static_cast<int>(word.size()));
    el_insertstr(el, common.c_str());
    return CC_REFRESH;
  }
  // Nothing to add: show the choices under the line, then the line again.
  std::string list = "\n";
  for (size_t i = 0; i < found.size() && i < 100; i++)
    list += found[i] + (i + 1 < found.size() ? "  " : "");
  if (found.size() > 100) list += " ...";
  list += "\n";
  fputs(list.c_str(), stdout);
  fflush(stdout);
  return CC_REDISPLAY;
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
