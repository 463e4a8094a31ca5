/*
 * Walks the labels of a case in order, assembling each nonempty column into the next free slot and
 * reducing the slots together once the batch is full. The reduction may finish columns in any
 * order, so results wait in their slots until the held labels are committed one by one in walk
 * order, which is when pivots are counted and fingerprints folded. After each batch the number of
 * slots to fill is worked out afresh from the room left for pivot entries. Checkpoints are cut
 * between batches, just before a column that hits a limit, and at the end.
 */
#include "rank/walks/batch_walk.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "columns/labels.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/fold_kernel.hpp"
#include "rank/walks/fold_worker.hpp"

namespace conirank {

namespace {

// A label held in the batch: its accumulator slot, or -1 when its column is empty.
struct HeldLabel {
  std::int32_t i;
  std::int32_t j;
  HomMon monomial;
  // One index serves accs, assembled, entries, columns and, when steps are recorded, steps.
  std::int32_t slot;
};

// Puts the store's pivots in walk order, as r counts them, before a checkpoint: a batch stores
// its pivots in the order of their leading rows.
void order_for_cut(DensePivotStore& store, const std::vector<std::uint64_t>& keys,
                   const RankResult& r) {
  // Each leading key is turned back into its row number by binary search, so keys must be
  // ascending and hold every pivot's key. With keys {10, 20, 30} and pivots led by 30 then 10,
  // rows becomes {2, 0}.
  std::vector<std::uint32_t> rows(r.pivot_rows_in_column_order.size());
  for (std::size_t p = 0; p < rows.size(); ++p) {
    const auto at = std::lower_bound(keys.begin(), keys.end(), r.pivot_rows_in_column_order[p]);
    rows[p] = static_cast<std::uint32_t>(at - keys.begin());
  }
  order_pivots(store, rows);
}

}  // namespace

void batch_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                      WalkClock::time_point case_start, std::uint32_t batch, FoldThread fold_thread,
                      RankResult& r, ReductionStats* stats, BatchStats* batch_stats,
                      StepRecord* record, WalkCuts* cuts) {
  // Only elimination_seconds is measured from here; the time limit and the PROGRESS lines count
  // from case_start.
  const WalkClock::time_point walk_start = WalkClock::now();
  const RowIndex& index = *dense.index;
  const std::vector<std::uint64_t>& keys = index.keys;
  const std::size_t rows = keys.size();
  DensePivotStore store =
      cuts && cuts->resume() ? std::move(cuts->resume()->store) : make_dense_pivot_store(rows);
  const bool cutting = cuts != nullptr && cuts->keeps();
  const AccumulatorLayout layout = store.layout;
  const std::size_t acc_bytes = accumulator_bytes(layout);
  // A batch of 0 is raised to 1, so there is always a slot to assemble into.
  const std::uint32_t k =
      batch == kDefaultBatch ? default_batch_columns(acc_bytes) : std::max<std::uint32_t>(batch, 1);
  // Slot b owns the acc_bytes bytes from b * acc_bytes. They are zeroed once here and not cleared
  // again by this function between batches.
  std::vector<std::uint8_t> accs(k * acc_bytes, 0);
  std::vector<std::uint64_t> marks(rows / 64 + 1, 0);
  std::vector<DenseColumn> assembled(k);
  std::vector<PivotEntries> entries(k);
  std::vector<BatchColumn> columns(k);
  std::vector<ColumnSteps> steps(record ? k : 0);
  std::vector<HeldLabel> labels;
  // Empty columns are held without taking a slot, so labels can outgrow k; this is a starting
  // size, not a bound.
  labels.reserve(4 * std::size_t{k});
  BatchScratch scratch;
  std::unique_ptr<FoldWorker> folds;  // after the store: it stops before the pivots go
  if (fold_thread == FoldThread::on ||
      (fold_thread == FoldThread::automatic && fold_thread_useful())) {
    try {
      // The worker starts from the hashes already in r, so a resumed walk continues its
      // fingerprints. From then on r's own hashes are stale until finish() or sync() hands the
      // values back.
      folds = std::make_unique<FoldWorker>(keys, layout, r.raw_hash, r.echelon_hash);
    } catch (const std::system_error&) {
      // No thread to be had: the walk folds on its own thread.
    }
  }
  std::vector<std::uint32_t> words;
  if (!folds) words.resize(rows);

  // A new pivot has at most min(max_support, rows) entries, so a batch of c columns cannot
  // take the stored entries past the guard while c times that fits its room; a batch of one
  // column is judged by the guard as the walk one column at a time judges it.
  const std::uint64_t per_column =
      std::max<std::uint64_t>(std::min<std::uint64_t>(limits.max_support, rows), 1);
  const auto capacity = [&]() -> std::uint32_t {
    // Returning early keeps the unsigned subtraction below from wrapping round.
    if (r.pivot_nonzeros >= limits.max_pivot_nonzeros) return 1;
    // With a guard of 250 M, 240 M entries stored and per_column 1 M, the room of 10 M allows 10
    // columns (if k is at least that). At 249.5 M stored the quotient is 0 and the clamp gives 1.
    const std::uint64_t room = limits.max_pivot_nonzeros - r.pivot_nonzeros;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(room / per_column, 1, std::uint64_t{k}));
  };
  std::uint32_t cap = capacity();
  if (batch_stats) batch_stats->accumulator_bytes = acc_bytes;
  std::uint32_t filled = 0;

  // The result at the cut after the last committed column, its folds caught up.
  const auto write_cut = [&](RankResult at_cut, double elapsed, bool stop_before,
                             const char* reason) {
    order_for_cut(store, keys, at_cut);
    if (folds) {
      const FoldWorker::Fingerprints f = folds->sync();
      at_cut.raw_hash = f.raw;
      at_cut.echelon_hash = f.echelon;
    }
    if (stop_before) {
      cuts->write_stop_before(std::move(at_cut), reason, r.refused_pivot_entries, elapsed, store);
    } else {
      cuts->write(at_cut, elapsed, store);
    }
  };

  // Reduces the held columns and commits the held labels in walk order; whether the walk goes
  // on.
  const auto run = [&]() -> bool {
    // cap has not changed since this batch began to fill, so 1 here means at most one nonempty
    // column is held. It is then reduced inside the commit loop, directly against r.
    const bool one_by_one = cap == 1;
    if (batch_stats) batch_stats->columns = std::max<std::uint64_t>(batch_stats->columns, filled);
    // filled is 0 when only empty columns are held, as can happen at the end of the walk. Slots
    // hold nonempty columns only, so front() and back() below are valid.
    if (!one_by_one && filled > 0) {
      for (std::uint32_t b = 0; b < filled; ++b) {
        const DenseColumn& column = assembled[b];
        columns[b].acc = accs.data() + b * acc_bytes;
        columns[b].state =
            ColumnState{column.rows.size(), column.rows.front(), column.rows.back(), 0};
        if (record) columns[b].steps = &steps[b];
      }
      reduce_batch(store, columns.data(), filled, limits.max_support, scratch,
                   folds ? nullptr : entries.data(), stats, batch_stats);
    }
    bool going = true;
    for (const HeldLabel& label : labels) {
      if (label.slot < 0) {
        // An empty column is still folded with its label, so the raw fingerprint covers every
        // committed column.
        if (folds) {
          folds->column(label.i, label.j, label.monomial, nullptr, nullptr, 0);
        } else {
          r.raw_hash = fold_raw_column(r.raw_hash, label.i, label.j, label.monomial, {});
        }
        if (record) record_column(*record, true, ReduceOutcome::reduced_to_zero, {});
        if (!commit_column(r, limits, progress, ColumnEnd{label.i, true, 0, false},
                           seconds_since(case_start))) {
          going = false;
          break;
        }
        continue;
      }
      const auto b = static_cast<std::uint32_t>(label.slot);
      const DenseColumn& column = assembled[b];
      const std::size_t n = column.rows.size();
      PivotEntries* pivot_entries = folds ? nullptr : &entries[b];
      const PivotSpan* made = nullptr;
      ColumnEnd end{label.i, false, 0, false};
      const std::uint64_t peak_before = r.peak_support;
      const char* stop_before = nullptr;  // the stop this column makes before its commit
      if (one_by_one) {
        // This path receives r itself and may raise peak_support at once, which is why peak_before
        // was saved. The batch path leaves its outcome in columns[b] and touches r only at commit,
        // so columns dropped behind a stop add nothing to the result.
        const ReduceOutcome outcome = reduce_dense_column(
            store, accs.data() + b * acc_bytes, keys, n, column.rows.front(), column.rows.back(),
            limits, r, stats, pivot_entries, record ? &steps[b] : nullptr);
        if (record) record_column(*record, false, outcome, steps[b]);
        if (outcome == ReduceOutcome::new_pivot) made = &store.pivots.back();
        if (outcome == ReduceOutcome::support_limit) stop_before = kStopSupport;
        if (outcome == ReduceOutcome::pivot_memory_guard) stop_before = kStopPivotGuard;
        end.peak = r.peak_support;
      } else {
        const BatchColumn& c = columns[b];
        if (stats) stats->reductions += 1;
        if (c.pivot != kNoPivot) {
          made = &store.pivots[c.pivot];
          count_new_pivot(r, made->size, keys[made->first_row]);
        }
        end.peak = c.state.peak;
        end.over_support = c.end == StepsEnd::support_limit;
        if (end.over_support) stop_before = kStopSupport;
        if (record) {
          const ReduceOutcome outcome = c.pivot != kNoPivot ? ReduceOutcome::new_pivot
                                        : end.over_support  ? ReduceOutcome::support_limit
                                                            : ReduceOutcome::reduced_to_zero;
          record_column(*record, false, outcome, steps[b]);
        }
      }
      // The cut has to come before this column is folded or committed: it describes the walk
      // without it, so a resumed walk takes the same column again. The old peak is put back for
      // the same reason.
      if (cutting && stop_before) {
        RankResult before = r;
        before.peak_support = peak_before;
        write_cut(std::move(before), seconds_since(case_start), true, stop_before);
      }
      if (folds) {
        folds->column(label.i, label.j, label.monomial, column.rows.data(), column.coeffs.data(),
                      n);
        if (made) folds->pivot(*made);
      } else {
        // words is shared scratch: the raw column must be folded before the pivot's entries
        // overwrite it below.
        entry_words(column.rows.data(), column.coeffs.data(), n, words.data());
        r.raw_hash = fold_raw_column(r.raw_hash, label.i, label.j, label.monomial,
                                     WordEntries{keys.data(), words.data(), n});
        if (made) {
          const std::size_t s = pivot_entries->rows.size();
          // The leading key and the entry count go into the hash before the entries do; changing
          // that order changes the fingerprint.
          const std::uint64_t h =
              fold_pivot_head(r.echelon_hash, keys[pivot_entries->rows.front()], s);
          entry_words(pivot_entries->rows.data(), pivot_entries->coeffs.data(), s, words.data());
          r.echelon_hash = fold_entries(h, WordEntries{keys.data(), words.data(), s});
        }
      }
      if (!commit_column(r, limits, progress, end, seconds_since(case_start))) {
        going = false;
        break;
      }
    }
    labels.clear();
    filled = 0;
    // Taken after the commits, since the new pivots have used up some of the guard's room.
    cap = capacity();
    if (going && cutting) {
      // A periodic cut waits until the whole batch is committed. Cutting earlier would reorder the
      // store while columns[b].pivot still holds indices into it, and would find pivots there that
      // r does not count yet.
      const double elapsed = seconds_since(case_start);
      if (cuts->due(elapsed)) write_cut(r, elapsed, false, nullptr);
    }
    return going;
  };

  bool going = true;
  const std::uint32_t half = layout.half;
  // processed_columns is nonzero only when the walk resumes, and then skips the labels already
  // committed.
  for_each_label_from(
      dense.m, dense.t, r.processed_columns,
      [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
        std::uint8_t* acc = accs.data() + filled * acc_bytes;
        DenseColumn& column = assembled[filled];
        {
          const TimedSpan assembling(batch_stats ? &batch_stats->assemble_ns : nullptr);
          assemble_dense_column(dense.m, i, j, monomial, *dense.t1_sorted, *dense.y1_sorted, index,
                                acc, acc + half, marks, column);
        }
        if (stats) stats->assembled_entries += column.rows.size();
        if (column.rows.empty()) {
          // filled stays as it is, so the next column reuses this slot. The label waits for the
          // next batch run, and its commit, with any PROGRESS line or stop, comes only then.
          labels.push_back(HeldLabel{i, j, monomial, -1});
          return true;
        }
        labels.push_back(HeldLabel{i, j, monomial, static_cast<std::int32_t>(filled)});
        ++filled;
        if (filled < cap) return true;
        going = run();
        return going;
      });
  // Commits the last, partly filled batch. The test is on labels rather than filled, because
  // trailing empty columns hold no slot but must still be counted and folded.
  if (going && !labels.empty()) run();
  if (folds) {
    // Collected before elimination_seconds is set, so waiting for the fold thread counts as walk
    // time, and before the final checkpoint, which needs the finished hashes.
    const FoldWorker::Fingerprints f = folds->finish();
    r.raw_hash = f.raw;
    r.echelon_hash = f.echelon;
    folds.reset();
  }
  r.elimination_seconds = seconds_since(walk_start);
  if (cutting) {
    order_for_cut(store, keys, r);
    cuts->finish(r, seconds_since(case_start), store);
  }
}

}  // namespace conirank
