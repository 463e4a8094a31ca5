/*
 * Checks how a sparse column is built from factor polynomials, from the bits of one row key up to
 * whole columns. Hand-made tables with a single nonempty slot go through append_chart_contribution
 * to pin truncation and the range checks, and normalise_entries is tested on its own with small
 * lists. For real factor tables the expected column is rebuilt term by term in a sorted map and
 * compared with what build_column returns. Those expected keys come from pack_row_key too, so only
 * the literal constants in the packing test pin the bit layout itself.
 */
#include "columns/assemble.hpp"

#include <gtest/gtest.h>

#include <map>

#include "columns/labels.hpp"
#include "columns/row_key.hpp"
#include "support/builders.hpp"

namespace conirank {
namespace {

using testing::expect_failure;

// From the top bit down the key holds block (4 bits), normal order (8), chart (1), velocity (7),
// two zero bits, base0 (20), two zero bits and base1 (20). In the first example block 1 gives 1 <<
// 60, normal order 3 gives 3 << 52, and base0 = 3 gives 3 << 22 = 0xC00000.
TEST(RowKey, PackingExamples) {
  EXPECT_EQ(pack_row_key(1, 3, 1, 1, 3, 5), 0x1038100000C00005ULL);
  EXPECT_EQ(pack_row_key(2, 0, 0, 0, 0, 7), 0x2000000000000007ULL);
  // Largest key: bits 20, 21, 42 and 43 stay 0.
  EXPECT_EQ(pack_row_key(15, 255, 1, 127, 0xFFFFF, 0xFFFFF), 0xFFFFF3FFFFCFFFFFULL);
  const std::uint64_t k = 0x1038100000C00005ULL;
  EXPECT_EQ(row_key_block(k), 1u);
  EXPECT_EQ(row_key_normal_order(k), 3u);
  EXPECT_EQ(row_key_chart(k), 1u);
  EXPECT_EQ(row_key_velocity(k), 1u);
  EXPECT_EQ(row_key_base0(k), 3u);
  EXPECT_EQ(row_key_base1(k), 5u);
}

// A table whose only nonempty factor is products[i][j][k] = p (all other slots empty).
FactorTable single_factor(int i, int j, int k, const Poly& p) {
  FactorTable t;
  t.products.resize(static_cast<std::size_t>(i) + 1);
  t.products[i].resize(static_cast<std::size_t>(j) + 1);
  for (auto& row : t.products[i]) row.resize(static_cast<std::size_t>(i) + 1);
  t.products[i][j][k] = p;
  return t;
}

std::vector<ColumnEntry> contribution(int m, int i, int j, int chart, const FactorTable& t, int sa,
                                      int sb) {
  std::vector<ColumnEntry> out;
  append_chart_contribution(m, i, j, static_cast<std::uint64_t>(chart), t, sa, sb, out);
  return out;
}

TEST(Assemble, TruncationKeepsTermsWithOneShiftedExponentBelowTheThreshold) {
  // m = 7 (q = 2), layer 1, chart 1, shifts (2, 5).
  const Poly p = make_poly({{1, 0, 0, 1}, {3, 0, 0, 2}});
  // k = 1: threshold 5, block 1. (1,0) -> (3,5) survives, (3,0) -> (5,5) is cut.
  const auto k1 = contribution(7, 1, 0, 1, single_factor(1, 0, 1, p), 2, 5);
  ASSERT_EQ(k1.size(), 1u);
  // The second field, the normal order, is the smaller of the two shifted exponents: min(3, 5) =
  // 3.
  EXPECT_EQ(k1[0], (ColumnEntry{pack_row_key(1, 3, 1, 0, 3, 5), 1}));
  // k = 0: threshold 7, block 2: both survive.
  const auto k0 = contribution(7, 1, 0, 1, single_factor(1, 0, 0, p), 2, 5);
  ASSERT_EQ(k0.size(), 2u);
  EXPECT_EQ(k0[1], (ColumnEntry{pack_row_key(2, 5, 1, 0, 5, 5), 2}));
}

TEST(Assemble, FieldChecksAndTheirOrder) {
  // A case without a message must yield exactly one entry, so its term has to survive truncation
  // as well as fit its fields. The block is m / 3 - k in integer division: 48 / 3 - 0 = 16 needs a
  // fifth bit, and 7 / 3 - 3 = -1 is refused rather than wrapped.
  const struct {
    const char* what;
    int m, i, k;
    Quad term;
    int sa, sb;
    const char* message;  // nullptr: no failure
  } cases[] = {
      {"block 16 (m = 48)", 48, 0, 0, {0, 0, 0, 1}, 0, 0, "row exponent overflow"},
      {"block 15 (m = 47)", 47, 0, 0, {0, 0, 0, 1}, 0, 0, nullptr},
      {"negative block", 7, 3, 3, {0, 0, 0, 1}, 0, 0, "row exponent overflow"},
      {"base0 past 20 bits", 3, 0, 0, {1, 0, 0, 1}, 0xFFFFF, 0, "row exponent overflow"},
      {"base0 at 20 bits", 3, 0, 0, {0, 0, 0, 1}, 0xFFFFF, 0, nullptr},
      {"base1 past 20 bits", 3, 0, 0, {0, 1, 0, 1}, 0, 0xFFFFF, "row exponent overflow"},
      {"velocity 128", 3, 0, 0, {0, 0, 128, 1}, 0, 0, "row exponent overflow"},
      {"velocity 127", 3, 0, 0, {0, 0, 127, 1}, 0, 0, nullptr},
      // m = 700, i = k = 218: block 15, threshold 264, so normal order 256 survives truncation.
      {"normal order 256", 700, 218, 218, {0, 0, 0, 1}, 256, 257, "normal order overflow"},
      {"normal order 255", 700, 218, 218, {0, 0, 0, 1}, 255, 257, nullptr},
      {"velocity before normal order",
       700,
       218,
       218,
       {0, 0, 128, 1},
       256,
       257,
       "row exponent overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FactorTable t = single_factor(c.i, 0, c.k, make_poly({c.term}));
    if (c.message) {
      expect_failure([&] { contribution(c.m, c.i, 0, 0, t, c.sa, c.sb); }, c.message);
    } else {
      EXPECT_EQ(contribution(c.m, c.i, 0, 0, t, c.sa, c.sb).size(), 1u);
    }
  }
}

// Coefficients add modulo 5 and a zero sum drops the entry: 2 + 3 gives nothing, 4 + 4 leaves 3.
// An entry that arrives with coefficient 0 goes too, and the result is sorted by key.
TEST(Assemble, NormalisationSumsEqualKeys) {
  const struct {
    std::vector<ColumnEntry> in;
    SparseColumn out;
  } cases[] = {
      {{{9, 1}, {3, 2}, {5, 4}}, {{3, 2}, {5, 4}, {9, 1}}},
      {{{7, 2}, {7, 3}}, {}},
      {{{7, 2}, {7, 3}, {7, 1}}, {{7, 1}}},
      {{{7, 4}, {7, 4}}, {{7, 3}}},
      {{{1, 0}, {2, 1}}, {{2, 1}}},
  };
  // Copied by value because the table is const; the call gets a list of its own that it may
  // change.
  for (auto c : cases) EXPECT_EQ(normalise_entries(c.in), c.out);
}

// Every entry of a real column decodes to a surviving, shifted term of its factors: the column
// equals the truncated product of each factor with the chart image of the monomial.
TEST(Assemble, RealColumnsMatchTheShiftedFactors) {
  const int m = 4;
  const FactorTable t1 = build_factors(chart_T1(), m);
  const FactorTable y1 = build_factors(chart_Y1(), m);
  const int t = 2;
  for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& h) {
    const SparseColumn col = build_column(m, i, j, h, t1, y1);
    testing::expect_column_invariants(col);
    std::map<std::uint64_t, std::uint8_t> expected;
    for (int chart = 0; chart < 2; ++chart) {
      const FactorTable& table = chart == 0 ? t1 : y1;
      // The chart decides which two exponents of the monomial become the shifts: x and y for chart
      // 0, t and x for chart 1.
      const int sa = chart == 0 ? h.exp_x : h.exp_t;
      const int sb = chart == 0 ? h.exp_y : h.exp_x;
      for (int k = 0; k <= i; ++k) {
        const Poly shifted = multiply(table.products[i][j][k], make_poly({{sa, sb, 0, 1}}));
        for (const Term& term : shifted) {
          // A term is cut only when both exponents reach m - 2k. With m = 4 and k = 1 the
          // threshold is 2, so (2, 3) goes while (1, 3) stays with normal order 1.
          if (term.exp_base0 >= m - 2 * k && term.exp_base1 >= m - 2 * k) continue;
          const std::uint64_t key = pack_row_key(
              static_cast<std::uint64_t>(m / 3 - k), std::min(term.exp_base0, term.exp_base1),
              static_cast<std::uint64_t>(chart), term.exp_velocity, term.exp_base0, term.exp_base1);
          // Block and chart separate the keys of different factors, and a shift keeps the terms of
          // one factor distinct, so plain assignment below loses no coefficient.
          EXPECT_EQ(expected.count(key), 0u);
          expected[key] = term.coeff;
        }
      }
    }
    EXPECT_EQ(col.size(), expected.size());
    // Leaves before the loop below, which would index past the end of a column shorter than
    // expected.
    if (col.size() != expected.size()) return false;
    std::size_t n = 0;
    // The map runs in ascending key order, so matching by position also checks that the column is
    // sorted.
    for (const auto& [key, coeff] : expected) {
      EXPECT_EQ(col[n].key, key);
      EXPECT_EQ(col[n].coeff, coeff);
      ++n;
    }
    return true;
  });
}

TEST(Assemble, EmptyFactorsGiveAnEmptyColumn) {
  // The slot at [0][0][0] exists but holds no terms, so neither chart has anything to add.
  const FactorTable empty = single_factor(0, 0, 0, {});
  EXPECT_TRUE(build_column(1, 0, 0, HomMon{0, 0, 2}, empty, empty).empty());
}

}  // namespace
}  // namespace conirank
