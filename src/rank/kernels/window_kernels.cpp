#include "rank/kernels/window_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CONIRANK_X86 1
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace conirank {

namespace {

constexpr std::uint8_t kMul5[5][5] = {
    {0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}, {0, 2, 4, 1, 3}, {0, 3, 1, 4, 2}, {0, 4, 3, 2, 1}};

// acc = acc - c * P, returning the change of the nonzero count; entry by entry.
std::int64_t subtract_windows_plain(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c) {
  const std::uint8_t* mul = kMul5[5 - c];
  std::int64_t delta = 0;
  for_each_window_entry(P, [&](std::uint32_t position, std::uint8_t coeff) {
    const std::uint32_t old = acc[position], now = (old + mul[coeff]) % 5;
    acc[position] = static_cast<std::uint8_t>(now);
    delta += (now != 0) - (old != 0);
  });
  return delta;
}

// The gap of window w of P, from its gap byte or, for a long gap, the codes at codes (which
// it passes).
inline std::uint32_t window_gap(const std::uint8_t* gaps, std::uint32_t w,
                                const std::uint8_t*& codes) {
  std::uint32_t gap = gaps[w];
  if (__builtin_expect(gap == kLongGap, 0)) {
    std::memcpy(&gap, codes, 4);
    codes += 4;
  }
  return gap;
}

// The next 8 bytes of codes at at, read no further than the span's end stop (its last windows
// hold fewer): the bytes past a span belong to the next pivot of its arena, which its owner may
// be packing while this one is read.
inline std::uint64_t window_codes(const std::uint8_t* at, const std::uint8_t* stop) {
  std::uint64_t codes = 0;
  const auto left = static_cast<std::size_t>(stop - at);
  std::memcpy(&codes, at, __builtin_expect(left >= 8, 1) ? 8 : left);
  return codes;
}

#ifdef CONIRANK_X86
// A byte shuffle table whose entries 0..3 are mul[1..4] (the coefficients 1 + x of the codes x)
// and whose other entries are 0.
inline __m128i code_table(const std::uint8_t* mul) {
  return _mm_setr_epi8(static_cast<char>(mul[1]), static_cast<char>(mul[2]),
                       static_cast<char>(mul[3]), static_cast<char>(mul[4]), 0, 0, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 0);
}

// x mod 5 for x = 0..8.
inline __m128i mod5_table() {
  return _mm_setr_epi8(0, 1, 2, 3, 4, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0);
}

// Each window: the mask and the two bit planes of its codes, spread to the window's slots by
// pdep, become a byte per slot (the code, or nothing where the mask is clear) by masked byte
// moves, then the coefficient times (5 - c) by one byte shuffle, added mod 5 by another. The
// masks and gaps lie at fixed strides: the loop carries only the place of the codes (an add of
// a popcount) and the window's end.
__attribute__((target("avx512f,avx512bw,avx512vl,bmi2,popcnt"))) std::int64_t
subtract_windows_avx512(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c) {
  const __m256i table = _mm256_broadcastsi128_si256(code_table(kMul5[5 - c]));
  const __m256i mod_table = _mm256_broadcastsi128_si256(mod5_table());
  const __m256i one = _mm256_set1_epi8(1), two = _mm256_set1_epi8(2);
  std::int64_t delta = 0;
  const std::uint32_t windows = P.windows;
  const std::uint8_t* gaps = P.data + 4 * std::size_t{windows};
  const std::uint8_t* at = gaps + windows;  // the codes
  const std::uint8_t* const stop = P.data + P.bytes;
  std::uint32_t end = 0;
  for (std::uint32_t w = 0; w < windows; ++w) {
    std::uint32_t mask;
    std::memcpy(&mask, P.data + 4 * std::size_t{w}, 4);
    const std::uint32_t start = end + window_gap(gaps, w, at);
    const std::uint64_t codes = window_codes(at, stop);
    const auto n = static_cast<std::uint32_t>(__builtin_popcount(mask));
    at += window_code_bytes(n);
    const std::uint32_t low = _pdep_u32(static_cast<std::uint32_t>(codes), mask);
    const std::uint32_t high = _pdep_u32(static_cast<std::uint32_t>(codes >> n), mask);
    __m256i x = _mm256_maskz_mov_epi8(low, one);
    x = _mm256_mask_add_epi8(x, high, x, two);
    const __m256i add = _mm256_maskz_shuffle_epi8(mask, table, x);
    std::uint8_t* a = acc + start;
    const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i now = _mm256_shuffle_epi8(mod_table, _mm256_add_epi8(old, add));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), now);
    delta += __builtin_popcount(_mm256_test_epi8_mask(now, now)) -
             __builtin_popcount(_mm256_test_epi8_mask(old, old));
    end = start + kWindowSlots;
  }
  return delta;
}

