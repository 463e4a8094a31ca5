/*
 * Checks the factor tables against products formed directly with multiply and powers, where
 * products[i][j][k] holds C(i,k) L1^j L2^(m-3i-j) D^k G^(i-k) with coefficients mod 5. Small m pin
 * the shape and single entries, and m = 15 shows what happens when the binomial vanishes. The
 * remaining tests compare threaded builds, sorts and row numberings with the one-thread results,
 * then exercise run_tasks directly for failures and for complete coverage.
 */
#include "columns/factors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "columns/dense_assemble.hpp"
#include "columns/row_index.hpp"
#include "columns/tasks.hpp"

namespace conirank {
namespace {

// Multiplies each coefficient by c mod 5, so 3 times 2 becomes 1, and keeps the term order. A c
// divisible by 5 would leave terms with coefficient 0 instead of removing them.
Poly scaled(Poly p, std::uint8_t c) {
  for (Term& t : p) t.coeff = static_cast<std::uint8_t>(t.coeff * c % 5);
  return p;
}

TEST(Factors, BinomialModFive) {
  EXPECT_EQ(binomial_mod5(0, 0), 1);
  EXPECT_EQ(binomial_mod5(4, 2), 1);  // 6
  EXPECT_EQ(binomial_mod5(6, 1), 1);  // 6
  // In base 5, 7 is 12 and 3 is 03; the last digit 3 exceeds 2, so Lucas' theorem gives 0.
  EXPECT_EQ(binomial_mod5(7, 3), 0);  // 35
  EXPECT_EQ(binomial_mod5(9, 4), 1);  // 126
  for (int k = 1; k < 5; ++k) EXPECT_EQ(binomial_mod5(5, k), 0) << k;
  // In base 5, 15 is 30 and 5 is 10, so the result is C(3,1) C(0,0) = 3.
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
  // Layer 1 of m = 3 has no L1 or L2 left, as m - 3i = 0, so j = 0 is its one entry; k = 0 gives G
  // and k = 1 gives D.
  EXPECT_EQ(three.products[1][0], (std::vector<Poly>{c.G, c.D}));

  const FactorTable six = build_factors(chart_Y1(), 6);
  const ChartData y = chart_Y1();
  ASSERT_EQ(six.products.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // For m = 6 the layers have 7, 4 and 1 values of j.
    ASSERT_EQ(six.products[i].size(), 6 - 3 * i + 1);
    for (const auto& row : six.products[i]) EXPECT_EQ(row.size(), i + 1);
  }
  EXPECT_EQ(six.products[2][0][0], multiply(y.G, y.G));
  // The factor 2 is C(2,1).
  EXPECT_EQ(six.products[2][0][1], scaled(multiply(y.D, y.G), 2));
  EXPECT_EQ(six.products[2][0][2], multiply(y.D, y.D));
}

TEST(Factors, EntriesWithVanishingBinomialsAreEmpty) {
  const ChartData c = chart_T1();
  const FactorTable t = build_factors(c, 15);
  const auto& row = t.products[5][0];
  ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(row[0], powers(c.G, 5)[5]);
  // C(5,k) is divisible by 5 for k = 1 to 4. Those slots stay in the row as empty polynomials, so
  // k still indexes it directly and D^5 sits at 5.
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(row[k].empty()) << k;
  EXPECT_EQ(row[5], powers(c.D, 5)[5]);
}

// The build on several threads gives the tables, the sorted factors and the row numbering of
// the build on one, for cases whose layers differ in size and in empty binomials.
TEST(Factors, BuildOnSeveralThreadsGivesTheSameTables) {
  for (const auto& [m, t] : {std::pair{7, 3}, std::pair{10, 6}, std::pair{13, 2}}) {
    SCOPED_TRACE("m=" + std::to_string(m));
    for (const ChartData& chart : {chart_T1(), chart_Y1()}) {
      const FactorTable one = build_factors(chart, m);
      // These cases have 3, 4 and 5 layers, so 8 threads outnumber the layers in each.
      for (const unsigned threads : {2u, 3u, 8u}) {
        const FactorTable many = build_factors(chart, m, {}, threads);
        ASSERT_EQ(one.products, many.products);
        // Both sorts start from the one-thread table, so a difference below comes from
        // sort_factors alone.
        const SortedFactorTable a = sort_factors(one), b = sort_factors(one, threads);
        ASSERT_EQ(a.products.size(), b.products.size());
        for (std::size_t i = 0; i < a.products.size(); ++i) {
          for (std::size_t j = 0; j < a.products[i].size(); ++j) {
            ASSERT_EQ(a.products[i][j].size(), b.products[i][j].size());
            for (std::size_t k = 0; k < a.products[i][j].size(); ++k) {
              EXPECT_EQ(a.products[i][j][k].by_base0, b.products[i][j][k].by_base0);
              EXPECT_EQ(a.products[i][j][k].by_base1, b.products[i][j][k].by_base1);
            }
          }
        }
      }
    }
    const FactorTable t1 = build_factors(chart_T1(), m), y1 = build_factors(chart_Y1(), m);
    const std::optional<RowIndex> one = build_row_index(m, t, t1, y1);
    // Here too the input tables are the same, and only the numbering runs on 5 threads.
    const std::optional<RowIndex> many = build_row_index(m, t, t1, y1, 5);
    ASSERT_TRUE(one && many);
    EXPECT_EQ(one->keys, many->keys);
    EXPECT_EQ(one->cells, many->cells);
  }
}

// A failure in one of the threads reaches the caller once every thread stopped; on one thread
// no task after the failing one starts.
TEST(Factors, TasksPassOnTheFirstFailure) {
  for (const unsigned threads : {1u, 4u}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(run_tasks(1000, threads,
                           [&](std::size_t n) {
                             ran.fetch_add(1);
                             if (n == 17) throw std::runtime_error("polynomial exponent overflow");
                             return true;
                           }),
                 std::runtime_error);
    // One thread runs tasks 0 to 17 in order, which makes 18 calls. With 4 threads the count
    // depends on timing, so it is not checked.
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 18);
    }
  }
  std::vector<int> seen(100, 0);
  run_tasks(seen.size(), 3, [&](std::size_t n) {
    // Each task writes its own element, so no lock is needed; a skipped task would leave 0 and a
    // repeated one 2.
    seen[n] += 1;
    return true;
  });
  EXPECT_EQ(seen, std::vector<int>(100, 1));
}

}  // namespace
}  // namespace conirank
