#include "Supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Clock.h"

namespace {

// Longest a worker may take from its fork to serving at the first start.
constexpr int kStartBoundMs = 30000;
// Longest the stop waits for every worker to end before killing the rest.
constexpr int kStopBoundMs = 30000;
// Restart back-off: the first restart after a worker that ran for a while
// comes after kFirstBackoffMs; each quick death doubles it, up to the cap.
constexpr int kFirstBackoffMs = 100;
constexpr int kMaxBackoffMs = 10000;
// A worker that lived this long counts as having run well.
constexpr int kRanWellMs = 10000;

struct Worker {
  pid_t pid = -1;           // -1 while not running
  long long startedAt = 0;  // ms
  int backoffMs = 0;
  long long restartAt = -1;  // ms; -1: no restart due
};

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class Run {
 public:
  explicit Run(const SupervisorPlan& plan)
      : plan_(plan), workers_(size_t(plan.workers + (plan.helper ? 1 : 0))) {}

  int Go() {
    sigset_t control = ControlSignals();
    sigprocmask(SIG_BLOCK, &control, &oldMask_);
    for (int i = 0; i < int(workers_.size()) && !stopSignal_; ++i) {
      if (!StartFirst(i)) {
        Stop();
        return 1;
      }
    }
    if (!stopSignal_) {
      if (plan_.started) plan_.started(plan_.arg);
      Watch();
    }
    Say(std::string("stopping every worker on ") + (stopSignal_ == SIGINT ? "SIGINT" : "SIGTERM"));
    return Stop() ? 0 : 1;
  }

 private:
  void Say(const std::string& line) const {
    if (plan_.say) plan_.say(line);
  }

  // "worker 3", or the helper's name.
  std::string Name(size_t i) const {
    if (int(i) >= plan_.workers) return plan_.helperName;
    return "worker " + std::to_string(i + 1);
  }

  // Forks worker i; readyFd is its end of the start pipe (or -1). The child
  // never returns from here.
  pid_t Fork(int i, int readyFd, int otherFd) {
    const pid_t supervisor = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;  // the supervisor, or -1
#ifdef __linux__
    // Gone supervisor: the kernel stops this worker too. If it went before
    // the request took hold, stop now.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != supervisor) _exit(1);
#endif
    if (otherFd >= 0) close(otherFd);
    if (plan_.closeInWorker >= 0) close(plan_.closeInWorker);
    // Signals sent while the mask was inherited are delivered now, to the
    // host's handlers.
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    int status = (i < plan_.workers ? plan_.main : plan_.helper)(i, readyFd, plan_.arg);
    // exit rather than _exit: the worker's own exit handlers (the leak check
    // of a sanitizer build among them) run as in a lone server.
    exit(status);
  }

  // The first start of worker i: true once it reports that it serves.
  bool StartFirst(int i) {
    int fds[2];
    if (pipe(fds) != 0) {
      Say("cannot make a pipe to start " + Name(size_t(i)));
      return false;
    }
    pid_t pid = Fork(i, fds[1], fds[0]);
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      Say("cannot start " + Name(size_t(i)) + ": fork failed");
      return false;
    }
    Worker& w = workers_[size_t(i)];
    w.pid = pid;
    w.startedAt = ClockNowMs();
    w.backoffMs = kFirstBackoffMs;
    bool serves = false;
    const long long deadline = w.startedAt + kStartBoundMs;
    while (!serves && ClockNowMs() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char byte = 0;
        // A byte: it serves. End of file without one: it is ending.
        serves = read(fds[0], &byte, 1) == 1;
        if (!serves) break;
      }
      if (TakeStopSignal(0)) break;
    }
    close(fds[0]);
    if (serves) return true;
    if (stopSignal_) return true;  // Go() stops all, a clean stop
    int status = 0;
    if (WaitFor(w, 2000, &status)) {
      Say(Name(size_t(i)) + " could not start (" + Describe(status) + ")");
    } else {
      Say(Name(size_t(i)) + " did not report serving within " +
          std::to_string(kStartBoundMs / 1000) + " s");
    }
    return false;
  }

  // Waits up to ms for worker w to end; true with its status once it has.
  bool WaitFor(Worker& w, int ms, int* status) {
    const long long deadline = ClockNowMs() + ms;
    for (;;) {
      pid_t r = waitpid(w.pid, status, WNOHANG);
      if (r == w.pid || (r < 0 && errno == ECHILD)) {
        w.pid = -1;
        return true;
      }
      if (ClockNowMs() >= deadline) return false;
      timespec ts{0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }

  // Takes a pending stop, child or reload signal within ms. A reload runs
  // the plan's own and passes SIGHUP on to every running worker. Returns
  // true on a stop.
  bool TakeStopSignal(int ms) {
    sigset_t control = ControlSignals();
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    int sig = sigtimedwait(&control, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT) stopSignal_ = sig;
    if (sig == SIGHUP) {
      if (plan_.reload) plan_.reload(plan_.arg);
      for (const Worker& w : workers_) {
        if (w.pid > 0) kill(w.pid, SIGHUP);
      }
    }
    return stopSignal_ != 0;
  }

  // Serving: reap and restart until a stop signal.
  void Watch() {
    while (!stopSignal_) {
      long long now = ClockNowMs();
      long long wake = now + 1000;
      for (const Worker& w : workers_) {
        if (w.restartAt >= 0 && w.restartAt < wake) wake = w.restartAt;
      }
      if (TakeStopSignal(int(wake > now ? wake - now : 0))) return;
      Reap();
      RestartDue();
    }
  }

  void Reap() {
    for (;;) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      for (size_t i = 0; i < workers_.size(); ++i) {
        Worker& w = workers_[i];
        if (w.pid != pid) continue;
        const long long now = ClockNowMs();
        w.pid = -1;
        w.backoffMs = now - w.startedAt >= kRanWellMs ? kFirstBackoffMs
                                                      : std::min(w.backoffMs * 2, kMaxBackoffMs);
        w.restartAt = now + w.backoffMs;
        Say(Name(i) + " ended unexpectedly (" + Describe(status) + "); restarting it in " +
            std::to_string(w.backoffMs) + " ms");
      }
    }
  }

  void RestartDue() {
    const long long now = ClockNowMs();
    for (size_t i = 0; i < workers_.size(); ++i) {
      Worker& w = workers_[i];
      if (w.pid >= 0 || w.restartAt < 0 || w.restartAt > now) continue;
      w.restartAt = -1;
      pid_t pid = Fork(int(i), -1, -1);
      if (pid < 0) {
        w.backoffMs = std::min(w.backoffMs * 2, kMaxBackoffMs);
        w.restartAt = now + w.backoffMs;
        Say("cannot restart " + Name(i) + ": fork failed; trying again in " +
            std::to_string(w.backoffMs) + " ms");
        continue;
      }
      w.pid = pid;
      w.startedAt = now;
      Say(Name(i) + " restarted");
    }
  }

  // Sends SIGTERM to every running worker and waits for all of them. True
  // when every one ended with status 0 within the bound.
  bool Stop() {
    bool clean = true;
    for (Worker& w : workers_) {
      if (w.pid > 0) kill(w.pid, SIGTERM);
    }
    const long long deadline = ClockNowMs() + kStopBoundMs;
    for (size_t i = 0; i < workers_.size(); ++i) {
      Worker& w = workers_[i];
      if (w.pid <= 0) continue;
      int status = 0;
      long long left = deadline - ClockNowMs();
      if (!WaitFor(w, int(left > 0 ? left : 0), &status)) {
        Say(Name(i) + " did not stop within " + std::to_string(kStopBoundMs / 1000) +
            " s; killing it");
        kill(w.pid, SIGKILL);
        WaitFor(w, 5000, &status);
        clean = false;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Say(Name(i) + " stopped with " + Describe(status));
        clean = false;
      }
    }
    return clean;
  }

  const SupervisorPlan& plan_;
  std::vector<Worker> workers_;
  sigset_t oldMask_;
  int stopSignal_ = 0;
};

}  // namespace

void SupervisorWorkerServes(int readyFd) {
  if (readyFd < 0) return;
  const char byte = 1;
  ssize_t ignored = write(readyFd, &byte, 1);
  (void)ignored;
  close(readyFd);
}

int Supervise(const SupervisorPlan& plan) {
  if (plan.workers < 1 || !plan.main) return 1;
  Run run(plan);
  return run.Go();
}
