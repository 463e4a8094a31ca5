// The dense accumulator that holds the column being reduced: one coefficient byte per dense
// row, the even rows in order in its first half and the odd rows in order in its second. The
// entries of a column or a pivot nearly all fall on every other row over long stretches, so
// this layout makes them consecutive bytes. Each half has room past its last row (padding) for
// the scans and window accesses that run over it.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace conirank {

struct AccumulatorLayout {
  std::uint32_t half = 0;  // bytes of each half
};

// Accumulator bytes past the last row of each half: windows and the leading-row scan read past
// it.
inline constexpr std::size_t kAccumulatorPadding = 64;

// A layout for rows dense rows with at least padding spare bytes after each half; each half is a
// whole number of 64-byte lines.
AccumulatorLayout make_accumulator_layout(std::size_t rows,
                                          std::size_t padding = kAccumulatorPadding);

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

// One bit per nonzero byte of p[0 .. 15].
inline std::uint32_t nonzero_mask16(const std::uint8_t* p) {
#ifdef __SSE2__
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) ^
         0xFFFFu;
#else
  std::uint32_t mask = 0;
  for (std::uint32_t b = 0; b < 16; ++b) mask |= std::uint32_t{p[b] != 0} << b;
  return mask;
#endif
}

// Bit b of x moved to bit 2 b (x < 2^16).
inline std::uint32_t spread_bits(std::uint32_t x) {
  x = (x | (x << 8)) & 0x00FF00FFu;
  x = (x | (x << 4)) & 0x0F0F0F0Fu;
  x = (x | (x << 2)) & 0x33333333u;
  return (x | (x << 1)) & 0x55555555u;
}

// One bit per nonzero row of the 64 rows whose bytes are even[0 .. 31] and odd[0 .. 31]: bit 2 b
// for even[b], bit 2 b + 1 for odd[b].
inline std::uint64_t nonzero_mask64(const std::uint8_t* even, const std::uint8_t* odd) {
  const std::uint64_t e = spread_bits(nonzero_mask16(even)) |
                          (std::uint64_t{spread_bits(nonzero_mask16(even + 16))} << 32);
  const std::uint64_t o = spread_bits(nonzero_mask16(odd)) |
                          (std::uint64_t{spread_bits(nonzero_mask16(odd + 16))} << 32);
  return e | (o << 1);
}

// The first nonzero row at or after from (one must exist). Both halves are read side by side, 16
// positions (32 rows) at a time, so the search never runs past the answer in either half.
inline std::uint32_t next_nonzero(const std::uint8_t* acc, std::uint32_t half, std::uint32_t from) {
  std::uint32_t k = from >> 1;
  std::uint32_t even = nonzero_mask16(acc + k) & ~(from & 1);  // row 2k is below from when odd
  std::uint32_t odd = nonzero_mask16(acc + half + k);
  while ((even | odd) == 0) {
    k += 16;
    even = nonzero_mask16(acc + k);
    odd = nonzero_mask16(acc + half + k);
  }
  const std::uint32_t rows = spread_bits(even) | (spread_bits(odd) << 1);
  return 2 * k + static_cast<std::uint32_t>(__builtin_ctz(rows));
}

// Zeroes the rows lead .. hi in both halves.
inline void clear_rows(std::uint8_t* acc, std::uint32_t half, std::uint32_t lead,
                       std::uint32_t hi) {
  const std::uint32_t from = lead >> 1, to = hi >> 1;
  std::memset(acc + from, 0, to - from + 1);
  std::memset(acc + half + from, 0, to - from + 1);
}

// The s nonzero rows at or after lead of an accumulator of the given layout, ascending, with
// their coefficients times v (mod 5), into rows[0 .. s-1] and coeffs[0 .. s-1]; with clear,
// their bytes are zeroed. The accumulator must hold at least s nonzero rows from lead on.
void collect_rows(std::uint8_t* acc, const AccumulatorLayout& layout, std::uint32_t lead,
                  std::uint64_t s, std::uint8_t v, bool clear, std::uint32_t* rows,
                  std::uint8_t* coeffs);

}  // namespace conirank
