#include "columns/factors.hpp"

#include <gtest/gtest.h>

namespace conirank {
namespace {

Poly scaled(Poly p, std::uint8_t c) {
  for (Term& t : p) t.coeff = static_cast<std::uint8_t>(t.coeff * c % 5);
  return p;
}

TEST(Factors, BinomialModFive) {
  EXPECT_EQ(binomial_mod5(0, 0), 1);
  EXPECT_EQ(binomial_mod5(4, 2), 1);  // 6
  EXPECT_EQ(binomial_mod5(6, 1), 1);  // 6
  EXPECT_EQ(binomial_mod5(7, 3), 0);  // 35
  EXPECT_EQ(binomial_mod5(9, 4), 1);  // 126
  for (int k = 1; k < 5; ++k) EXPECT_EQ(binomial_mod5(5, k), 0) << k;
  EXPECT_EQ(binomial_mod5(15, 5), 3);  // 3003
  EXPECT_EQ(binomial_mod5(25, 1), 0);
}

TEST(Factors, ShapesAndSmallTables) {
  const ChartData c = chart_T1();
  const FactorTable one = build_factors(c, 1);
  ASSERT_EQ(one.products.size(), 1u);
  ASSERT_EQ(one.products[0].size(), 2u);
  EXPECT_EQ(one.products[0][0], std::vector<Poly>{c.L2});
  EXPECT_EQ(one.products[0][1], std::vector<Poly>{c.L1});

  const FactorTable three = build_factors(c, 3);
  ASSERT_EQ(three.products.size(), 2u);
  ASSERT_EQ(three.products[0].size(), 4u);
  for (int j = 0; j <= 3; ++j) {
    EXPECT_EQ(three.products[0][j][0], multiply(powers(c.L1, 3)[j], powers(c.L2, 3)[3 - j]));
  }
  ASSERT_EQ(three.products[1].size(), 1u);
  EXPECT_EQ(three.products[1][0], (std::vector<Poly>{c.G, c.D}));

  const FactorTable six = build_factors(chart_Y1(), 6);
  const ChartData y = chart_Y1();
  ASSERT_EQ(six.products.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(six.products[i].size(), 6 - 3 * i + 1);
    for (const auto& row : six.products[i]) EXPECT_EQ(row.size(), i + 1);
  }
  EXPECT_EQ(six.products[2][0][0], multiply(y.G, y.G));
  EXPECT_EQ(six.products[2][0][1], scaled(multiply(y.D, y.G), 2));
  EXPECT_EQ(six.products[2][0][2], multiply(y.D, y.D));
}

TEST(Factors, EntriesWithVanishingBinomialsAreEmpty) {
  const ChartData c = chart_T1();
  const FactorTable t = build_factors(c, 15);
  const auto& row = t.products[5][0];
  ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(row[0], powers(c.G, 5)[5]);
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(row[k].empty()) << k;
  EXPECT_EQ(row[5], powers(c.D, 5)[5]);
}

}  // namespace
}  // namespace conirank