// 0xFF at byte p where bit p of m is set, 0 elsewhere.
__attribute__((target("avx2"))) inline __m256i bit_bytes(std::uint32_t m) {
  const __m256i select = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(m)), select);
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bits), bits);
}

// The same with AVX2 alone: each bit mask becomes bytes by a shuffle, an and and a compare.
__attribute__((target("avx2,bmi2,popcnt"))) std::int64_t subtract_windows_avx2(std::uint8_t* acc,
                                                                               const PivotSpan& P,
                                                                               std::uint32_t c) {
  const __m256i table = _mm256_broadcastsi128_si256(code_table(kMul5[5 - c]));
  const __m256i mod_table = _mm256_broadcastsi128_si256(mod5_table());
  const __m256i one = _mm256_set1_epi8(1), two = _mm256_set1_epi8(2);
  const __m256i zero = _mm256_setzero_si256();
  std::int64_t delta = 0;
  const std::uint32_t windows = P.windows;
  const std::uint8_t* gaps = P.data + 4 * std::size_t{windows};
  const std::uint8_t* at = gaps + windows;  // the codes
  const std::uint8_t* const stop = P.data + P.bytes;
  std::uint32_t end = 0;
  for (std::uint32_t w = 0; w < windows; ++w) {
    std::uint32_t mask;
    std::memcpy(&mask, P.data + 4 * std::size_t{w}, 4);
    const std::uint32_t start = end + window_gap(gaps, w, at);
    const std::uint64_t codes = window_codes(at, stop);
    const auto n = static_cast<std::uint32_t>(__builtin_popcount(mask));
    at += window_code_bytes(n);
    const std::uint32_t low = _pdep_u32(static_cast<std::uint32_t>(codes), mask);
    const std::uint32_t high = _pdep_u32(static_cast<std::uint32_t>(codes >> n), mask);
    const __m256i x = _mm256_or_si256(_mm256_and_si256(bit_bytes(low), one),
                                      _mm256_and_si256(bit_bytes(high), two));
    const __m256i add = _mm256_and_si256(_mm256_shuffle_epi8(table, x), bit_bytes(mask));
    std::uint8_t* a = acc + start;
    const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i now = _mm256_shuffle_epi8(mod_table, _mm256_add_epi8(old, add));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), now);
    const auto zeros_before =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(old, zero)));
    const auto zeros_after =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(now, zero)));
    delta += __builtin_popcount(zeros_before) - __builtin_popcount(zeros_after);
    end = start + kWindowSlots;
  }
  return delta;
}

#endif

WindowKernel find_widest_kernel() {
#ifdef CONIRANK_X86
  __builtin_cpu_init();
  const bool bmi2 = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  if (bmi2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl")) {
    return WindowKernel::avx512;
  }
  if (bmi2 && __builtin_cpu_supports("avx2")) return WindowKernel::avx2;
#endif
  return WindowKernel::scalar;
}

// Read once, before main: the kernels never change during a run.
const WindowKernel widest = find_widest_kernel();

// Writes the codes of a window (n nonzero slots, their codes' bit planes low and high) at out;
// returns the bytes written.
inline std::uint32_t put_codes(std::uint8_t* out, std::uint32_t n, std::uint64_t low,
                               std::uint64_t high) {
  const std::uint64_t codes = low | high << n;
  const std::uint32_t bytes = window_code_bytes(n);
  for (std::uint32_t b = 0; b < bytes; ++b) out[b] = static_cast<std::uint8_t>(codes >> (8 * b));
  return bytes;
}

