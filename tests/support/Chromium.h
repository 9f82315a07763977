// Headless Chromium for tests of pages as a browser shows them: the DOM
// after the page's scripts ran, or a screenshot. Each run has a fresh
// profile in a directory the test owns and a bounded time.
#pragma once

#include <gtest/gtest.h>

#include <string>

// The chromium program on PATH, or empty (scripts/setup.sh installs it).
std::string ChromiumPath();

// Loads url and gives the serialized DOM once loading and up to budgetMs of
// the page's timers have run (--virtual-time-budget).
::testing::AssertionResult ChromiumDumpDom(const std::string& url, const std::string& profileDir,
                                           std::string* dom, int budgetMs = 5000);

// Loads url and writes a PNG of the window (width x height) to pngPath.
::testing::AssertionResult ChromiumScreenshot(const std::string& url, const std::string& profileDir,
                                              const std::string& pngPath, int width = 1000,
                                              int height = 700);
