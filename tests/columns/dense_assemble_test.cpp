// The dense row numbering and the assembly into dense rows against build_column.
#include "columns/dense_assemble.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "charts/chart.hpp"
#include "columns/assemble.hpp"
#include "columns/case_tables.hpp"
#include "columns/factors.hpp"
#include "columns/labels.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"
#include "rank/kernels/accumulator.hpp"
#include "support/builders.hpp"
#include "support/library_support.hpp"

namespace conirank {
namespace {

// The pairs are (m, t). With m / 3 + 1 layers for each m, they run from a single layer (m = 1, 2)
// to four layers (m = 9).
const std::pair<int, int> kCases[] = {{1, 1}, {2, 3}, {3, 1}, {3, 9},  {4, 5},
                                      {5, 2}, {6, 1}, {7, 3}, {8, 12}, {9, 20}};

// The reference set comes from building every column in full. Many columns share rows, and the
// std::set keeps each key once in ascending order, so comparing it with index->keys checks order,
// completeness and absence of extra rows together.
TEST(RowIndex, NumbersExactlyTheRowsOfTheColumnsInKeyOrder) {
  for (const auto& [m, t] : kCases) {
    SCOPED_TRACE("case (" + std::to_string(m) + "," + std::to_string(t) + ")");
    const CaseTables f = build_case_tables(m);
    const std::optional<RowIndex> index = build_row_index(m, t, f.t1_table, f.y1_table);
    ASSERT_TRUE(index.has_value());
    std::set<std::uint64_t> touched;
    for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
      for (const ColumnEntry& e : build_column(m, i, j, monomial, f.t1_table, f.y1_table))
        touched.insert(e.key);
      return true;
    });
    // Strictly ascending keys, exactly the rows the columns touch.
    EXPECT_EQ(index->keys, std::vector<std::uint64_t>(touched.begin(), touched.end()));
    // Unpacks each key by hand and expects dense_row to return the key's own position r. The
    // fields read are four bits from bit 60, one at bit 51, seven from bit 44, and twenty each
    // from bits 22 and 0.
    for (std::size_t r = 0; r < index->keys.size(); ++r) {
      const std::uint64_t key = index->keys[r];
      const auto base0 = static_cast<std::int64_t>((key >> 22) & 0xFFFFF);
      const auto base1 = static_cast<std::int64_t>(key & 0xFFFFF);
      ASSERT_EQ(testing::dense_row(*index, static_cast<std::int64_t>(key >> 60), (key >> 51) & 1,
                                   (key >> 44) & 0x7F, base0, base1),
                r);
    }
  }
}

TEST(RowIndex, RefusesRowsThatDoNotFitTheKey) {
  // m = 1 has one layer; a factor term with velocity exponent 128 would overflow the key.
  FactorTable t1 = build_factors(chart_T1(), 1), y1 = build_factors(chart_Y1(), 1);
  // The untouched tables must be accepted first, so that the refusal below can only come from the
  // added term.
  EXPECT_TRUE(build_row_index(1, 1, t1, y1).has_value());
  // Both base exponents are 0, so truncation does not drop this term. Its 128 needs eight bits,
  // while the seven-bit field of the key ends at 127.
  y1.products[0][1][0].push_back(Term{0, 0, 128, 1});
  EXPECT_FALSE(build_row_index(1, 1, t1, y1).has_value());
  // A term that every column truncates is never a row, so it does not matter.
  y1 = build_factors(chart_Y1(), 1);
  // With m = 1 and k = 0 a surviving normal order must be below m - 2k = 1, and base exponents of
  // 5 are beyond that on either variable.
  y1.products[0][1][0].push_back(Term{5, 5, 128, 1});
  EXPECT_TRUE(build_row_index(1, 1, t1, y1).has_value());
}

// Runs the dense assembly and build_column on the same labels and compares them entry by entry.
// The accumulator and the marks are shared by all labels of a case, so each column has to start
// from zeroed buffers.
TEST(DenseAssembly, MatchesBuildColumnOnEveryLabel) {
  for (const auto& [m, t] : kCases) {
    SCOPED_TRACE("case (" + std::to_string(m) + "," + std::to_string(t) + ")");
    const CaseTables f = build_case_tables(m);
    const RowIndex index = *build_row_index(m, t, f.t1_table, f.y1_table);
    const SortedFactorTable t1 = sort_factors(f.t1_table), y1 = sort_factors(f.y1_table);
    const AccumulatorLayout layout = make_accumulator_layout(index.keys.size(), 0);
    std::vector<std::uint8_t> acc(accumulator_bytes(layout), 0);
    // One bit per row, in 64-bit words; the extra word covers the remainder, so 130 rows get 3
    // words.
    std::vector<std::uint64_t> marks(index.keys.size() / 64 + 1, 0);
    DenseColumn dense;
    for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
      const SparseColumn plain = build_column(m, i, j, monomial, f.t1_table, f.y1_table);
      assemble_dense_column(m, i, j, monomial, t1, y1, index, acc.data(), acc.data() + layout.half,
                            marks, dense);
      SparseColumn mapped;
      // Translates row numbers back to keys, and checks that the accumulator holds the same
      // coefficient at the row's position and that acc_row inverts acc_position. Zeroing just the
      // listed positions prepares the next label.
      for (std::size_t u = 0; u < dense.rows.size(); ++u) {
        mapped.push_back(ColumnEntry{index.keys[dense.rows[u]], dense.coeffs[u]});
        const std::uint32_t at = acc_position(layout, dense.rows[u]);
        EXPECT_EQ(acc_row(layout, at), dense.rows[u]);
        EXPECT_EQ(acc[at], dense.coeffs[u]);
        acc[at] = 0;
      }
      // The comparison is also one of order: dense.rows has to come out in ascending key order, as
      // build_column's entries do.
      EXPECT_EQ(plain, mapped);
      EXPECT_TRUE(std::all_of(marks.begin(), marks.end(), [](std::uint64_t w) { return w == 0; }));
      return !HasFailure();  // the first label that differs is enough
    });
    // Only positions listed in dense.rows were reset, so a byte left over here would mean a write
    // to a row the column did not report.
    EXPECT_TRUE(std::all_of(acc.begin(), acc.end(), [](std::uint8_t c) { return c == 0; }));
  }
}

