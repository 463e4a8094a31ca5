#include "rank/walks/case_walk.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "charts/chart.hpp"
#include "columns/assemble.hpp"
#include "columns/factors.hpp"
#include "columns/labels.hpp"
#include "columns/row_index.hpp"
#include "rank/checkpoint/rank_shares.hpp"
#include "rank/checkpoint/step_file.hpp"
#include "rank/kernels/eliminate.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/walk_clock.hpp"
#include "rank/outputs/shown_name.hpp"
#include "rank/walks/batch_walk.hpp"
#include "rank/walks/parallel_walk.hpp"
#include "rank/walks/usable_processors.hpp"

namespace conirank {

namespace {

using Clock = WalkClock;

// The column walk in label order under the limits, from walk position start, with the
// counting, the clock and the PROGRESS calls; step(i, j, monomial) assembles, folds and reduces
// one column and returns false for an empty one; cut(elapsed) is called after each commit the
// walk goes on from.
template <class Step, class Cut>
void walk_labels(std::int32_t m, std::int32_t t, std::uint64_t start, const Limits& limits,
                 const ProgressSink& progress, Clock::time_point case_start, RankResult& r,
                 const Step& step, const Cut& cut) {
  const Clock::time_point elimination_start = Clock::now();
  for_each_label_from(m, t, start, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
    // The reduction has already taken the column's peak support and a support-limit stop.
    const bool empty = !step(i, j, monomial);
    const double elapsed = seconds_since(case_start);
    const bool going =
        commit_column(r, limits, progress, ColumnEnd{i, empty, r.peak_support, false}, elapsed);
    if (going) cut(elapsed);
    return going;
  });
  r.elimination_seconds = seconds_since(elimination_start);
}

template <class Step>
void walk_labels(std::int32_t m, std::int32_t t, const Limits& limits, const ProgressSink& progress,
                 Clock::time_point case_start, RankResult& r, const Step& step) {
  walk_labels(m, t, 0, limits, progress, case_start, r, step, [](double) {});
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

// The result of the walk up to the cut a walk resumes from, its stop lifted: the walk goes on
// with the column that stopped it (a stop that still holds stops it there again).
void resume_result(const WalkCut& cut, RankResult& r) {
  const RankResult& c = cut.result;
  r.processed_columns = c.processed_columns;
  r.rank = c.rank;
  r.zero_columns = c.zero_columns;
  r.peak_support = c.peak_support;
  r.pivot_nonzeros = c.pivot_nonzeros;
  r.raw_hash = c.raw_hash;
  r.echelon_hash = c.echelon_hash;
  r.pivot_rows_in_column_order = c.pivot_rows_in_column_order;
  r.layer_columns = c.layer_columns;
}

// The NOTE of checkpoints asked for where the walk takes none.
void note_no_checkpoint(const CheckpointSettings* checkpoints, const char* reason) {
  if (!checkpoints || checkpoints->path.empty()) return;
  std::cerr << "NOTE checkpoint not written: " << shown_name(checkpoints->path) << ": " << reason
            << "\n";
  std::cerr.flush();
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

  Clock::time_point case_start = Clock::now();
  CheckpointSettings* const checkpoints = options.checkpoints;
  const bool resuming = checkpoints && !checkpoints->resume_path.empty();
  const ChartData t1 = chart_T1();
  const ChartData y1 = chart_Y1();
  // The clock stops the build too: once the budget is spent, the walk can only stop after its
  // first nonempty column, so the build ends and that prefix of the walk runs on its own.
  BuildDeadline out_of_time;
  // A resumed walk's budget ran on before the build: the tables are built whole.
  if (limits.max_seconds > 0 && !options.build_to_the_end && !resuming) {
    out_of_time = [&] { return seconds_since(case_start) > limits.max_seconds; };
  }
  // The threads of the walk build the tables too.
  const unsigned threads = options.threads == 0 ? default_walk_threads() : options.threads;
  FactorTable t1_table = build_factors(t1, m, out_of_time, threads);
  FactorTable y1_table =
      out_of_time && out_of_time() ? FactorTable{} : build_factors(y1, m, out_of_time, threads);
  r.build_seconds = seconds_since(case_start);
  if (out_of_time && out_of_time()) {
    note_no_checkpoint(checkpoints, "the time limit ran out before the walk");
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
      // The checkpoints of the walk, and the cut it goes on from: read now that the rows it
      // must number are known. The PROGRESS lines are counted for the checkpoints.
      std::unique_ptr<WalkCuts> cuts;
      ProgressSink walk_progress = progress;
      if (checkpoints && (resuming || !checkpoints->path.empty())) {
        std::unique_ptr<LoadedCheckpoint> loaded;
        if (resuming) {
          const CheckpointExpect expect{m, t, &index->keys, limits, checkpoints->binary};
          // A checkpoint of ranks: merged into one store here, loaded by the ranks themselves
          // in the walk across them.
          loaded = std::make_unique<LoadedCheckpoint>(
              read_resume_file(checkpoints->resume_path, expect, options.walker != nullptr));
          // The dependencies need the steps of the columns before the cut too.
          if (record) {
            *record = read_step_file(checkpoints->resume_path, m, t,
                                     loaded->cut.result.processed_columns, checkpoints->binary);
          }
        }
        cuts = std::make_unique<WalkCuts>(*checkpoints, m, t, limits, std::move(loaded), record);
        walk_progress = [&progress, counted = cuts.get()](const RankResult& so_far,
                                                          std::int32_t layer, double elapsed) {
          counted->progress_lines += 1;
          if (progress) progress(so_far, layer, elapsed);
        };
      }
      if (cuts && cuts->resume()) {
        const WalkCut& cut = cuts->resume()->cut;
        resume_result(cut, r);
        // The clock goes on from the cut's seconds.
        case_start = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(cut.seconds));
        // A walk the clock stopped, under a budget that is still spent, ends where it stopped.
        if (!cut.result.completed && cut.result.stop_reason == kStopWallTime &&
            limits.max_seconds > 0 && cut.seconds > limits.max_seconds) {
          r.completed = false;
          r.stop_reason = kStopWallTime;
          keep_keys();
          return r;
        }
      }
      if (options.built) options.built(index->keys.size(), threads);
      if (cuts) cuts->start(seconds_since(case_start));
      // The walk across processes when the program gives one (given the threads as asked: it
      // decides the default of each process), else on several threads when asked; the walk
      // across processes may decline, leaving the walk on this process.
      const Clock::time_point walk_start = Clock::now();
      if ((options.walker &&
           options.walker(dense, limits, walk_progress, case_start, options.threads, r,
                          options.stats, record, cuts.get())) ||
          (threads > 1 &&
           parallel_dense_walk(dense, limits, walk_progress, case_start, threads, r, options.stats,
                               options.waits, options.hooks, record, cuts.get()))) {
        r.elimination_seconds = seconds_since(walk_start);
        keep_keys();
        return r;
      }
      if (options.batch_columns > 0) {
        batch_dense_walk(dense, limits, walk_progress, case_start, options.batch_columns,
                         options.fold_thread, r, options.stats, options.batch_stats, record,
                         cuts.get());
        keep_keys();
        return r;
      }
      DenseWalkState state = make_dense_walk_state(*index, t1_sorted, y1_sorted,
                                                   options.fold_thread, r.raw_hash, r.echelon_hash);
      state.stats = options.stats;
      state.record = record;
      state.cuts = cuts.get();
      state.case_start = case_start;
      if (cuts && cuts->resume()) state.store = std::move(cuts->resume()->store);
      walk_labels(
          m, t, r.processed_columns, limits, walk_progress, case_start, r,
          [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
            return dense_column_step(state, m, i, j, monomial, limits, r);
          },
          [&](double elapsed) {
            if (cuts && cuts->due(elapsed)) cut_dense_walk(state, r, elapsed);
          });
      // Waiting for the fold thread to catch up is part of the walk's time.
      const Clock::time_point finish_start = Clock::now();
      finish_dense_walk(state, r);
      r.elimination_seconds += seconds_since(finish_start);
      if (cuts) cuts->finish(r, seconds_since(case_start), state.store);
      keep_keys();
      return r;
    }
  }
  if (resuming) {
    throw CheckpointRefused("checkpoint refused: " + shown_name(checkpoints->resume_path) +
                            ": the case's rows are not numbered, so its walk takes no checkpoints");
  }
  note_no_checkpoint(checkpoints, "the case's rows are not numbered, so its walk takes none");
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
