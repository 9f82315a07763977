/*
 * Log starts out pointing at TestLogFn, and one mutex guards the lines it appends and tests copy
 * or clear.
 */
#include "TestLog.h"

#include <mutex>

#include "../../server/Vorn.h"

namespace {
std::mutex mu;
// Built on first use, so logging from another static initialiser works.
std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
}  // namespace

void TestLogFn(const char* module, const char* message, int) {
  std::lock_guard<std::mutex> lock(mu);
  Lines().push_back(std::string(module ? module : "") + "|" + (message ? message : ""));
}

LogFn Log = TestLogFn;

std::vector<std::string> TestLogLines() {
  std::lock_guard<std::mutex> lock(mu);
  return Lines();
}

void TestLogClear() {
  std::lock_guard<std::mutex> lock(mu);
  Lines().clear();
}
