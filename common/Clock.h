// The one clock of every program: monotonic, from an arbitrary origin, never
// jumping with the wall clock, so differences are elapsed time. On Linux it is
// CLOCK_MONOTONIC, the clock the service manager's MONOTONIC_USEC is read on.
#pragma once

#include <chrono>

inline long long ClockNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline long long ClockNowMs() { return ClockNowUs() / 1000; }
