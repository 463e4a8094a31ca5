// Whole walks of a case with every PROGRESS call they make, and the check that two walks agree
// in every output but the seconds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "columns/monomials.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/walks/case_walk.hpp"

namespace conirank::testing {

// What the progress sink is handed at one call: the columns processed so far, the layer of
// the column just visited and the peak support so far.
struct ProgressCall {
  std::uint64_t processed = 0;
  std::int32_t layer = 0;
  std::uint64_t peak_support = 0;
  bool operator==(const ProgressCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ProgressCall& c) {
  return out << "{processed " << c.processed << ", layer " << c.layer << ", peak " << c.peak_support
             << "}";
}

struct Walked {
  RankResult result;
  std::vector<ProgressCall> progress;
};

// The walk of (m, t) under limits with options, each PROGRESS call recorded.
inline Walked walk_recorded(std::int32_t m, std::int32_t t, const Limits& limits,
                            const WalkOptions& options = {}) {
  Walked w;
  w.result = walk_case(
      m, t, static_cast<std::int64_t>(expected_column_count(m, t)), limits,
      [&](const RankResult& r, std::int32_t layer, double) {
        w.progress.push_back(ProgressCall{r.processed_columns, layer, r.peak_support});
      },
      options);
  return w;
}

// Limits of a support, a pivot memory guard and a clock.
inline Limits limits_of(std::uint64_t support, std::uint64_t pivots, double seconds) {
  Limits l;
  l.max_support = support;
  l.max_pivot_nonzeros = pivots;
  l.max_seconds = seconds;
  return l;
}

// Two results agree in every count, flag, fingerprint and list (the seconds aside).
inline void expect_same_result(const RankResult& a, const RankResult& b) {
  EXPECT_EQ(a.processed_columns, b.processed_columns);
  EXPECT_EQ(a.rank, b.rank);
  EXPECT_EQ(a.zero_columns, b.zero_columns);
  EXPECT_EQ(a.peak_support, b.peak_support);
  EXPECT_EQ(a.pivot_nonzeros, b.pivot_nonzeros);
  EXPECT_EQ(a.completed, b.completed);
  EXPECT_EQ(a.stop_reason, b.stop_reason);
  EXPECT_EQ(hex64(a.raw_hash), hex64(b.raw_hash));
  EXPECT_EQ(hex64(a.echelon_hash), hex64(b.echelon_hash));
  EXPECT_EQ(a.pivot_rows_in_column_order, b.pivot_rows_in_column_order);
  EXPECT_EQ(a.layer_columns, b.layer_columns);
  EXPECT_EQ(a.refused_pivot_entries, b.refused_pivot_entries);
}

// Two walks agree in their results and in every PROGRESS call.
inline void expect_same_walk(const Walked& a, const Walked& b) {
  expect_same_result(a.result, b.result);
  EXPECT_EQ(a.progress, b.progress);
}

}  // namespace conirank::testing
