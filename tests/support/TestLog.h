// A Log sink for tests: collects "module|message" lines in memory.
#pragma once

#include <string>
#include <vector>

// Everything logged through Log (and through TestLogFn given to VornstInit)
// since the last TestLogClear, one "module|message" entry per call.
std::vector<std::string> TestLogLines();
void TestLogClear();
void TestLogFn(const char* module, const char* message, int value);
