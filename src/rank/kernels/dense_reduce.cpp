/*
 * Eliminates a column modulo 5 against the stored pivots and turns what survives into a new pivot.
 * reduce_dense_column runs the stages: reduce_steps subtracts pivots until the leading row has
 * none, the column vanishes or its support passes the limit, and only the first ending goes on to
 * store_new_pivot, which packs and publishes. ColumnState carries the column's bounds and count
 * between them. Each outcome leaves the accumulator zero for the next column. A column packed
 * beforehand enters through store_parked_pivot, which needs no accumulator.
 */
#include "rank/kernels/dense_reduce.hpp"

#include <algorithm>
#include <stdexcept>

#include "columns/row_index.hpp"
#include "poly/field.hpp"

namespace conirank {

void ReductionStats::add(const ReductionStats& o) {
  assembled_entries += o.assembled_entries;
  reductions += o.reductions;
  steps += o.steps;
  pivot_entries += o.pivot_entries;
  pivot_windows += o.pivot_windows;
  pivot_bytes += o.pivot_bytes;
  column_entries += o.column_entries;
  // A maximum, not a sum: 40 and 25 merge to 40. A counter added to the struct needs a line in
  // this method, or merging drops it.
  longest_pivot = std::max(longest_pivot, o.longest_pivot);
  scanned_bytes += o.scanned_bytes;
  gathered_bytes += o.gathered_bytes;
  stored_windows += o.stored_windows;
  stored_bytes += o.stored_bytes;
  guessed_leads += o.guessed_leads;
  waits += o.waits;
  sleeps += o.sleeps;
  wait_ns += o.wait_ns;
  front_ns += o.front_ns;
  raw_fold_ns += o.raw_fold_ns;
  echelon_fold_ns += o.echelon_fold_ns;
}

StepsEnd reduce_steps(const DensePivotStore& store, std::uint8_t* acc, ColumnState& state,
                      std::uint64_t max_support, ReductionStats* stats,
                      std::vector<std::uint32_t>* steps) {
  const AccumulatorLayout layout = store.layout;
  const std::uint32_t half = layout.half;
  std::uint64_t count = state.count;
  std::uint32_t lead = state.lead, hi = state.hi;
#ifndef NDEBUG
  if (count == 0 || lead > hi || hi >= store.pivot_of.size() || count > hi - lead + 1) {
    throw std::logic_error("reduce_steps: column state outside the accumulator");
  }
#endif
  StepsEnd end = StepsEnd::no_pivot;
  while (true) {
    // Recorded before the limit test, so a stopped column still shows the support that stopped it:
    // a count of 104 under a limit of 100 raises peak to at least 104.
    if (count > state.peak) state.peak = count;
    if (count > max_support) {
      clear_rows(acc, half, lead, hi);
      end = StepsEnd::support_limit;
      break;
    }
    const std::uint32_t p = pivot_of_row(store, lead);
    if (p == kNoPivot) break;
    const PivotSpan& P = store.pivots[p];
    // The next leading row is at least the smaller of the column's next row and the pivot's
    // second row: no row in between can become nonzero. Fetching the pivot of that row while
    // this one is subtracted hides most of the memory latency of the next step.
    const std::uint32_t guess =
        std::min(count > 1 ? next_nonzero(acc, half, lead + 1) : kNoRow, P.second_row);
    if (guess != kNoRow) prefetch_pivot(store, guess);
    if (stats) {
      stats->steps += 1;
      stats->pivot_entries += P.size;
      stats->pivot_windows += P.windows;
      stats->pivot_bytes += P.bytes;
      stats->column_entries += count;
      stats->longest_pivot = std::max<std::uint64_t>(stats->longest_pivot, P.size);
    }
    // Stored pivots lead with 1, so subtracting c times the pivot cancels the leading row exactly.
    // c is read first because the subtraction overwrites that byte.
    const std::uint8_t c = acc[acc_position(layout, lead)];
    if (steps) steps->push_back(step_word(lead, c));
    // subtract_pivot returns a signed change, hence the signed sum: a count of 5 and a change of
    // -2 give 3.
    count =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(count) + subtract_pivot(acc, P, c));
    // The pivot may reach past the column. hi is not lowered when high rows cancel, so it is a
    // bound, not the exact last row.
    hi = std::max(hi, P.last_row);
    if (count == 0) {
      end = StepsEnd::reduced_to_zero;
      break;
    }
    // Since count is above zero, there is a row to find. If the column's next row is 10 and the
    // pivot's second row is 7, the scan starts and ends at 7; if both have row 7 and it cancels,
    // the scan moves on.
    const std::uint32_t next = next_nonzero(acc, half, guess != kNoRow ? guess : lead + 1);
    if (stats) {
      stats->scanned_bytes += next - lead;
      stats->guessed_leads += next == guess;
    }
    lead = next;
  }
  // After a support stop, count keeps the excessive value though the accumulator is clear, so
  // callers must check the returned end before using state.
  state.count = count;
  state.lead = lead;
  state.hi = hi;
  return end;
}

