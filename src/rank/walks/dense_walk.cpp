#include "rank/walks/dense_walk.hpp"

#include <system_error>
#include <utility>

#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/fold_kernel.hpp"
#include "rank/walks/usable_processors.hpp"

namespace conirank {

DenseWalkState make_dense_walk_state(const RowIndex& index, const SortedFactorTable& t1_sorted,
                                     const SortedFactorTable& y1_sorted, FoldThread fold_thread,
                                     std::uint64_t raw_hash, std::uint64_t echelon_hash) {
  DenseWalkState state;
  state.index = &index;
  state.t1_sorted = &t1_sorted;
  state.y1_sorted = &y1_sorted;
  const std::size_t rows = index.keys.size();
  state.store = make_dense_pivot_store(rows);
  state.acc = make_accumulator(state.store);
  state.marks.assign(rows / 64 + 1, 0);
  if (fold_thread == FoldThread::on ||
      (fold_thread == FoldThread::automatic && fold_thread_useful())) {
    try {
      state.folds =
          std::make_unique<FoldWorker>(index.keys, state.store.layout, raw_hash, echelon_hash);
    } catch (const std::system_error&) {
      // No thread to be had: the walk folds on its own thread.
    }
  }
  // A column or a pivot has at most one entry per row: the walk never allocates for them.
  if (!state.folds && widest_fold_kernel() != FoldKernel::plain) state.words.resize(rows);
  return state;
}

namespace {

// Folds the entries of two lists into two accumulators, one entry of each in turn: by the plain
// fold each is one long chain of dependent multiplications, and running the two side by side
// lets them overlap.
void fold_entries_pairwise(std::uint64_t& ha, const RowEntries& a_entries, std::uint64_t& hb,
                           const RowEntries& b_entries) {
  const std::uint64_t* keys = a_entries.keys;
  const std::uint32_t *rows_a = a_entries.rows, *rows_b = b_entries.rows;
  const std::uint8_t *coeffs_a = a_entries.coeffs, *coeffs_b = b_entries.coeffs;
  const std::size_t na = a_entries.n, nb = b_entries.n;
  std::uint64_t a = ha, b = hb;
  const std::size_t both = na < nb ? na : nb;
  std::size_t u = 0;
  for (; u < both; ++u) {
    a = fold_entry(a, keys[rows_a[u]], coeffs_a[u]);
    b = fold_entry(b, keys[rows_b[u]], coeffs_b[u]);
  }
  for (std::size_t v = u; v < na; ++v) a = fold_entry(a, keys[rows_a[v]], coeffs_a[v]);
  for (std::size_t v = u; v < nb; ++v) b = fold_entry(b, keys[rows_b[v]], coeffs_b[v]);
  ha = a;
  hb = b;
}

// Whether a reduction's outcome stops the walk before the column's commit.
bool stops_before(ReduceOutcome outcome) {
  return outcome == ReduceOutcome::support_limit || outcome == ReduceOutcome::pivot_memory_guard;
}

// The cut before the column whose reduction stopped the walk: result as it stood before the
// column, but for the peak support and the stop the reduction has set.
void cut_before_stop(DenseWalkState& state, const RankResult& result, std::uint64_t peak_before,
                     ReduceOutcome outcome) {
  RankResult before = result;
  before.peak_support = peak_before;
  if (state.folds) {
    const FoldWorker::Fingerprints f = state.folds->sync();
    before.raw_hash = f.raw;
    before.echelon_hash = f.echelon;
  }
  state.cuts->write_stop_before(
      std::move(before), outcome == ReduceOutcome::support_limit ? kStopSupport : kStopPivotGuard,
      result.refused_pivot_entries, seconds_since(state.case_start), state.store);
}

}  // namespace

void cut_dense_walk(DenseWalkState& state, RankResult& result, double elapsed) {
  if (!state.cuts) return;
  const std::uint64_t raw = result.raw_hash, echelon = result.echelon_hash;
  if (state.folds) {
    const FoldWorker::Fingerprints f = state.folds->sync();
    result.raw_hash = f.raw;
    result.echelon_hash = f.echelon;
  }
  state.cuts->write(result, elapsed, state.store);
  result.raw_hash = raw;
  result.echelon_hash = echelon;
}

bool dense_column_step(DenseWalkState& state, std::int32_t m, std::int32_t i, std::int32_t j,
                       const HomMon& monomial, const Limits& limits, RankResult& result) {
  DenseColumn& column = state.column;
  std::uint8_t* acc = state.acc.data();
  const std::uint32_t half = state.store.layout.half;
  assemble_dense_column(m, i, j, monomial, *state.t1_sorted, *state.y1_sorted, *state.index, acc,
                        acc + half, state.marks, column);
  const std::vector<std::uint64_t>& keys = state.index->keys;
  const std::size_t n = column.rows.size();
  if (state.stats) state.stats->assembled_entries += n;
  if (n == 0 && state.record) {
    record_column(*state.record, true, ReduceOutcome::reduced_to_zero, {});
  }
  const std::uint64_t peak_before = result.peak_support;
  const bool cuts = state.cuts != nullptr && state.cuts->keeps();
  if (state.folds) {
    // With checkpoints the column is handed over after its reduction, so that a cut before a
    // stopping column can take the folds without it.
    if (!cuts || n == 0) {
      state.folds->column(i, j, monomial, column.rows.data(), column.coeffs.data(), n);
    }
    if (n == 0) return false;
    ColumnSteps* steps = state.record ? &state.steps : nullptr;
    const ReduceOutcome outcome =
        reduce_dense_column(state.store, acc, keys, n, column.rows.front(), column.rows.back(),
                            limits, result, state.stats, nullptr, steps);
    if (steps) record_column(*state.record, false, outcome, *steps);
    if (cuts) {
      if (stops_before(outcome)) cut_before_stop(state, result, peak_before, outcome);
      state.folds->column(i, j, monomial, column.rows.data(), column.coeffs.data(), n);
    }
    if (outcome == ReduceOutcome::new_pivot) state.folds->pivot(state.store.pivots.back());
    return true;
  }
  const RowEntries entries{keys.data(), column.rows.data(), column.coeffs.data(), n};
  if (n == 0) {
    result.raw_hash = fold_raw_column(result.raw_hash, i, j, monomial, entries);
    return false;
  }
  // The reduction reads only the accumulator, so the raw fold of the assembled column can wait
  // and run beside the echelon fold of the pivot the column may become. Nothing reads either
  // fingerprint during the walk.
  ColumnSteps* steps = state.record ? &state.steps : nullptr;
  const ReduceOutcome outcome =
      reduce_dense_column(state.store, acc, keys, n, column.rows.front(), column.rows.back(),
                          limits, result, state.stats, &state.pivot, steps);
  if (steps) record_column(*state.record, false, outcome, *steps);
  if (cuts && stops_before(outcome)) cut_before_stop(state, result, peak_before, outcome);
  std::uint64_t echelon = result.echelon_hash;
  std::size_t pivot_size = 0;
  if (outcome == ReduceOutcome::new_pivot) {
    pivot_size = state.pivot.rows.size();
    echelon = fold_pivot_head(echelon, keys[state.pivot.rows.front()], pivot_size);
  }
  const RowEntries pivot{keys.data(), state.pivot.rows.data(), state.pivot.coeffs.data(),
                         pivot_size};
  if (state.words.empty()) {
    result.raw_hash = fold_raw_column(result.raw_hash, i, j, monomial, [&](std::uint64_t raw) {
      fold_entries_pairwise(raw, entries, echelon, pivot);
      return raw;
    });
  } else {  // a wider fold kernel: one list after the other, as entry words
    std::uint32_t* words = state.words.data();
    entry_words(column.rows.data(), column.coeffs.data(), n, words);
    result.raw_hash =
        fold_raw_column(result.raw_hash, i, j, monomial, WordEntries{keys.data(), words, n});
    entry_words(pivot.rows, pivot.coeffs, pivot_size, words);
    echelon = fold_entries(echelon, WordEntries{keys.data(), words, pivot_size});
  }
  result.echelon_hash = echelon;
  return true;
}

void finish_dense_walk(DenseWalkState& state, RankResult& result) {
  if (!state.folds) return;
  const FoldWorker::Fingerprints f = state.folds->finish();
  result.raw_hash = f.raw;
  result.echelon_hash = f.echelon;
  state.folds.reset();
}

bool fold_thread_useful() { return usable_processors() >= 2; }

}  // namespace conirank
