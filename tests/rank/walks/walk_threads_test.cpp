// The default thread count of a walk, for every number of processors this process may use.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "rank/walks/case_walk.hpp"
#include "rank/walks/usable_processors.hpp"

namespace conirank {
namespace {

// Runs fn with the calling thread allowed on the first n processors of its own set only (the
// count usable_processors reads); false, without running it, when it has fewer than n.
template <class Fn>
bool on_processors(unsigned n, const Fn& fn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  if (taken < n || sched_setaffinity(0, sizeof some, &some) != 0) return false;
  fn();
  sched_setaffinity(0, sizeof all, &all);
  return true;
}

// The rule of default_walk_threads as a table, processors -> walk threads: one walk thread
// (with its fold thread) below four processors, from four on two fewer than the processors
// (for the two fingerprint threads).
TEST(WalkThreads, DefaultFitsTheProcessors) {
  const struct {
    unsigned processors, threads;
  } rule[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}, {6, 4}, {8, 6}, {15, 13}, {64, 62}};
  unsigned checked = 0;
  for (const auto& row : rule) {
    SCOPED_TRACE(std::to_string(row.processors) + " processors");
    checked += on_processors(row.processors, [&] {
      EXPECT_EQ(usable_processors(), row.processors);
      EXPECT_EQ(default_walk_threads(), row.threads);
    });
  }
  EXPECT_GE(checked, 1u);  // one processor at least is always there
}

}  // namespace
}  // namespace conirank
