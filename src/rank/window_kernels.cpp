#include "rank/window_kernels.hpp"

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

// acc = acc - c * P, returning the change of the nonzero count; a window at a time.
std::int64_t subtract_windows_plain(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c) {
  const std::uint8_t* mul = kMul5[5 - c];
  std::int64_t delta = 0;
  for (std::uint32_t w = 0; w < P.windows; ++w) {
    const std::uint8_t* window = P.data + kWindowBytes * std::size_t{w};
    std::uint32_t start;
    std::memcpy(&start, window, 4);
    std::uint8_t* a = acc + start;
    for (std::uint32_t p = 0; p < kWindowSlots; ++p) {
      const std::uint32_t old = a[p], now = (old + mul[window_code(window + 4, p)]) % 5;
      a[p] = static_cast<std::uint8_t>(now);
      delta += (now != 0) - (old != 0);
    }
  }
  return delta;
}

#ifdef CONIRANK_X86
// A byte shuffle table that maps k = 0..4 to mul[k] and every other index to 0.
inline __m128i lookup_table(const std::uint8_t* mul) {
  return _mm_setr_epi8(static_cast<char>(mul[0]), static_cast<char>(mul[1]),
                       static_cast<char>(mul[2]), static_cast<char>(mul[3]),
                       static_cast<char>(mul[4]), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// mul_table[k] = (5 - c) * k mod 5; mod_table[x] = x mod 5 for x = 0..8. A code byte holds two
// codes of at most 4, so its bits 3 and 7 are clear: looking the byte up directly reads its low
// code, and looking it up shifted right by 4 within a 16- or 32-bit lane reads its high code
// (the bits shifted in from the next byte land in bits 4..6, which the lookup ignores). The
// rows a window leaves alone get 0 added, so counting zeros over all its bytes is exact.
__attribute__((target("ssse3"))) inline __m128i add_mod5(std::uint8_t* a, __m128i add,
                                                         __m128i mod_table, __m128i zero,
                                                         __m128i& zeros_before) {
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i now = _mm_shuffle_epi8(mod_table, _mm_add_epi8(old, add));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a), now);
  zeros_before = _mm_sub_epi8(zeros_before, _mm_cmpeq_epi8(old, zero));
  return _mm_cmpeq_epi8(now, zero);
}

__attribute__((target("ssse3"))) std::int64_t subtract_windows_ssse3(std::uint8_t* acc,
                                                                     const PivotSpan& P,
                                                                     std::uint32_t c) {
  const std::uint8_t* mul = kMul5[5 - c];
  const __m128i mul_table = lookup_table(mul);
  const __m128i mod_table = _mm_setr_epi8(0, 1, 2, 3, 4, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0);
  const __m128i zero = _mm_setzero_si128();
  std::int64_t delta = 0;
  const std::uint8_t* window = P.data;
  const std::uint32_t windows = P.windows;
  std::uint32_t w = 0;
  while (w < windows) {
    // Byte counters of zero rows before and after; flushed before they can wrap.
    __m128i zeros_before = zero, zeros_after = zero;
    const std::uint32_t end = std::min(windows, w + 63);
    for (; w < end; ++w, window += kWindowBytes) {
      std::uint32_t start;
      std::memcpy(&start, window, 4);
      std::uint8_t* a = acc + start;
      const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 4));
      const __m128i low = _mm_shuffle_epi8(mul_table, packed);
      const __m128i high = _mm_shuffle_epi8(mul_table, _mm_srli_epi16(packed, 4));
      zeros_after = _mm_sub_epi8(zeros_after, add_mod5(a, low, mod_table, zero, zeros_before));
      zeros_after =
          _mm_sub_epi8(zeros_after, add_mod5(a + 16, high, mod_table, zero, zeros_before));
    }
    const __m128i before = _mm_sad_epu8(zeros_before, zero);
    const __m128i after = _mm_sad_epu8(zeros_after, zero);
    delta += _mm_cvtsi128_si64(before) + _mm_extract_epi16(before, 4);
    delta -= _mm_cvtsi128_si64(after) + _mm_extract_epi16(after, 4);
  }
  return delta;
}

__attribute__((target("avx2"))) inline __m256i add_mod5(std::uint8_t* a, __m256i add,
                                                        __m256i mod_table, __m256i zero,
                                                        __m256i& zeros_before) {
  const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i now = _mm256_shuffle_epi8(mod_table, _mm256_add_epi8(old, add));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), now);
  zeros_before = _mm256_sub_epi8(zeros_before, _mm256_cmpeq_epi8(old, zero));
  return _mm256_cmpeq_epi8(now, zero);
}

