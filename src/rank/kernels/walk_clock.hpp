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

// Adds the nanoseconds of its own lifetime to *into, when into is given: a span of a thread's
// time, measured only when asked for.
class TimedSpan {
 public:
  explicit TimedSpan(std::uint64_t* into)
      : into_(into), from_(into != nullptr ? WalkClock::now() : WalkClock::time_point{}) {}
  TimedSpan(const TimedSpan&) = delete;
  TimedSpan& operator=(const TimedSpan&) = delete;
  ~TimedSpan() {
    if (into_ != nullptr) *into_ += nanoseconds_since(from_);
  }

 private:
  std::uint64_t* into_;
  WalkClock::time_point from_;
};

inline double seconds_since(WalkClock::time_point from) {
  return static_cast<double>(nanoseconds_since(from)) / 1e9;
}

}  // namespace conirank
