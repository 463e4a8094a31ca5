// An order-preserving dense numbering of every row that the columns of one case can touch.
//
// A row of chart c, D exponent k and normal order n has its two shifted base exponents
// (base0, base1) on one of two arms: arm 0 holds base0 = n <= base1, arm 1 holds base1 = n <
// base0. Within a (block, normal_order, chart, velocity) group arm 0 precedes arm 1 in key
// order, and each arm is ordered by its free coordinate (base1 on arm 0, base0 on arm 1), so
// numbering the lines (block, normal_order, chart, velocity, arm) in that order and each line
// by its free coordinate numbers the rows in ascending key order.
//
// The rows are exactly those of the columns: a column of layer i draws, per chart and k, the
// terms of products[i][j][k] shifted by every (sa, sb) with sa, sb >= 0 and sa + sb <= d_i (the
// chart images of the monomials of degree d_i), and keeps a term when its normal order is below
// m - 2k. For a term (v, e0, e1) the rows of normal order n are therefore one interval per arm,
// and the numbering is built from these intervals without assembling any column.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "columns/factors.hpp"

namespace conirank {

inline constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;
// Dense row numbers stay below 2^30 so that a row and a coefficient fit one 32-bit word.
inline constexpr std::uint64_t kMaxDenseRows = std::uint64_t{1} << 30;

// One line of rows: the free coordinates lo..hi map to cells[cell_offset + free - lo], which
// holds the dense row number, or kNoRow for a coordinate no column reaches. Empty: hi < lo.
struct RowLine {
  std::uint32_t cell_offset = 0;
  std::int32_t lo = 0;
  std::int32_t hi = -1;
};

struct RowIndex {
  std::int32_t m = 0;
  std::int32_t q = 0;              // floor(m / 3); blocks are 0..q
  std::int32_t normal_orders = 0;  // m: every kept row has normal order below m
  std::int32_t velocities = 0;     // one more than the largest velocity exponent of any factor
  std::vector<RowLine> lines;      // by line_id
  std::vector<std::uint32_t> cells;
  std::vector<std::uint64_t> keys;  // row key of each dense row, strictly ascending
};

constexpr std::size_t line_id(const RowIndex& index, std::int64_t block, std::int64_t normal_order,
                              std::int64_t chart, std::int64_t velocity, std::int64_t arm) {
  return static_cast<std::size_t>(
      (((block * index.normal_orders + normal_order) * 2 + chart) * index.velocities + velocity) *
          2 +
      arm);
}

// The numbering of every row of case (m, t) reachable from the two factor tables, or nothing
// when some reachable row does not fit the row key's fields (the column assembly would then
// fail on it) or the case has kMaxDenseRows rows or more.
// The term lists it reads are gathered on up to threads threads; the numbering is the same for
// every count.
std::optional<RowIndex> build_row_index(std::int32_t m, std::int32_t t, const FactorTable& t1_table,
                                        const FactorTable& y1_table, unsigned threads = 1);

}  // namespace conirank
