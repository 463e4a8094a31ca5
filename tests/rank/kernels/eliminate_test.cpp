/*
 * Checks elimination of sparse columns modulo 5, from one merge step up to whole runs. The merge
 * is tested directly, while reduce_column is driven through feed, which passes one RankResult and
 * one PivotStore from column to column, so each column is reduced against the pivots stored before
 * it. Fixed cases pin the outcome, counters and limits for the last column fed. Random matrices
 * are then compared with a separate dense rank computation, and their stored pivots are checked
 * for shape.
 */
#include "rank/kernels/eliminate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "rank/kernels/dense_rank_oracle.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "support/builders.hpp"

namespace conirank {
namespace {

// What a run leaves behind: the counters, the stored pivots and one outcome per column fed,
// including the column that stopped the run.
struct FedRun {
  RankResult result;
  PivotStore store;
  std::vector<ReduceOutcome> outcomes;
};

// Feeds the nonempty columns in order while no limit has stopped the run.
FedRun feed(const std::vector<SparseColumn>& columns, const Limits& limits) {
  FedRun run;
  // The echelon hash folds onward from this seed, so it has to be in place before the first
  // column.
  run.result.echelon_hash = kFingerprintSeed;
  run.store = make_pivot_store(static_cast<std::int64_t>(columns.size()));
  for (const SparseColumn& c : columns) {
    // The check comes before the next column, so the stopping outcome is still recorded and
    // outcomes is shorter than columns only if further columns were left.
    if (!run.result.completed) break;
    run.outcomes.push_back(reduce_column(c, limits, run.result, run.store));
  }
  return run;
}

Limits limits_of(std::uint64_t support, std::uint64_t pivots) {
  Limits l;
  l.max_support = support;
  l.max_pivot_nonzeros = pivots;
  return l;
}

// The arguments are C, the multiplier c, the pivot P and the output, which receives C - c*P modulo
// 5. One output is reused for all three calls, so leftovers from an earlier call would show up as
// extra entries.
TEST(SubtractMultiple, MergesByKey) {
  SparseColumn out;
  // c = 2 against a pivot entry 4 at a key absent from C: 5 - (8 mod 5) = 2.
  subtract_multiple({{1, 2}, {4, 1}}, 2, {{1, 1}, {3, 4}}, out);
  EXPECT_EQ(out, (SparseColumn{{3, 2}, {4, 1}}));
  // Equal keys that cancel vanish; the leading key never survives.
  subtract_multiple({{1, 3}, {2, 1}, {5, 4}}, 3, {{1, 1}, {2, 2}, {5, 3}, {9, 1}}, out);
  EXPECT_EQ(out, (SparseColumn{{9, 2}}));
  subtract_multiple({{1, 4}}, 4, {{1, 1}}, out);
  EXPECT_TRUE(out.empty());
}

TEST(ReduceColumn, EdgeCases) {
  // The largest 64-bit value, used where a case must not be stopped by that limit.
  const std::uint64_t big = ~0ULL;
  const struct {
    const char* what;
    std::vector<SparseColumn> columns;  // the last one is the column under test
    Limits limits;
    ReduceOutcome outcome;
    // Totals after the whole run. The peak also counts a column that is then refused: in the
    // growing case, cancelling key 1 leaves keys 2, 3, 5, 6 and 7, so the peak is 5 against a
    // limit of 4, while rank and pivot nonzeros keep the first pivot's 1 and 4.
    std::uint64_t rank, pivot_nonzeros, peak_support;
    const char* stop_reason;
    SparseColumn stored;  // the last stored pivot after the run
  } cases[] = {
      {"first column becomes pivot 0",
       {{{4, 1}, {6, 2}}},
       limits_of(big, big),
       ReduceOutcome::new_pivot,
       1,
       2,
       2,
       "",
       {{4, 1}, {6, 2}}},
      {"leading coefficient 3 is normalised by 2",
       {{{1, 3}, {2, 1}, {3, 4}}},
       limits_of(big, big),
       ReduceOutcome::new_pivot,
       1,
       3,
       3,
       "",
       {{1, 1}, {2, 2}, {3, 3}}},
      {"a multiple of a pivot reduces to zero in one step",
       {{{1, 1}, {2, 3}}, {{1, 2}, {2, 1}}},
       limits_of(big, big),
       ReduceOutcome::reduced_to_zero,
       1,
       2,
       2,
       "",
       {{1, 1}, {2, 3}}},
      {"reduction then a new pivot",
       {{{1, 1}, {2, 3}}, {{1, 1}, {3, 2}}},
       limits_of(big, big),
       ReduceOutcome::new_pivot,
       2,
       4,
       2,
       "",
       {{2, 1}, {3, 1}}},
      {"support equal to the limit passes",
       {{{1, 1}, {2, 1}, {3, 1}}},
       limits_of(3, big),
       ReduceOutcome::new_pivot,
       1,
       3,
       3,
       "",
       {{1, 1}, {2, 1}, {3, 1}}},
      {"support one above the limit stops",
       {{{1, 1}, {2, 1}, {3, 1}}},
       limits_of(2, big),
       ReduceOutcome::support_limit,
       0,
       0,
       3,
       "column_support_limit",
       {}},
      {"support limit 0 stops the first column",
       {{{1, 1}}},
       limits_of(0, big),
       ReduceOutcome::support_limit,
       0,
       0,
       1,
       "column_support_limit",
       {}},
      {"an intermediate column that grows past the limit stops",
       {{{1, 1}, {5, 1}, {6, 1}, {7, 1}}, {{1, 1}, {2, 1}, {3, 1}}},
       limits_of(4, big),
       ReduceOutcome::support_limit,
       1,
       4,
       5,
       "column_support_limit",
       {{1, 1}, {5, 1}, {6, 1}, {7, 1}}},
      {"pivot sum equal to the guard is stored",
       {{{1, 1}, {2, 1}}, {{3, 1}, {4, 1}}},
       limits_of(big, 4),
       ReduceOutcome::new_pivot,
       2,
       4,
       2,
       "",
       {{3, 1}, {4, 1}}},
      {"pivot sum one above the guard stops",
       {{{1, 1}, {2, 1}}, {{3, 1}, {4, 1}, {5, 1}}},
       limits_of(big, 4),
       ReduceOutcome::pivot_memory_guard,
       1,
       2,
       3,
       "pivot_memory_guard",
       {{1, 1}, {2, 1}}},
      {"guard 0 refuses the first pivot",
       {{{1, 2}}},
       limits_of(big, 0),
       ReduceOutcome::pivot_memory_guard,
       0,
       0,
       1,
       "pivot_memory_guard",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FedRun run = feed(c.columns, c.limits);
    // Only the last column may stop the run; an earlier stop would make back() the outcome of a
    // different column.
    ASSERT_EQ(run.outcomes.size(), c.columns.size());
    EXPECT_EQ(run.outcomes.back(), c.outcome);
    EXPECT_EQ(run.result.rank, c.rank);
    EXPECT_EQ(run.result.pivot_nonzeros, c.pivot_nonzeros);
    EXPECT_EQ(run.result.peak_support, c.peak_support);
    EXPECT_EQ(run.result.stop_reason, c.stop_reason);
    EXPECT_EQ(run.result.completed, std::string(c.stop_reason).empty());
    EXPECT_EQ(run.store.pivots.size(), c.rank);
    EXPECT_EQ(run.result.pivot_rows_in_column_order.size(), c.rank);
    // With rank 0 there is no stored pivot, and back() on an empty vector is undefined.
    if (c.rank > 0) {
      EXPECT_EQ(run.store.pivots.back(), c.stored);
    }
  }
}

TEST(ReduceColumn, PivotBookkeeping) {
  // The third column loses key 5 to the first pivot, {5: 1, 2^60: 2} once monic, and becomes {9:
  // 1, 2^60: 3}. Its pivot row is therefore 9, and the rows are listed in the order found, not
  // sorted.
  const FedRun run = feed({{{5, 2}, {1ULL << 60, 4}}, {{3, 1}}, {{5, 1}, {9, 1}}}, Limits{});
  EXPECT_EQ(run.result.pivot_rows_in_column_order, (std::vector<std::uint64_t>{5, 3, 9}));
  EXPECT_EQ(run.store.index.at(9), 2u);
  // The first pivot alone gives the published echelon fingerprint.
  const FedRun one = feed({{{5, 2}, {1ULL << 60, 4}}}, Limits{});
  EXPECT_EQ(hex64(one.result.echelon_hash), "6bcbdad5180c8c52");
}

// Columns of known rank: r random independent-looking columns plus random combinations of
// them, shuffled; the rank must match an independent dense elimination, and the stored pivots
// must be monic and key-sorted with distinct leading keys.
TEST(ReduceColumn, KnownRankAgainstADenseOracle) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    // Each seed gets its own generator, so a failing seed named by the trace does not depend on
    // the seeds before it.
    std::mt19937_64 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::uint64_t rows = 5 + rng() % 40;
    const double density = 0.05 + 0.5 * static_cast<double>(rng() % 100) / 100.0;
    std::vector<SparseColumn> columns;
    const std::size_t base = 1 + rng() % 12;
    for (std::size_t n = 0; n < base; ++n) {
      SparseColumn c = testing::random_column(rng, rows, density, 1 + rng() % 3);
      // Empty columns are dropped because feed expects nonempty ones.
      if (!c.empty()) columns.push_back(std::move(c));
    }
    // Only an upper bound on the rank, since random columns may happen to be dependent. It also
    // keeps later combinations drawing on the original columns alone.
    const std::size_t independent = columns.size();
    for (std::size_t n = 0; n < 6 && independent > 0; ++n) {
      // A combination of stored columns: dependent by construction.
      std::map<std::uint64_t, int> sum;
      for (std::size_t s = 0; s < independent; ++s) {
        const int f = static_cast<int>(rng() % 5);
        // Reducing at every step keeps the sum in 0 to 4; before the remainder it is at most 4 + 4
        // * 4 = 20.
        for (const auto& e : columns[s]) sum[e.key] = (sum[e.key] + f * e.coeff) % 5;
      }
      SparseColumn c;
      // The map iterates in ascending key order, which gives the column its sorted keys; cancelled
      // keys are still in the map and must be skipped.
      for (const auto& [k, v] : sum) {
        if (v) c.push_back({k, static_cast<std::uint8_t>(v)});
      }
      if (!c.empty()) columns.push_back(std::move(c));
    }
    // After shuffling, a combination can arrive before the columns it was built from, so
    // dependence is not always found at the end.
    std::shuffle(columns.begin(), columns.end(), rng);
    const FedRun run = feed(columns, Limits{});
    EXPECT_EQ(run.result.rank, testing::dense_rank_mod5(columns));
    EXPECT_LE(run.result.rank, independent);
    for (std::size_t p = 0; p < run.store.pivots.size(); ++p) {
      const SparseColumn& piv = run.store.pivots[p];
      testing::expect_column_invariants(piv);
      EXPECT_EQ(piv.front().coeff, 1);
      for (std::size_t earlier = 0; earlier < p; ++earlier) {
        EXPECT_NE(piv.front().key, run.store.pivots[earlier].front().key);
      }
    }
  }
}

}  // namespace
}  // namespace conirank
