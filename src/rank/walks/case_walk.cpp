#include "rank/walks/case_walk.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "charts/chart.hpp"
#include "columns/assemble.hpp"
#include "columns/factors.hpp"
#include "columns/labels.hpp"
#include "columns/row_index.hpp"
#include "rank/kernels/eliminate.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/walk_clock.hpp"
#include "rank/walks/batch_walk.hpp"
#include "rank/walks/parallel_walk.hpp"
#include "rank/walks/usable_processors.hpp"

namespace conirank {

namespace {

using Clock = WalkClock;

// The column walk in label order under the limits, with the counting, the clock and the
// PROGRESS calls; step(i, j, monomial) assembles, folds and reduces one column and returns
// false for an empty one.
template <class Step>
void walk_labels(std::int32_t m, std::int32_t t, const Limits& limits, const ProgressSink& progress,
                 Clock::time_point case_start, RankResult& r, const Step& step) {
  const Clock::time_point elimination_start = Clock::now();
  for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
    // The reduction has already taken the column's peak support and a support-limit stop.
    const bool empty = !step(i, j, monomial);
    return commit_column(r, limits, progress, ColumnEnd{i, empty, r.peak_support, false},
                         seconds_since(case_start));
  });
  r.elimination_seconds = seconds_since(elimination_start);
}

// Reduces a plain column unless it is empty (false then), recording its steps when record is
// given.
bool reduce_plain(SparseColumn column, const Limits& limits, RankResult& r, PivotStore& store,
                  StepRecord* record, ColumnSteps& steps) {
  const bool empty = column.empty();
  ReduceOutcome outcome = ReduceOutcome::reduced_to_zero;
  if (!empty)
    outcome = reduce_column(std::move(column), limits, r, store, record ? &steps : nullptr);
  if (record) record_column(*record, empty, outcome, steps);
  return !empty;
}

// The walk of a run whose budget ran out before its tables were complete: it stops after its
// first nonempty column (the first to test the clock), so only the products of the columns up
// to that one are built, one label at a time, and the plain path walks them. The outputs are
// those of the run with the whole build, but for the seconds.
void walk_prefix_out_of_time(std::int32_t m, std::int32_t t, const ChartData& t1,
                             const ChartData& y1, const Limits& limits,
                             const ProgressSink& progress, Clock::time_point case_start,
                             RankResult& r, StepRecord* record) {
  ColumnSteps steps;
  FactorTable t1_table = empty_factor_table(m);
  FactorTable y1_table = empty_factor_table(m);
  PivotStore store = make_pivot_store(1);
  walk_labels(m, t, limits, progress, case_start, r,
              [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
                const auto& row =
                    t1_table.products[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
                if (row[0].empty()) {  // C(i, 0) = 1: a built row has a nonzero first product
                  fill_factor_products(t1, m, i, j, t1_table);
                  fill_factor_products(y1, m, i, j, y1_table);
                }
                SparseColumn column = build_column(m, i, j, monomial, t1_table, y1_table);
                r.raw_hash = fold_raw_column(r.raw_hash, i, j, monomial, column);
                return reduce_plain(std::move(column), limits, r, store, record, steps);
              });
}

}  // namespace

unsigned default_walk_threads() {
  const unsigned processors = usable_processors();
  return processors >= 4 ? processors - 2 : 1;
}

