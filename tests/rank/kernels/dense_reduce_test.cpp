// The dense reduction path against the plain one: whole case results on real small cases under
// every limit, on one thread and on several, and column-by-column reductions of random columns.
#include "rank/kernels/dense_reduce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "poly/field.hpp"
#include "rank/kernels/eliminate.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/walks/case_walk.hpp"
#include "support/builders.hpp"
#include "support/library_support.hpp"
#include "support/walks.hpp"

namespace conirank {
namespace {

using testing::expect_same_result;
using testing::Walked;

// One walk on each path, with its PROGRESS calls.
Walked walk(std::int32_t m, std::int32_t t, const Limits& limits, ReductionPath path,
            FoldThread folds = FoldThread::off, unsigned threads = 1) {
  WalkOptions options;
  options.path = path;
  options.fold_thread = folds;
  options.threads = threads;
  return testing::walk_recorded(m, t, limits, options);
}

// The dense walk on one thread and on several gives the plain walk's result and PROGRESS calls.
void expect_paths_agree(std::int32_t m, std::int32_t t, const Limits& limits) {
  SCOPED_TRACE("case (" + std::to_string(m) + "," + std::to_string(t) +
               ") max_support=" + std::to_string(limits.max_support) +
               " max_pivot_nonzeros=" + std::to_string(limits.max_pivot_nonzeros));
  const Walked plain = walk(m, t, limits, ReductionPath::plain);
  // One walk thread with the fingerprints folded on it and on a second one, then several walk
  // threads.
  const std::pair<FoldThread, unsigned> runs[] = {{FoldThread::off, 1},
                                                  {FoldThread::on, 1},
                                                  {FoldThread::off, 2},
                                                  {FoldThread::off, 3},
                                                  {FoldThread::off, 8}};
  for (const auto& [folds, threads] : runs) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    testing::expect_same_walk(plain, walk(m, t, limits, ReductionPath::dense, folds, threads));
  }
}

TEST(DenseWalk, MatchesPlainOnRealCases) {
  const std::pair<int, int> cases[] = {{1, 1}, {1, 3}, {2, 2}, {3, 1}, {3, 9},  {4, 5},
                                       {5, 2}, {6, 1}, {6, 7}, {7, 3}, {8, 12}, {9, 20}};
  for (const auto& [m, t] : cases) expect_paths_agree(m, t, Limits{});
}

TEST(DenseWalk, StopsAtTheSameColumnUnderEveryLimit) {
  // Limits at, just below and just above the figures of complete runs, so that each limit stops
  // the walk at some column (often in the middle of a reduction) or passes by equality.
  const std::pair<int, int> cases[] = {{4, 5}, {6, 1}, {7, 3}};
  for (const auto& [m, t] : cases) {
    const RankResult full = walk(m, t, Limits{}, ReductionPath::plain).result;
    for (const std::uint64_t support :
         {std::uint64_t{0}, std::uint64_t{1}, full.peak_support / 3, full.peak_support / 2,
          full.peak_support - 1, full.peak_support}) {
      Limits l;
      l.max_support = support;
      expect_paths_agree(m, t, l);
    }
    for (const std::uint64_t pivots :
         {std::uint64_t{0}, std::uint64_t{1}, full.pivot_nonzeros / 7, full.pivot_nonzeros / 2,
          full.pivot_nonzeros - 1, full.pivot_nonzeros}) {
      Limits l;
      l.max_pivot_nonzeros = pivots;
      expect_paths_agree(m, t, l);
    }
  }
}

TEST(DenseWalk, WallTimeLimitStopsAfterTheFirstNonemptyColumn) {
  Limits l;
  l.max_seconds = 1e-9;
  const Walked plain = walk(6, 1, l, ReductionPath::plain);
  for (const unsigned threads : {1u, 2u, 3u, 8u}) {
    const Walked dense = walk(6, 1, l, ReductionPath::dense, FoldThread::on, threads);
    EXPECT_FALSE(dense.result.completed);
    EXPECT_EQ(dense.result.stop_reason, "wall_time_limit");
    EXPECT_EQ(dense.result.processed_columns, 1u);
    EXPECT_EQ(dense.result.rank, 1u);
    ASSERT_EQ(dense.progress.size(), 1u);
    expect_same_result(plain.result, dense.result);
  }
}

// Random columns over a sparse key universe, reduced one by one on both paths; after every
// column the outcomes, the counters, the folds and every stored pivot must agree, and the
// accumulator must be clean again.
struct RandomRun {
  std::uint64_t rows;
  double density;
  int columns;
  Limits limits;
};

void expect_same_random_reductions(std::uint64_t seed, const RandomRun& run) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  constexpr std::uint64_t kStride = 7;  // keys 0, 7, 14, ...: dense rows are not the keys
  std::vector<std::uint64_t> keys(run.rows);
  for (std::uint64_t r = 0; r < run.rows; ++r) keys[r] = r * kStride;

