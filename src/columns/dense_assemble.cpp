#include "columns/dense_assemble.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "columns/tasks.hpp"

namespace conirank {

namespace {

constexpr std::uint8_t kAdd5[5][5] = {
    {0, 1, 2, 3, 4}, {1, 2, 3, 4, 0}, {2, 3, 4, 0, 1}, {3, 4, 0, 1, 2}, {4, 0, 1, 2, 3}};

[[noreturn]] void outside_numbering() {
  throw std::logic_error("column row outside the dense row numbering");
}

// The dense row of a surviving term of chart group (line_id of block q - k, chart c) at its
// shifted exponents (base0, base1).
inline std::uint32_t dense_row(const RowIndex& index, std::size_t group,
                               std::size_t per_normal_order, std::uint32_t velocity,
                               std::int64_t base0, std::int64_t base1) {
  std::uint32_t r = kNoRow;
  if (velocity < static_cast<std::uint32_t>(index.velocities)) {
    const std::int64_t n = base0 <= base1 ? base0 : base1;
    const std::int64_t arm = base0 == n ? 0 : 1;
    const std::int64_t free = arm == 0 ? base1 : base0;
    const RowLine& line =
        index.lines[group + static_cast<std::size_t>(n) * per_normal_order +
                    static_cast<std::size_t>(velocity) * 2 + static_cast<std::size_t>(arm)];
    if (free >= line.lo && free <= line.hi) {
      r = index.cells[line.cell_offset + static_cast<std::size_t>(free - line.lo)];
    }
  }
  if (r == kNoRow) outside_numbering();
  return r;
}

// Calls add(row, coefficient) for every term of one chart's contribution to the column of
// label (i, j) shifted by (sa, sb): the terms of products[i][j][0..i] whose shifted exponents
// are not both at or above m - 2k.
template <class Add>
__attribute__((always_inline)) inline void for_each_chart_term(
    std::int32_t m, std::int32_t i, std::int32_t j, std::int64_t c, const SortedFactorTable& table,
    const RowIndex& index, std::int64_t sa, std::int64_t sb, Add&& add) {
  const std::int64_t q = m / 3;
  const auto& row = table.products[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  const std::size_t per_normal_order = line_id(index, 0, 1, 0, 0, 0);
  for (std::int64_t k = 0; k <= i; ++k) {
    const SortedFactor& P = row[static_cast<std::size_t>(k)];
    const std::int64_t threshold = m - 2 * k;
    const std::size_t group = line_id(index, q - k, 0, c, 0, 0);
    // Terms with base0 + sa below the threshold, then those with only base1 + sb below it.
    const std::int64_t limit0 = threshold - sa, limit1 = threshold - sb;
    for (const Term& term : P.by_base0) {
      if (term.exp_base0 >= limit0) break;
      add(dense_row(index, group, per_normal_order, term.exp_velocity, term.exp_base0 + sa,
                    term.exp_base1 + sb),
          term.coeff);
    }
    for (const Term& term : P.by_base1) {
      if (term.exp_base1 >= limit1) break;
      if (term.exp_base0 < limit0) continue;  // added above
      add(dense_row(index, group, per_normal_order, term.exp_velocity, term.exp_base0 + sa,
                    term.exp_base1 + sb),
          term.coeff);
    }
  }
}

struct ChartAdder {
  std::uint8_t* even;  // the bytes of the even rows, by r / 2
  std::uint8_t* odd;   // the bytes of the odd rows, by r / 2
  std::uint64_t* marks;
  std::uint32_t lo = kNoRow;
  std::uint32_t hi = 0;

  void operator()(std::uint32_t r, std::uint8_t coeff) {
    std::uint8_t* const half = (r & 1) != 0 ? odd : even;
    const std::uint32_t slot = r >> 1;
    half[slot] = kAdd5[half[slot]][coeff % 5];
    marks[r >> 6] |= std::uint64_t{1} << (r & 63);
    lo = r < lo ? r : lo;
    hi = r > hi ? r : hi;
  }
};

// Lanes bytes of F_5 elements side by side, added lane by lane: a + b is at most 8, and the
// smaller of a + b and a + b - 5 (which wraps around below 5) is the sum modulo 5.
template <unsigned Lanes>
struct LaneAdder {
  std::uint8_t* sums;          // Lanes bytes per dense row
  const std::uint8_t* scaled;  // scaled[v * Lanes + l]: v times the lane's coefficient

  __attribute__((always_inline)) void operator()(std::uint32_t r, std::uint8_t coeff) {
    std::uint8_t* at = sums + std::size_t{r} * Lanes;
    const std::uint8_t* add = scaled + std::size_t{coeff % 5u} * Lanes;
    if constexpr (Lanes % 16 == 0) {
      const __m128i five = _mm_set1_epi8(5);
      for (unsigned l = 0; l < Lanes; l += 16) {
        const __m128i s = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + l)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + l)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + l),
                         _mm_min_epu8(s, _mm_sub_epi8(s, five)));
      }
    } else {
      for (unsigned l = 0; l < Lanes; ++l) {
        const unsigned s = at[l] + add[l];
        at[l] = static_cast<std::uint8_t>(s >= 5 ? s - 5 : s);
      }
    }
  }
};

