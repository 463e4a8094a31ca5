#include "rank/kernels/window_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CONIRANK_X86 1
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "poly/field.hpp"
#include "rank/kernels/pair_decode.hpp"
#include "rank/kernels/span_runs.hpp"

namespace conirank {

namespace {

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

constexpr std::uint64_t kLowBits = 0x5555555555555555ull;   // bit 0 of every 2-bit code
constexpr std::uint64_t kHighBits = 0xAAAAAAAAAAAAAAAAull;  // bit 1 of every 2-bit code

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

// The zero bytes counted before and after, one byte counter per slot, as a change of the number
// of nonzero bytes.
__attribute__((target("avx2"))) inline std::int64_t counted_change(__m256i zeros_before,
                                                                   __m256i zeros_after) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i diff =
      _mm256_sub_epi64(_mm256_sad_epu8(zeros_after, zero), _mm256_sad_epu8(zeros_before, zero));
  const __m128i sum =
      _mm_add_epi64(_mm256_castsi256_si128(diff), _mm256_extracti128_si256(diff, 1));
  return _mm_cvtsi128_si64(sum) + _mm_extract_epi64(sum, 1);
}

// Windows per round of the AVX2 kernel's byte counters of zero slots (each adds at most 1 to
// each counter).
constexpr std::uint32_t kCountedWindows = 255;

// Some compilers' headers build the 512-bit forms from registers left undefined on purpose, which
// trips their own uninitialized-use warnings once inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define CONIRANK_AVX512_WINDOWS CONIRANK_AVX512_PAIRS

// Pairs of windows per round of the AVX-512 kernel's signed byte counters of the change of
// nonzero slots (each pair adds -1, 0 or 1 to each).
constexpr std::uint32_t kCountedPairs = 127;

// The constant registers of the AVX-512 subtraction.
struct PairState {
  __m512i now_table;     // at index x << 3 | old: (old + (5 - c) (1 + x)) mod 5
  __m512i change_table;  // at the same index: the change of the slot's nonzero count
  __m512i shifts;        // 2j - 3 (mod 64) at byte j of each half
  __m512i code_bits;     // bits 3 and 4 of every byte
};

// Two windows at a time, one in each half of a 512-bit register: the pair's code string (up to
// 128 bits at codes; only the first 64 with wide false) is decoded by decode_pair, each code in
// its nonzero slot of the pair (m2, the two masks, the first window's in the low 32 bits). One
// ternary logic op puts each slot's code x beside its old byte (x << 3 |
// old), and two byte permutes under m2 look up the new byte and the change of the slot's
// nonzero count, min(new, 1) - min(old, 1), which is added to counts; the empty slots keep their
// bytes and add 0. The windows are at a and b; the second is stored first, so that a pair of a
// window and an empty one at the same place leaves the first window's bytes.
template <bool wide>
__attribute__((CONIRANK_AVX512_WINDOWS, always_inline)) inline void subtract_pair(
    const PairState& st, __m512i& counts, std::uint8_t* a, std::uint8_t* b, std::uint64_t m2,
    const std::uint8_t* codes) {
  const __mmask64 slots = _cvtu64_mask64(m2);
  const __m512i codes_at = decode_pair<wide>(st.shifts, m2, codes);
  const __m512i old = _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
  // (codes_at & code_bits) | old
  const __m512i index = _mm512_ternarylogic_epi32(codes_at, st.code_bits, old, 0xEA);
  counts = _mm512_add_epi8(_mm512_maskz_permutexvar_epi8(slots, index, st.change_table), counts);
  const __m512i now = _mm512_mask_permutexvar_epi8(old, slots, index, st.now_table);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), _mm512_extracti64x4_epi64(now, 1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm512_castsi512_si256(now));
}

