// Walks of a small case cut at a column, as the tests of the checkpoint files write and read
// them: the tables and row numbering of the case, the dense walk on one thread committing each
// column as the walk of a case does, and the cut and expectations of a checkpoint of it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "columns/case_tables.hpp"
#include "columns/labels.hpp"
#include "columns/row_index.hpp"
#include "rank/checkpoint/checkpoint.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/walks/dense_walk.hpp"

namespace conirank::testing {

// The program the test checkpoints are written by.
inline const BinaryIdentity kCheckpointBinary{"1.0.0", "abc1234"};

// The tables and the row numbering of a case, built as the walk builds them.
struct BuiltDense {
  std::int32_t m, t;
  CaseTables tables;
  RowIndex index;
  SortedFactorTable t1_sorted, y1_sorted;
};

inline BuiltDense build_dense(std::int32_t m, std::int32_t t) {
  BuiltDense b{m, t, build_case_tables(m), {}, {}, {}};
  std::optional<RowIndex> index = build_row_index(m, t, b.tables.t1_table, b.tables.y1_table);
  EXPECT_TRUE(index.has_value());
  if (index) b.index = std::move(*index);
  b.t1_sorted = sort_factors(b.tables.t1_table);
  b.y1_sorted = sort_factors(b.tables.y1_table);
  return b;
}

inline RankResult fresh_result(std::int32_t m) {
  RankResult r;
  r.raw_hash = kFingerprintSeed;
  r.echelon_hash = kFingerprintSeed;
  r.layer_columns.assign(static_cast<std::size_t>(m / 3) + 1, 0);
  return r;
}

// The dense walk on one thread, committing every column as the walk of a case does, from the
// walk position r.processed_columns until the position stop (or the end, or a limit).
inline void walk_on(const BuiltDense& b, DenseWalkState& state, const Limits& limits, RankResult& r,
                    std::uint64_t stop = UINT64_MAX) {
  std::uint64_t position = 0;
  const std::uint64_t from = r.processed_columns;
  if (from >= stop) return;
  for_each_label(b.m, b.t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
    if (position++ < from) return true;
    const bool empty = !dense_column_step(state, b.m, i, j, monomial, limits, r);
    const bool going =
        commit_column(r, limits, {}, ColumnEnd{i, empty, r.peak_support, false}, 0.0);
    return going && position < stop;
  });
}

inline DenseWalkState walk_state(const BuiltDense& b, const RankResult& r) {
  return make_dense_walk_state(b.index, b.t1_sorted, b.y1_sorted, FoldThread::off, r.raw_hash,
                               r.echelon_hash);
}

inline WalkCut cut_of(const BuiltDense& b, const Limits& limits, const RankResult& r) {
  WalkCut cut;
  cut.m = b.m;
  cut.t = b.t;
  cut.limits = limits;
  cut.result = r;
  cut.progress_lines = r.processed_columns / 250;
  cut.seconds = 1.5;
  return cut;
}

inline CheckpointExpect expect_of(const BuiltDense& b, const Limits& limits) {
  return CheckpointExpect{b.m, b.t, &b.index.keys, limits, kCheckpointBinary};
}

// A case (by default (8, 12)) walked under limits to column at (by default 400 of its
// 1140-odd, its store then holding some hundred pivots), or to where a limit stops it.
struct CutFixture {
  BuiltDense built;
  Limits limits;
  RankResult result;
  DenseWalkState state;
  explicit CutFixture(std::uint64_t at = 400, const Limits& under = {}, std::int32_t m = 8,
                      std::int32_t t = 12)
      : built(build_dense(m, t)),
        limits(under),
        result(fresh_result(m)),
        state(walk_state(built, result)) {
    walk_on(built, state, limits, result, at);
  }
  WalkCut cut() const { return cut_of(built, limits, result); }
  CheckpointExpect expect() const { return expect_of(built, limits); }
};

}  // namespace conirank::testing
