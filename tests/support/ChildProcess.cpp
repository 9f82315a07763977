#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sstream>

#include "Clock.h"

extern char** environ;

namespace {

// Skips -1, so callers can pass descriptors that were not opened or are already closed.
void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// The inherited environment changed by env, as "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const ChildEnv& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (env.set.count(name)) continue;
    if (std::find(env.unset.begin(), env.unset.end(), name) != env.unset.end()) continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : env.set) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// In the forked child, before exec (only calls that are safe after fork):
// the standard streams, the report pipe moved to 3 and nothing else open, the
// session and the limit. False on a failure, with errno set.
bool PrepareChild(const ChildSpec& spec, int* report) {
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    // Moved above 2 first, so that no source is overwritten by an earlier dup2.
    const int source = spec.stdio[i] >= 0 ? spec.stdio[i] : open("/dev/null", O_RDWR);
    moved[i] = source < 0 ? -1 : fcntl(source, F_DUPFD, 3);
    if (moved[i] < 0) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(moved[i], i) != i) return false;
  }
  if (*report != 3 && dup3(*report, 3, O_CLOEXEC) != 3) return false;
  *report = 3;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
  {
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 4; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
  }
  if (spec.ownTerminal && (setsid() < 0 || ioctl(0, TIOCSCTTY, 0) != 0)) return false;
  if (spec.ownGroup && !spec.ownTerminal && setpgid(0, 0) != 0) return false;
  if (spec.descriptorLimit > 0) {
    const rlimit lim{static_cast<rlim_t>(spec.descriptorLimit),
                     static_cast<rlim_t>(spec.descriptorLimit)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return true;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop(SIGKILL, 5000);
}

bool ChildProcess::Start(const ChildSpec& spec, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  if (pid_ > 0) {
    *why = "a child is already running";
    return false;
  }
  std::vector<std::string> argStore{spec.path};
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = Pointers(argStore);
  std::vector<std::string> envStore = ChildEnvironment(spec.env);
  std::vector<char*> envp = Pointers(envStore);
  // The child writes its errno here when it cannot exec; a successful exec
  // closes the pipe (close-on-exec) with nothing written.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int reportFd = report[1];
    if (PrepareChild(spec, &reportFd)) execve(argv[0], argv.data(), envp.data());
    const int e = errno;
    if (write(reportFd, &e, sizeof e) < 0) {
    }
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    *why = std::string("fork: ") + strerror(errno);
    close(report[0]);
    return false;
  }
  int childErrno = 0;
  ssize_t got;
  while ((got = read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  pid_ = pid;
  exitCode_ = -1;
  signal_ = 0;
  if (got > 0) {
    Wait(5000);  // it ends at once
    *why = "cannot start " + spec.path + ": " + strerror(childErrno);
    return false;
  }
  return true;
}

bool ChildProcess::Wait(int timeoutMs) {
  const long long deadline = ClockNowMs() + timeoutMs;
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      break;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;  // not ours to wait for any more
      break;
    }
    if (ClockNowMs() >= deadline) return false;
    usleep(5000);
  }
  return true;
}

bool ChildProcess::Stop(int sig, int timeoutMs) {
  if (pid_ <= 0) return true;
  kill(pid_, sig);
  if (Wait(timeoutMs)) return true;
  kill(pid_, SIGKILL);
  Wait(5000);
  return false;
}

ChildResult RunChild(const std::string& path, const std::vector<std::string>& args,
                     const ChildEnv& env, int timeoutMs, const std::string& input) {
  ChildResult result;
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  // Standard input is a socket rather than a pipe so that feeding a child
  // that has stopped reading fails with EPIPE (MSG_NOSIGNAL) instead of
  // raising SIGPIPE in the test.
  int inPair[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      (!input.empty() && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0)) {
    CloseAll({outPipe[0], outPipe[1], errPipe[0], errPipe[1]});
    return result;
  }
  ChildSpec spec;
  spec.path = path;
  spec.args = args;
  spec.env = env;
  spec.stdio[0] = inPair[1];
  spec.stdio[1] = outPipe[1];
  spec.stdio[2] = errPipe[1];
  ChildProcess child;
  const bool started = child.Start(spec);
  CloseAll({outPipe[1], errPipe[1], inPair[1]});
  if (!started) {
    CloseAll({outPipe[0], errPipe[0], inPair[0]});
    return result;
  }
  result.started = true;

  // [0] and [1] read the outputs, [2] feeds the input; a closed one is -1,
  // which poll() skips.
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPair[0], POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  size_t fed = 0;
  int openOutputs = 2;
  const long long deadline = ClockNowMs() + timeoutMs;
  for (;;) {
    const bool ended = child.Wait(0);
    if (ended && openOutputs == 0) break;
    const long long left = deadline - ClockNowMs();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    // With both outputs closed only the exit is awaited, which poll() cannot
    // see: look again soon.
    const long long slice = openOutputs > 0 ? 1000 : 5;
    int n = poll(fds, 3, static_cast<int>(std::min(left, slice)));
    if (n < 0 && errno != EINTR) {
      result.timedOut = true;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        openOutputs--;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR))) {
      ssize_t sent =
          send(fds[2].fd, input.data() + fed, input.size() - fed, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) fed += static_cast<size_t>(sent);
      const bool retry = sent < 0 && (errno == EAGAIN || errno == EINTR);
      if (fed == input.size() || (sent <= 0 && !retry)) {
        close(fds[2].fd);  // the child reads the end of its input
        fds[2].fd = -1;
      }
    }
  }
  CloseAll({fds[0].fd, fds[1].fd, fds[2].fd});
  child.Stop(SIGKILL, 5000);  // at the limit; an ended child is left as it is
  result.exitCode = child.exitCode();
  result.signal = child.signal();
  return result;
}
