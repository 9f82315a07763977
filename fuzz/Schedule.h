// A small deterministic generator (xorshift32) that a fuzz target seeds from
// its input, so one input always makes the same schedule of pieces and events.
#pragma once

#include <cstdint>

struct Schedule {
  uint32_t s;
  explicit Schedule(uint32_t state) : s(state ? state : 1) {}
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  int Range(int lo, int hi) { return lo + static_cast<int>(Next() % (hi - lo + 1)); }
};
