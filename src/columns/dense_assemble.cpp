#include "columns/dense_assemble.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "columns/tasks.hpp"

namespace conirank {

namespace {

[[noreturn]] void outside_numbering() {
  throw std::logic_error("column row outside the dense row numbering");
}

// The parts of the row numbering a term's lookup reads, held apart from the RowIndex so that
// the assembly's byte stores cannot make them be read again at every term.
struct RowLookup {
  const RowLine* lines;
  const std::uint32_t* cells;
  std::uint32_t velocities;
  std::size_t per_normal_order;  // lines between consecutive normal orders of a group
};

// The dense row of a surviving term of chart group (line_id of block q - k, chart c) at its
// shifted exponents (base0, base1): on the line of normal order min(base0, base1), arm 1 when
// base1 is the smaller, at the free coordinate max(base0, base1). The rows are numbered line by
// line, so when no line has a hole (a coordinate no column reaches) every cell holds its own
// place and the row is the line's cell offset plus the coordinate's place on the line, with no
// cell read; Holes says whether some line has one.
template <bool Holes>
__attribute__((always_inline)) inline std::uint32_t dense_row(const RowLookup& index,
                                                              std::size_t group,
                                                              std::uint32_t velocity,
                                                              std::int64_t base0,
                                                              std::int64_t base1) {
  if (velocity >= index.velocities) outside_numbering();
  const std::int64_t n = base0 <= base1 ? base0 : base1;
  const std::int64_t free = base0 <= base1 ? base1 : base0;
  const std::size_t arm = base0 <= base1 ? 0 : 1;
  const RowLine& line = index.lines[group + static_cast<std::size_t>(n) * index.per_normal_order +
                                    static_cast<std::size_t>(velocity) * 2 + arm];
  if (free < line.lo || free > line.hi) outside_numbering();
  const std::uint32_t place = line.cell_offset + static_cast<std::uint32_t>(free - line.lo);
  if (!Holes) return place;
  const std::uint32_t r = index.cells[place];
  if (r == kNoRow) outside_numbering();
  return r;
}

// Calls add(row, coefficient) for every term of one chart's contribution to the column of
// label (i, j) shifted by (sa, sb): the terms of products[i][j][0..i] whose shifted exponents
// are not both at or above m - 2k.
template <bool Holes, class Add>
__attribute__((always_inline)) inline void chart_terms(std::int32_t m, std::int32_t i,
                                                       std::int32_t j, std::int64_t c,
                                                       const SortedFactorTable& table,
                                                       const RowIndex& index, std::int64_t sa,
                                                       std::int64_t sb, Add& add) {
  const std::int64_t q = m / 3;
  const auto& row = table.products[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  const RowLookup lookup{index.lines.data(), index.cells.data(),
                         static_cast<std::uint32_t>(index.velocities),
                         line_id(index, 0, 1, 0, 0, 0)};
  for (std::int64_t k = 0; k <= i; ++k) {
    const SortedFactor& P = row[static_cast<std::size_t>(k)];
    const std::int64_t threshold = m - 2 * k;
    const std::size_t group = line_id(index, q - k, 0, c, 0, 0);
    // Terms with base0 + sa below the threshold, then those with only base1 + sb below it.
    const std::int64_t limit0 = threshold - sa, limit1 = threshold - sb;
    for (const Term *term = P.by_base0.data(), *end = term + P.by_base0.size(); term != end;
         ++term) {
      if (term->exp_base0 >= limit0) break;
      add(dense_row<Holes>(lookup, group, term->exp_velocity, term->exp_base0 + sa,
                           term->exp_base1 + sb),
          term->coeff);
    }
    for (const Term *term = P.by_base1.data(), *end = term + P.by_base1.size(); term != end;
         ++term) {
      if (term->exp_base1 >= limit1) break;
      if (term->exp_base0 < limit0) continue;  // added above
      add(dense_row<Holes>(lookup, group, term->exp_velocity, term->exp_base0 + sa,
                           term->exp_base1 + sb),
          term->coeff);
    }
  }
}

// chart_terms for both charts of the column of label (i, j, monomial).
template <class Add>
__attribute__((always_inline)) inline void for_each_column_term(std::int32_t m, std::int32_t i,
                                                                std::int32_t j,
                                                                const HomMon& monomial,
                                                                const SortedFactorTable& t1_table,
                                                                const SortedFactorTable& y1_table,
                                                                const RowIndex& index, Add& add) {
  if (index.cells.size() == index.keys.size()) {
    chart_terms<false>(m, i, j, 0, t1_table, index, monomial.exp_x, monomial.exp_y, add);
    chart_terms<false>(m, i, j, 1, y1_table, index, monomial.exp_t, monomial.exp_x, add);
  } else {
    chart_terms<true>(m, i, j, 0, t1_table, index, monomial.exp_x, monomial.exp_y, add);
    chart_terms<true>(m, i, j, 1, y1_table, index, monomial.exp_t, monomial.exp_x, add);
  }
}

// Adds each term into its row's byte and marks the row's block of 64 rows by a byte of its own:
// a plain store, so that terms in one block do not wait on each other as a read-modify-write
// of a shared bit word would make them.
struct ChartAdder {
  std::uint8_t* even;    // the bytes of the even rows, by r / 2
  std::uint8_t* odd;     // the bytes of the odd rows, by r / 2
  std::uint8_t* blocks;  // a byte per block of 64 rows, set when a term falls in it
  std::uint32_t lo = kNoRow;
  std::uint32_t hi = 0;
  std::size_t terms = 0;

  __attribute__((always_inline)) void operator()(std::uint32_t r, std::uint8_t coeff) {
    std::uint8_t* const half = (r & 1) != 0 ? odd : even;
    const std::uint32_t slot = r >> 1;
    ++terms;
    // The sum is at most 8; below 5, sum - 5 wraps above it.
    const std::uint32_t sum = std::uint32_t{half[slot]} + coeff;
    half[slot] = static_cast<std::uint8_t>(std::min(sum, sum - 5u));
    blocks[r >> 6] = 1;
    lo = r < lo ? r : lo;
    hi = r > hi ? r : hi;
  }
};

// One bit per nonzero byte of p[0 .. 15].
inline std::uint32_t nonzero_mask16(const std::uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) ^
         0xFFFFu;
}

// The block of 64 rows whose bytes are even[0 .. 31] and odd[0 .. 31] in row order in
// bytes[0 .. 63] (the two halves interleaved), and one bit per nonzero row, bit b for row b.
inline std::uint64_t block_rows(const std::uint8_t* even, const std::uint8_t* odd,
                                std::uint8_t* bytes) {
  const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even));
  const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + 16));
  const __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd));
  const __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + 16));
  const __m128i rows[4] = {_mm_unpacklo_epi8(e0, o0), _mm_unpackhi_epi8(e0, o0),
                           _mm_unpacklo_epi8(e1, o1), _mm_unpackhi_epi8(e1, o1)};
  std::uint64_t zero = 0;
  for (int q = 0; q < 4; ++q) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16 * q), rows[q]);
    zero |= std::uint64_t{static_cast<std::uint32_t>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(rows[q], _mm_setzero_si128())))}
            << (16 * q);
  }
  return ~zero;
}

