// The default thread count of a walk, for every number of processors this process may use.
#include <gtest/gtest.h>

#include <string>

#include "rank/walks/case_walk.hpp"
#include "rank/walks/usable_processors.hpp"
#include "support/processors.hpp"

namespace conirank {
namespace {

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
    // The count usable_processors reads, held to the first processors of this thread's set
    // (rows beyond the set are passed over).
    const testing::FirstProcessors held(row.processors);
    if (held.taken() != row.processors) continue;
    EXPECT_EQ(usable_processors(), row.processors);
    EXPECT_EQ(default_walk_threads(), row.threads);
    ++checked;
  }
  EXPECT_GE(checked, 1u);  // one processor at least is always there
}

}  // namespace
}  // namespace conirank