// One window at a of an accumulator: the 32 bytes there, times v (by the table mul), become the
// window's mask and its codes at out and are cleared.
inline std::uint32_t take_window_plain(std::uint8_t* a, const std::uint8_t* mul, std::uint8_t* out,
                                       std::uint32_t& mask) {
  mask = 0;
  std::uint64_t low = 0, high = 0;
  std::uint32_t n = 0;
  for (std::uint32_t p = 0; p < kWindowSlots; ++p) {
    if (a[p] == 0) continue;
    const std::uint32_t x = mul[a[p]] - 1u;
    mask |= std::uint32_t{1} << p;
    low |= std::uint64_t{x & 1} << n;
    high |= std::uint64_t{x >> 1} << n;
    ++n;
  }
  std::memset(a, 0, kWindowSlots);
  return put_codes(out, n, low, high);
}

#ifdef CONIRANK_X86
// The same by AVX2: the codes' two bits by byte sign masks, gathered to the nonzero slots by pext.
__attribute__((target("avx2,bmi2,popcnt"))) std::uint32_t take_window_avx2(std::uint8_t* a,
                                                                           const std::uint8_t* mul,
                                                                           std::uint8_t* out,
                                                                           std::uint32_t& mask) {
  const __m256i mul_table = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      static_cast<char>(mul[0]), static_cast<char>(mul[1]), static_cast<char>(mul[2]),
      static_cast<char>(mul[3]), static_cast<char>(mul[4]), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i codes = _mm256_sub_epi8(_mm256_shuffle_epi8(mul_table, bytes), _mm256_set1_epi8(1));
  mask = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, zero)));
  const auto bit0 = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(codes, 7)));
  const auto bit1 = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(codes, 6)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), zero);
  const auto n = static_cast<std::uint32_t>(__builtin_popcount(mask));
  const std::uint64_t packed =
      std::uint64_t{_pext_u32(bit0, mask)} | std::uint64_t{_pext_u32(bit1, mask)} << n;
  std::memcpy(out, &packed, 8);  // the bytes past the codes are the next window's room
  return window_code_bytes(n);
}

#endif

// The packing loop, with the window taker take(a, codes, mask) -> bytes of the codes. The
// masks go to out, the gaps first to out + 4 s and the codes to out + 5 s (s windows at most),
// then both are moved down behind the masks.
template <class Take>
inline std::uint32_t pack_loop(std::uint8_t* acc, std::uint32_t half, std::uint32_t lead,
                               std::uint32_t hi, std::uint64_t s, std::uint8_t* out,
                               std::uint32_t& windows, std::uint32_t& last_row, Take take) {
  std::uint8_t* const gaps = out + 4 * s;
  std::uint8_t* const codes = out + 5 * s;
  std::uint8_t* at = codes;
  std::uint64_t placed = 0;
  std::uint32_t end = 0;  // the end of the window before
  std::uint32_t w = 0;
  last_row = lead;
  const std::uint32_t last = hi >> 1;  // no nonzero position of either half lies above
  for (std::uint32_t parity = 0; parity < 2 && placed < s; ++parity) {
    std::uint8_t* base = acc + parity * half;
    std::uint32_t p = lead >> 1;
    while (p <= last && placed < s) {
      const std::uint32_t nonzero = nonzero_mask16(base + p);
      if (nonzero == 0) {
        p += 16;
        continue;
      }
      p += static_cast<std::uint32_t>(__builtin_ctz(nonzero));
      const std::uint32_t start = parity * half + p;
      const std::uint32_t gap = start - end;
      if (gap < kLongGap) {
        gaps[w] = static_cast<std::uint8_t>(gap);
      } else {
        gaps[w] = kLongGap;
        std::memcpy(at, &gap, 4);
        at += 4;
      }
      std::uint32_t taken = 0;
      at += take(base + p, at, taken);
      std::memcpy(out + 4 * std::size_t{w}, &taken, 4);
      placed += static_cast<std::uint32_t>(__builtin_popcount(taken));
      const std::uint32_t top = p + 31 - static_cast<std::uint32_t>(__builtin_clz(taken));
      last_row = std::max(last_row, 2 * top + parity);
      ++w;
      p += kWindowSlots;
      end = start + kWindowSlots;
    }
  }
  if (placed != s) throw std::logic_error("pivot entries outside the accumulator rows");
  windows = w;
  const auto code_bytes = static_cast<std::size_t>(at - codes);
  std::memmove(out + 4 * std::size_t{w}, gaps, w);
  std::memmove(out + 5 * std::size_t{w}, codes, code_bytes);
  return static_cast<std::uint32_t>(5 * std::size_t{w} + code_bytes);
}

}  // namespace

