// Assembly of one sparse column of the case matrix from both charts' factor tables.
#pragma once

#include <cstdint>
#include <vector>

#include "columns/factors.hpp"
#include "columns/monomials.hpp"

namespace conirank {

struct ColumnEntry {
  std::uint64_t key;   // packed row key
  std::uint8_t coeff;  // coefficient in F_5

  friend bool operator==(const ColumnEntry&, const ColumnEntry&) = default;
};

// Entries strictly ascending by row key, coefficients 1..4; possibly empty. The first entry is
// the leading entry, the size the support.
using SparseColumn = std::vector<ColumnEntry>;

// The column of label (i, j, monomial): for chart 0 (t1_table, shifts (exp_x, exp_y)) and
// chart 1 (y1_table, shifts (exp_t, exp_x)), every term of products[i][j][k], k = 0..i, shifted
// by the chart's image of the monomial, unless both shifted base exponents reach m - 2k; each
// survivor becomes one entry at its packed row key. Fails with "row exponent overflow" or
// "normal order overflow" at the first term whose fields do not fit.
SparseColumn build_column(std::int32_t m, std::int32_t i, std::int32_t j, const HomMon& monomial,
                          const FactorTable& t1_table, const FactorTable& y1_table);

// Appends the entries of one chart's contribution to out (unsorted).
void append_chart_contribution(std::int32_t m, std::int32_t i, std::int32_t j, std::uint64_t chart,
                               const FactorTable& table, std::int32_t sa, std::int32_t sb,
                               std::vector<ColumnEntry>& out);

// Sorts entries by key and sums the coefficients of equal keys modulo 5, dropping zero sums.
SparseColumn normalise_entries(std::vector<ColumnEntry>& entries);

}  // namespace conirank
