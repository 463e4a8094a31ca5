// Column assembly straight into dense rows: the column of a label is added into a dense
// accumulator and listed in ascending row order, with no sort and no allocation per column.
#pragma once

#include <cstdint>
#include <vector>

#include "columns/factors.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"

namespace conirank {

// The nonzero entries of one assembled column in ascending dense row order.
struct DenseColumn {
  std::vector<std::uint32_t> rows;   // dense rows (RowIndex numbering)
  std::vector<std::uint8_t> coeffs;  // coefficients 1..4, one per row
};

// The factor polynomials of one chart, each held twice: ordered by base0 exponent and ordered
// by base1 exponent. A term survives the truncation of its column exactly when one of its
// shifted base exponents is below m - 2k, so the survivors are a prefix of one list joined with
// a prefix of the other, and no truncated term is visited. The coefficients are reduced modulo
// 5 (0..4).
struct SortedFactor {
  Poly by_base0;
  Poly by_base1;
};

struct SortedFactorTable {
  std::vector<std::vector<std::vector<SortedFactor>>> products;  // [i][j][k], as FactorTable
};

// The sorted lists of every product of table, on up to threads threads.
SortedFactorTable sort_factors(const FactorTable& table, unsigned threads = 1);

// Adds the column of label (i, j, monomial) into two byte arrays, one coefficient byte per dense
// row: row r at even[r / 2] when r is even and at odd[r / 2] when r is odd (zero on every row
// before the call; coefficients of a repeated row are summed modulo 5), and lists its nonzero
// entries in out, ascending. Afterwards the arrays hold the column. Each array is read in
// whole blocks of 32 bytes (64 rows), as the halves of an accumulator laid out by
// make_accumulator_layout allow; rows in a block beyond the column's are not read as entries.
// marks is scratch with one zero bit per dense row, left zero. The entries are those of
// build_column, each key replaced by its dense row; index must come from build_row_index for the
// same case.
void assemble_dense_column(std::int32_t m, std::int32_t i, std::int32_t j, const HomMon& monomial,
                           const SortedFactorTable& t1_table, const SortedFactorTable& y1_table,
                           const RowIndex& index, std::uint8_t* even, std::uint8_t* odd,
                           std::vector<std::uint64_t>& marks, DenseColumn& out);

// Adds coefficient times the column of label (i, j, monomial) into lanes sums side by side, one
// per lane: the lanes bytes of dense row r stand at sums[r * lanes], each an element of F_5
// (0..4), and lane l of row r gains scaled[c * lanes + l] for every term (row r, coefficient
// c) of the column, so scaled[c * lanes + l] is c times the lane's coefficient, modulo 5
// (scaled[0..lanes) is zero). The terms are those assemble_dense_column sums into the column,
// so a lane ends with the same sum as adding the assembled column would give. lanes is 1, 8
// or 64.
void add_column_lanes(std::int32_t m, std::int32_t i, std::int32_t j, const HomMon& monomial,
                      const SortedFactorTable& t1_table, const SortedFactorTable& y1_table,
                      const RowIndex& index, unsigned lanes, const std::uint8_t* scaled,
                      std::uint8_t* sums);

}  // namespace conirank
