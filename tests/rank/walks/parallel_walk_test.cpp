// The walk on several threads where its threads outnumber the processors: on two processors,
// beside threads of another job that never wait, every wait of the walk runs out of spins and
// sleeps, and every result must still be the one-thread walk's, under every limit. And a thread
// that cannot be started: a failure, with every thread that did start stopped and joined.
#include "rank/walks/parallel_walk.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "columns/monomials.hpp"
#include "columns/tasks.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/walks/case_walk.hpp"

namespace conirank {
namespace {

struct Walked {
  RankResult result;
  std::vector<std::uint64_t> progress;  // processed columns at each PROGRESS call
};

Walked walk(std::int32_t m, std::int32_t t, const Limits& limits, unsigned threads,
            WalkWaits* waits = nullptr) {
  Walked w;
  WalkOptions options;
  options.threads = threads;
  options.waits = waits;
  options.build_to_the_end = true;
  w.result = walk_case(
      m, t, static_cast<std::int64_t>(expected_column_count(m, t)), limits,
      [&](const RankResult& r, std::int32_t, double) { w.progress.push_back(r.processed_columns); },
      options);
  return w;
}

void expect_same(const Walked& one, const Walked& many) {
  const RankResult& a = one.result;
  const RankResult& b = many.result;
  EXPECT_EQ(a.processed_columns, b.processed_columns);
  EXPECT_EQ(a.rank, b.rank);
  EXPECT_EQ(a.zero_columns, b.zero_columns);
  EXPECT_EQ(a.peak_support, b.peak_support);
  EXPECT_EQ(a.pivot_nonzeros, b.pivot_nonzeros);
  EXPECT_EQ(a.completed, b.completed);
  EXPECT_EQ(a.stop_reason, b.stop_reason);
  EXPECT_EQ(hex64(a.raw_hash), hex64(b.raw_hash));
  EXPECT_EQ(hex64(a.echelon_hash), hex64(b.echelon_hash));
  EXPECT_EQ(a.pivot_rows_in_column_order, b.pivot_rows_in_column_order);
  EXPECT_EQ(a.layer_columns, b.layer_columns);
  EXPECT_EQ(one.progress, many.progress);
}

// This thread, and every thread it starts, on the first two processors it may use, as
// `taskset -c 0,1` would; the old affinity back at the end.
class TwoProcessors {
 public:
  TwoProcessors() {
    CPU_ZERO(&old_);
    if (sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoProcessors() {
    if (pinned_) sched_setaffinity(0, sizeof old_, &old_);
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t old_;
  bool pinned_ = false;
};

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
  const auto limited = [](std::uint64_t support, std::uint64_t pivots, double seconds) {
    Limits l;
    l.max_support = support;
    l.max_pivot_nonzeros = pivots;
    l.max_seconds = seconds;
    return l;
  };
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

  TwoProcessors pinned;
  ASSERT_TRUE(pinned.pinned());
  BusyThreads busy(2);
  WalkWaits waits;
  for (std::size_t k = 0; k < std::size(runs); ++k) {
    for (const unsigned threads : {3u, 12u}) {
      SCOPED_TRACE(std::string(runs[k].what) + " (" + std::to_string(runs[k].m) + "," +
                   std::to_string(runs[k].t) + ") threads=" + std::to_string(threads));
      expect_same(one[k], walk(runs[k].m, runs[k].t, runs[k].limits, threads, &waits));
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
      expect_same(reference, w);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot start a thread");
      ++failed;
    }
    ThreadGroup::fail_start_after(-1);
    expect_same(reference, walk(6, 7, l, 4));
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
