/*
 * Runs one label of a column walk: it assembles the column, folds it into the raw hash and reduces
 * it against the pivots found so far. The dense rows are written straight into the store's
 * accumulator, so assembly and reduction share that buffer and it must be zero when a step starts.
 * The raw fold takes the label first, then each row's key and coefficient, and it has to come
 * before the reduction, which consumes the column.
 */
#include "rank/fast_walk.hpp"

#include "rank/fingerprint.hpp"

namespace conirank {

FastWalkState make_fast_walk_state(RowIndex index, const FactorTable& t1_table,
                                   const FactorTable& y1_table, std::int64_t expected_columns) {
  FastWalkState state;
  state.t1_sorted = sort_factors(t1_table);
  state.y1_sorted = sort_factors(y1_table);
  // Read before the move below, which leaves index without its keys.
  const std::size_t rows = index.keys.size();
  state.index = std::move(index);
  state.store = make_fast_pivot_store(rows, expected_columns);
  state.marks.assign(rows / 64 + 1, 0);
  return state;
}

bool fast_column_step(FastWalkState& state, std::int32_t m, std::int32_t i, std::int32_t j,
                      const HomMon& monomial, const Limits& limits, RankResult& result) {
  DenseColumn& column = state.column;
  assemble_dense_column(m, i, j, monomial, state.t1_sorted, state.y1_sorted, state.index,
                        state.store.acc.data(), state.marks, column);
  const std::vector<std::uint64_t>& keys = state.index.keys;
  std::uint64_t h = result.raw_hash;
  h = fold_u64(h, static_cast<std::uint32_t>(i));
  h = fold_u64(h, static_cast<std::uint32_t>(j));
  h = fold_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(monomial.exp_t)));
  h = fold_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(monomial.exp_x)));
  h = fold_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(monomial.exp_y)));
  const std::size_t n = column.rows.size();
  for (std::size_t u = 0; u < n; ++u) {
    h = fold_u64(h, keys[column.rows[u]]);
    h = fold_small(h, column.coeffs[u]);
  }
  result.raw_hash = h;
  // An empty column has still been folded as its label alone, but has no front or back row to
  // reduce from.
  if (n == 0) return false;
  reduce_dense_column(state.store, keys, n, column.rows.front(), column.rows.back(), limits, result,
                      state.stats);
  return true;
}

}  // namespace conirank
