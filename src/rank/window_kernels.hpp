// The window kernels of the dense reduction: a stored pivot is a run of windows, each 32
// consecutive accumulator bytes (32 rows of one parity) as 4-bit codes. These functions subtract
// a pivot's windows from an accumulator and pack accumulator bytes into windows, by SSSE3 or
// AVX2 where the processor has them and by plain loops otherwise, all giving the same bytes.
#pragma once

#include <cstdint>

#include "rank/accumulator.hpp"

namespace conirank {

inline constexpr std::uint32_t kWindowSlots = 32;
inline constexpr std::uint32_t kWindowCodeBytes = 16;
inline constexpr std::uint32_t kWindowBytes = 4 + kWindowCodeBytes;

// One stored pivot: window w = 0 .. windows - 1 is the 20 bytes at data + 20 w, a 32-bit
// little-endian word (the window's first accumulator position s) and 16 code bytes. The code of
// slot p = 0 .. 31, the coefficient at position s + p, is the low (p < 16) or high (p >= 16) half
// of code byte p mod 16. The windows of the even rows come first, then those of the odd rows,
// each ascending.
struct PivotSpan {
  const std::uint8_t* data = nullptr;
  std::uint32_t windows = 0;
  std::uint32_t size = 0;        // entries (nonzero coefficients)
  std::uint32_t first_row = 0;   // the leading row
  std::uint32_t last_row = 0;    // the largest row with an entry
  std::uint32_t second_row = 0;  // the smallest row after the leading one; kNoRow when none
};

// The ways to subtract a pivot's windows; the reduction uses the widest the processor has.
enum class WindowKernel { scalar, ssse3, avx2 };

// The widest kernel this processor runs, found once.
WindowKernel widest_window_kernel();

// acc - c * P on the bytes of P's windows (c in 1..4), returning the change of the number of
// nonzero bytes, by the given kernel or the widest narrower one the processor has. All give the
// same bytes.
std::int64_t subtract_pivot_windows(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c,
                                    WindowKernel kernel);

// subtract_pivot_windows by the widest kernel.
std::int64_t subtract_pivot(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c);

// The 32 accumulator bytes at a (each 0..4), times v (mod 5), as the 16 code bytes of a window
// at codes; the bytes at a are cleared. Returns one bit per nonzero byte. The same for every
// kernel.
std::uint32_t take_window(std::uint8_t* a, std::uint8_t v, std::uint8_t* codes,
                          WindowKernel kernel);

// Packs the s nonzero rows lead .. hi of the accumulator (of half size half), times v, into
// windows at out and clears them: in each half, windows of 32 positions, each starting at the
// first nonzero byte after the one before (the windows of the even rows, then those of the odd
// rows). out has room for s windows, at most s are needed. Returns the windows written and sets
// last_row to the largest row with an entry.
std::uint32_t pack_windows(std::uint8_t* acc, std::uint32_t half, std::uint32_t lead,
                           std::uint32_t hi, std::uint64_t s, std::uint8_t v, std::uint8_t* out,
                           std::uint32_t& last_row);

// The code of slot p = 0 .. 31 of a window whose code bytes are at k: the low half of byte p for
// p < 16, the high half of byte p - 16 otherwise.
constexpr std::uint32_t window_code(const std::uint8_t* k, std::uint32_t p) {
  return (k[p % kWindowCodeBytes] >> (4 * (p / kWindowCodeBytes))) & 0xF;
}

}  // namespace conirank
