// The walk on several threads where its threads outnumber the processors: on two processors,
// beside threads of another job that never wait, every wait of the walk runs out of spins and
// sleeps, and every result must still be the one-thread walk's, under every limit. Threads held
// where a scan of the column slots goes stale (a worker's for resumable columns, the front's for
// parked ones) until the slot has moved on: the walk still ends, with that result. And a thread
// that cannot be started: a failure, with every thread that did start stopped and joined.
#include "rank/walks/parallel_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "columns/monomials.hpp"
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

// The walk of (m, t) on threads workers within a time: a walk that hangs ends the test program
// with a failure, rather than the run of the tests.
Walked walk_within(std::chrono::seconds limit, std::int32_t m, std::int32_t t, const Limits& limits,
                   unsigned threads, const ParallelWalkHooks* hooks, WalkWaits* waits = nullptr) {
  std::packaged_task<Walked()> task([&] {
    WalkOptions options;
    options.threads = threads;
    options.hooks = hooks;
    options.waits = waits;
    options.build_to_the_end = true;
    return testing::walk_recorded(m, t, limits, options);
  });
  std::future<Walked> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the walk of (%d,%d) on %u threads hung (no end in %lld s)\n", m,
                 t, threads, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  return done.get();
}

// Holds the worker whose scan saw column p resumable, just before it takes it, until the slot of
// p holds a later column that is resumable too (what the system taking the worker's processor
// away there for long enough can do), or until that can no longer come. One worker at a time.
class HeldScan {
 public:
  HeldScan(unsigned workers, std::uint64_t columns)
      : slots_(parallel_slot_count(workers)), columns_(columns) {
    hooks_.before_take_resumable = [this](std::uint64_t p) { hold(p); };
    hooks_.made_resumable = [this](std::uint64_t p, std::uint32_t) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (held_ && p > *held_ && p % slots_ == *held_ % slots_) {
        reused_ = true;
        changed_.notify_all();
      }
    };
    hooks_.taken_fresh = [this](std::uint64_t n) {
      const std::lock_guard<std::mutex> lock(mutex_);
      last_fresh_ = n;
      if (held_ && (n >= *held_ + 8 * slots_ || n + 1 == columns_)) changed_.notify_all();
    };
  }

  const ParallelWalkHooks* hooks() const { return &hooks_; }
  // The holds that lasted until their slot held a later resumable column.
  int reused() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return reused_holds_;
  }

 private:
  bool hopeless() const {
    return last_fresh_ + 1 == columns_ || (held_ && last_fresh_ >= *held_ + 8 * slots_);
  }

  void hold(std::uint64_t p) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_ || reused_holds_ >= 8) return;
    held_ = p;
    reused_ = false;
    if (hopeless()) {
      held_.reset();
      return;
    }
    // Bounded all the same: a hold never outlasts a walk that has moved on.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return reused_ || hopeless(); });
    if (reused_) reused_holds_ += 1;
    held_.reset();
  }

  const std::uint64_t slots_;
  const std::uint64_t columns_;
  ParallelWalkHooks hooks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::uint64_t> held_;
  bool reused_ = false;
  std::uint64_t last_fresh_ = 0;
  int reused_holds_ = 0;
};

// A walk the clock stopped: the one-thread walk of the whole case up to the column it stopped
// at, in its pivots and its PROGRESS calls (those of the stopping column aside).
void expect_cut_of(const Walked& whole, const Walked& cut) {
  const RankResult& r = cut.result;
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(r.stop_reason, kStopWallTime);
  ASSERT_LT(r.processed_columns, whole.result.processed_columns);
  ASSERT_LE(r.pivot_rows_in_column_order.size(), whole.result.pivot_rows_in_column_order.size());
  EXPECT_TRUE(std::equal(r.pivot_rows_in_column_order.begin(), r.pivot_rows_in_column_order.end(),
                         whole.result.pivot_rows_in_column_order.begin()));
  EXPECT_EQ(r.rank, r.pivot_rows_in_column_order.size());
  ASSERT_FALSE(cut.progress.empty());
  EXPECT_EQ(cut.progress.back().processed, r.processed_columns);
  for (std::size_t k = 0; k + 1 < cut.progress.size(); ++k) {
    EXPECT_EQ(cut.progress[k], whole.progress[k]);
  }
}