// The same 32 codes at a time: the 16 code bytes go to both halves of a 256-bit register, and
// the upper half is shifted right by 4 within each 32-bit lane to bring the high codes down.
__attribute__((target("avx2"))) std::int64_t subtract_windows_avx2(std::uint8_t* acc,
                                                                   const PivotSpan& P,
                                                                   std::uint32_t c) {
  const std::uint8_t* mul = kMul5[5 - c];
  const __m256i mul_table = _mm256_broadcastsi128_si256(lookup_table(mul));
  const __m256i mod_table =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 3, 4, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0));
  const __m256i shift = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
  const __m256i zero = _mm256_setzero_si256();
  std::int64_t delta = 0;
  const std::uint8_t* window = P.data;
  const std::uint32_t windows = P.windows;
  std::uint32_t w = 0;
  while (w < windows) {
    __m256i zeros_before = zero, zeros_after = zero;
    const std::uint32_t end = std::min(windows, w + 127);
    for (; w < end; ++w, window += kWindowBytes) {
      std::uint32_t start;
      std::memcpy(&start, window, 4);
      const __m256i packed = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 4)));
      const __m256i add = _mm256_shuffle_epi8(mul_table, _mm256_srlv_epi32(packed, shift));
      zeros_after =
          _mm256_sub_epi8(zeros_after, add_mod5(acc + start, add, mod_table, zero, zeros_before));
    }
    const __m256i diff =
        _mm256_sub_epi64(_mm256_sad_epu8(zeros_before, zero), _mm256_sad_epu8(zeros_after, zero));
    const __m128i sum =
        _mm_add_epi64(_mm256_castsi256_si128(diff), _mm256_extracti128_si256(diff, 1));
    delta += _mm_cvtsi128_si64(sum) + _mm_extract_epi64(sum, 1);
  }
  return delta;
}

#endif

WindowKernel find_widest_kernel() {
#ifdef CONIRANK_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return WindowKernel::avx2;
  if (__builtin_cpu_supports("ssse3")) return WindowKernel::ssse3;
#endif
  return WindowKernel::scalar;
}

// Read once, before main: the kernels never change during a run.
const WindowKernel widest = find_widest_kernel();

// One window at a of an accumulator: the 32 bytes there, times v (by the table mul), become the
// window's 16 code bytes at k and are cleared; returns one bit per nonzero byte.
inline std::uint32_t take_window_plain(std::uint8_t* a, const std::uint8_t* mul, std::uint8_t* k) {
  std::uint32_t nonzero = 0;
  for (std::uint32_t q = 0; q < kWindowCodeBytes; ++q) {
    k[q] = static_cast<std::uint8_t>(mul[a[q]] | (mul[a[q + kWindowCodeBytes]] << 4));
    nonzero |= std::uint32_t{a[q] != 0} << q;
    nonzero |= std::uint32_t{a[q + kWindowCodeBytes] != 0} << (q + kWindowCodeBytes);
  }
  std::memset(a, 0, kWindowSlots);
  return nonzero;
}

#ifdef CONIRANK_X86
__attribute__((target("ssse3"))) inline std::uint32_t take_window_ssse3(std::uint8_t* a,
                                                                        __m128i mul_table,
                                                                        std::uint8_t* k) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
  // Codes are at most 4: shifting a 16-bit lane left by 4 keeps each byte's code in its byte.
  const __m128i codes = _mm_or_si128(_mm_shuffle_epi8(mul_table, low),
                                     _mm_slli_epi16(_mm_shuffle_epi8(mul_table, high), 4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(k), codes);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a), zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 16), zero);
  const auto zeros =
      static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero))) |
      (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero))) << 16);
  return ~zeros;
}
#endif

}  // namespace

WindowKernel widest_window_kernel() { return widest; }

std::int64_t subtract_pivot_windows(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c,
                                    WindowKernel kernel) {
#ifdef CONIRANK_X86
  if (kernel == WindowKernel::avx2 && widest == WindowKernel::avx2) {
    return subtract_windows_avx2(acc, P, c);
  }
  if (kernel != WindowKernel::scalar && widest != WindowKernel::scalar) {
    return subtract_windows_ssse3(acc, P, c);
  }
#endif
  (void)kernel;
  return subtract_windows_plain(acc, P, c);
}

std::int64_t subtract_pivot(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c) {
#ifdef CONIRANK_X86
  if (widest == WindowKernel::avx2) return subtract_windows_avx2(acc, P, c);
  if (widest == WindowKernel::ssse3) return subtract_windows_ssse3(acc, P, c);
#endif
  return subtract_windows_plain(acc, P, c);
}

std::uint32_t take_window(std::uint8_t* a, std::uint8_t v, std::uint8_t* codes,
                          WindowKernel kernel) {
#ifdef CONIRANK_X86
  if (kernel != WindowKernel::scalar && widest != WindowKernel::scalar) {
    return take_window_ssse3(a, lookup_table(kMul5[v]), codes);
  }
#endif
  (void)kernel;
  return take_window_plain(a, kMul5[v], codes);
}

std::uint32_t pack_windows(std::uint8_t* acc, std::uint32_t half, std::uint32_t lead,
                           std::uint32_t hi, std::uint64_t s, std::uint8_t v, std::uint8_t* out,
                           std::uint32_t& last_row) {
  std::uint8_t* window = out;
  const std::uint8_t* mul = kMul5[v];
#ifdef CONIRANK_X86
  const bool vector = widest != WindowKernel::scalar;
  const __m128i mul_table = lookup_table(mul);
#endif
  std::uint64_t placed = 0;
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
      std::memcpy(window, &start, 4);
#ifdef CONIRANK_X86
      const std::uint32_t taken = vector ? take_window_ssse3(base + p, mul_table, window + 4)
                                         : take_window_plain(base + p, mul, window + 4);
#else
      const std::uint32_t taken = take_window_plain(base + p, mul, window + 4);
#endif
      placed += static_cast<std::uint32_t>(__builtin_popcount(taken));
      const std::uint32_t end = p + 31 - static_cast<std::uint32_t>(__builtin_clz(taken));
      last_row = std::max(last_row, 2 * end + parity);
      window += kWindowBytes;
      p += kWindowSlots;
    }
  }
  if (placed != s) throw std::logic_error("pivot entries outside the accumulator rows");
  return static_cast<std::uint32_t>((window - out) / kWindowBytes);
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
