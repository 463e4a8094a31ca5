/*
 * Each incoming column is merged against stored pivots until its leading key has no match or
 * nothing remains. A survivor is scaled to leading coefficient 1 and becomes a pivot for later
 * columns, so the order of calls determines which pivots exist and the running hash.
 */
#include "rank/kernels/eliminate.hpp"

#include "poly/field.hpp"
#include "rank/kernels/fingerprint.hpp"

namespace conirank {

PivotStore make_pivot_store(std::int64_t expected_columns) {
  PivotStore store;
  store.pivots.reserve(static_cast<std::size_t>(expected_columns));
  // Set before reserve, which derives its bucket count from the current maximum load factor.
  store.index.max_load_factor(1.0f);
  store.index.reserve(static_cast<std::size_t>(1.3 * static_cast<double>(expected_columns)) + 1);
  return store;
}

void subtract_multiple(const SparseColumn& C, std::uint8_t c, const SparseColumn& P,
                       SparseColumn& out) {
  out.clear();
  out.reserve(C.size() + P.size());
  std::size_t u = 0, w = 0;
  const std::size_t nc = C.size(), np = P.size();
  while (true) {
    if (u < nc && (w >= np || C[u].key < P[w].key)) {
      out.push_back(C[u++]);
    } else if (u >= nc && w >= np) {
      break;
    } else if (u >= nc || P[w].key < C[u].key) {
      // A key only in P contributes -c*p: for c=3, p=4, x=2 and 3 is stored, which is -12 mod 5.
      const std::uint32_t x = (c * P[w].coeff) % 5u;
      if (x != 0) out.push_back(ColumnEntry{P[w].key, static_cast<std::uint8_t>(5 - x)});
      ++w;
    } else {
      // Adding 20 keeps the unsigned difference from wrapping, since c*p is at most 16; 1+20-16=5
      // gives 0, so the entry is dropped.
      const std::uint32_t x = (C[u].coeff + 5u * 4u - c * P[w].coeff) % 5u;
      if (x != 0) out.push_back(ColumnEntry{C[u].key, static_cast<std::uint8_t>(x)});
      ++u;
      ++w;
    }
  }
}

ReduceOutcome reduce_column(SparseColumn C, const Limits& limits, RankResult& result,
                            PivotStore& store, ColumnSteps* steps) {
  SparseColumn scratch;
  if (steps) steps->clear();
  while (true) {
    const std::uint64_t s = C.size();
    // Recorded before the limit test, so the peak includes the support that exceeds it.
    if (s > result.peak_support) result.peak_support = s;
    if (s > limits.max_support) {
      result.completed = false;
      result.stop_reason = kStopSupport;
      return ReduceOutcome::support_limit;
    }
    const auto found = store.index.find(C.front().key);
    if (found == store.index.end()) break;
    if (steps) {
      steps->steps.push_back(step_word(static_cast<std::uint32_t>(found->second), C.front().coeff));
    }
    // The monic pivot cancels the leading entry, so the leading key strictly rises and the loop
    // ends.
    subtract_multiple(C, C.front().coeff, store.pivots[found->second], scratch);
    C.swap(scratch);
    if (C.empty()) return ReduceOutcome::reduced_to_zero;
  }

  const std::uint8_t v = inv5(C.front().coeff);
  if (steps) steps->scale = v;
  if (v != 1) {
    for (ColumnEntry& e : C) e.coeff = static_cast<std::uint8_t>(e.coeff * v % 5);
  }
  const std::uint64_t s = C.size();
  if (pivot_guard_refuses(result, s, limits.max_pivot_nonzeros)) {
    return ReduceOutcome::pivot_memory_guard;
  }
  count_new_pivot(result, s, C.front().key);
  result.echelon_hash = fold_echelon_pivot(result.echelon_hash, C);
  // The size before push_back is the new pivot's position; the key must be read before C is moved.
  store.index.emplace(C.front().key, store.pivots.size());
  store.pivots.push_back(std::move(C));
  return ReduceOutcome::new_pivot;
}

}  // namespace conirank
