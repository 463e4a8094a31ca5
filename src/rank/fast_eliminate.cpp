#include "rank/fast_eliminate.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CONIRANK_X86 1
#endif
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "poly/field.hpp"
#include "rank/fingerprint.hpp"

namespace conirank {

namespace {

// Accumulator bytes past the last row: windows and the leading-row scan read past it.
constexpr std::size_t kPadding = 64;
// Bytes per pivot arena; a larger pivot gets an arena of its own size. Arenas are whole 2 MiB
// pages, offered to the kernel as huge pages: the subtractions jump from pivot to pivot, and
// small pages would cost a page walk at nearly every step.
constexpr std::size_t kArenaBytes = std::size_t{1} << 26;
constexpr std::size_t kHugePage = std::size_t{1} << 21;

constexpr std::uint8_t kMul5[5][5] = {
    {0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}, {0, 2, 4, 1, 3}, {0, 3, 1, 4, 2}, {0, 4, 3, 2, 1}};

// The code of slot p = 0 .. 31 of a window whose code bytes are at k: the low half of byte p for
// p < 16, the high half of byte p - 16 otherwise.
constexpr std::uint32_t window_code(const std::uint8_t* k, std::uint32_t p) {
  return (k[p % kWindowCodeBytes] >> (4 * (p / kWindowCodeBytes))) & 0xF;
}

std::uint8_t* arena_room(FastPivotStore& store, std::size_t bytes) {
  if (store.arena_room < bytes) {
    const std::size_t size = (std::max(kArenaBytes, bytes) + kHugePage - 1) / kHugePage * kHugePage;
    // Left uninitialised: pages of an arena become resident only when pivots are written.
    std::unique_ptr<std::uint8_t, ArenaFree> arena(
        static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, size)));
    if (!arena) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(arena.get(), size, MADV_HUGEPAGE);  // a refusal only costs speed
#endif
    store.arenas.push_back(std::move(arena));
    store.arena_next = store.arenas.back().get();
    store.arena_room = size;
  }
  std::uint8_t* out = store.arena_next;
  store.arena_next += bytes;
  store.arena_room -= bytes;
  return out;
}

// Returns the last bytes taken from the newest arena.
void give_back(FastPivotStore& store, std::size_t bytes) {
  store.arena_next -= bytes;
  store.arena_room += bytes;
}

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

bool have_ssse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}

bool have_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

const bool kHaveSsse3 = have_ssse3();
const bool kHaveAvx2 = have_avx2();

inline std::int64_t subtract_pivot(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c) {
  if (kHaveAvx2) return subtract_windows_avx2(acc, P, c);
  return kHaveSsse3 ? subtract_windows_ssse3(acc, P, c) : subtract_windows_plain(acc, P, c);
}
#else
inline std::int64_t subtract_pivot(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c) {
  return subtract_windows_plain(acc, P, c);
}
#endif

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

// Asks the memory system for the windows of the pivot led by row, if there is one.
inline void prefetch_pivot(const FastPivotStore& store, std::uint32_t row) {
  const std::uint32_t p = store.pivot_of[row];
  if (p == kNoPivot) return;
  const PivotSpan& P = store.pivots[p];
  const char* begin = reinterpret_cast<const char*>(P.data);
  const char* end = begin + std::size_t{kWindowBytes} * P.windows;
  for (const char* at = begin; at < end; at += 64) __builtin_prefetch(at, 0, 2);
}

// Zeroes the rows lead .. hi in both halves.
inline void clear_rows(std::uint8_t* acc, std::uint32_t half, std::uint32_t lead,
                       std::uint32_t hi) {
  const std::uint32_t from = lead >> 1, to = hi >> 1;
  std::memset(acc + from, 0, to - from + 1);
  std::memset(acc + half + from, 0, to - from + 1);
}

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