  PivotStore plain_store = make_pivot_store(run.columns);
  testing::DenseReducer dense_store = testing::make_dense_reducer(keys);
  RankResult plain, dense;
  plain.raw_hash = dense.raw_hash = plain.echelon_hash = dense.echelon_hash = kFingerprintSeed;
  std::uniform_real_distribution<double> unit(0, 1);
  for (int n = 0; n < run.columns && plain.completed; ++n) {
    // A mix of fresh random columns and combinations of earlier pivots (which reduce to zero or
    // nearly so after many steps).
    SparseColumn column =
        testing::random_column(rng, run.rows, run.density * (0.2 + unit(rng)), kStride);
    if (column.empty()) continue;
    const ReduceOutcome a = reduce_column(column, run.limits, plain, plain_store);
    const ReduceOutcome b =
        testing::reduce_sparse_column_dense(column, keys, run.limits, dense, dense_store);
    ASSERT_EQ(a, b) << "column " << n;
    expect_same_result(plain, dense);
    ASSERT_EQ(plain_store.pivots.size(), dense_store.store.pivots.size());
    if (a == ReduceOutcome::new_pivot) {
      EXPECT_EQ(
          plain_store.pivots.back(),
          testing::dense_pivot_column(dense_store.store, keys, plain_store.pivots.size() - 1));
    }
    ASSERT_TRUE(std::all_of(dense_store.acc.begin(), dense_store.acc.end(),
                            [](std::uint8_t c) { return c == 0; }))
        << "column " << n;
  }
}

TEST(DenseReduction, MatchesPlainOnRandomColumns) {
  const RandomRun runs[] = {
      {40, 0.5, 120, Limits{}},    // square-ish: many reductions to zero
      {300, 0.05, 200, Limits{}},  // sparse: long chains, few cancellations
      {2000, 0.01, 300, Limits{}},
      {64, 0.9, 80, Limits{}},  // nearly full columns
  };
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    for (const RandomRun& run : runs) expect_same_random_reductions(seed, run);
  }
}

TEST(DenseReduction, MatchesPlainAtEveryLimit) {
  for (std::uint64_t seed = 11; seed <= 16; ++seed) {
    for (const std::uint64_t support : {1u, 5u, 20u, 40u, 60u}) {
      RandomRun run{300, 0.05, 200, Limits{}};
      run.limits.max_support = support;  // growth during a reduction stops the run mid-way
      expect_same_random_reductions(seed, run);
    }
    for (const std::uint64_t pivots : {0u, 1u, 15u, 200u, 1000u, 1500u}) {
      RandomRun run{300, 0.05, 200, Limits{}};
      run.limits.max_pivot_nonzeros = pivots;
      expect_same_random_reductions(seed, run);
    }
  }
}

TEST(DenseReduction, PivotMemoryGuardAtEqualityStoresThenRefuses) {
  const std::vector<std::uint64_t> keys = {10, 20, 30, 40};
  const SparseColumn first = {{10, 3}, {30, 1}};  // normalised by 2: (10,1) (30,2)
  const SparseColumn second = {{20, 1}, {40, 4}};
  Limits limits;
  limits.max_pivot_nonzeros = 2;
  testing::DenseReducer store = testing::make_dense_reducer(keys);
  RankResult r;
  r.echelon_hash = kFingerprintSeed;
  EXPECT_EQ(testing::reduce_sparse_column_dense(first, keys, limits, r, store),
            ReduceOutcome::new_pivot);
  EXPECT_EQ(testing::dense_pivot_column(store.store, keys, 0), (SparseColumn{{10, 1}, {30, 2}}));
  const RankResult before = r;
  EXPECT_EQ(testing::reduce_sparse_column_dense(second, keys, limits, r, store),
            ReduceOutcome::pivot_memory_guard);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(r.stop_reason, "pivot_memory_guard");
  EXPECT_EQ(r.rank, before.rank);
  EXPECT_EQ(r.pivot_nonzeros, before.pivot_nonzeros);
  EXPECT_EQ(r.echelon_hash, before.echelon_hash);
  EXPECT_EQ(r.pivot_rows_in_column_order, before.pivot_rows_in_column_order);
  EXPECT_EQ(store.store.pivots.size(), 1u);
  EXPECT_EQ(store.store.pivot_of[1], kNoPivot);
}

