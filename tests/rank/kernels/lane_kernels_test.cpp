// The F_5 lane kernels by every instruction set against the arithmetic of the field, lane by
// lane.
#include "rank/kernels/lane_kernels.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "poly/field.hpp"

namespace conirank {
namespace {

TEST(LaneKernels, EverySetGivesTheFieldArithmeticInEveryLane) {
  constexpr std::size_t blocks = 3, bytes = blocks * kLaneBlock;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> digit(0, 4);
  const auto lanes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::uint8_t& x : v) x = static_cast<std::uint8_t>(digit(random));
    return v;
  };
  for (const LaneSet set : {LaneSet::plain, LaneSet::avx2, LaneSet::avx512}) {
    SCOPED_TRACE(static_cast<int>(set));
    for (std::uint8_t v = 1; v < 5; ++v) {
      const std::vector<std::uint8_t> before = lanes(bytes);
      // The 9 is no residue mod 5, so a lane the kernel leaves unwritten fails the comparison; the
      // spare block gives an overrun somewhere to show.
      std::vector<std::uint8_t> row = before, minus(4 * bytes + kLaneBlock, 9);
      // Scales row in place by v, then fills four rows, bytes apart, with the negated multiples of
      // the scaled row, not of the original.
      lanes_scale(row.data(), v, minus.data(), blocks, bytes, set);
      for (std::size_t l = 0; l < bytes; ++l) {
        ASSERT_EQ(row[l], kMul5[v][before[l]]) << l;
        for (std::uint8_t c = 1; c < 5; ++c) {
          // The outer % 5 matters for zero lanes, where 5 - 0 must become 0; for c = 2 and a lane
          // of 3, the product is 1 and the expected value 4.
          ASSERT_EQ(minus[(c - 1) * bytes + l], (5 - kMul5[c][row[l]]) % 5) << l;
        }
      }
      EXPECT_EQ(minus[4 * bytes], 9);  // nothing past the four rows
      const std::vector<std::uint8_t> add = lanes(bytes);
      std::vector<std::uint8_t> sum = before;
      lanes_add(sum.data(), add.data(), blocks, set);
      for (std::size_t l = 0; l < bytes; ++l) ASSERT_EQ(sum[l], (before[l] + add[l]) % 5) << l;
    }
    std::vector<std::uint8_t> zero(bytes, 0);
    EXPECT_FALSE(lanes_any(zero.data(), blocks, set));
    // Only the last lane of the last block is nonzero, so the scan must reach the end to find it,
    // and with one block fewer must not see it.
    zero[bytes - 1] = 3;
    EXPECT_TRUE(lanes_any(zero.data(), blocks, set));
    EXPECT_FALSE(lanes_any(zero.data(), blocks - 1, set));
  }
}

}  // namespace
}  // namespace conirank