template <unsigned Lanes>
void add_lanes(std::int32_t m, std::int32_t i, std::int32_t j, const HomMon& monomial,
               const SortedFactorTable& t1_table, const SortedFactorTable& y1_table,
               const RowIndex& index, const std::uint8_t* scaled, std::uint8_t* sums) {
  LaneAdder<Lanes> adder{sums, scaled};
  for_each_chart_term(m, i, j, 0, t1_table, index, monomial.exp_x, monomial.exp_y, adder);
  for_each_chart_term(m, i, j, 1, y1_table, index, monomial.exp_t, monomial.exp_x, adder);
}

}  // namespace

SortedFactorTable sort_factors(const FactorTable& table, unsigned threads) {
  SortedFactorTable out;
  out.products.resize(table.products.size());
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // (i, j), sorted side by side
  for (std::size_t i = 0; i < table.products.size(); ++i) {
    out.products[i].resize(table.products[i].size());
    for (std::size_t j = 0; j < table.products[i].size(); ++j) rows.emplace_back(i, j);
  }
  run_tasks(rows.size(), threads, [&](std::size_t n) {
    const auto [i, j] = rows[n];
    for (const Poly& P : table.products[i][j]) {
      SortedFactor f{P, P};
      std::stable_sort(f.by_base0.begin(), f.by_base0.end(),
                       [](const Term& a, const Term& b) { return a.exp_base0 < b.exp_base0; });
      std::stable_sort(f.by_base1.begin(), f.by_base1.end(),
                       [](const Term& a, const Term& b) { return a.exp_base1 < b.exp_base1; });
      out.products[i][j].push_back(std::move(f));
    }
    return true;
  });
  return out;
}

void assemble_dense_column(std::int32_t m, std::int32_t i, std::int32_t j, const HomMon& monomial,
                           const SortedFactorTable& t1_table, const SortedFactorTable& y1_table,
                           const RowIndex& index, std::uint8_t* even, std::uint8_t* odd,
                           std::vector<std::uint64_t>& marks, DenseColumn& out) {
  out.rows.clear();
  out.coeffs.clear();
  ChartAdder adder{even, odd, marks.data()};
  for_each_chart_term(m, i, j, 0, t1_table, index, monomial.exp_x, monomial.exp_y, adder);
  for_each_chart_term(m, i, j, 1, y1_table, index, monomial.exp_t, monomial.exp_x, adder);
  const std::uint32_t lo = adder.lo, hi = adder.hi;
  if (lo == kNoRow) return;
  for (std::size_t w = lo >> 6; w <= (hi >> 6); ++w) {
    std::uint64_t bits = marks[w];
    if (bits == 0) continue;
    marks[w] = 0;
    while (bits != 0) {
      const auto r =
          static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
      bits &= bits - 1;
      const std::uint8_t c = ((r & 1) != 0 ? odd : even)[r >> 1];
      if (c == 0) continue;  // repeated row whose coefficients cancelled
      out.rows.push_back(r);
      out.coeffs.push_back(c);
    }
  }
}

void add_column_lanes(std::int32_t m, std::int32_t i, std::int32_t j, const HomMon& monomial,
                      const SortedFactorTable& t1_table, const SortedFactorTable& y1_table,
                      const RowIndex& index, unsigned lanes, const std::uint8_t* scaled,
                      std::uint8_t* sums) {
  switch (lanes) {
    case 1:
      return add_lanes<1>(m, i, j, monomial, t1_table, y1_table, index, scaled, sums);
    case 8:
      return add_lanes<8>(m, i, j, monomial, t1_table, y1_table, index, scaled, sums);
    case 64:
      return add_lanes<64>(m, i, j, monomial, t1_table, y1_table, index, scaled, sums);
    default:
      throw std::logic_error("unsupported lane count");
  }
}

}  // namespace conirank