// The windows two at a time by subtract_pair, and a last odd window with an empty one at its
// own place. The masks and gaps lie at fixed strides: the loop carries only the place of the
// codes (an add of a popcount per pair) and the windows' end. The long gaps' words are taken
// with no branch (pair_gaps).
__attribute__((CONIRANK_AVX512_WINDOWS)) std::int64_t subtract_windows_avx512(std::uint8_t* acc,
                                                                              const PivotSpan& P,
                                                                              std::uint32_t c) {
  PairState st;
  st.now_table = _mm512_load_si512(kSlotTables.now[c]);
  st.change_table = _mm512_load_si512(kSlotTables.change[c]);
  st.shifts = _mm512_load_si512(kSlotTables.shifts);
  st.code_bits = _mm512_set1_epi8(0x18);
  std::uint8_t room[kSmallSpanRoom];
  const SpanRuns runs = span_runs(P, room);
  const std::uint8_t* at = runs.codes;
  const std::uint8_t* const masks = runs.masks;
  const std::uint8_t* const gaps = runs.gaps;
  std::int64_t delta = 0;
  std::uint8_t* end = acc;  // the end of the window before
  const std::size_t pairs = P.windows / 2;
  std::size_t pair = 0;
  while (pair < pairs) {
    const std::size_t round_end = pairs - pair > kCountedPairs ? pair + kCountedPairs : pairs;
    __m512i counts = _mm512_setzero_si512();
    for (; pair < round_end; ++pair) {
      std::uint64_t m2;
      std::memcpy(&m2, masks + 8 * pair, 8);
      const PairGaps gap = pair_gaps(gaps + 2 * pair, at);
      std::uint8_t* const a = end + gap.first;
      std::uint8_t* const b = a + kWindowSlots + gap.second;
      end = b + kWindowSlots;
      subtract_pair<true>(st, counts, a, b, m2, at);
      at += group_code_bytes(static_cast<std::uint32_t>(__builtin_popcountll(m2)));
    }
    delta += counted_changes(counts);
  }
  if ((P.windows & 1) != 0) {
    std::uint32_t mask;
    std::memcpy(&mask, masks + 8 * pairs, 4);
    std::uint8_t* a = end + next_gap(gaps[2 * pairs], at);
    __m512i counts = _mm512_setzero_si512();
    subtract_pair<false>(st, counts, a, a, mask, at);
    delta += counted_changes(counts);
  }
  return delta;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// 0xFF at byte p where bit p of m is set, 0 elsewhere.
__attribute__((target("avx2"))) inline __m256i bit_bytes(std::uint32_t m) {
  const __m256i select = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(m)), select);
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bits), bits);
}

// One window at a, with its mask and its codes' word (its codes from bit 0 on), by the tables of
// subtract_windows_avx2; the zero bytes before and after are counted.
__attribute__((target("avx2,bmi2"), always_inline)) inline void subtract_window_avx2(
    std::uint8_t* a, std::uint32_t mask, std::uint64_t codes, __m256i table, __m256i mod_table,
    __m256i& zeros_before, __m256i& zeros_after) {
  const __m256i one = _mm256_set1_epi8(1), two = _mm256_set1_epi8(2);
  const __m256i zero = _mm256_setzero_si256();
  const auto low = static_cast<std::uint32_t>(_pext_u64(codes, kLowBits));
  const auto high = static_cast<std::uint32_t>(_pext_u64(codes, kHighBits));
  const __m256i x = _mm256_or_si256(_mm256_and_si256(bit_bytes(_pdep_u32(low, mask)), one),
                                    _mm256_and_si256(bit_bytes(_pdep_u32(high, mask)), two));
  const __m256i add = _mm256_and_si256(_mm256_shuffle_epi8(table, x), bit_bytes(mask));
  const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i now = _mm256_shuffle_epi8(mod_table, _mm256_add_epi8(old, add));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), now);
  zeros_before = _mm256_sub_epi8(zeros_before, _mm256_cmpeq_epi8(old, zero));
  zeros_after = _mm256_sub_epi8(zeros_after, _mm256_cmpeq_epi8(now, zero));
}