TEST(ParallelWalk, ParksAndSleepsOnTwoBusyProcessorsAndGivesTheOneThreadResultUnderEveryLimit) {
  struct Run {
    std::int32_t m, t;
    Limits limits;
    const char* what;
  };
  const auto limited = testing::limits_of;
  const Limits none;
  const Run runs[] = {
      {8, 12, none, "complete, full rank"},
      {9, 20, none, "complete, full rank"},
      {8, 1, none, "complete, rank deficient"},
      {8, 12, limited(1000, none.max_pivot_nonzeros, 0), "support limit at column 455"},
      {8, 12, limited(none.max_support, 300000, 0), "pivot memory guard at column 823"},
      {8, 12, limited(none.max_support, none.max_pivot_nonzeros, 1e-9), "wall time at column 1"},
  };
  // The one-thread results, on every processor.
  std::vector<Walked> one;
  for (const Run& r : runs) one.push_back(walk(r.m, r.t, r.limits, 1));
  const Walked deficient_whole = one[2];

  const testing::FirstProcessors pinned(2);
  ASSERT_GT(pinned.taken(), 0u);
  BusyThreads busy(2);
  const auto within = std::chrono::seconds(300);
  for (const unsigned threads : {3u, 12u}) {
    WalkWaits sum;
    for (std::size_t k = 0; k < std::size(runs); ++k) {
      SCOPED_TRACE(std::string(runs[k].what) + " (" + std::to_string(runs[k].m) + "," +
                   std::to_string(runs[k].t) + ") threads=" + std::to_string(threads));
      WalkWaits waits;
      const Walked w =
          walk_within(within, runs[k].m, runs[k].t, runs[k].limits, threads, nullptr, &waits);
      expect_same_walk(one[k], w);
      if (runs[k].limits.max_seconds == 0 && runs[k].limits.max_support == none.max_support &&
          runs[k].limits.max_pivot_nonzeros == none.max_pivot_nonzeros) {
        // The idle threads of every whole walk slept.
        EXPECT_GT(waits.worker_sleeps, 0u);
        EXPECT_GT(waits.fold_sleeps, 0u);
      }
      sum.packs += waits.packs;
      sum.unpacks += waits.unpacks;
      sum.parked_published += waits.parked_published;
    }
    // With more threads than the window of one: columns parked while they waited, some met
    // their row's pivot after all and were taken on, and some were published at the front as
    // they were packed.
    if (threads > 3) {
      EXPECT_GT(sum.packs, 0u);
      EXPECT_GT(sum.unpacks, 0u);
      EXPECT_GT(sum.parked_published, 0u);
    }

    // The clock stopping the rank deficient case midway, wherever that falls: half the walk
    // that the whole case took here on as many threads. On a loaded machine the second walk
    // may run faster than the first and finish before that; the clock is then set earlier.
    SCOPED_TRACE("wall time midway, threads=" + std::to_string(threads));
    const Walked whole = walk_within(within, 8, 1, none, threads, nullptr);
    bool stopped = false;
    for (double share = 0.5; share > 0.01 && !stopped; share /= 2) {
      const double midway = whole.result.build_seconds + share * whole.result.elimination_seconds;
      const Walked cut =
          walk_within(within, 8, 1, limited(none.max_support, none.max_pivot_nonzeros, midway),
                      threads, nullptr);
      if (cut.result.completed) continue;
      stopped = true;
      expect_cut_of(deficient_whole, cut);
    }
    EXPECT_TRUE(stopped) << "the clock never stopped the walk before its end";
  }
}

// The times of each worker, asked for with the work counters, lie within its busy time: the
// parts are disjoint spans of it (a part timed inside another would count twice). Without the
// counters none are kept.
TEST(ParallelWalk, WithTheCountersEachWorkersTimesSplitItsBusyTime) {
  const Limits none;
  const Walked one = walk(9, 20, none, 1);
  for (const unsigned threads : {2u, 5u}) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    WalkWaits waits;
    ReductionStats stats;
    WalkOptions options;
    options.threads = threads;
    options.waits = &waits;
    options.stats = &stats;
    options.build_to_the_end = true;
    expect_same_walk(one, testing::walk_recorded(9, 20, none, options));
    ASSERT_EQ(waits.workers.size(), threads);
    std::uint64_t reduced = 0, assembled = 0, stored = 0, committed = 0;
    for (const WorkerTimes& w : waits.workers) {
      EXPECT_LE(w.assemble_ns + w.reduce_ns + w.pack_ns + w.idle_ns + w.front_wait_ns + w.front_ns +
                    w.commit_ns,
                w.busy_ns);
      EXPECT_LE(w.sleep_window_ns + w.sleep_folds_ns, w.idle_ns);
      reduced += w.reduce_ns;
      assembled += w.assemble_ns;
      stored += w.front_ns;
      committed += w.commit_ns;
    }
    EXPECT_GT(reduced, 0u);
    EXPECT_GT(assembled, 0u);
    EXPECT_GT(stored, 0u);
    EXPECT_GT(committed, 0u);

    WalkWaits untimed;
    expect_same_walk(one, walk(9, 20, none, threads, &untimed));
    EXPECT_TRUE(untimed.workers.empty());
  }
}

