// Google Benchmark timings of whole case walks on the plain and the dense path, and of the
// dense reduction alone on random columns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "columns/case_tables.hpp"
#include "columns/dense_assemble.hpp"
#include "columns/labels.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"
#include "rank/case/run_case.hpp"
#include "rank/kernels/accumulator.hpp"
#include "rank/kernels/batch_reduce.hpp"
#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/fold_kernel.hpp"
#include "rank/kernels/window_kernels.hpp"
#include "rank/walks/case_walk.hpp"
#include "support/library_support.hpp"

namespace conirank {
namespace {

void walk(benchmark::State& state, ReductionPath path) {
  const auto m = static_cast<std::int32_t>(state.range(0));
  const auto t = static_cast<std::int32_t>(state.range(1));
  const auto expected = static_cast<std::int64_t>(expected_column_count(m, t));
  WalkOptions options;
  options.path = path;
  std::uint64_t entries = 0;
  for (auto _ : state) {
    const RankResult r = walk_case(m, t, expected, Limits{}, {}, options);
    entries = r.pivot_nonzeros;
    benchmark::DoNotOptimize(r.echelon_hash);
  }
  state.counters["pivot_entries"] = static_cast<double>(entries);
}

void BM_WalkPlain(benchmark::State& state) { walk(state, ReductionPath::plain); }
void BM_WalkDense(benchmark::State& state) { walk(state, ReductionPath::dense); }

BENCHMARK(BM_WalkPlain)->Args({6, 1})->Args({9, 9})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkDense)->Args({6, 1})->Args({9, 9})->Args({12, 12})->Unit(benchmark::kMillisecond);

// Random columns of the given density over `rows` rows, reduced into a fresh store.
void BM_DenseReduceRandom(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const double density = static_cast<double>(state.range(1)) / 100.0;
  std::vector<std::uint64_t> keys(rows);
  for (std::uint64_t r = 0; r < rows; ++r) keys[r] = r;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<SparseColumn> columns;
  for (std::uint64_t n = 0; n < rows / 2; ++n) {
    SparseColumn c;
    for (std::uint64_t r = n; r < rows; ++r) {
      if (unit(rng) < density)
        c.push_back(ColumnEntry{r, static_cast<std::uint8_t>(1 + rng() % 4)});
    }
    if (!c.empty()) columns.push_back(std::move(c));
  }
  for (auto _ : state) {
    testing::DenseReducer store = testing::make_dense_reducer(keys);
    RankResult r;
    for (const SparseColumn& c : columns)
      testing::reduce_sparse_column_dense(c, keys, Limits{}, r, store);
    benchmark::DoNotOptimize(r.echelon_hash);
  }
}

BENCHMARK(BM_DenseReduceRandom)->Args({4000, 5})->Args({4000, 30})->Unit(benchmark::kMillisecond);

// A fingerprint fold of 2^20 entries on random rows of a 300,000-row key table (keys shaped as a
// case's: bytes 1 and 4 zero), by the plain kernel (0) or the widest the processor has (1).
void BM_FoldEntryWords(benchmark::State& state) {
  const FoldKernel kernel = state.range(0) == 0 ? FoldKernel::plain : widest_fold_kernel();
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> keys(300'000);
  for (std::uint64_t& k : keys) k = rng() & ~0x000000FF0000FF00ULL;
  std::vector<std::uint32_t> words(std::size_t{1} << 20);
  for (std::uint32_t& w : words) {
    w = entry_word(static_cast<std::uint32_t>(rng() % keys.size()),
                   static_cast<std::uint8_t>(1 + rng() % 4));
  }
  std::uint64_t h = 1;
  for (auto _ : state) {
    h = fold_entry_words(h, keys.data(), words.data(), words.size(), kernel);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}

BENCHMARK(BM_FoldEntryWords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Random pivots shaped as a case's (about 55 % of the positions of a stretch nonzero, a stretch
// in each half, so one long gap per pivot), packed into one arena of about store_bytes. With
// runs, a pivot's entries lie in runs far apart, as in the cases (where about a quarter of the
// windows start after a long gap): after each entry, a jump of 600 to 3000 rows once in 72.
struct RandomPivots {
  AccumulatorLayout layout;
  std::vector<std::uint8_t> arena;
  std::vector<PivotSpan> spans;
  std::uint64_t windows = 0;
};

RandomPivots random_pivots(std::size_t store_bytes, bool runs = false) {
  RandomPivots r;
  r.layout = make_accumulator_layout(1u << 18);
  std::vector<std::uint8_t> acc(accumulator_bytes(r.layout), 0);
  std::vector<std::size_t> offsets;
  std::mt19937_64 rng(5);
  while (r.arena.size() < store_bytes) {
    const std::uint32_t lead = static_cast<std::uint32_t>(rng() % (1u << 17));
    const std::uint32_t length = 200 + static_cast<std::uint32_t>(rng() % 4000);
    std::uint64_t s = 0;
    std::uint32_t hi = lead;
    const std::uint32_t top = std::min<std::uint32_t>(lead + length + (runs ? 60000 : 0), 1u << 18);
    for (std::uint32_t row = lead; row < top; ++row) {
      if (row != lead && rng() % 100 >= 55) continue;
      if (runs && row != lead && rng() % 72 == 0)
        row += 600 + static_cast<std::uint32_t>(rng() % 2400);
      if (row >= top) break;
      if (runs && s * 2 >= length) break;
      acc[acc_position(r.layout, row)] = static_cast<std::uint8_t>(1 + rng() % 4);
      ++s;
      hi = row;
    }
    const std::size_t at = r.arena.size();
    r.arena.resize(at + window_pack_room(s) + kSpanSlack);
    std::uint32_t bytes = 0, last_row = 0;
    PivotSpan P;
    P.windows = pack_windows(acc.data(), r.layout.half, lead, hi, s, 1, r.arena.data() + at, bytes,
                             last_row);
    P.bytes = bytes;
    P.size = static_cast<std::uint32_t>(s);
    r.arena.resize(at + bytes + kSpanSlack);
    offsets.push_back(at);
    r.spans.push_back(P);
    r.windows += P.windows;
  }
  for (std::size_t k = 0; k < r.spans.size(); ++k) r.spans[k].data = r.arena.data() + offsets[k];
  return r;
}

// The window subtraction alone: random pivots (random_pivots), subtracted one after the other into
// one accumulator by the scalar (0), AVX2 (1) or AVX-512 (2) kernel. Arg 1 is the pivots' bytes in
// KiB (the caches they fit); Arg 2, 1 for pivots in runs (random_pivots).
void BM_SubtractWindows(benchmark::State& state) {
  const auto kernel = static_cast<WindowKernel>(state.range(0));
  const RandomPivots r =
      random_pivots(static_cast<std::size_t>(state.range(1)) << 10, state.range(2) != 0);
  std::vector<std::uint8_t> acc(accumulator_bytes(r.layout), 0);
  std::int64_t count = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < r.spans.size(); ++k)
      count += subtract_pivot_windows(acc.data(), r.spans[k], 1 + k % 4, kernel);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(r.windows));
  state.counters["bytes_per_window"] =
      static_cast<double>(r.arena.size()) / static_cast<double>(r.windows);
}

BENCHMARK(BM_SubtractWindows)
    ->ArgsProduct({{0, 1, 2}, {512, 24576}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The batch subtraction alone: the same pivots, each subtracted into Arg 1 accumulators at once
// (their multipliers 1..4 in turn) by the scalar (0), AVX2 (1) or AVX-512 (2) kernel. Items are
// windows times accumulators.
void BM_SubtractBatch(benchmark::State& state) {
  const auto kernel = static_cast<WindowKernel>(state.range(0));
  const auto n = static_cast<std::uint32_t>(state.range(1));
  const RandomPivots r = random_pivots(512u << 10, true);
  std::vector<std::vector<std::uint8_t>> accs(n);
  for (auto& acc : accs) acc.assign(accumulator_bytes(r.layout), 0);
  std::vector<BatchTarget> targets(n);
  std::int64_t count = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < r.spans.size(); ++k) {
      for (std::uint32_t t = 0; t < n; ++t) {
        targets[t] = {accs[t].data(), static_cast<std::uint32_t>(1 + (k + t) % 4), 0};
      }
      subtract_pivot_batch(r.spans[k], targets.data(), n, kernel);
      count += targets[0].delta;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(r.windows * n));
}

BENCHMARK(BM_SubtractBatch)->ArgsProduct({{1, 2}, {1, 4, 8}})->Unit(benchmark::kMicrosecond);

// The column assembly alone: every column of case (Arg 0, Arg 1) assembled into one of Arg 2
// accumulators in turn, as the batch walk fills its batch, and cleared from its entries after.
// Items are the assembled entries.
void BM_AssembleColumns(benchmark::State& state) {
  const auto m = static_cast<std::int32_t>(state.range(0));
  const auto t = static_cast<std::int32_t>(state.range(1));
  const auto k = static_cast<std::size_t>(state.range(2));
  const CaseTables f = build_case_tables(m);
  const RowIndex index = *build_row_index(m, t, f.t1_table, f.y1_table);
  const SortedFactorTable t1 = sort_factors(f.t1_table), y1 = sort_factors(f.y1_table);
  const AccumulatorLayout layout = make_accumulator_layout(index.keys.size(), 0);
  const std::size_t bytes = accumulator_bytes(layout);
  std::vector<std::uint8_t> accs(k * bytes, 0);
  std::vector<std::uint64_t> marks(index.keys.size() / 64 + 1, 0);
  std::vector<DenseColumn> columns(k);
  std::uint64_t entries = 0;
  for (auto _ : state) {
    std::size_t b = 0;
    for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
      std::uint8_t* acc = accs.data() + b * bytes;
      assemble_dense_column(m, i, j, monomial, t1, y1, index, acc, acc + layout.half, marks,
                            columns[b]);
      entries += columns[b].rows.size();
      if (++b == k) {
        b = 0;
        for (std::size_t c = 0; c < k; ++c) {
          std::uint8_t* at = accs.data() + c * bytes;
          for (const std::uint32_t r : columns[c].rows) at[acc_position(layout, r)] = 0;
        }
      }
      return true;
    });
    for (std::size_t c = 0; c < b; ++c) {
      std::uint8_t* at = accs.data() + c * bytes;
      for (const std::uint32_t r : columns[c].rows) at[acc_position(layout, r)] = 0;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries));
}

BENCHMARK(BM_AssembleColumns)
    ->Args({14, 8, 1})
    ->Args({14, 8, 32})
    ->Args({18, 10, 32})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace conirank

BENCHMARK_MAIN();