TEST(DenseReduction, SupportLimitCountsTheColumnGrowingMidReduction) {
  // The pivot (0: 1, 1..5: 1) turns the two-entry column (0: 1, 6: 1) into six entries.
  const std::vector<std::uint64_t> keys = {0, 1, 2, 3, 4, 5, 6};
  testing::DenseReducer store = testing::make_dense_reducer(keys);
  RankResult r;
  Limits limits;
  limits.max_support = 5;
  ASSERT_EQ(testing::reduce_sparse_column_dense({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
                                                keys, limits, r, store),
            ReduceOutcome::support_limit);
  limits.max_support = 6;
  r = RankResult{};
  ASSERT_EQ(testing::reduce_sparse_column_dense({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
                                                keys, limits, r, store),
            ReduceOutcome::new_pivot);
  EXPECT_EQ(testing::reduce_sparse_column_dense({{0, 1}, {6, 1}}, keys, limits, r, store),
            ReduceOutcome::new_pivot);  // 6 entries after the step: passes at equality
  EXPECT_EQ(r.peak_support, 6u);
  limits.max_support = 5;
  r.completed = true;
  EXPECT_EQ(testing::reduce_sparse_column_dense({{0, 2}, {6, 3}}, keys, limits, r, store),
            ReduceOutcome::support_limit);
  EXPECT_EQ(r.peak_support, 6u);
  EXPECT_TRUE(
      std::all_of(store.acc.begin(), store.acc.end(), [](std::uint8_t c) { return c == 0; }));
}

// A new pivot packed into a buffer of its own (a parked column) and into an arena (a stored
// pivot): the same windows, the same span but for its place, its entries normalised to a leading
// 1, the same counts, and the accumulator clean afterwards.
TEST(DenseReduction, NewPivotPacksAlikeIntoABufferAndAnArena) {
  std::mt19937_64 rng(22);
  constexpr std::uint64_t kRows = 3000;
  const DensePivotStore store = make_dense_pivot_store(kRows);
  const AccumulatorLayout layout = store.layout;
  for (const double density : {0.001, 0.05, 0.5, 1.0}) {
    SCOPED_TRACE("density=" + std::to_string(density));
    SparseColumn column = testing::random_column(rng, kRows, density);
    if (column.empty()) column.push_back(ColumnEntry{kRows / 2, 3});
    const ColumnState state{column.size(), static_cast<std::uint32_t>(column.front().key),
                            static_cast<std::uint32_t>(column.back().key), 0};
    std::vector<std::uint8_t> acc_a = make_accumulator(store), acc_b = acc_a;
    for (const ColumnEntry& e : column) {
      acc_a[acc_position(layout, static_cast<std::uint32_t>(e.key))] = e.coeff;
      acc_b[acc_position(layout, static_cast<std::uint32_t>(e.key))] = e.coeff;
    }
    std::vector<std::uint8_t> buffer(window_pack_room(column.size()) + kSpanSlack);
    PivotArena arena;
    PivotEntries entries_a, entries_b;
    ReductionStats stats_a, stats_b;
    const PivotSpan a =
        pack_new_pivot(buffer.data(), layout, acc_a.data(), state, &entries_a, &stats_a);
    const PivotSpan b = pack_new_pivot(arena, layout, acc_b.data(), state, &entries_b, &stats_b);
    EXPECT_EQ(std::vector<std::uint8_t>(a.data, a.data + a.bytes),
              std::vector<std::uint8_t>(b.data, b.data + b.bytes));
    EXPECT_EQ(std::tie(a.windows, a.size, a.first_row, a.last_row, a.second_row, a.bytes),
              std::tie(b.windows, b.size, b.first_row, b.last_row, b.second_row, b.bytes));
    const std::uint8_t v = inv5(column.front().coeff);
    ASSERT_EQ(entries_a.rows.size(), column.size());
    for (std::size_t u = 0; u < column.size(); ++u) {
      EXPECT_EQ(entries_a.rows[u], column[u].key);
      EXPECT_EQ(entries_a.coeffs[u], column[u].coeff * v % 5);
    }
    EXPECT_EQ(entries_a.rows, entries_b.rows);
    EXPECT_EQ(entries_a.coeffs, entries_b.coeffs);
    EXPECT_EQ(stats_a.stored_windows, a.windows);
    EXPECT_EQ(stats_a.stored_bytes, a.bytes);
    EXPECT_EQ(stats_a.gathered_bytes, state.hi - state.lead + 1);
    EXPECT_EQ(std::tie(stats_a.stored_windows, stats_a.stored_bytes, stats_a.gathered_bytes),
              std::tie(stats_b.stored_windows, stats_b.stored_bytes, stats_b.gathered_bytes));
    for (const auto* acc : {&acc_a, &acc_b}) {
      EXPECT_TRUE(std::all_of(acc->begin(), acc->end(), [](std::uint8_t c) { return c == 0; }));
    }
  }
}

TEST(DenseReduction, RowKeyFoldEqualsTheByteFold) {
  std::mt19937_64 rng(9);
  for (int n = 0; n < 2000; ++n) {
    std::uint64_t key = rng();
    if (n % 2 == 0) key &= ~0x000000FF0000FF00ULL;  // the common shape: bytes 1 and 4 zero
    if (n % 7 == 0) key &= 0xFF000000000000FFULL;
    const std::uint64_t h = rng();
    EXPECT_EQ(fold_row_key(h, key), fold_u64(h, key));
    EXPECT_EQ(fold_small(h, key & 0xFF), fold_u64(h, key & 0xFF));
  }
}

TEST(DenseReduction, VectorAndScalarWindowKernelsAgree) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    // Some pivots long enough for hundreds of windows, some so sparse that their gaps take the
    // long form.
    const std::uint64_t rows =
        round % 10 == 0 || round % 7 == 3 ? 12000 + rng() % 400 : 50 + rng() % 400;
    std::vector<std::uint64_t> keys(rows);
    for (std::uint64_t r = 0; r < rows; ++r) keys[r] = r;
    testing::DenseReducer store = testing::make_dense_reducer(keys);
    RankResult r;
    SparseColumn pivot = testing::random_column(rng, rows, 0.05 + 0.9 * (round % 5) / 4.0);
    // Pivots on every other row, in stretches of either parity or throughout.
    const std::uint64_t stretch = round % 3 == 1 ? 1 + rng() % 150 : 0;
    if (round % 3 == 2) std::erase_if(pivot, [](const ColumnEntry& e) { return e.key % 2 != 0; });
    if (round % 7 == 3) {
      const std::uint64_t spacing = 500 + rng() % 700;
      std::erase_if(pivot, [&](const ColumnEntry& e) { return e.key % spacing > 2; });
    }
    if (stretch != 0) {
      std::erase_if(pivot, [&](const ColumnEntry& e) { return e.key % 2 != e.key / stretch % 2; });
    }
    if (pivot.empty()) continue;
    ASSERT_EQ(testing::reduce_sparse_column_dense(pivot, keys, Limits{}, r, store),
              ReduceOutcome::new_pivot);
    // The stored windows give back the column, normalised to a leading 1.
    SparseColumn normalised = pivot;
    for (ColumnEntry& e : normalised) {
      e.coeff = static_cast<std::uint8_t>(e.coeff * inv5(pivot.front().coeff) % 5);
    }
    EXPECT_EQ(testing::dense_pivot_column(store.store, keys, 0), normalised);
    std::vector<std::uint8_t> scalar(store.acc.size());
    for (std::uint8_t& b : scalar) b = rng() % 5;  // rows and padding alike: padding gets 0 added
    const std::vector<std::uint8_t> before = scalar;
    const std::uint32_t c = 1 + rng() % 4;
    const std::int64_t ds =
        subtract_pivot_windows(scalar.data(), store.store.pivots[0], c, WindowKernel::scalar);
    for (const WindowKernel kernel : {WindowKernel::avx2, WindowKernel::avx512}) {
      std::vector<std::uint8_t> vector = before;
      EXPECT_EQ(subtract_pivot_windows(vector.data(), store.store.pivots[0], c, kernel), ds);
      EXPECT_EQ(vector, scalar);
    }
    // Against the definition: acc - c * P row by row.
    std::vector<std::uint8_t> expect = before;
    std::int64_t delta = 0;
    for (const ColumnEntry& e : testing::dense_pivot_column(store.store, keys, 0)) {
      std::uint8_t& at =
          expect[acc_position(store.store.layout, static_cast<std::uint32_t>(e.key))];
      const std::uint8_t now = static_cast<std::uint8_t>((at + 5 * 4 - c * e.coeff) % 5);
      delta += (now != 0) - (at != 0);
      at = now;
    }
    EXPECT_EQ(scalar, expect);
    EXPECT_EQ(ds, delta);
  }
}

