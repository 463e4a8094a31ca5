// The window kernels of the dense reduction: a stored pivot is a run of windows, each 32
// consecutive accumulator positions (32 rows of one parity) in a compact form of about 10 bytes
// (a mask of its nonzero slots, a gap byte and two bits per nonzero slot).
// These functions subtract a pivot's windows from an accumulator, pack accumulator bytes into
// windows and collect a pivot's rows from the accumulator, by AVX-512 or AVX2 (with BMI2) where
// the processor has them and by plain loops otherwise, all giving the same bytes.
#pragma once

#include <cstdint>

#include "rank/kernels/accumulator.hpp"

namespace conirank {

inline constexpr std::uint32_t kWindowSlots = 32;
// Readable bytes kept after the last span of an arena and after the windows of a column message
// (the kernels themselves read no byte outside a span).
inline constexpr std::uint32_t kSpanSlack = 8;
// A gap byte of this value stands for a gap written as a 32-bit word in the codes.
inline constexpr std::uint8_t kLongGap = 255;

// One stored pivot: windows windows in the bytes data .. data + bytes - 1. The windows of the
// even rows come first, then those of the odd rows, each ascending; a window starts at the first
// nonzero position after the end of the one before (the first at the pivot's leading row). The
// windows go in pairs, 0 and 1, 2 and 3, and so on, the last one alone when W is odd. With W
// windows and C bytes of codes (bytes = C + 5 W), the span is three runs:
// - the codes, from data on, pair after pair: the long gaps' words of the pair (see the gaps; the
//   first window's, then the second's), then the pair's code string: with n the nonzero slots of
//   the pair's windows together, and the k-th of them (those of the first window first) holding
//   the coefficient 1 + x_k (x_k = 0..3), the bit string whose bits 2k and 2k + 1 are x_k (bit 0
//   of x_k first), k = 0 .. n - 1, in group_code_bytes(n) bytes, least significant first. So
//   the second window's codes start at bit 2 n_1 of the string (n_1 the first's nonzero slots)
//   with no padding between, and a lone window's codes are at most one 64-bit word;
// - the masks, 4 W bytes from data + C: window w's is the 32-bit little-endian word at
//   data + C + 4 w, with bit p set when slot p (position start + p) holds a nonzero
//   coefficient; bit 0 is always set;
// - the gaps, W bytes from data + C + 4 W: window w's first accumulator position less the end of
//   the window before (its first position plus 32; 0 before the first window), its byte when
//   below 255; else that byte is 255 and the gap is a 32-bit little-endian word in the codes,
//   before the code string of its pair.
// The masks and gaps lie at fixed strides, so a subtraction finds every window's mask and gap
// without reading the window before; only the codes' place runs on, by a popcount of each pair's
// 64 mask bits. The masks and gaps behind the codes (at least 10 bytes with two windows or more)
// let a subtraction read a pair's code string as a whole 128-bit word, or a lone window's as a
// 64-bit word, inside the span.
struct PivotSpan {
  const std::uint8_t* data = nullptr;
  std::uint32_t windows = 0;
  std::uint32_t size = 0;        // entries (nonzero coefficients)
  std::uint32_t first_row = 0;   // the leading row
  std::uint32_t last_row = 0;    // the largest row with an entry
  std::uint32_t second_row = 0;  // the smallest row after the leading one; kNoRow when none
  std::uint32_t bytes = 0;       // bytes of the windows
};

// The room pack_windows needs to pack s entries: at most s windows, each 5 bytes of mask and gap;
// a pair of windows with n nonzero slots at most 8 + (n + 3) / 4 <= 8 + n bytes of codes, a lone
// window at most 4 + n (at most 5 s in all); 8 more for the last code word's store, the masks and
// gaps first written past these 5 s + 8 bytes.
constexpr std::uint64_t window_pack_room(std::uint64_t s) { return 10 * s + 8; }

// Bytes of the codes of a window with n nonzero slots.
constexpr std::uint32_t window_code_bytes(std::uint32_t n) { return (2 * n + 7) / 8; }

// Bytes of the code string of a pair of windows (or of a lone window) with n nonzero slots in all.
constexpr std::uint32_t group_code_bytes(std::uint32_t n) { return (n + 3) / 4; }

// The ways to subtract a pivot's windows; the reduction uses the widest the processor has.
// avx2 needs AVX2 and BMI2; avx512 needs AVX-512 (BW, VL) with VBMI and VBMI2, and BMI2; a
// processor with AVX-512 but not both VBMI and VBMI2 takes avx2.
enum class WindowKernel { scalar, avx2, avx512 };

// The widest kernel this processor runs, found once.
WindowKernel widest_window_kernel();

// acc - c * P on the bytes of P's windows (c in 1..4), returning the change of the number of
// nonzero bytes, by the given kernel or the widest narrower one the processor has. All give the
// same bytes.
std::int64_t subtract_pivot_windows(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c,
                                    WindowKernel kernel);

// subtract_pivot_windows by the widest kernel.
std::int64_t subtract_pivot(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c);

// The 32 accumulator bytes at a (each 0..4), times v (mod 5), as the codes of one window at out
// (which has room for 8 bytes); the bytes at a are cleared. Returns the bytes of the codes and
// sets mask to one bit per nonzero byte. The same for every kernel.
std::uint32_t take_window(std::uint8_t* a, std::uint8_t v, std::uint8_t* out, std::uint32_t& mask,
                          WindowKernel kernel);

// Packs the s nonzero rows lead .. hi of the accumulator (of half size half), times v, into
// windows at out and clears them: in each half, windows of 32 positions, each starting at the
// first nonzero byte after the one before (the windows of the even rows, then those of the odd
// rows). out has room for window_pack_room(s) bytes. Returns the
// windows written and sets bytes to the bytes they take and last_row to the largest row with an
// entry.
std::uint32_t pack_windows(std::uint8_t* acc, std::uint32_t half, std::uint32_t lead,
                           std::uint32_t hi, std::uint64_t s, std::uint8_t v, std::uint8_t* out,
                           std::uint32_t& bytes, std::uint32_t& last_row);

// collect_rows (accumulator.hpp) by the given kernel or the widest narrower one the processor
// has: avx512 (VBMI, VBMI2) or the plain loop (avx2 takes the plain loop too). All give the same
// rows and coefficients.
void collect_rows(std::uint8_t* acc, const AccumulatorLayout& layout, std::uint32_t lead,
                  std::uint64_t s, std::uint8_t v, bool clear, std::uint32_t* rows,
                  std::uint8_t* coeffs, WindowKernel kernel);

// Calls f(position, coefficient) for every entry of P, window after window, read by the letter
// of the layout above: the plain path that the kernels are checked against.
template <class F>
void for_each_window_entry(const PivotSpan& P, F&& f) {
  const std::uint32_t W = P.windows;
  const std::uint8_t* codes = P.data;
  const std::uint8_t* const masks = P.data + P.bytes - 5 * std::size_t{W};
  const std::uint8_t* const gaps = masks + 4 * std::size_t{W};
  const auto word = [](const std::uint8_t* at) {
    std::uint32_t x = 0;
    for (std::uint32_t b = 0; b < 4; ++b) x |= std::uint32_t{at[b]} << (8 * b);
    return x;
  };
  std::uint32_t end = 0;  // the end of the window before
  for (std::uint32_t w = 0; w < W; w += 2) {
    const std::uint32_t group = W - w < 2 ? 1 : 2;
    std::uint32_t gap[2] = {};
    for (std::uint32_t i = 0; i < group; ++i) {
      gap[i] = gaps[w + i];
      if (gap[i] == kLongGap) {
        gap[i] = word(codes);
        codes += 4;
      }
    }
    std::uint32_t k = 0;  // the code's place in the pair's string
    for (std::uint32_t i = 0; i < group; ++i) {
      const std::uint32_t mask = word(masks + 4 * std::size_t{w + i});
      const std::uint32_t start = end + gap[i];
      for (std::uint32_t p = 0; p < kWindowSlots; ++p) {
        if ((mask >> p & 1) == 0) continue;
        const std::uint32_t x = codes[2 * k / 8] >> (2 * k % 8) & 3;
        f(start + p, static_cast<std::uint8_t>(1 + x));
        ++k;
      }
      end = start + kWindowSlots;
    }
    codes += group_code_bytes(k);
  }
}

}  // namespace conirank