// Stores the s nonzero rows lead .. hi of the accumulator, times v, as a pivot and clears them:
// in each half, windows of 32 positions, each starting at the first nonzero byte after the one
// before (the windows of the even rows, then those of the odd rows). At most s windows are
// needed; the room of the others goes back to the arena.
PivotSpan build_windows(FastPivotStore& store, std::uint32_t lead, std::uint32_t hi,
                        std::uint64_t s, std::uint8_t v) {
  std::uint8_t* acc = store.acc.data();
  const std::uint32_t half = store.layout.half;
  PivotSpan span;
  span.size = static_cast<std::uint32_t>(s);
  span.first_row = lead;
  span.second_row = s > 1 ? next_nonzero(acc, half, lead + 1) : kNoRow;
  const std::size_t reserved = std::size_t{s} * kWindowBytes;
  std::uint8_t* const data = arena_room(store, reserved);
  std::uint8_t* window = data;
  const std::uint8_t* mul = kMul5[v];
#ifdef CONIRANK_X86
  const __m128i mul_table = lookup_table(mul);
#endif
  std::uint64_t placed = 0;
  std::uint32_t last_row = lead;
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
      const std::uint32_t taken = kHaveSsse3 ? take_window_ssse3(base + p, mul_table, window + 4)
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
  span.data = data;
  span.windows = static_cast<std::uint32_t>((window - data) / kWindowBytes);
  span.last_row = last_row;
  give_back(store, reserved - static_cast<std::size_t>(window - data));
  return span;
}

}  // namespace

std::int64_t subtract_pivot_windows(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c,
                                    WindowKernel kernel) {
#ifdef CONIRANK_X86
  if (kernel == WindowKernel::avx2 && kHaveAvx2) return subtract_windows_avx2(acc, P, c);
  if (kernel != WindowKernel::scalar && kHaveSsse3) return subtract_windows_ssse3(acc, P, c);
#endif
  (void)kernel;
  return subtract_windows_plain(acc, P, c);
}

std::uint32_t take_window(std::uint8_t* a, std::uint8_t v, std::uint8_t* codes,
                          WindowKernel kernel) {
#ifdef CONIRANK_X86
  if (kernel != WindowKernel::scalar && kHaveSsse3) {
    return take_window_ssse3(a, lookup_table(kMul5[v]), codes);
  }
#endif
  (void)kernel;
  return take_window_plain(a, kMul5[v], codes);
}

void ArenaFree::operator()(std::uint8_t* p) const { std::free(p); }