// The same with AVX2 and BMI2: the codes' two bits, parted by pext and spread to the window's
// slots by pdep, become bytes by a shuffle, an and and a compare each; then a byte shuffle
// yields (5 - c) (1 + x), and the add mod 5 is as above.
__attribute__((target("avx2,bmi2,popcnt"))) std::int64_t subtract_windows_avx2(std::uint8_t* acc,
                                                                               const PivotSpan& P,
                                                                               std::uint32_t c) {
  const __m256i table = _mm256_broadcastsi128_si256(code_table(kMul5[5 - c]));
  const __m256i mod_table = _mm256_broadcastsi128_si256(mod5_table());
  const __m256i zero = _mm256_setzero_si256();
  std::uint8_t room[kSmallSpanRoom];
  const SpanRuns runs = span_runs(P, room);
  const std::uint8_t* at = runs.codes;
  __m256i zeros_before = zero, zeros_after = zero;
  std::int64_t delta = 0;
  std::uint8_t* end = acc;  // the end of the window before
  const std::size_t pairs = P.windows / 2;
  // The pair at masks + 8 pair with its windows at a and b; at is past any long gaps' words.
  const auto subtract_pair_avx2 = [&](std::size_t pair, std::uint8_t * a, std::uint8_t * b)
      __attribute__((target("avx2,bmi2,popcnt"), always_inline)) {
    std::uint32_t m[2];
    std::memcpy(m, runs.masks + 8 * pair, 8);
    // The second window's codes start at bit 2 n of the string (n the first's nonzero slots):
    // the word at byte n / 4, shifted, and the bits of the byte after it that the shift leaves
    // out.
    const auto n = static_cast<std::uint32_t>(__builtin_popcount(m[0]));
    const std::uint32_t skip = n / 4, shift = 2 * (n % 4);
    std::uint64_t first, second;
    std::memcpy(&first, at, 8);
    std::memcpy(&second, at + skip, 8);
    second = second >> shift | std::uint64_t{at[skip + 8]} << 1 << (63 - shift);
    at += group_code_bytes(n + static_cast<std::uint32_t>(__builtin_popcount(m[1])));
    end = b + kWindowSlots;
    subtract_window_avx2(a, m[0], first, table, mod_table, zeros_before, zeros_after);
    subtract_window_avx2(b, m[1], second, table, mod_table, zeros_before, zeros_after);
  };
  const std::uint8_t* const gaps = runs.gaps;
  std::size_t pair = 0;
  while (pair < pairs) {
    const std::size_t round_end =
        pairs - pair > kCountedWindows / 2 ? pair + kCountedWindows / 2 : pairs;
    for (; pair < round_end; ++pair) {
      const PairGaps gap = pair_gaps(gaps + 2 * pair, at);
      std::uint8_t* const a = end + gap.first;
      subtract_pair_avx2(pair, a, a + kWindowSlots + gap.second);
    }
    delta -= counted_change(zeros_before, zeros_after);
    zeros_before = zero;
    zeros_after = zero;
  }
  if ((P.windows & 1) != 0) {
    std::uint32_t mask;
    std::memcpy(&mask, runs.masks + 8 * pairs, 4);
    std::uint8_t* const a = end + next_gap(runs.gaps[2 * pairs], at);
    std::uint64_t codes;
    std::memcpy(&codes, at, 8);
    subtract_window_avx2(a, mask, codes, table, mod_table, zeros_before, zeros_after);
    delta -= counted_change(zeros_before, zeros_after);
  }
  return delta;
}

#endif

WindowKernel find_widest_kernel() {
#ifdef CONIRANK_X86
  __builtin_cpu_init();
  const bool bmi2 = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  if (bmi2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2")) {
    return WindowKernel::avx512;
  }
  if (bmi2 && __builtin_cpu_supports("avx2")) return WindowKernel::avx2;
#endif
  return WindowKernel::scalar;
}

// Read once, before main: the kernels never change during a run.
const WindowKernel widest = find_widest_kernel();