WindowKernel widest_window_kernel() { return widest; }

std::int64_t subtract_pivot_windows(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c,
                                    WindowKernel kernel) {
#ifdef CONIRANK_X86
  if (kernel == WindowKernel::avx512 && widest == WindowKernel::avx512) {
    return subtract_windows_avx512(acc, P, c);
  }
  if (kernel != WindowKernel::scalar && widest != WindowKernel::scalar) {
    return subtract_windows_avx2(acc, P, c);
  }
#endif
  (void)kernel;
  return subtract_windows_plain(acc, P, c);
}

std::int64_t subtract_pivot(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c) {
#ifdef CONIRANK_X86
  if (widest == WindowKernel::avx512) return subtract_windows_avx512(acc, P, c);
  if (widest == WindowKernel::avx2) return subtract_windows_avx2(acc, P, c);
#endif
  return subtract_windows_plain(acc, P, c);
}

std::uint32_t take_window(std::uint8_t* a, std::uint8_t v, std::uint8_t* out, std::uint32_t& mask,
                          WindowKernel kernel) {
#ifdef CONIRANK_X86
  if (kernel != WindowKernel::scalar && widest != WindowKernel::scalar) {
    return take_window_avx2(a, kMul5[v], out, mask);
  }
#endif
  (void)kernel;
  return take_window_plain(a, kMul5[v], out, mask);
}

std::uint32_t pack_windows(std::uint8_t* acc, std::uint32_t half, std::uint32_t lead,
                           std::uint32_t hi, std::uint64_t s, std::uint8_t v, std::uint8_t* out,
                           std::uint32_t& bytes, std::uint32_t& last_row) {
  const std::uint8_t* mul = kMul5[v];
  std::uint32_t windows = 0;
#ifdef CONIRANK_X86
  if (widest != WindowKernel::scalar) {
    bytes = pack_loop(acc, half, lead, hi, s, out, windows, last_row,
                      [&](std::uint8_t* a, std::uint8_t* to, std::uint32_t& mask) {
                        return take_window_avx2(a, mul, to, mask);
                      });
    return windows;
  }
#endif
  bytes = pack_loop(acc, half, lead, hi, s, out, windows, last_row,
                    [&](std::uint8_t* a, std::uint8_t* to, std::uint32_t& mask) {
                      return take_window_plain(a, mul, to, mask);
                    });
  return windows;
}
void collect_rows(std::uint8_t* acc, const AccumulatorLayout& layout, std::uint32_t lead,
                  std::uint64_t s, std::uint8_t v, bool clear, std::uint32_t* rows,
                  std::uint8_t* coeffs) {
  const std::uint32_t half = layout.half;
  const std::uint8_t* mul = kMul5[v];
  // Both halves side by side, 32 positions (64 rows) at a time; most such stretches are empty.
  std::uint64_t w = 0;
  for (std::uint32_t k = lead >> 1; w < s; k += 32) {
#ifndef NDEBUG
    if (k >= half) throw std::logic_error("collect_rows: fewer nonzero rows than counted");
#endif
    std::uint8_t* even = acc + k;
    std::uint8_t* odd = acc + half + k;
    std::uint64_t probe[4], probe_odd[4];
    std::memcpy(probe, even, 32);
    std::memcpy(probe_odd, odd, 32);
    if ((probe[0] | probe[1] | probe[2] | probe[3] | probe_odd[0] | probe_odd[1] | probe_odd[2] |
         probe_odd[3]) == 0) {
      continue;
    }
    // Row 2k + b is byte b / 2 of the even half (b even) or of the odd half (b odd).
    std::uint64_t nonzero = nonzero_mask64(even, odd);
    std::uint8_t bytes[2][32];
    std::memcpy(bytes[0], even, 32);
    std::memcpy(bytes[1], odd, 32);
    if (clear) {
      std::memset(even, 0, 32);
      std::memset(odd, 0, 32);
    }
    while (nonzero != 0) {
      const auto b = static_cast<std::uint32_t>(__builtin_ctzll(nonzero));
      nonzero &= nonzero - 1;
      rows[w] = 2 * k + b;
      coeffs[w] = mul[bytes[b & 1][b >> 1]];
      ++w;
    }
  }
}

}  // namespace conirank