RankResult walk_case(std::int32_t m, std::int32_t t, std::int64_t expected, const Limits& limits,
                     const ProgressSink& progress, const WalkOptions& options) {
  const std::int32_t q = m / 3;
  RankResult r;
  StepRecord* const record = options.record;
  r.raw_hash = kFingerprintSeed;
  r.echelon_hash = kFingerprintSeed;
  r.layer_columns.assign(static_cast<std::size_t>(q) + 1, 0);

  const Clock::time_point case_start = Clock::now();
  const ChartData t1 = chart_T1();
  const ChartData y1 = chart_Y1();
  // The clock stops the build too: once the budget is spent, the walk can only stop after its
  // first nonempty column, so the build ends and that prefix of the walk runs on its own.
  BuildDeadline out_of_time;
  if (limits.max_seconds > 0 && !options.build_to_the_end) {
    out_of_time = [&] { return seconds_since(case_start) > limits.max_seconds; };
  }
  // The threads of the walk build the tables too.
  const unsigned threads = options.threads == 0 ? default_walk_threads() : options.threads;
  FactorTable t1_table = build_factors(t1, m, out_of_time, threads);
  FactorTable y1_table =
      out_of_time && out_of_time() ? FactorTable{} : build_factors(y1, m, out_of_time, threads);
  r.build_seconds = seconds_since(case_start);
  if (out_of_time && out_of_time()) {
    if (record) record->rows = false;
    walk_prefix_out_of_time(m, t, t1, y1, limits, progress, case_start, r, record);
    return r;
  }
  // The tables go to options.keep once the walk is done, whichever way it ends (the locals
  // that refer to them are gone by then).
  struct Keep {
    BuiltCase* keep;
    FactorTable& t1;
    FactorTable& y1;
    ~Keep() {
      if (!keep) return;
      keep->complete = true;
      keep->tables = CaseTables{std::move(t1), std::move(y1)};
    }
  } const keep_tables{options.keep, t1_table, y1_table};

  if (options.path == ReductionPath::dense) {
    std::optional<RowIndex> index = build_row_index(m, t, t1_table, y1_table, threads);
    const auto keep_keys = [&] {
      if (options.keep) options.keep->row_keys = std::move(index->keys);
    };
    if (index) {
      r.case_rows = index->keys.size();
      if (record) {
        check_step_rows(index->keys.size());
        record->rows = true;
      }
      const SortedFactorTable t1_sorted = sort_factors(t1_table, threads);
      const SortedFactorTable y1_sorted = sort_factors(y1_table, threads);
      r.build_seconds = seconds_since(case_start);
      const DenseCase dense{m, t, &*index, &t1_sorted, &y1_sorted};
      if (options.built) options.built(index->keys.size(), threads);
      // The walk across processes when the program gives one (given the threads as asked: it
      // decides the default of each process), else on several threads when asked; the walk
      // across processes may decline, leaving the walk on this process.
      const Clock::time_point walk_start = Clock::now();
      if ((options.walker && options.walker(dense, limits, progress, case_start, options.threads, r,
                                            options.stats, record, nullptr)) ||
          (threads > 1 &&
           parallel_dense_walk(dense, limits, progress, case_start, threads, r, options.stats,
                               options.waits, options.hooks, record))) {
        r.elimination_seconds = seconds_since(walk_start);
        keep_keys();
        return r;
      }
      if (options.batch_columns > 0) {
        batch_dense_walk(dense, limits, progress, case_start, options.batch_columns,
                         options.fold_thread, r, options.stats, options.batch_stats, record);
        keep_keys();
        return r;
      }
      DenseWalkState state = make_dense_walk_state(*index, t1_sorted, y1_sorted,
                                                   options.fold_thread, r.raw_hash, r.echelon_hash);
      state.stats = options.stats;
      state.record = record;
      walk_labels(m, t, limits, progress, case_start, r,
                  [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
                    return dense_column_step(state, m, i, j, monomial, limits, r);
                  });
      // Waiting for the fold thread to catch up is part of the walk's time.
      const Clock::time_point finish_start = Clock::now();
      finish_dense_walk(state, r);
      r.elimination_seconds += seconds_since(finish_start);
      keep_keys();
      return r;
    }
  }
  r.build_seconds = seconds_since(case_start);

  PivotStore store = make_pivot_store(expected);
  if (record) record->rows = false;
  ColumnSteps steps;
  walk_labels(m, t, limits, progress, case_start, r,
              [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
                SparseColumn column = build_column(m, i, j, monomial, t1_table, y1_table);
                r.raw_hash = fold_raw_column(r.raw_hash, i, j, monomial, column);
                return reduce_plain(std::move(column), limits, r, store, record, steps);
              });
  return r;
}

}  // namespace conirank
