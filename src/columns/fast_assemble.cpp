/*
 * Assembles a dense column directly from the unsorted factor tables. add_chart visits every term
 * of the label's products, drops the truncated ones, and adds the rest into acc while marking
 * their rows. assemble_dense_column calls it once per chart with shared marks and row bounds, then
 * walks the marked words to list the nonzero rows in ascending order, zeroing the marks as it
 * goes.
 */
#include "columns/fast_assemble.hpp"

#include <stdexcept>

namespace conirank {

namespace {

// Row and column are the two summands, each of which must be below 5.
constexpr std::uint8_t kAdd5[5][5] = {
    {0, 1, 2, 3, 4}, {1, 2, 3, 4, 0}, {2, 3, 4, 0, 1}, {3, 4, 0, 1, 2}, {4, 0, 1, 2, 3}};

[[noreturn]] void outside_numbering() {
  throw std::logic_error("column row outside the dense row numbering");
}

// Adds one chart's contribution into acc and marks its rows; widens [lo, hi] to them.
void add_chart(std::int32_t m, std::int32_t i, std::int32_t j, std::int64_t chart,
               const FactorTable& table, std::int64_t sa, std::int64_t sb, const RowIndex& index,
               std::uint8_t* acc, std::uint64_t* marks, std::uint32_t& lo, std::uint32_t& hi) {
  const std::int64_t q = m / 3;
  const auto& row = table.products[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  for (std::int64_t k = 0; k <= i; ++k) {
    const Poly& P = row[static_cast<std::size_t>(k)];
    if (P.empty()) continue;
    const std::int64_t threshold = m - 2 * k;
    // Block and chart are fixed for a given k, so their part of the line id is computed once,
    // outside the term loop.
    const std::size_t group = line_id(index, q - k, 0, chart, 0, 0);
    const std::size_t per_normal_order = line_id(index, 0, 1, 0, 0, 0);
    for (const Term& term : P) {
      const std::int64_t base0 = term.exp_base0 + sa, base1 = term.exp_base1 + sb;
      const std::int64_t normal_order = base0 <= base1 ? base0 : base1;
      // Testing the smaller exponent is enough: with threshold 8, (9, 3) has normal order 3 and
      // stays, while (8, 11) has 8 and is dropped.
      if (normal_order >= threshold) continue;  // both shifted exponents reach m - 2k
      if (term.exp_velocity >= index.velocities) outside_numbering();
      // Equal exponents count as arm 0, so a pair never maps to two lines.
      const std::int64_t arm = base0 == normal_order ? 0 : 1;
      const std::int64_t free = arm == 0 ? base1 : base0;
      const RowLine& line =
          index.lines[group + static_cast<std::size_t>(normal_order) * per_normal_order +
                      static_cast<std::size_t>(term.exp_velocity) * 2 +
                      static_cast<std::size_t>(arm)];
      // Guards the unsigned subtraction in the cell index, which would wrap for a free value below
      // line.lo.
      if (free < line.lo || free > line.hi) outside_numbering();
      const std::uint32_t r =
          index.cells[line.cell_offset + static_cast<std::size_t>(free - line.lo)];
      if (r == kNoRow) outside_numbering();
      acc[r] = kAdd5[acc[r]][term.coeff % 5];
      // A row hit again just sets the same bit, so it is listed once however many terms fall on
      // it. Row 70 is bit 6 of word 1.
      marks[r >> 6] |= std::uint64_t{1} << (r & 63);
      lo = r < lo ? r : lo;
      hi = r > hi ? r : hi;
    }
  }
}

}  // namespace

void assemble_dense_column(std::int32_t m, std::int32_t i, std::int32_t j, const HomMon& monomial,
                           const FactorTable& t1_table, const FactorTable& y1_table,
                           const RowIndex& index, std::uint8_t* acc,
                           std::vector<std::uint64_t>& marks, DenseColumn& out) {
  out.rows.clear();
  out.coeffs.clear();
  std::uint32_t lo = kNoRow, hi = 0;
  // lo and hi are passed by reference through both calls, so the scan below covers the rows of
  // both charts.
  add_chart(m, i, j, 0, t1_table, monomial.exp_x, monomial.exp_y, index, acc, marks.data(), lo, hi);
  add_chart(m, i, j, 1, y1_table, monomial.exp_t, monomial.exp_x, index, acc, marks.data(), lo, hi);
  if (lo == kNoRow) return;
  for (std::size_t w = lo >> 6; w <= (hi >> 6); ++w) {
    std::uint64_t bits = marks[w];
    if (bits == 0) continue;
    marks[w] = 0;
    while (bits != 0) {
      const auto r =
          static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
      // Clears the lowest set bit, so the loop runs once per marked row, in ascending order.
      bits &= bits - 1;
      if (acc[r] == 0) continue;  // repeated row whose coefficients cancelled
      out.rows.push_back(r);
      out.coeffs.push_back(acc[r]);
    }
  }
}

}  // namespace conirank