void collect_rows(std::uint8_t* acc, const AccumulatorLayout& layout, std::uint32_t lead,
                  std::uint64_t s, std::uint8_t v, bool clear, std::uint32_t* rows,
                  std::uint8_t* coeffs) {
  const std::uint32_t half = layout.half;
  const std::uint8_t* mul = kMul5[v];
  // Both halves side by side, 32 positions (64 rows) at a time; most such stretches are empty.
  std::uint64_t w = 0;
  for (std::uint32_t k = lead >> 1; w < s; k += 32) {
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

FastPivotStore make_fast_pivot_store(std::size_t rows, std::int64_t expected_columns) {
  FastPivotStore store;
  store.layout = make_accumulator_layout(rows, kPadding);
  store.acc.assign(accumulator_bytes(store.layout), 0);
  store.pivot_of.assign(rows, kNoPivot);
  store.pivots.reserve(static_cast<std::size_t>(std::max<std::int64_t>(expected_columns, 0)));
  return store;
}

ReduceOutcome reduce_dense_column(FastPivotStore& store, const std::vector<std::uint64_t>& row_keys,
                                  std::uint64_t count, std::uint32_t lead, std::uint32_t hi,
                                  const Limits& limits, RankResult& result, ReductionStats* stats,
                                  EchelonFold fold) {
  std::uint8_t* acc = store.acc.data();
  const AccumulatorLayout layout = store.layout;
  const std::uint32_t half = layout.half;
  if (stats) stats->reductions += 1;
  while (true) {
    if (count > result.peak_support) result.peak_support = count;
    if (count > limits.max_support) {
      clear_rows(acc, half, lead, hi);
      result.completed = false;
      result.stop_reason = "column_support_limit";
      return ReduceOutcome::support_limit;
    }
    const std::uint32_t p = store.pivot_of[lead];
    if (p == kNoPivot) break;
    const PivotSpan& P = store.pivots[p];
    // The next leading row is at least the smaller of the column's next row and the pivot's
    // second row: no row in between can become nonzero. Fetching the pivot of that row while
    // this one is subtracted hides most of the memory latency of the next step.
    const std::uint32_t guess =
        std::min(count > 1 ? next_nonzero(acc, half, lead + 1) : kNoRow, P.second_row);
    if (guess != kNoRow) prefetch_pivot(store, guess);
    if (stats) {
      stats->steps += 1;
      stats->pivot_entries += P.size;
      stats->pivot_windows += P.windows;
      stats->column_entries += count;
      stats->longest_pivot = std::max<std::uint64_t>(stats->longest_pivot, P.size);
    }
    count = static_cast<std::uint64_t>(static_cast<std::int64_t>(count) +
                                       subtract_pivot(acc, P, acc[acc_position(layout, lead)]));
    hi = std::max(hi, P.last_row);
    if (count == 0) return ReduceOutcome::reduced_to_zero;
    const std::uint32_t next = next_nonzero(acc, half, guess != kNoRow ? guess : lead + 1);
    if (stats) {
      stats->scanned_bytes += next - lead;
      stats->guessed_leads += next == guess;
    }
    lead = next;
  }

  // A new pivot of count entries, normalised by the inverse of its leading coefficient.
  const std::uint8_t v = inv5(acc[acc_position(layout, lead)]);
  const std::uint64_t s = count;
  if (result.pivot_nonzeros + s > limits.max_pivot_nonzeros ||
      result.pivot_nonzeros + s < result.pivot_nonzeros) {
    clear_rows(acc, half, lead, hi);
    result.completed = false;
    result.stop_reason = "pivot_memory_guard";
    return ReduceOutcome::pivot_memory_guard;
  }
  if (fold != EchelonFold::from_windows) {
    // The entries in ascending row order, normalised, for the echelon fold.
    store.new_rows.resize(s);
    store.new_coeffs.resize(s);
    collect_rows(acc, layout, lead, s, v, false, store.new_rows.data(), store.new_coeffs.data());
  }
  if (stats) stats->gathered_bytes += hi - lead + 1;
  const PivotSpan span = build_windows(store, lead, hi, s, v);
  if (stats) stats->stored_windows += span.windows;

  result.pivot_nonzeros += s;
  if (fold == EchelonFold::in_reduction) {
    std::uint64_t h = result.echelon_hash;
    h = fold_u64(h, row_keys[lead]);
    h = fold_u64(h, s);
    for (std::size_t u = 0; u < s; ++u) {
      h = fold_entry(h, row_keys[store.new_rows[u]], store.new_coeffs[u]);
    }
    result.echelon_hash = h;
  }
  store.pivot_of[lead] = static_cast<std::uint32_t>(store.pivots.size());
  result.pivot_rows_in_column_order.push_back(row_keys[lead]);
  store.pivots.push_back(span);
  result.rank += 1;
  return ReduceOutcome::new_pivot;
}

ReduceOutcome reduce_column_fast(const SparseColumn& C, const std::vector<std::uint64_t>& row_keys,
                                 const Limits& limits, RankResult& result, FastPivotStore& store) {
  std::vector<std::uint32_t> rows;
  rows.reserve(C.size());
  for (const ColumnEntry& e : C) {
    const auto it = std::lower_bound(row_keys.begin(), row_keys.end(), e.key);
    if (it == row_keys.end() || *it != e.key) {
      throw std::logic_error("column key outside the dense row numbering");
    }
    rows.push_back(static_cast<std::uint32_t>(it - row_keys.begin()));
  }
  for (std::size_t u = 0; u < C.size(); ++u) {
    store.acc[acc_position(store.layout, rows[u])] = C[u].coeff;
  }
  return reduce_dense_column(store, row_keys, C.size(), rows.front(), rows.back(), limits, result);
}

SparseColumn fast_pivot_column(const FastPivotStore& store,
                               const std::vector<std::uint64_t>& row_keys, std::size_t n) {
  const PivotSpan& P = store.pivots[n];
  std::vector<std::pair<std::uint32_t, std::uint8_t>> entries;  // (row, coefficient)
  entries.reserve(P.size);
  for (std::uint32_t w = 0; w < P.windows; ++w) {
    const std::uint8_t* window = P.data + std::size_t{kWindowBytes} * w;
    std::uint32_t start;
    std::memcpy(&start, window, 4);
    for (std::uint32_t p = 0; p < kWindowSlots; ++p) {
      const auto c = static_cast<std::uint8_t>(window_code(window + 4, p));
      if (c != 0) entries.emplace_back(acc_row(store.layout, start + p), c);
    }
  }
  std::sort(entries.begin(), entries.end());
  SparseColumn out;
  out.reserve(entries.size());
  for (const auto& [row, c] : entries) out.push_back(ColumnEntry{row_keys[row], c});
  return out;
}

}  // namespace conirank
