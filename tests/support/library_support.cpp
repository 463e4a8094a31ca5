/*
 * Recomputes a label count by a plain sum, and carries sparse columns into the dense reduction and
 * back. A DenseReducer holds the pivot store and accumulator that successive reductions share,
 * while the caller's RankResult carries the running echelon hash. Keys become row numbers by their
 * place in the ascending row_keys, so the same row_keys must be passed on every call with one
 * reducer.
 */
#include "support/library_support.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "columns/labels.hpp"
#include "rank/kernels/fingerprint.hpp"

namespace conirank::testing {

WideCount expected_column_count_by_layers(std::int32_t m, std::int32_t t) {
  const std::int64_t q = m / 3;
  WideCount sum = 0;
  for (std::int64_t i = 0; i <= q; ++i) {
    const std::int64_t d = layer_degree(m, t, i);
    if (d < 0) break;  // the degree falls with i: no later layer has monomials either
    // The number of monomials of degree d in three variables: d = 2 gives 3 * 4 / 2 = 6. The cast
    // comes first so that the product is formed in WideCount.
    const WideCount monomials = static_cast<WideCount>(d + 1) * (d + 2) / 2;
    // The weight drops by 3 per layer: for m = 8, q is 2 and the weights are 9, 6 and 3.
    sum += static_cast<WideCount>(m + 1 - 3 * i) * monomials;
  }
  return sum;
}

DenseReducer make_dense_reducer(const std::vector<std::uint64_t>& row_keys) {
  DenseReducer reducer;
  reducer.store = make_dense_pivot_store(row_keys.size());
  // The accumulator is made from the store, so the store has to exist first.
  reducer.acc = make_accumulator(reducer.store);
  return reducer;
}

ReduceOutcome reduce_sparse_column_dense(const SparseColumn& C,
                                         const std::vector<std::uint64_t>& row_keys,
                                         const Limits& limits, RankResult& result,
                                         DenseReducer& reducer) {
  std::vector<std::uint32_t> rows;
  rows.reserve(C.size());
  // All keys are looked up before the accumulator is written, so a foreign key throws with the
  // accumulator untouched. Ascending keys give ascending rows, which makes front and back the
  // lowest and highest row.
  for (const ColumnEntry& e : C) {
    const auto it = std::lower_bound(row_keys.begin(), row_keys.end(), e.key);
    if (it == row_keys.end() || *it != e.key) {
      throw std::logic_error("column key outside the dense row numbering");
    }
    rows.push_back(static_cast<std::uint32_t>(it - row_keys.begin()));
  }
  const AccumulatorLayout layout = reducer.store.layout;
  for (std::size_t u = 0; u < C.size(); ++u) {
    reducer.acc[acc_position(layout, rows[u])] = C[u].coeff;
  }
  const ReduceOutcome outcome =
      reduce_dense_column(reducer.store, reducer.acc.data(), row_keys, C.size(), rows.front(),
                          rows.back(), limits, result, nullptr, &reducer.pivot);
  if (outcome == ReduceOutcome::new_pivot) {
    const PivotEntries& p = reducer.pivot;
    // Hashes keys instead of row numbers, so the value does not depend on the dense numbering.
    std::uint64_t h = fold_u64(result.echelon_hash, row_keys[p.rows.front()]);
    h = fold_u64(h, p.rows.size());
    for (std::size_t u = 0; u < p.rows.size(); ++u)
      h = fold_entry(h, row_keys[p.rows[u]], p.coeffs[u]);
    result.echelon_hash = h;
  }
  return outcome;
}

SparseColumn dense_pivot_column(const DensePivotStore& store,
                                const std::vector<std::uint64_t>& row_keys, std::size_t n) {
  const PivotSpan& P = store.pivots[n];
  std::vector<std::pair<std::uint32_t, std::uint8_t>> entries;  // (row, coefficient)
  entries.reserve(P.size);
  for_each_window_entry(P, [&](std::uint32_t position, std::uint8_t c) {
    entries.emplace_back(acc_row(store.layout, position), c);
  });
  // Entries arrive by accumulator position, so they are sorted by row; ascending row_keys then
  // yield the ascending keys of a SparseColumn.
  std::sort(entries.begin(), entries.end());
  SparseColumn out;
  out.reserve(entries.size());
  for (const auto& [row, c] : entries) out.push_back(ColumnEntry{row_keys[row], c});
  return out;
}

}  // namespace conirank::testing