TEST(ParallelWalk, AScanHeldUntilItsSlotHoldsALaterResumableColumnTakesOnlyTheColumnItSaw) {
  const Limits none;
  const unsigned threads = 4;
  // Under ThreadSanitizer, which runs the walk many times slower, the smaller case only.
#if defined(__SANITIZE_THREAD__)
  const std::pair<int, int> cases[] = {{14, 1}};
#else
  const std::pair<int, int> cases[] = {{14, 1}, {18, 9}};
#endif
  for (const auto& [m, t] : cases) {
    SCOPED_TRACE("(" + std::to_string(m) + "," + std::to_string(t) + ")");
    const Walked one = walk(m, t, none, 1);
    // Walks again until the reuse was staged: some scan held saw its slot pass to a later
    // column made resumable (which the timing of the other workers decides).
    int reused = 0;
    for (int run = 0; run < 6 && reused == 0; ++run) {
      HeldScan held(threads, static_cast<std::uint64_t>(expected_column_count(m, t)));
      expect_same_walk(one,
                       walk_within(std::chrono::seconds(600), m, t, none, threads, held.hooks()));
      reused = held.reused();
    }
    EXPECT_GT(reused, 0);
  }
}

// Stages the front's scan going stale: holds a column's worker just after it parked at row r,
// until the front, having given r its pivot, saw the column parked at r; then holds the front,
// before it makes the column resumable, until the column's worker has taken it on (the pivot
// of r is there) and parked it again at a later row. Marking it resumable then would resume a
// column whose row has no pivot. Each wait is short and bounded: most parks see no front come.
class StaleFront {
 public:
  StaleFront() {
    hooks_.parked = [this](std::uint64_t p, std::uint32_t row) { on_parked(p, row); };
    hooks_.before_make_resumable = [this](std::uint64_t p, std::uint32_t row) { on_front(p, row); };
    hooks_.made_resumable = [this](std::uint64_t p, std::uint32_t row) {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [q, r] : staged_) {
        if (q == p && r == row) wrong_ += 1;
      }
    };
  }

  const ParallelWalkHooks* hooks() const { return &hooks_; }
  // The columns staged: parked again at a later row while the front stood before marking them.
  int staged() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(staged_.size());
  }
  // Staged columns the front made resumable all the same.
  int wrong() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return wrong_;
  }

 private:
  enum class Phase { free, column_held, front_seen, front_held };

  void on_parked(std::uint64_t p, std::uint32_t row) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ == Phase::front_held && p == column_) {
      parked_again_at_ = row;
      changed_.notify_all();
      return;
    }
    if (phase_ != Phase::free || attempts_ >= 400 || staged_.size() >= 4) return;
    attempts_ += 1;
    phase_ = Phase::column_held;
    column_ = p;
    row_ = row;
    changed_.wait_for(lock, std::chrono::milliseconds(5),
                      [this] { return phase_ == Phase::front_seen; });
    if (phase_ == Phase::front_seen) {
      phase_ = Phase::front_held;
      parked_again_at_.reset();
      changed_.notify_all();
    } else {
      phase_ = Phase::free;
    }
  }

  void on_front(std::uint64_t p, std::uint32_t row) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ != Phase::column_held || p != column_ || row != row_) return;
    phase_ = Phase::front_seen;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(2), [this] {
      return phase_ == Phase::front_held && parked_again_at_ && *parked_again_at_ != row_;
    });
    if (phase_ == Phase::front_held && parked_again_at_ && *parked_again_at_ != row_) {
      staged_.emplace_back(p, row);
    }
    phase_ = Phase::free;
  }

  ParallelWalkHooks hooks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::free;
  std::uint64_t column_ = 0;
  std::uint32_t row_ = 0;
  std::optional<std::uint32_t> parked_again_at_;
  int attempts_ = 0;
  int wrong_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> staged_;
};

TEST(ParallelWalk, AFrontHeldBeforeItMarksAParkedColumnLeavesOneParkedAgainSinceParked) {
  const Limits none;
  const Walked one = walk(14, 1, none, 1);
  int staged = 0;
  for (int run = 0; run < 6 && staged == 0; ++run) {
    StaleFront front;
    expect_same_walk(one, walk_within(std::chrono::seconds(600), 14, 1, none, 4, front.hooks()));
    EXPECT_EQ(front.wrong(), 0);
    staged = front.staged();
  }
  EXPECT_GT(staged, 0);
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
