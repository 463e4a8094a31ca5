// The range of usable m: m = 47 fits every row-key field, m = 48 does not, the early answer for
// larger m rests on the chart polynomials' degrees, and the column count is exact up to 2^31.
#include "columns/case_range.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>

#include "charts/chart.hpp"
#include "columns/assemble.hpp"
#include "columns/labels.hpp"
#include "columns/monomials.hpp"
#include "columns/row_key.hpp"
#include "poly/poly.hpp"
#include "support/builders.hpp"
#include "support/library_support.hpp"

namespace conirank {
namespace {

using testing::expect_failure;

struct MaxExponents {
  std::int64_t b0 = 0, b1 = 0, v = 0;
};

MaxExponents max_exponents(const Poly& p) {
  MaxExponents e;
  for (const Term& term : p) {
    e.b0 = std::max<std::int64_t>(e.b0, term.exp_base0);
    e.b1 = std::max<std::int64_t>(e.b1, term.exp_base1);
    e.v = std::max<std::int64_t>(e.v, term.exp_velocity);
  }
  return e;
}

// The top exponents of the factor C(i,k) L1^j L2^(m-3i-j) D^k G^(i-k) of a chart, by degree
// additivity (F_5[b0, b1, v] has no zero divisors), without building it.
MaxExponents factor_bound(const ChartData& c, std::int64_t m, std::int64_t i, std::int64_t j,
                          std::int64_t k) {
  const MaxExponents l1 = max_exponents(c.L1), l2 = max_exponents(c.L2), d = max_exponents(c.D),
                     g = max_exponents(c.G);
  const std::int64_t r = m - 3 * i;
  return MaxExponents{j * l1.b0 + (r - j) * l2.b0 + k * d.b0 + (i - k) * g.b0,
                      j * l1.b1 + (r - j) * l2.b1 + k * d.b1 + (i - k) * g.b1,
                      j * l1.v + (r - j) * l2.v + k * d.v + (i - k) * g.v};
}

// The degrees the early failure of check_case_range is argued from.
TEST(CaseRange, ChartDegreesBehindTheEarlyAnswer) {
  for (const ChartData& c : {chart_T1(), chart_Y1()}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(max_exponents(c.L1).v, 1);
    EXPECT_EQ(max_exponents(c.L2).v, 1);
    EXPECT_EQ(max_exponents(c.D).v, 0);
    EXPECT_EQ(max_exponents(c.G).v, 3);
    // For every m up to 255 every factor, power and partial product stays in range, so the
    // tables build; the power L1^256 does not.
    for (std::int64_t m : {47, 48, 255}) {
      for (std::int64_t i = 0; i <= m / 3; ++i) {
        for (std::int64_t j = 0; j <= m - 3 * i; j += std::max<std::int64_t>(1, m - 3 * i)) {
          for (std::int64_t k = 0; k <= i; ++k) {
            const MaxExponents e = factor_bound(c, m, i, j, k);
            ASSERT_LE(std::max(e.b0, e.b1), kMaxBaseExponent) << m << " " << i << " " << k;
            ASSERT_LE(e.v, kMaxVelocityExponent) << m << " " << i << " " << k;
          }
        }
      }
      EXPECT_LE(m * max_exponents(c.L1).v, kMaxVelocityExponent);
      EXPECT_LE((m / 3) * max_exponents(c.G).v, kMaxVelocityExponent);
    }
    EXPECT_GT(256 * max_exponents(c.L1).v, kMaxVelocityExponent);
  }
  // L2 of the T=1 chart has terms without b0, so L2^m does, and the first column of any case
  // has a surviving k = 0 term.
  const Poly l2 = chart_T1().L2;
  EXPECT_TRUE(std::any_of(l2.begin(), l2.end(), [](const Term& x) { return x.exp_base0 == 0; }));
}

TEST(CaseRange, EarlyAnswerByRangeOfM) {
  for (std::int32_t m : {1, 12, 46, 47}) EXPECT_NO_THROW(check_case_range(m)) << m;
  for (std::int32_t m : {48, 49, 100, 254, 255}) {
    expect_failure([m] { check_case_range(m); }, "row exponent overflow");
  }
  for (std::int32_t m : {256, 257, 1000, 65536, std::numeric_limits<std::int32_t>::max()}) {
    expect_failure([m] { check_case_range(m); }, "polynomial exponent overflow");
  }
}

// A factor table of the shape of m with every entry empty.
FactorTable empty_table(std::int32_t m) {
  FactorTable t;
  t.products.resize(static_cast<std::size_t>(m / 3) + 1);
  for (std::int32_t i = 0; i <= m / 3; ++i) {
    t.products[i].resize(static_cast<std::size_t>(m - 3 * i) + 1);
    for (auto& row : t.products[i]) row.resize(static_cast<std::size_t>(i) + 1);
  }
  return t;
}

Term term(std::int64_t b0, std::int64_t b1, std::int64_t v) {
  return Term{static_cast<std::uint16_t>(b0), static_cast<std::uint16_t>(b1),
              static_cast<std::uint8_t>(v), 1};
}

// The largest fields a case with m = 47 can produce, put by hand into small fixtures: for the
// first and the last layer, the lowest and the highest k, the top exponents of the real
// factor (by degree) on either base variable, the largest shift of the layer (t = 1) on either
// chart, and the largest normal order that survives truncation (m - 2k - 1). Every field fits.
TEST(CaseRange, LargestFieldsOfM47Fit) {
  const std::int32_t m = 47, q = m / 3;
  const ChartData charts[2] = {chart_T1(), chart_Y1()};
  for (std::int32_t i : {0, q}) {
    const auto d = static_cast<std::int32_t>(layer_degree(m, 1, i));
    for (std::int32_t j : {0, m - 3 * i}) {
      for (std::int32_t k : {0, i}) {
        FactorTable tables[2] = {empty_table(m), empty_table(m)};
        for (int c = 0; c < 2; ++c) {
          const MaxExponents e = factor_bound(charts[c], m, i, j, k);
          const std::int64_t edge = m - 2 * k - 1;
          tables[c].products[i][j][k] = {term(0, 0, 0), term(0, e.b1, e.v), term(edge, e.b1, e.v),
                                         term(e.b0, 0, e.v)};
          std::sort(tables[c].products[i][j][k].begin(), tables[c].products[i][j][k].end(),
                    [](const Term& a, const Term& b) {
                      return std::tie(a.exp_velocity, a.exp_base0, a.exp_base1) <
                             std::tie(b.exp_velocity, b.exp_base0, b.exp_base1);
                    });
        }
        for (const HomMon& mon : {HomMon{0, 0, d}, HomMon{0, d, 0}, HomMon{d, 0, 0}}) {
          SCOPED_TRACE(::testing::Message() << "i=" << i << " j=" << j << " k=" << k << " monomial "
                                            << mon.exp_t << "," << mon.exp_x << "," << mon.exp_y);
          SparseColumn col;
          ASSERT_NO_THROW(col = build_column(m, i, j, mon, tables[0], tables[1]));
          for (std::size_t n = 1; n < col.size(); ++n) EXPECT_LT(col[n - 1].key, col[n].key);
          ASSERT_FALSE(col.empty());
          std::uint64_t top_velocity = 0, top_base = 0, top_order = 0;
          for (const ColumnEntry& entry : col) {
            EXPECT_EQ(row_key_block(entry.key), static_cast<std::uint64_t>(q - k));
            top_velocity = std::max(top_velocity, row_key_velocity(entry.key));
            top_base = std::max({top_base, row_key_base0(entry.key), row_key_base1(entry.key)});
            top_order = std::max(top_order, row_key_normal_order(entry.key));
          }
          EXPECT_EQ(top_velocity, static_cast<std::uint64_t>(m - 3 * k));
          EXPECT_LT(top_order, static_cast<std::uint64_t>(m - 2 * k));
          EXPECT_GT(top_base, 0u);
        }
      }
    }
  }
}

// The same fixture one step further: with m = 48 the first layer's k = 0 rows need block 16.
TEST(CaseRange, M48FailsAtTheFirstSurvivingTerm) {
  const std::int32_t m = 48;
  FactorTable t1 = empty_table(m), y1 = empty_table(m);
  t1.products[0][0][0] = {term(0, 0, 0)};
  expect_failure(
      [&] {
        build_column(m, 0, 0, HomMon{0, 0, 3 * m - 1}, t1, y1);
      },
      "row exponent overflow");
  // The top layer's k = q rows (block 0) still fit; its k = 0 rows do not.
  const std::int32_t q = m / 3;
  t1.products[0][0][0].clear();
  t1.products[q][0][q] = {term(0, 0, 0)};
  EXPECT_NO_THROW(build_column(m, q, 0, HomMon{0, 0, 0}, t1, y1));
  t1.products[q][0][0] = {term(0, 0, 0)};
  expect_failure([&] { build_column(m, q, 0, HomMon{0, 0, 0}, t1, y1); }, "row exponent overflow");
}

// The first column of an m = 48 case, with the real T=1 factor L2^48 (the only entry it
// reads from that table), fails as the early answer says.
TEST(CaseRange, FirstColumnOfM48WithTheRealFactor) {
  const std::int32_t m = 48;
  FactorTable t1 = empty_table(m), y1 = empty_table(m);
  t1.products[0][0][0] = powers(chart_T1().L2, m).back();
  expect_failure(
      [&] {
        build_column(m, 0, 0, HomMon{0, 0, 3 * m - 1}, t1, y1);
      },
      "row exponent overflow");
}

TEST(ExpectedColumns, ClosedFormMatchesTheLayerSum) {
  for (std::int32_t m = -4; m <= 120; ++m) {
    for (std::int32_t t = -3; t <= 3 * m + 8; ++t) {
      ASSERT_TRUE(expected_column_count(m, t) == testing::expected_column_count_by_layers(m, t))
          << m << " " << t;
    }
  }
  for (std::int32_t m : {1000, 99999, 1234567}) {
    for (std::int32_t t : {1, 2, 7, m, 3 * m - 6, 3 * m - 1, 3 * m}) {
      ASSERT_TRUE(expected_column_count(m, t) == testing::expected_column_count_by_layers(m, t))
          << m << " " << t;
    }
  }
}

// Exact values at the 32-bit limits (checked independently with arbitrary-precision integers).
TEST(ExpectedColumns, ExactNearTheThirtyTwoBitLimit) {
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(to_decimal(expected_column_count(big, 1)), "10043055980807195883055834862433395598");
  EXPECT_EQ(to_decimal(expected_column_count(big, big)), "3544607997562904833940097910717226097");
  EXPECT_EQ(to_decimal(expected_column_count(big, -1)), "10043055988509933916805193843712924785");
  EXPECT_EQ(to_decimal(expected_column_count(256, 1)), "2081706282");
  EXPECT_EQ(to_decimal(expected_column_count(12, 12)), "6875");
}

}  // namespace
}  // namespace conirank
