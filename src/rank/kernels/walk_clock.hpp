// The clock of the walks: a monotonic clock, and the time since a point of it, as nanoseconds
// (for measurements) and as seconds (for the wall-time limit and PROGRESS).
#pragma once

#include <chrono>
#include <cstdint>

namespace conirank {

using WalkClock = std::chrono::steady_clock;

inline std::uint64_t nanoseconds_since(WalkClock::time_point from) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(WalkClock::now() - from).count());
}

inline double seconds_since(WalkClock::time_point from) {
  return static_cast<double>(nanoseconds_since(from)) / 1e9;
}

}  // namespace conirank
