// The one way tests start a program: ChildProcess starts it with a chosen
// environment and standard streams, and waits for or stops it within a time
// limit. RunChild runs a program to its end and collects what it writes;
// the long-running vornhold (ServerProcess), web servers (WebServer) and vornsh
// on a pseudo-terminal are ChildProcesses kept running. No wait is unbounded.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct ChildEnv {
  std::map<std::string, std::string> set;  // added or replaced
  std::vector<std::string> unset;          // removed from the inherited environment
};

struct ChildSpec {
  std::string path;               // the program; also its argv[0]
  std::vector<std::string> args;  // after argv[0]
  ChildEnv env;                   // changes to the test's environment
  // Descriptors of the test's that become the child's 0, 1 and 2; -1 is
  // /dev/null. The child inherits no other descriptor, so it never holds a
  // test's sockets open.
  int stdio[3] = {-1, -1, -1};
  // The child starts a session whose controlling terminal is its standard
  // input (which must then be a terminal): Ctrl-C typed there reaches it.
  bool ownTerminal = false;
  // The child leads a process group of its own: a server that signals its
  // whole group (Apache does, as it stops) then reaches none of the test's.
  bool ownGroup = false;
  // RLIMIT_NOFILE, soft and hard, so that the program cannot raise it; 0
  // leaves the limit inherited.
  int descriptorLimit = 0;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts spec; false (with the reason in why) when the program cannot be
  // executed or a child is already running.
  bool Start(const ChildSpec& spec, std::string* why = nullptr);
  // Waits up to timeoutMs (0: only looks) for the child to end; true once it
  // has ended, and at once when none was started.
  bool Wait(int timeoutMs);
  // Sends sig and waits up to timeoutMs; at the limit the child is killed
  // (SIGKILL) and reaped, and false returned.
  bool Stop(int sig, int timeoutMs);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // After the end: the exit status (-1 when a signal ended it), the signal
  // that ended it (0 when it exited). Both -1 and 0 before.
  int exitCode() const { return exitCode_; }
  int signal() const { return signal_; }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  int signal_ = 0;
};

struct ChildResult {
  bool started = false;   // the program could be started
  bool timedOut = false;  // killed at the time limit
  int exitCode = -1;      // exit status, or -1 when it ended by a signal
  int signal = 0;         // the signal that ended it, or 0
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
};

// The program name found on PATH or in /usr/sbin and /usr/local/sbin (where
// servers such as lighttpd live), or empty.
std::string FindProgram(const std::string& name);

// Runs path with args to its end, the test's environment changed by env, and
// standard input fed from input and then closed (/dev/null when input is
// empty). Waits at most timeoutMs, counted from the start, until the program
// has ended and both outputs are closed; at the limit it is killed (SIGKILL)
// and timedOut set. Never throws.
ChildResult RunChild(const std::string& path, const std::vector<std::string>& args,
                     const ChildEnv& env, int timeoutMs, const std::string& input = "");
