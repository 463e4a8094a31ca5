// Column assembly straight into dense rows: the column of a label is added into a dense
// accumulator and listed in ascending row order, with no sort and no allocation per column.
#pragma once

#include <cstdint>
#include <vector>

#include "columns/factors.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"

namespace conirank {

// Where each dense row keeps its coefficient byte in an accumulator: the even rows in order in
// the first half, the odd rows in order in the second. The entries of a column or a pivot nearly
// all fall on every other row over long stretches, so this layout makes them consecutive bytes.
// Each half has room past its last row (padding) for accesses that run over it.
struct AccumulatorLayout {
  std::uint32_t half = 0;  // bytes of each half
};

// A layout for rows dense rows with at least padding spare bytes after each half; each half is a
// whole number of 64-byte lines.
AccumulatorLayout make_accumulator_layout(std::size_t rows, std::size_t padding);

inline std::size_t accumulator_bytes(const AccumulatorLayout& layout) {
  return 2 * std::size_t{layout.half};
}

inline std::uint32_t acc_position(const AccumulatorLayout& layout, std::uint32_t row) {
  return (row & 1) * layout.half + (row >> 1);
}

// The dense row whose coefficient is at position (inverse of acc_position).
inline std::uint32_t acc_row(const AccumulatorLayout& layout, std::uint32_t position) {
  return position < layout.half ? 2 * position : 2 * (position - layout.half) + 1;
}

// The nonzero entries of one assembled column in ascending dense row order.
struct DenseColumn {
  std::vector<std::uint32_t> rows;   // dense rows (RowIndex numbering)
  std::vector<std::uint8_t> coeffs;  // coefficients 1..4, one per row
};

// The factor polynomials of one chart, each held twice: ordered by base0 exponent and ordered
// by base1 exponent. A term survives the truncation of its column exactly when one of its
// shifted base exponents is below m - 2k, so the survivors are a prefix of one list joined with
// a prefix of the other, and no truncated term is visited.
struct SortedFactor {
  Poly by_base0;
  Poly by_base1;
};

struct SortedFactorTable {
  std::vector<std::vector<std::vector<SortedFactor>>> products;  // [i][j][k], as FactorTable
};

SortedFactorTable sort_factors(const FactorTable& table);

// Adds the column of label (i, j, monomial) into acc (one coefficient byte per dense row at its
// acc_position, zero on every row before the call; coefficients of a repeated row are summed
// modulo 5) and lists its nonzero entries in out, ascending. Afterwards acc holds the column. marks
// is scratch with one zero bit per dense row, left zero. The entries are those of build_column,
// each key replaced by its dense row; index must come from build_row_index for the same case.
void assemble_dense_column(std::int32_t m, std::int32_t i, std::int32_t j, const HomMon& monomial,
                           const SortedFactorTable& t1_table, const SortedFactorTable& y1_table,
                           const RowIndex& index, const AccumulatorLayout& layout,
                           std::uint8_t* acc, std::vector<std::uint64_t>& marks, DenseColumn& out);

}  // namespace conirank
