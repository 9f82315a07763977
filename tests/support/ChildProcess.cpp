/*
 * Starts a program with posix_spawn and serves its three standard streams from one poll loop, so
 * that neither side can block the other on a full buffer. The loop ends when the child has been
 * reaped and both outputs have reached their end, or at the deadline. After it, the remaining
 * descriptors are closed, a child not yet reaped is killed and waited for, and the wait status is
 * turned into an exit code or a signal.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

extern char** environ;

namespace {

// Monotonic time, so that setting the system clock does not move a deadline.
long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Skips -1, so callers can pass descriptors that were not opened or are already closed.
void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace

// Filters the inherited entries first and appends the set ones last, so a name in both set and
// unset ends up set.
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

ChildResult RunChild(const std::string& path, const std::vector<std::string>& args,
                     const ChildEnv& env, int timeoutMs, const std::string& input) {
  ChildResult result;
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  // Standard input is a socket rather than a pipe so that feeding a child
  // that has stopped reading fails with EPIPE (MSG_NOSIGNAL) instead of
  // raising SIGPIPE in the test.
  int inPair[2] = {-1, -1};
  // A failure part way leaves the later descriptors at -1, and the result goes back with started
  // still false.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      (!input.empty() && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0)) {
    CloseAll({outPipe[0], outPipe[1], errPipe[0], errPipe[1]});
    return result;
  }
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argStore, which must not change until the spawn is done; the same
  // holds for envStore.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = ChildEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, inPair[1], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The actions run in order, so this comes after the duplications, whose sources may be 3 or
  // higher.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its copies of the child's ends, or the outputs would not reach their
  // end when the child exits.
  CloseAll({outPipe[1], errPipe[1], inPair[1]});
  if (rc != 0) {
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
  bool reaped = false;
  int status = 0;
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    // Once the child is reaped its status is kept and pid is not waited for again.
    if (!reaped) reaped = waitpid(pid, &status, WNOHANG) == pid;
    // The exit alone is not enough: output may still sit in the pipes, or a descendant may hold
    // them open.
    if (reaped && openOutputs == 0) break;
    const long long left = deadline - NowMs();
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
      // A closed writer may show up as POLLHUP without POLLIN; the read then returns 0 and the
      // descriptor is retired.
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
      // A full socket or an interrupted call is tried again. Other errors, such as EPIPE from a
      // child that stopped reading, just end the feeding and do not fail the run.
      const bool retry = sent < 0 && (errno == EAGAIN || errno == EINTR);
      if (fed == input.size() || (sent <= 0 && !retry)) {
        close(fds[2].fd);  // the child reads the end of its input
        fds[2].fd = -1;
      }
    }
  }
  CloseAll({fds[0].fd, fds[1].fd, fds[2].fd});
  // The blocking wait after the kill leaves no zombie and fills status. A child that had already
  // ended keeps its own status even when timedOut is set.
  if (!reaped) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}