// Lanes bytes of F_5 elements side by side, added lane by lane: a + b is at most 8, and the
// smaller of a + b and a + b - 5 (which wraps around below 5) is the sum modulo 5.
template <unsigned Lanes>
struct LaneAdder {
  std::uint8_t* sums;          // Lanes bytes per dense row
  const std::uint8_t* scaled;  // scaled[v * Lanes + l]: v times the lane's coefficient

  __attribute__((always_inline)) void operator()(std::uint32_t r, std::uint8_t coeff) {
    std::uint8_t* at = sums + std::size_t{r} * Lanes;
    const std::uint8_t* add = scaled + std::size_t{coeff} * Lanes;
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
  for_each_column_term(m, i, j, monomial, t1_table, y1_table, index, adder);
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
      // The coefficients reduced modulo 5 once here, so that the assembly adds them as they are.
      Poly reduced = P;
      for (Term& term : reduced) term.coeff = static_cast<std::uint8_t>(term.coeff % 5);
      SortedFactor f{reduced, reduced};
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
  // The marks' words serve as a byte per block of 64 rows (rows / 64 + 1 of them).
  auto* const blocks = reinterpret_cast<std::uint8_t*>(marks.data());
  ChartAdder adder{even, odd, blocks};
  for_each_column_term(m, i, j, monomial, t1_table, y1_table, index, adder);
  const std::uint32_t lo = adder.lo, hi = adder.hi;
  if (lo == kNoRow) return;
  // Every marked block read whole from the two halves (each holds its rows' 32 bytes: a half is
  // a whole number of 64-byte lines), its rows outside lo .. hi left out; at most one entry a
  // term.
  out.rows.resize(adder.terms);
  out.coeffs.resize(adder.terms);
  std::uint32_t* const rows = out.rows.data();
  std::uint8_t* const coeffs = out.coeffs.data();
  std::size_t n = 0;
  const std::uint32_t first = lo >> 6, last = hi >> 6;
  // The marked blocks found 16 at a time (the marks' bytes past the last block are zero), the
  // last 16 of the marks' bytes one by one when they do not hold 16.
  const std::size_t room = marks.size() * sizeof(std::uint64_t);
  for (std::uint32_t from = first & ~15u; from <= last; from += 16) {
    std::uint32_t marked = 0;
    if (from + 16 <= room) {
      marked = nonzero_mask16(blocks + from);
      if (marked == 0) continue;
      std::memset(blocks + from, 0, 16);
    } else {
      for (std::uint32_t w = from; w < room; ++w) {
        marked |= std::uint32_t{blocks[w] != 0} << (w - from);
        blocks[w] = 0;
      }
    }
    while (marked != 0) {
      const std::uint32_t w = from + static_cast<std::uint32_t>(__builtin_ctz(marked));
      marked &= marked - 1;
      alignas(16) std::uint8_t bytes[64];
      std::uint64_t bits = block_rows(even + 32 * std::size_t{w}, odd + 32 * std::size_t{w}, bytes);
      if (w == first) bits &= ~std::uint64_t{0} << (lo & 63);
      if (w == last) bits &= ~std::uint64_t{0} >> (63 - (hi & 63));
      while (bits != 0) {
        const auto b = static_cast<std::uint32_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        rows[n] = 64 * w + b;
        coeffs[n] = bytes[b];
        ++n;
      }
    }
  }
  out.rows.resize(n);
  out.coeffs.resize(n);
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