// Writes the codes of a window (n nonzero slots, their codes' bit string codes) at out; returns
// the bytes written.
inline std::uint32_t put_codes(std::uint8_t* out, std::uint32_t n, std::uint64_t codes) {
  const std::uint32_t bytes = window_code_bytes(n);
  for (std::uint32_t b = 0; b < bytes; ++b) out[b] = static_cast<std::uint8_t>(codes >> (8 * b));
  return bytes;
}

// One window at a of an accumulator: the 32 bytes there, times v (by the table mul), become the
// window's mask and its codes at out and are cleared.
inline std::uint32_t take_window_plain(std::uint8_t* a, const std::uint8_t* mul, std::uint8_t* out,
                                       std::uint32_t& mask) {
  mask = 0;
  std::uint64_t codes = 0;
  std::uint32_t n = 0;
  for (std::uint32_t p = 0; p < kWindowSlots; ++p) {
    if (a[p] == 0) continue;
    const std::uint64_t x = mul[a[p]] - 1u;
    mask |= std::uint32_t{1} << p;
    codes |= x << (2 * n);
    ++n;
  }
  std::memset(a, 0, kWindowSlots);
  return put_codes(out, n, codes);
}

#ifdef CONIRANK_X86
// The same by AVX2: the codes' two bits by byte sign masks, gathered to the nonzero slots by pext
// and interleaved by pdep.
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
      _pdep_u64(_pext_u32(bit0, mask), kLowBits) | _pdep_u64(_pext_u32(bit1, mask), kHighBits);
  std::memcpy(out, &packed, 8);  // the bytes past the codes are the next window's room
  return window_code_bytes(n);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The same by AVX-512 (VBMI2): the codes x = mul[byte] - 1 of the nonzero bytes moved together
// by one byte compress, then four to a byte by two multiply-adds (x0 + 4 x1, then those pairs
// with 16 times the next) and a narrowing of the 32-bit sums to bytes.
__attribute__((CONIRANK_AVX512_WINDOWS)) std::uint32_t take_window_avx512(std::uint8_t* a,
                                                                          const std::uint8_t* mul,
                                                                          std::uint8_t* out,
                                                                          std::uint32_t& mask) {
  const __m256i mul_table = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      static_cast<char>(mul[0]), static_cast<char>(mul[1]), static_cast<char>(mul[2]),
      static_cast<char>(mul[3]), static_cast<char>(mul[4]), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __mmask32 nonzero = _mm256_test_epi8_mask(bytes, bytes);
  const __m256i codes = _mm256_sub_epi8(_mm256_shuffle_epi8(mul_table, bytes), _mm256_set1_epi8(1));
  const __m256i together = _mm256_maskz_compress_epi8(nonzero, codes);
  const __m256i pairs = _mm256_maddubs_epi16(together, _mm256_set1_epi16(0x0401));
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00100001));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_cvtepi32_epi8(quads));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm256_setzero_si256());
  mask = static_cast<std::uint32_t>(_cvtmask32_u32(nonzero));
  return window_code_bytes(static_cast<std::uint32_t>(__builtin_popcount(mask)));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

// The codes of a pair of windows (or of a lone window) as they are written: the long gaps' words
// of its windows, and the codes of its first window until the second is found.
struct PendingGroup {
  std::uint32_t long_gaps[2];
  std::uint32_t long_count = 0;
  std::uint64_t codes = 0;  // the first window's code string
  std::uint32_t n = 0;      // its nonzero slots; 0 while no window waits
};

// Writes a group: its long gaps' words, then its code string (the first window's codes, then
// the second's n2 codes, second, when n2 > 0) at at, which passes them. At most 8 bytes past the
// group are written.
inline std::uint8_t* put_group(std::uint8_t* at, const PendingGroup& g, std::uint64_t second,
                               std::uint32_t n2) {
  std::memcpy(at, g.long_gaps, 4 * std::size_t{g.long_count});
  at += 4 * g.long_count;
  const std::uint32_t shift = 2 * g.n;  // 2..64
  const std::uint64_t low = g.codes | (shift < 64 ? second << shift : 0);
  const std::uint64_t high = n2 == 0 ? 0 : second >> (64 - shift);
  const std::uint32_t bytes = group_code_bytes(g.n + n2);
  std::memcpy(at, &low, 8);
  if (bytes > 8) std::memcpy(at + 8, &high, 8);
  return at + bytes;
}

