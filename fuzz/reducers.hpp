// The implementations of the column reduction that the kernel fuzzer checks, each against the
// same dense reference and so against each other. A further implementation joins the check by
// one adapter below and one entry in kReducers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "columns/assemble.hpp"
#include "rank/case/run_case.hpp"
#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/eliminate.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "support/library_support.hpp"

namespace conirank::fuzz {

// What a reduction of a column sequence gives: the outcome of every column it reduced (the
// last one is the stop, if a limit stopped it) and the counters, stop reason, echelon
// fingerprint and pivot rows of the result. Every column fed is nonempty.
struct ReductionRun {
  std::vector<ReduceOutcome> outcomes;
  RankResult result;
};

using Reducer = ReductionRun (*)(const std::vector<SparseColumn>& columns, const Limits& limits);

// reduce_column against a PivotStore, column after column, as the case walk does.
inline ReductionRun reduce_with_pivot_store(const std::vector<SparseColumn>& columns,
                                            const Limits& limits) {
  ReductionRun run;
  run.result.raw_hash = kFingerprintSeed;
  run.result.echelon_hash = kFingerprintSeed;
  PivotStore store = make_pivot_store(static_cast<std::int64_t>(columns.size()));
  for (const SparseColumn& column : columns) {
    run.outcomes.push_back(reduce_column(column, limits, run.result, store));
    if (!run.result.completed) break;
  }
  return run;
}

// reduce_dense_column, the reduction of the walk, on the dense rows numbered by the sorted keys
// the columns touch; the caller folds each new pivot, as the walk does.
inline ReductionRun reduce_with_dense_store(const std::vector<SparseColumn>& columns,
                                            const Limits& limits) {
  ReductionRun run;
  run.result.raw_hash = kFingerprintSeed;
  run.result.echelon_hash = kFingerprintSeed;
  std::vector<std::uint64_t> keys;
  for (const SparseColumn& column : columns) {
    for (const ColumnEntry& e : column) keys.push_back(e.key);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  testing::DenseReducer reducer = testing::make_dense_reducer(keys);
  for (const SparseColumn& column : columns) {
    run.outcomes.push_back(
        testing::reduce_sparse_column_dense(column, keys, limits, run.result, reducer));
    if (!run.result.completed) break;
  }
  return run;
}

struct NamedReducer {
  const char* name;
  Reducer run;
};

inline constexpr NamedReducer kReducers[] = {
    {"reduce_column", &reduce_with_pivot_store},
    {"reduce_dense_column", &reduce_with_dense_store},
};

}  // namespace conirank::fuzz
