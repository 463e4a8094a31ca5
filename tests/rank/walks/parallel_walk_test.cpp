// The walk on several threads where its threads outnumber the processors: on two processors,
// beside threads of another job that never wait, every wait of the walk runs out of spins and
// sleeps, and every result must still be the one-thread walk's, under every limit. And a thread
// that cannot be started: a failure, with every thread that did start stopped and joined.
#include "rank/walks/parallel_walk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "columns/tasks.hpp"
#include "rank/walks/case_walk.hpp"
#include "support/processors.hpp"
#include "support/walks.hpp"

namespace conirank {
namespace {

using testing::expect_same_walk;
using testing::Walked;

Walked walk(std::int32_t m, std::int32_t t, const Limits& limits, unsigned threads,
            WalkWaits* waits = nullptr) {
  WalkOptions options;
  options.threads = threads;
  options.waits = waits;
  options.build_to_the_end = true;
  return testing::walk_recorded(m, t, limits, options);
}

// Threads of another job that never wait, until the end of the scope.
class BusyThreads {
 public:
  explicit BusyThreads(int n) {
    for (int k = 0; k < n; ++k) {
      threads_.emplace_back([this] {
        unsigned long x = 0;
        while (!done_.load(std::memory_order_relaxed)) x += 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~BusyThreads() {
    done_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<unsigned long> sink_{0};
  std::vector<std::thread> threads_;
};

TEST(ParallelWalk, ParksAndSleepsOnTwoBusyProcessorsAndGivesTheOneThreadResultUnderEveryLimit) {
  struct Run {
    std::int32_t m, t;
    Limits limits;
    const char* what;
  };
  const auto limited = testing::limits_of;
  const Limits none;
  const Run runs[] = {
      {8, 12, none, "complete"},
      {9, 20, none, "complete"},
      {8, 12, limited(1000, none.max_pivot_nonzeros, 0), "support limit at column 455"},
      {8, 12, limited(none.max_support, 300000, 0), "pivot memory guard at column 823"},
      {8, 12, limited(none.max_support, none.max_pivot_nonzeros, 1e-9), "wall time"},
  };
  // The one-thread results, on every processor.
  std::vector<Walked> one;
  for (const Run& r : runs) one.push_back(walk(r.m, r.t, r.limits, 1));

  const testing::FirstProcessors pinned(2);
  ASSERT_GT(pinned.taken(), 0u);
  BusyThreads busy(2);
  WalkWaits waits;
  for (std::size_t k = 0; k < std::size(runs); ++k) {
    for (const unsigned threads : {3u, 12u}) {
      SCOPED_TRACE(std::string(runs[k].what) + " (" + std::to_string(runs[k].m) + "," +
                   std::to_string(runs[k].t) + ") threads=" + std::to_string(threads));
      expect_same_walk(one[k], walk(runs[k].m, runs[k].t, runs[k].limits, threads, &waits));
    }
  }
  // Idle workers and folds did sleep; columns parked while they waited, some met their row's
  // pivot after all and were taken on, and some were published at the front as they were packed.
  EXPECT_GT(waits.worker_sleeps, 0u);
  EXPECT_GT(waits.fold_sleeps, 0u);
  EXPECT_GT(waits.packs, 0u);
  EXPECT_GT(waits.unpacks, 0u);
  EXPECT_GT(waits.parked_published, 0u);
}

TEST(ThreadGroup, AThreadThatCannotStartFailsTheWalkAfterJoiningTheOthers) {
  Limits l;
  const Walked reference = walk(6, 7, l, 1);
  // The starts of a walk on 4 threads: the build's tasks, the two folds, three workers. Any of
  // them may fail; then the walk fails, nothing is left running, and the next walk is whole.
  int failed = 0;
  for (int n = 0; n < 16; ++n) {
    SCOPED_TRACE("failing start " + std::to_string(n));
    ThreadGroup::fail_start_after(n);
    try {
      const Walked w = walk(6, 7, l, 4);
      // Fewer than n + 1 starts: the walk ran whole.
      ThreadGroup::fail_start_after(-1);
      expect_same_walk(reference, w);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot start a thread");
      ++failed;
    }
    ThreadGroup::fail_start_after(-1);
    expect_same_walk(reference, walk(6, 7, l, 4));
  }
  EXPECT_GE(failed, 5);  // a build task, both folds and three workers at least
}

TEST(ThreadGroup, RunTasksPassesOnTheFirstFailureOfATask) {
  std::atomic<int> ran{0};
  EXPECT_THROW(run_tasks(64, 4,
                         [&](std::size_t n) {
                           ran.fetch_add(1);
                           if (n == 5) throw std::logic_error("task 5");
                           return true;
                         }),
               std::logic_error);
  EXPECT_GE(ran.load(), 6);
}

}  // namespace
}  // namespace conirank