TEST(DenseReduction, WindowTakingKernelsAgree) {
  // The layout, by hand: slots 0 and 2 hold 1 and 3 (codes 0 and 2), so the mask is 101 and the
  // codes' bit string is 00 then 01 (bit 0 of each code first): the byte 8.
  {
    std::uint8_t a[32] = {1, 0, 3};
    std::uint8_t out[8];
    std::uint32_t mask = 0;
    ASSERT_EQ(take_window(a, 1, out, mask, WindowKernel::scalar), 1u);
    EXPECT_EQ(mask, 5u);
    EXPECT_EQ(out[0], 8);
  }
  std::mt19937_64 rng(8);
  for (int round = 0; round < 500; ++round) {
    std::uint8_t bytes[32];
    const int zeros = round % 4 == 0 ? 40 : 3;  // mostly full windows, or nearly empty ones
    for (std::uint8_t& b : bytes) {
      b = static_cast<int>(rng() % zeros) == 0 ? 0 : static_cast<std::uint8_t>(rng() % 5);
    }
    bytes[0] = static_cast<std::uint8_t>(1 + rng() % 4);  // a window starts at a nonzero slot
    const auto v = static_cast<std::uint8_t>(1 + rng() % 4);
    std::uint32_t nonzero = 0;
    for (std::uint32_t p = 0; p < 32; ++p) nonzero |= std::uint32_t{bytes[p] != 0} << p;
    std::uint8_t first[8] = {};
    std::uint32_t first_bytes = 0;
    // The span's one window starts at position 7, or past a long gap (its word before the codes).
    const bool long_gap = round % 3 == 0;
    const std::uint32_t start = long_gap ? 300 + round : 7;
    for (const WindowKernel kernel :
         {WindowKernel::scalar, WindowKernel::avx2, WindowKernel::avx512}) {
      std::uint8_t a[32];
      // One window: [its gap word,] its codes, its mask, its gap byte; the span is alone in its
      // buffer, so that a kernel reading past it would show under the address sanitizer.
      const std::uint32_t word = long_gap ? 4 : 0;
      std::vector<std::uint8_t> room(word + 8);
      std::memcpy(a, bytes, 32);
      std::uint32_t mask = 0;
      const std::uint32_t written = take_window(a, v, room.data() + word, mask, kernel);
      EXPECT_EQ(mask, nonzero);
      EXPECT_EQ(written, window_code_bytes(static_cast<std::uint32_t>(__builtin_popcount(mask))));
      EXPECT_TRUE(std::all_of(std::begin(a), std::end(a), [](std::uint8_t c) { return c == 0; }));
      std::vector<std::uint8_t> span_bytes(word + written + 5);
      if (long_gap) std::memcpy(span_bytes.data(), &start, 4);
      std::memcpy(span_bytes.data() + word, room.data() + word, written);
      std::memcpy(span_bytes.data() + word + written, &mask, 4);
      span_bytes[word + written + 4] = static_cast<std::uint8_t>(long_gap ? kLongGap : start);
      PivotSpan span;
      span.data = span_bytes.data();
      span.windows = 1;
      span.bytes = static_cast<std::uint32_t>(span_bytes.size());
      std::vector<std::uint8_t> back(start + 32, 0);
      for_each_window_entry(span, [&](std::uint32_t at, std::uint8_t c) { back[at] = c; });
      for (std::uint32_t p = 0; p < 32; ++p) EXPECT_EQ(back[start + p], bytes[p] * v % 5) << p;
      if (kernel == WindowKernel::scalar) {
        std::memcpy(first, span_bytes.data() + word, written);
        first_bytes = written;
      } else {
        EXPECT_EQ(std::memcmp(first, span_bytes.data() + word, first_bytes), 0);
      }
      // A span of one window, subtracted by every kernel (they read it from a copy of their own).
      std::vector<std::uint8_t> scalar(start + 32 + kAccumulatorPadding);
      for (std::uint8_t& b : scalar) b = static_cast<std::uint8_t>(rng() % 5);
      const std::vector<std::uint8_t> before = scalar;
      const std::uint32_t c = 1 + static_cast<std::uint32_t>(rng() % 4);
      const std::int64_t ds = subtract_pivot_windows(scalar.data(), span, c, WindowKernel::scalar);
      for (const WindowKernel other : {WindowKernel::avx2, WindowKernel::avx512}) {
        std::vector<std::uint8_t> got = before;
        EXPECT_EQ(subtract_pivot_windows(got.data(), span, c, other), ds);
        EXPECT_EQ(got, scalar);
      }
    }
  }
}

