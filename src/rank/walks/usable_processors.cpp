/*
 * Takes the CPU affinity count on Linux; where that is not compiled in or fails, the standard
 * library's count, 0 when unknown, raised to 1.
 */
#include "rank/walks/usable_processors.hpp"

#if __has_include(<sched.h>)
#include <sched.h>
#endif

#include <thread>

namespace conirank {

unsigned usable_processors() {
#if defined(CPU_COUNT) && defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace conirank