// The packing loop, with the window taker take(a, codes, mask) -> bytes of the codes. The codes
// go to out (at most 5 s bytes, and the last code word's store 8 past them), the masks first to
// out + 5 s + 8 and the gaps to out + 9 s + 8 (s windows at most), then both are moved down
// behind the codes.
template <class Take>
inline std::uint32_t pack_loop(std::uint8_t* acc, std::uint32_t half, std::uint32_t lead,
                               std::uint32_t hi, std::uint64_t s, std::uint8_t* out,
                               std::uint32_t& windows, std::uint32_t& last_row, Take take) {
  std::uint8_t* const masks = out + 5 * s + 8;
  std::uint8_t* const gaps = out + 9 * s + 8;
  std::uint8_t* at = out;  // the codes
  PendingGroup group;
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
        group.long_gaps[group.long_count++] = gap;
      }
      std::uint32_t taken = 0;
      std::uint8_t code_bytes[8] = {};
      take(base + p, code_bytes, taken);
      std::uint64_t codes;
      std::memcpy(&codes, code_bytes, 8);
      std::memcpy(masks + 4 * std::size_t{w}, &taken, 4);
      const auto n = static_cast<std::uint32_t>(__builtin_popcount(taken));
      placed += n;
      if (group.n == 0) {
        group.codes = codes;
        group.n = n;
      } else {
        at = put_group(at, group, codes, n);
        group = PendingGroup{};
      }
      const std::uint32_t top = p + 31 - static_cast<std::uint32_t>(__builtin_clz(taken));
      last_row = std::max(last_row, 2 * top + parity);
      ++w;
      p += kWindowSlots;
      end = start + kWindowSlots;
    }
  }
  if (placed != s) throw std::logic_error("pivot entries outside the accumulator rows");
  if (group.n != 0) at = put_group(at, group, 0, 0);
  windows = w;
  const auto code_bytes = static_cast<std::size_t>(at - out);
  std::memmove(out + code_bytes, masks, 4 * std::size_t{w});
  std::memmove(out + code_bytes + 4 * std::size_t{w}, gaps, w);
  return static_cast<std::uint32_t>(code_bytes + 5 * std::size_t{w});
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
  if (kernel == WindowKernel::avx512 && widest == WindowKernel::avx512) {
    return take_window_avx512(a, kMul5[v], out, mask);
  }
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
  if (widest == WindowKernel::avx512) {
    bytes = pack_loop(acc, half, lead, hi, s, out, windows, last_row,
                      [&](std::uint8_t* a, std::uint8_t* to, std::uint32_t& mask) {
                        return take_window_avx512(a, mul, to, mask);
                      });
    return windows;
  }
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
namespace {

// Row by row.
void collect_rows_plain(std::uint8_t* acc, const AccumulatorLayout& layout, std::uint32_t lead,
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

#ifdef CONIRANK_X86
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The same by AVX-512 (VBMI, VBMI2), 64 rows at a time: the 32 bytes of each half interleaved
// into row order by one two-source byte permute, the nonzero rows found by one test, their
// coefficients (times v, by a byte shuffle) and their places (0..63) moved together by two byte
// compresses, and the places widened to rows 16 at a time; every store is masked to the rows
// found, so nothing is written past the s-th.
__attribute__((CONIRANK_AVX512_WINDOWS)) void collect_rows_avx512(
    std::uint8_t* acc, const AccumulatorLayout& layout, std::uint32_t lead, std::uint64_t s,
    std::uint8_t v, bool clear, std::uint32_t* rows, std::uint8_t* coeffs) {
  const std::uint32_t half = layout.half;
  const std::uint8_t* mul = kMul5[v];
  const __m512i mul_table = _mm512_broadcast_i32x4(_mm_setr_epi8(
      static_cast<char>(mul[0]), static_cast<char>(mul[1]), static_cast<char>(mul[2]),
      static_cast<char>(mul[3]), static_cast<char>(mul[4]), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  alignas(64) std::uint8_t order[64], places[64];
  for (std::uint32_t j = 0; j < 64; ++j) {
    order[j] = static_cast<std::uint8_t>((j & 1) * 64 + j / 2);  // row j: byte j / 2 of its half
    places[j] = static_cast<std::uint8_t>(j);
  }
  const __m512i interleave = _mm512_load_si512(order);
  const __m512i iota = _mm512_load_si512(places);
  std::uint64_t w = 0;
  for (std::uint32_t k = lead >> 1; w < s; k += 32) {
#ifndef NDEBUG
    if (k >= half) throw std::logic_error("collect_rows: fewer nonzero rows than counted");
#endif
    std::uint8_t* even = acc + k;
    std::uint8_t* odd = acc + half + k;
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even));
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd));
    const __m512i bytes =
        _mm512_permutex2var_epi8(_mm512_castsi256_si512(e), interleave, _mm512_castsi256_si512(o));
    const __mmask64 nonzero = _mm512_test_epi8_mask(bytes, bytes);
    if (_cvtmask64_u64(nonzero) == 0) continue;
    if (clear) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(even), _mm256_setzero_si256());
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd), _mm256_setzero_si256());
    }
    const auto n = static_cast<std::uint32_t>(__builtin_popcountll(_cvtmask64_u64(nonzero)));
    const __mmask64 found = _cvtu64_mask64(n == 64 ? ~0ull : (1ull << n) - 1);
    _mm512_mask_storeu_epi8(
        coeffs + w, found,
        _mm512_maskz_compress_epi8(nonzero, _mm512_shuffle_epi8(mul_table, bytes)));
    const __m512i at = _mm512_maskz_compress_epi8(nonzero, iota);
    const __m512i base = _mm512_set1_epi32(static_cast<int>(2 * k));
    for (std::uint32_t q = 0; q < n; q += 16) {
      const __m128i part = q == 0    ? _mm512_castsi512_si128(at)
                           : q == 16 ? _mm512_extracti32x4_epi32(at, 1)
                           : q == 32 ? _mm512_extracti32x4_epi32(at, 2)
                                     : _mm512_extracti32x4_epi32(at, 3);
      const std::uint32_t left = n - q;
      const __mmask16 keep = static_cast<__mmask16>(left >= 16 ? 0xFFFFu : (1u << left) - 1);
      _mm512_mask_storeu_epi32(rows + w + q, keep,
                               _mm512_add_epi32(base, _mm512_cvtepu8_epi32(part)));
    }
    w += n;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

void collect_rows(std::uint8_t* acc, const AccumulatorLayout& layout, std::uint32_t lead,
                  std::uint64_t s, std::uint8_t v, bool clear, std::uint32_t* rows,
                  std::uint8_t* coeffs, WindowKernel kernel) {
#ifdef CONIRANK_X86
  if (kernel == WindowKernel::avx512 && widest == WindowKernel::avx512) {
    collect_rows_avx512(acc, layout, lead, s, v, clear, rows, coeffs);
    return;
  }
#endif
  (void)kernel;
  collect_rows_plain(acc, layout, lead, s, v, clear, rows, coeffs);
}

void collect_rows(std::uint8_t* acc, const AccumulatorLayout& layout, std::uint32_t lead,
                  std::uint64_t s, std::uint8_t v, bool clear, std::uint32_t* rows,
                  std::uint8_t* coeffs) {
  collect_rows(acc, layout, lead, s, v, clear, rows, coeffs, widest);
}

}  // namespace conirank
