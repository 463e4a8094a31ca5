// The batch reduction: one pivot subtracted from several accumulators at once gives each the
// bytes and count change of the one-column subtraction, and the batch walk gives the results
// of the walk one column at a time, for every batch size, under every limit, with the
// fingerprints folded on a thread of their own or on the walk's.
#include "rank/kernels/batch_reduce.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rank/walks/case_walk.hpp"
#include "support/builders.hpp"
#include "support/library_support.hpp"
#include "support/walks.hpp"

namespace conirank {
namespace {

TEST(BatchReduction, OnePassGivesEveryAccumulatorItsOwnSubtraction) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    // Pivots of one window, of odd and even window counts, sparse ones with long gaps, and
    // dense ones of 60,000 rows, whose counts of nonzero slots outgrow the byte counters of
    // the kernels many times over (they are summed every 255 window pairs).
    const std::uint64_t rows = round % 8 == 0   ? 40
                               : round % 5 == 2 ? 9000
                               : round % 8 == 3 ? 60000
                                                : 60 + rng() % 900;
    std::vector<std::uint64_t> keys(rows);
    for (std::uint64_t r = 0; r < rows; ++r) keys[r] = r;
    testing::DenseReducer store = testing::make_dense_reducer(keys);
    RankResult r;
    SparseColumn pivot =
        testing::random_column(rng, rows, round % 8 == 0 ? 0.2 : 0.1 + 0.2 * (round % 4));
    if (round % 5 == 2) {
      const std::uint64_t spacing = 600 + rng() % 600;
      std::erase_if(pivot, [&](const ColumnEntry& e) { return e.key % spacing > 3; });
    }
    if (pivot.empty()) continue;
    ASSERT_EQ(testing::reduce_sparse_column_dense(pivot, keys, Limits{}, r, store),
              ReduceOutcome::new_pivot);
    const PivotSpan& P = store.store.pivots[0];
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % 9);
    std::vector<std::vector<std::uint8_t>> before(n, std::vector<std::uint8_t>(store.acc.size()));
    std::vector<std::uint32_t> c(n);
    std::vector<std::int64_t> expect_delta(n);
    std::vector<std::vector<std::uint8_t>> expect = before;
    for (std::uint32_t t = 0; t < n; ++t) {
      for (std::uint8_t& b : before[t]) b = rng() % 5;
      c[t] = 1 + rng() % 4;
      expect[t] = before[t];
      expect_delta[t] = subtract_pivot_windows(expect[t].data(), P, c[t], WindowKernel::scalar);
    }
    for (const WindowKernel kernel :
         {WindowKernel::scalar, WindowKernel::avx2, WindowKernel::avx512}) {
      SCOPED_TRACE("round " + std::to_string(round) + " kernel " +
                   std::to_string(static_cast<int>(kernel)) + " windows " +
                   std::to_string(P.windows));
      std::vector<std::vector<std::uint8_t>> accs = before;
      std::vector<BatchTarget> targets(n);
      for (std::uint32_t t = 0; t < n; ++t) targets[t] = BatchTarget{accs[t].data(), c[t], 0};
      subtract_pivot_batch(P, targets.data(), n, kernel);
      for (std::uint32_t t = 0; t < n; ++t) {
        EXPECT_EQ(targets[t].delta, expect_delta[t]);
        EXPECT_EQ(accs[t], expect[t]);
      }
    }
  }
}

// The walk of (m, t) on one thread, batch columns at a time (0: one at a time), folding as
// folds says, every PROGRESS call recorded.
testing::Walked walk(std::int32_t m, std::int32_t t, const Limits& limits, std::uint32_t batch,
                     FoldThread folds) {
  WalkOptions options;
  options.threads = 1;
  options.batch_columns = batch;
  options.fold_thread = folds;
  options.build_to_the_end = true;
  return testing::walk_recorded(m, t, limits, options);
}

TEST(BatchWalk, GivesTheOneColumnWalkResultForEveryBatchUnderEveryLimit) {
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
      {11, 4, none, "complete, rank deficient"},
      {8, 12, limited(1000, none.max_pivot_nonzeros, 0), "support limit"},
      // Batches of several columns at first, shrinking to one as the guard nears.
      {8, 12, limited(none.max_support, 300000, 0), "pivot memory guard"},
      {8, 12, limited(none.max_support, none.max_pivot_nonzeros, 1e-9), "wall time"},
  };
  for (const Run& run : runs) {
    const testing::Walked one =
        walk(run.m, run.t, run.limits, 0, FoldThread::off);  // one at a time
    for (const std::uint32_t batch : {1u, 2u, 8u, 32u, kDefaultBatch}) {
      for (const FoldThread folds : {FoldThread::off, FoldThread::on}) {
        SCOPED_TRACE(std::string(run.what) + " (" + std::to_string(run.m) + "," +
                     std::to_string(run.t) + ") batch=" + std::to_string(batch) +
                     (folds == FoldThread::on ? " fold thread" : " own folds"));
        testing::expect_same_walk(one, walk(run.m, run.t, run.limits, batch, folds));
      }
    }
  }
}

}  // namespace
}  // namespace conirank
