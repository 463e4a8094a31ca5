#include "columns/row_bounds.hpp"

#include <gtest/gtest.h>

#include "charts/chart.hpp"
#include "columns/assemble.hpp"
#include "columns/factors.hpp"
#include "columns/labels.hpp"
#include "columns/row_key.hpp"

namespace conirank {
namespace {

// Every row every column of a case reaches is within the bounds of the layers up to the
// column's own, and so within those of every later layer: the bounds never refuse a row of a
// real certificate, whatever layer its walk stopped in.
TEST(RowBounds, HoldEveryRowTheColumnsReach) {
  const ChartData t1 = chart_T1(), y1 = chart_Y1();
  for (const auto& [m, t] : std::vector<std::pair<int, int>>{
           {1, 1}, {2, 1}, {3, 9}, {4, 5}, {6, 1}, {7, 3}, {9, 13}, {11, 2}, {12, 12}}) {
    const FactorTable t1_table = build_factors(t1, m), y1_table = build_factors(y1, m);
    std::vector<RowKeyBounds> by_layer;
    for (int last = 0; last <= m / 3; ++last) by_layer.push_back(row_key_bounds(m, t, last));
    std::size_t rows = 0;
    for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
      for (const ColumnEntry& e : build_column(m, i, j, monomial, t1_table, y1_table)) {
        for (int last = i; last <= m / 3; ++last) {
          EXPECT_TRUE(row_key_within(by_layer[static_cast<std::size_t>(last)], e.key))
              << "(" << m << "," << t << ") layer " << i << " row " << e.key;
        }
        ++rows;
      }
      return !HasFailure();
    });
    EXPECT_GT(rows, 0u);
  }
}

TEST(RowBounds, RefuseKeysNoColumnOfTheCaseHas) {
  // (4,5): q = 1, layers 0 and 1.
  const RowKeyBounds all = row_key_bounds(4, 5, 1);
  const RowKeyBounds first = row_key_bounds(4, 5, 0);
  const std::uint64_t real = pack_row_key(1, 0, 0, 0, 0, 3);
  EXPECT_TRUE(row_key_within(all, real));
  const std::uint64_t refused[] = {
      ~std::uint64_t{0},                    // every field at its top, unused bits set
      real | (std::uint64_t{1} << 42),      // an unused bit
      real | (std::uint64_t{1} << 21),      // the other pair of unused bits
      pack_row_key(2, 0, 0, 0, 0, 3),       // block above q
      pack_row_key(1, 1, 0, 0, 0, 3),       // normal order not the smaller base exponent
      pack_row_key(1, 4, 0, 0, 4, 5),       // normal order 4, not below m - 2k = 4
      pack_row_key(0, 2, 0, 0, 2, 2),       // k = 1: normal order 2 not below m - 2 = 2
      pack_row_key(1, 0, 1, 127, 0, 3),     // velocity far above L1 and L2 to the 4th
      pack_row_key(1, 0, 0, 0, 0, 0xFFFFF)  // base exponent far above any product's
  };
  for (const std::uint64_t key : refused) EXPECT_FALSE(row_key_within(all, key)) << key;
  // A row of block 0 (k = 1) is reached only by columns of layer 1.
  const std::uint64_t block0 = pack_row_key(0, 0, 0, 0, 0, 1);
  EXPECT_TRUE(row_key_within(all, block0));
  EXPECT_FALSE(row_key_within(first, block0));
}

}  // namespace
}  // namespace conirank