TEST(DenseReduction, RowCollectingKernelsAgree) {
  // Accumulators dense, sparse and in runs far apart, led at an even or an odd row; every kernel
  // gives the plain loop's rows, coefficients and bytes left, with and without clearing, and
  // writes nothing past the s-th row.
  std::mt19937_64 rng(9);
  const AccumulatorLayout layout = make_accumulator_layout(5000);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::uint8_t> acc(accumulator_bytes(layout), 0);
    const std::uint32_t lead = static_cast<std::uint32_t>(rng() % 600);
    const std::uint32_t density = round % 3 == 0 ? 95 : round % 3 == 1 ? 30 : 3;
    acc[acc_position(layout, lead)] = static_cast<std::uint8_t>(1 + rng() % 4);
    std::uint64_t s = 1;
    for (std::uint32_t row = lead + 1; row < 5000; ++row) {
      if (round % 4 == 3 && rng() % 50 == 0) row += 400;
      if (row >= 5000 || rng() % 100 >= density) continue;
      acc[acc_position(layout, row)] = static_cast<std::uint8_t>(1 + rng() % 4);
      ++s;
    }
    const auto v = static_cast<std::uint8_t>(1 + rng() % 4);
    const bool clear = round % 2 == 0;
    std::vector<std::uint8_t> plain_acc = acc;
    std::vector<std::uint32_t> plain_rows(s + 64, 7);
    std::vector<std::uint8_t> plain_coeffs(s + 64, 7);
    collect_rows(plain_acc.data(), layout, lead, s, v, clear, plain_rows.data(),
                 plain_coeffs.data(), WindowKernel::scalar);
    for (std::uint64_t w = 0; w < s; ++w) {
      ASSERT_EQ(plain_coeffs[w], acc[acc_position(layout, plain_rows[w])] * v % 5);
      if (w > 0) {
        ASSERT_LT(plain_rows[w - 1], plain_rows[w]);
      }
    }
    EXPECT_EQ(plain_rows[s], 7u);
    for (const WindowKernel kernel : {WindowKernel::avx2, WindowKernel::avx512}) {
      std::vector<std::uint8_t> got_acc = acc;
      std::vector<std::uint32_t> got_rows(s + 64, 7);
      std::vector<std::uint8_t> got_coeffs(s + 64, 7);
      collect_rows(got_acc.data(), layout, lead, s, v, clear, got_rows.data(), got_coeffs.data(),
                   kernel);
      EXPECT_EQ(got_rows, plain_rows);
      EXPECT_EQ(got_coeffs, plain_coeffs);
      EXPECT_EQ(got_acc, plain_acc);
    }
  }
}

}  // namespace
}  // namespace conirank
