// Runs a program as a child process with a chosen environment and collects
// what it writes, within a time limit.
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
// env, standard input from /dev/null, and waits at most timeoutMs for it to
// end (then kills it). Never throws.
ChildResult RunChild(const std::string& path, const std::vector<std::string>& args,
                     const ChildEnv& env, int timeoutMs);

// The inherited environment changed by env, as "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const ChildEnv& env);
