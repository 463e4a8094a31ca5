// The driver's echelon fold of the new pivots that come as their stored windows: on the fold
// thread (the windows copied into its ring) and, without the fold threads, read back on the
// driver's own thread, both as the fold of the pivots' entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/mpi/mpi_driver.hpp"
#include "support/library_support.hpp"

namespace conirank {
namespace {

TEST(Folds, PivotWindowsFoldAsTheirEntries) {
  std::mt19937_64 rng(11);
  constexpr std::uint32_t kRows = 400'000;
  std::vector<std::uint64_t> keys(kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) keys[r] = (r << 24) | (r & 0xFF);
  testing::DenseReducer reducer = testing::make_dense_reducer(keys);
  const DensePivotStore& store = reducer.store;
  RankResult stored;
  const std::uint64_t seed = kFingerprintSeed ^ 7;
  mpi_detail::Folds threaded(keys, store.layout, kFingerprintSeed, seed);
  mpi_detail::Folds alone(keys, store.layout, kFingerprintSeed, seed);
  alone.raw_worker.reset();
  alone.echelon_worker.reset();
  std::uint64_t echelon = seed;
  // Pivots from one entry to dense runs of many thousands, each led by a row of its own.
  for (std::uint32_t p = 0; p < 60; ++p) {
    const std::size_t n = p % 3 == 0 ? 1 + p : 1 + rng() % 60'000;
    SparseColumn pivot{{keys[p], static_cast<std::uint8_t>(1 + p % 4)}};
    for (std::uint64_t r = 64 + rng() % 8; pivot.size() <= n && r < kRows; r += 1 + rng() % 6) {
      pivot.push_back(ColumnEntry{keys[r], static_cast<std::uint8_t>(1 + rng() % 4)});
    }
    ASSERT_EQ(testing::reduce_sparse_column_dense(pivot, keys, Limits{}, stored, reducer),
              ReduceOutcome::new_pivot);
    echelon = fold_echelon_pivot(echelon,
                                 testing::dense_pivot_column(store, keys, store.pivots.size() - 1));
    // The windows as a message brings them, with the slack after them, spoilt once handed over.
    const PivotSpan& span = store.pivots.back();
    std::vector<std::uint8_t> message(span.data, span.data + span.bytes + kSpanSlack);
    PivotSpan in_message = span;
    in_message.data = message.data();
    threaded.pivot(in_message);
    alone.pivot(in_message);
    std::fill(message.begin(), message.end(), std::uint8_t{0xCD});
  }
  RankResult a, b;
  threaded.finish(a);
  alone.finish(b);
  EXPECT_EQ(hex64(a.echelon_hash), hex64(echelon));
  EXPECT_EQ(hex64(b.echelon_hash), hex64(echelon));
  EXPECT_EQ(a.raw_hash, kFingerprintSeed);
}

}  // namespace
}  // namespace conirank