TEST(DenseAssembly, SumsRepeatedRowsLikeTheNormalisation) {
  // A factor with a repeated monomial (not canonical) gives a repeated row: 2 + 3 cancel,
  // 4 + 4 leave 3, as build_column's normalisation does.
  FactorTable t1 = build_factors(chart_T1(), 1), y1 = build_factors(chart_Y1(), 1);
  // Built before the duplicates go in. They repeat existing monomials and so need no new row, and
  // the index stays valid for the changed tables.
  const RowIndex index = *build_row_index(1, 1, t1, y1);
  const Term first = t1.products[0][0][0].front();
  Poly& P = t1.products[0][0][0];
  // The added coefficient is the negative modulo 5: a coefficient of 2 gets a partner of 3, and
  // the sum 5 reduces to 0.
  P.push_back(Term{first.exp_base0, first.exp_base1, first.exp_velocity,
                   static_cast<std::uint8_t>(5 - first.coeff)});
  const Term second = y1.products[0][1][0].back();
  // Repeating a term doubles its coefficient modulo 5, so the row survives with a different value:
  // 4 + 4 = 8 becomes 3.
  y1.products[0][1][0].push_back(second);
  const AccumulatorLayout layout = make_accumulator_layout(index.keys.size(), 0);
  std::vector<std::uint8_t> acc(accumulator_bytes(layout), 0);
  std::vector<std::uint64_t> marks(index.keys.size() / 64 + 1, 0);
  DenseColumn dense;
  for_each_label(1, 1, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
    const SparseColumn plain = build_column(1, i, j, monomial, t1, y1);
    assemble_dense_column(1, i, j, monomial, sort_factors(t1), sort_factors(y1), index, acc.data(),
                          acc.data() + layout.half, marks, dense);
    SparseColumn mapped;
    for (std::size_t u = 0; u < dense.rows.size(); ++u) {
      mapped.push_back(ColumnEntry{index.keys[dense.rows[u]], dense.coeffs[u]});
    }
    EXPECT_EQ(plain, mapped);
    std::fill(acc.begin(), acc.end(), 0);
    return true;
  });
}

// Columns added with coefficients into lanes side by side end as the same combinations of the
// columns build_column assembles, lane by lane, for every lane count.
TEST(DenseAssembly, LanesSumTheColumnsOfBuildColumnWithTheirCoefficients) {
  // The fixed seed gives the same coefficients on every run, so a failure can be reproduced.
  std::mt19937_64 rng(34);
  for (const auto& [m, t] : {std::pair{3, 1}, std::pair{6, 1}, std::pair{7, 3}}) {
    SCOPED_TRACE("case (" + std::to_string(m) + "," + std::to_string(t) + ")");
    const CaseTables f = build_case_tables(m);
    const RowIndex index = *build_row_index(m, t, f.t1_table, f.y1_table);
    const SortedFactorTable s1 = sort_factors(f.t1_table), s2 = sort_factors(f.y1_table);
    const std::size_t rows = index.keys.size();
    for (const unsigned lanes : {1u, 8u, 64u}) {
      // Both arrays are laid out row by row, with lane l of row r at r * lanes + l.
      std::vector<std::uint8_t> sums(rows * lanes, 0), expected(rows * lanes, 0);
      std::vector<std::uint8_t> scaled(5 * lanes), coefficients(lanes);
      for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
        for (unsigned l = 0; l < lanes; ++l) coefficients[l] = static_cast<std::uint8_t>(rng() % 5);
        for (unsigned v = 0; v < 5; ++v) {
          // A multiplication table with one row of lanes per value v: for v = 3 and a lane
          // coefficient of 4 the entry is 12 % 5 = 2.
          for (unsigned l = 0; l < lanes; ++l) scaled[v * lanes + l] = v * coefficients[l] % 5;
        }
        add_column_lanes(m, i, j, monomial, s1, s2, index, lanes, scaled.data(), sums.data());
        for (const ColumnEntry& e : build_column(m, i, j, monomial, f.t1_table, f.y1_table)) {
          // The index holds every row the columns touch, so lower_bound lands on the key itself
          // and its offset is the dense row number.
          const auto r = static_cast<std::size_t>(
              std::lower_bound(index.keys.begin(), index.keys.end(), e.key) - index.keys.begin());
          for (unsigned l = 0; l < lanes; ++l) {
            std::uint8_t& x = expected[r * lanes + l];
            // Reducing at each step keeps x at most 4. The comparison is bytewise, so sums must
            // also end up reduced to 0..4.
            x = static_cast<std::uint8_t>((x + e.coeff * coefficients[l]) % 5);
          }
        }
        return true;
      });
      EXPECT_EQ(sums, expected) << lanes << " lanes";
    }
  }
}

}  // namespace
}  // namespace conirank
