// Runs a program to its end as a child process, with a chosen environment and
// standard input, and collects what it writes, within a time limit. The one
// way tests run a program that ends by itself (servers kept running are
// ServerProcess and Lighttpd).
#pragma once

#include <map>
#include <string>
#include <vector>

struct ChildResult {
  bool started = false;   // the program could be started
  bool timedOut = false;  // killed at the time limit
  int exitCode = -1;      // exit status, or -1 when it ended by a signal
  int signal = 0;         // the signal that ended it, or 0
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
};

struct ChildEnv {
  std::map<std::string, std::string> set;  // added or replaced
  std::vector<std::string> unset;          // removed from the inherited environment
};

// Starts path with args (argv[0] is path), the test's environment changed by
// env, and standard input fed from input and then closed (/dev/null when
// input is empty). The child inherits no descriptor but 0 to 2, so it never
// holds a test's sockets open. Waits at most timeoutMs, counted from the
// start, until the program has ended and both outputs are closed; at the limit
// it is killed (SIGKILL) and timedOut set. Never throws.
ChildResult RunChild(const std::string& path, const std::vector<std::string>& args,
                     const ChildEnv& env, int timeoutMs, const std::string& input = "");

// The inherited environment changed by env, as "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const ChildEnv& env);
