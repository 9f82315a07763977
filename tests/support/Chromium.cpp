/*
 * Runs Chromium once per call as a child process and turns the outcome into a gtest result. Both
 * page functions start from the shared flags, append their own with the URL last, and pass the
 * list to Run, which finds the program and checks how it ended. The DOM arrives on standard
 * output, whereas a screenshot goes to a file and the output is dropped.
 */
#include "Chromium.h"

#include <unistd.h>

#include <vector>

#include "ChildProcess.h"

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Real time for the whole run, apart from the virtual time budget that ChromiumDumpDom passes for
// the page's timers.
const int kRunTimeoutMs = 60000;

// Flags for a quiet headless run: nothing that reaches beyond loopback (the
// test machines have no other network), a profile of its own. Chromium
// will not start as root without --no-sandbox; other users keep the sandbox.
std::vector<std::string> BaseArgs(const std::string& profileDir) {
  std::vector<std::string> args = {
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--user-data-dir=" + profileDir,
  };
  if (geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

// Writes *out only on success; on a failure the caller's string is unchanged.
AssertionResult Run(std::vector<std::string> args, std::string* out) {
  std::string bin = ChromiumPath();
  if (bin.empty()) return AssertionFailure() << "chromium not found (scripts/setup.sh installs it)";
  ChildResult r = RunChild(bin, args, {}, kRunTimeoutMs);
  if (!r.started) return AssertionFailure() << "cannot start " << bin;
  if (r.timedOut) return AssertionFailure() << "chromium did not end in " << kRunTimeoutMs << " ms";
  // A run ended by a signal has exit code -1, so it fails here too.
  if (r.exitCode != 0) return AssertionFailure() << "chromium exit " << r.exitCode << ": " << r.err;
  *out = r.out;
  return AssertionSuccess();
}

}  // namespace

std::string ChromiumPath() { return FindProgram("chromium"); }

AssertionResult ChromiumDumpDom(const std::string& url, const std::string& profileDir,
                                std::string* dom, int budgetMs) {
  std::vector<std::string> args = BaseArgs(profileDir);
  args.push_back("--virtual-time-budget=" + std::to_string(budgetMs));
  args.push_back("--dump-dom");
  args.push_back(url);
  return Run(args, dom);
}

AssertionResult ChromiumScreenshot(const std::string& url, const std::string& profileDir,
                                   const std::string& pngPath, int width, int height) {
  std::vector<std::string> args = BaseArgs(profileDir);
  args.push_back("--hide-scrollbars");
  args.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  args.push_back("--screenshot=" + pngPath);
  args.push_back(url);
  std::string ignored;
  return Run(args, &ignored);
}