namespace {

void publish_and_count(DensePivotStore& store, const std::vector<std::uint64_t>& row_keys,
                       const PivotSpan& span, RankResult& result) {
  count_new_pivot(result, span.size, row_keys[span.first_row]);
  publish_pivot(store, span);
}

// The steps of pack_new_pivot around pack(v), which packs the accumulator's column times v.
template <class Pack>
PivotSpan pack_normalised(const AccumulatorLayout& layout, std::uint8_t* acc,
                          const ColumnState& state, PivotEntries* entries, ReductionStats* stats,
                          const Pack& pack) {
  const std::uint32_t lead = state.lead;
  const std::uint64_t s = state.count;
  // A leading 3 has inverse 2, as 3 * 2 = 6 = 1 mod 5; a later coefficient 4 then becomes 8 mod 5
  // = 3.
  const std::uint8_t v = inv5(acc[acc_position(layout, lead)]);
  // Collected before pack runs, because packing clears the accumulator.
  if (entries) {
    entries->rows.resize(s);
    entries->coeffs.resize(s);
    collect_rows(acc, layout, lead, s, v, false, entries->rows.data(), entries->coeffs.data());
  }
  const PivotSpan span = pack(v);
  if (stats) count_packed_pivot(*stats, state, span);
  return span;
}

}  // namespace

void count_packed_pivot(ReductionStats& stats, const ColumnState& state, const PivotSpan& span) {
  // Zeros count too: lead 10 and hi 73 add 64 bytes, however few entries there are.
  stats.gathered_bytes += state.hi - state.lead + 1;
  stats.stored_windows += span.windows;
  stats.stored_bytes += span.bytes;
}

PivotSpan pack_new_pivot(std::uint8_t* out, const AccumulatorLayout& layout, std::uint8_t* acc,
                         const ColumnState& state, PivotEntries* entries, ReductionStats* stats) {
  return pack_normalised(layout, acc, state, entries, stats, [&](std::uint8_t v) {
    return pack_pivot_into(out, layout, acc, state.lead, state.hi, state.count, v);
  });
}

PivotSpan pack_new_pivot(PivotArena& arena, const AccumulatorLayout& layout, std::uint8_t* acc,
                         const ColumnState& state, PivotEntries* entries, ReductionStats* stats) {
  return pack_normalised(layout, acc, state, entries, stats, [&](std::uint8_t v) {
    return pack_pivot(arena, layout, acc, state.lead, state.hi, state.count, v);
  });
}

ReduceOutcome store_new_pivot(DensePivotStore& store, PivotArena& arena, std::uint8_t* acc,
                              const std::vector<std::uint64_t>& row_keys, const ColumnState& state,
                              std::uint64_t max_pivot_nonzeros, RankResult& result,
                              ReductionStats* stats, PivotEntries* entries) {
  // Asked before packing, so a refusal takes no arena room; the accumulator, which packing would
  // have cleared, is then cleared here.
  if (pivot_guard_refuses(result, state.count, max_pivot_nonzeros)) {
    clear_rows(acc, store.layout.half, state.lead, state.hi);
    return ReduceOutcome::pivot_memory_guard;
  }
  check_pivot_room(store);
  const PivotSpan span = pack_new_pivot(arena, store.layout, acc, state, entries, stats);
  publish_and_count(store, row_keys, span, result);
  return ReduceOutcome::new_pivot;
}

ReduceOutcome store_parked_pivot(DensePivotStore& store, PivotArena& arena,
                                 const std::vector<std::uint64_t>& row_keys, const PivotSpan& span,
                                 std::uint64_t max_pivot_nonzeros, RankResult& result) {
  if (pivot_guard_refuses(result, span.size, max_pivot_nonzeros))
    return ReduceOutcome::pivot_memory_guard;
  check_pivot_room(store);
  // The store gets its own copy, so the published pivot does not refer to the caller's buffer.
  publish_and_count(store, row_keys, copy_pivot(arena, span), result);
  return ReduceOutcome::new_pivot;
}

ReduceOutcome reduce_dense_column(DensePivotStore& store, std::uint8_t* acc,
                                  const std::vector<std::uint64_t>& row_keys, std::uint64_t count,
                                  std::uint32_t lead, std::uint32_t hi, const Limits& limits,
                                  RankResult& result, ReductionStats* stats, PivotEntries* entries,
                                  ColumnSteps* steps) {
  if (stats) stats->reductions += 1;
  // Starting from the peak of earlier columns makes the value copied back a running maximum, also
  // when this column vanishes or is stopped.
  ColumnState state{count, lead, hi, result.peak_support};
  if (steps) steps->clear();
  const StepsEnd end =
      reduce_steps(store, acc, state, limits.max_support, stats, steps ? &steps->steps : nullptr);
  result.peak_support = state.peak;
  if (end == StepsEnd::reduced_to_zero) return ReduceOutcome::reduced_to_zero;
  if (end == StepsEnd::support_limit) {
    result.completed = false;
    result.stop_reason = kStopSupport;
    return ReduceOutcome::support_limit;
  }
  // Must precede store_new_pivot, which clears the coefficient the scale comes from. The scale is
  // thus set even if the memory guard then refuses the pivot.
  if (steps) note_new_pivot(*steps, store.layout, acc, state.lead);
  return store_new_pivot(store, store.arena, acc, row_keys, state, limits.max_pivot_nonzeros,
                         result, stats, entries);
}

void note_new_pivot(ColumnSteps& steps, const AccumulatorLayout& layout, const std::uint8_t* acc,
                    std::uint32_t lead) {
  steps.scale = inv5(acc[acc_position(layout, lead)]);
  steps.lead = lead;
}

}  // namespace conirank
