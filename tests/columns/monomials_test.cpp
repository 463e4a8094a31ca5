/*
 * Pins the order in which homogeneous monomials are listed, the column counts of small cases, and
 * the decimal text of counts wider than 64 bits.
 */
#include "columns/monomials.hpp"

#include <gtest/gtest.h>

namespace conirank {
namespace {

bool same(const HomMon& a, const HomMon& b) {
  return a.exp_t == b.exp_t && a.exp_x == b.exp_x && a.exp_y == b.exp_y;
}

TEST(Monomials, EnumerationOrder) {
  const std::vector<HomMon> two = homogeneous_monomials(2);
  // Ascending by exp_t, then exp_x, with exp_y taking the rest. Degree d gives (d+1)(d+2)/2
  // monomials: 6 here, 91 for degree 12.
  const HomMon expected[] = {{0, 0, 2}, {0, 1, 1}, {0, 2, 0}, {1, 0, 1}, {1, 1, 0}, {2, 0, 0}};
  ASSERT_EQ(two.size(), 6u);
  for (int n = 0; n < 6; ++n) EXPECT_TRUE(same(two[n], expected[n])) << n;

  const std::vector<HomMon> twelve = homogeneous_monomials(12);
  ASSERT_EQ(twelve.size(), 91u);
  EXPECT_TRUE(same(twelve.front(), HomMon{0, 0, 12}));
  EXPECT_TRUE(same(twelve.back(), HomMon{12, 0, 0}));
  for (const HomMon& h : twelve) EXPECT_EQ(h.exp_t + h.exp_x + h.exp_y, 12);

  ASSERT_EQ(homogeneous_monomials(0).size(), 1u);
  EXPECT_TRUE(same(homogeneous_monomials(0)[0], HomMon{0, 0, 0}));
  EXPECT_TRUE(homogeneous_monomials(-1).empty());
  EXPECT_TRUE(homogeneous_monomials(-7).empty());
}

TEST(Monomials, ExpectedColumnCounts) {
  // Each count sums (m - 3i + 1) times the monomials of layer i: (6, 1) has degrees 17, 11 and 5,
  // so 7*171 + 4*78 + 1*21 = 1530.
  const struct {
    std::int32_t m, t;
    std::int64_t count;
  } cases[] = {{1, 1, 12},  {1, 3, 2},    {2, 1, 63},  {3, 1, 186},  {3, 9, 4},
               {4, 5, 186}, {6, 1, 1530}, {6, 17, 21}, {7, 2, 2277}, {12, 12, 6875}};
  for (const auto& c : cases) {
    EXPECT_EQ(expected_column_count(c.m, c.t), c.count) << c.m << "," << c.t;
  }
}

TEST(Monomials, DecimalTextOfWideCounts) {
  EXPECT_EQ(to_decimal(0), "0");
  EXPECT_EQ(to_decimal(6875), "6875");
  EXPECT_EQ(to_decimal(-12), "-12");
  // The cast comes first because shifting a plain int by 100 is undefined.
  EXPECT_EQ(to_decimal(static_cast<WideCount>(1) << 100), "1267650600228229401496703205376");
}

}  // namespace
}  // namespace conirank
