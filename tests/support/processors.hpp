// The calling thread, and every thread it starts, held to the first processors of its own set
// (as `taskset -c` would), the old set back at the end of the scope.
#pragma once

#include <sched.h>

namespace conirank::testing {

class FirstProcessors {
 public:
  // Up to n processors: as many as the set has when it has fewer (see taken()).
  explicit FirstProcessors(unsigned n) {
    CPU_ZERO(&old_);
    if (sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t some;
    CPU_ZERO(&some);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    if (sched_setaffinity(0, sizeof some, &some) == 0) taken_ = taken;
  }
  ~FirstProcessors() {
    if (taken_ > 0) sched_setaffinity(0, sizeof old_, &old_);
  }
  FirstProcessors(const FirstProcessors&) = delete;
  FirstProcessors& operator=(const FirstProcessors&) = delete;

  // The processors the thread is held to; 0 when it could not be held at all.
  unsigned taken() const { return taken_; }

 private:
  cpu_set_t old_;
  unsigned taken_ = 0;
};

}  // namespace conirank::testing
