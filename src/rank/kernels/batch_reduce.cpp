#include "rank/kernels/batch_reduce.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CONIRANK_X86 1
#endif

#include <algorithm>
#include <cstring>

#include "columns/row_index.hpp"
#include "poly/field.hpp"
#include "rank/kernels/pair_decode.hpp"
#include "rank/kernels/span_runs.hpp"
#include "rank/kernels/walk_clock.hpp"

namespace conirank {

namespace {

// Entry by entry, each entry applied to every target.
void subtract_batch_plain(const PivotSpan& P, BatchTarget* targets, std::uint32_t n) {
  for_each_window_entry(P, [&](std::uint32_t position, std::uint8_t coeff) {
    for (std::uint32_t t = 0; t < n; ++t) {
      BatchTarget& target = targets[t];
      const std::uint32_t old = target.acc[position];
      const std::uint32_t now = (old + kMul5[5 - target.c][coeff]) % 5;
      target.acc[position] = static_cast<std::uint8_t>(now);
      target.delta += static_cast<std::int64_t>(now != 0) - static_cast<std::int64_t>(old != 0);
    }
  });
}

#ifdef CONIRANK_X86

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define CONIRANK_AVX512_BATCH CONIRANK_AVX512_PAIRS

// The constant registers of the batch subtraction.
struct BatchRegisters {
  __m512i now_tables[5];     // for multiplier c, at index x << 3 | old: the new byte
  __m512i change_tables[5];  // at the same index: the change of the slot's nonzero count
  __m512i shifts;            // 2j - 3 (mod 64) at byte j of each half
  __m512i code_bits;         // bits 3 and 4 of every byte
};

// Up to four targets at a time, their places, tables and counts held in registers: each pair of
// windows is decoded once (two multishifts and a byte expand put each slot's code in bits 3 and
// 4 of its byte, as in the one-column kernel) and added to all of them, each by one ternary
// logic op (the code beside the target's old byte) and two byte permutes (its new byte and the
// change of its nonzero count); the second window of a pair is stored first, as there. The
// changes are counted per target in signed byte counters, summed once per kCountedPairs pairs.
// The span is read from memory once per four targets; for the next four it is in the caches.
constexpr std::uint32_t kCountedPairs = 127;

template <std::uint32_t N>
__attribute__((CONIRANK_AVX512_BATCH)) void subtract_chunk_avx512(const BatchRegisters& reg,
                                                                  const PivotSpan& P,
                                                                  const SpanRuns& runs,
                                                                  BatchTarget* targets) {
  std::uint8_t* acc[N];
  __m512i now_table[N], change_table[N], counts[N];
#pragma GCC unroll 4
  for (std::uint32_t t = 0; t < N; ++t) {
    acc[t] = targets[t].acc;
    now_table[t] = reg.now_tables[targets[t].c];
    change_table[t] = reg.change_tables[targets[t].c];
    counts[t] = _mm512_setzero_si512();
  }
  // The pair's code string at codes (up to 128 bits; only the first 64 with wide false).
  const auto add_pair = [&](std::size_t a_at, std::size_t b_at, std::uint64_t m2,
                            const std::uint8_t* codes, bool wide)
      __attribute__((CONIRANK_AVX512_BATCH, always_inline)) {
    const __mmask64 slots = _cvtu64_mask64(m2);
    const __m512i codes_at =
        wide ? decode_pair<true>(reg.shifts, m2, codes) : decode_pair<false>(reg.shifts, m2, codes);
    // Unrolled, so that each target's place, tables and counts stay in registers.
#pragma GCC unroll 4
    for (std::uint32_t t = 0; t < N; ++t) {
      std::uint8_t* a = acc[t] + a_at;
      std::uint8_t* b = acc[t] + b_at;
      const __m512i old = _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
      // (codes_at & code_bits) | old
      const __m512i index = _mm512_ternarylogic_epi32(codes_at, reg.code_bits, old, 0xEA);
      counts[t] =
          _mm512_add_epi8(counts[t], _mm512_maskz_permutexvar_epi8(slots, index, change_table[t]));
      const __m512i now = _mm512_mask_permutexvar_epi8(old, slots, index, now_table[t]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), _mm512_extracti64x4_epi64(now, 1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm512_castsi512_si256(now));
    }
  };
  // Each target's signed byte counters summed.
  const auto counted = [&]() __attribute__((CONIRANK_AVX512_BATCH, always_inline)) {
#pragma GCC unroll 4
    for (std::uint32_t t = 0; t < N; ++t) {
      targets[t].delta += counted_changes(counts[t]);
      counts[t] = _mm512_setzero_si512();
    }
  };
  const std::uint8_t* at = runs.codes;
  const std::uint8_t* const masks = runs.masks;
  const std::uint8_t* const gaps = runs.gaps;
  const std::size_t pairs = P.windows / 2;
  std::size_t pair = 0;
  std::size_t end = 0;
  while (pair < pairs) {
    const std::size_t round_end = pairs - pair > kCountedPairs ? pair + kCountedPairs : pairs;
    for (; pair < round_end; ++pair) {
      std::uint64_t m2;
      std::memcpy(&m2, masks + 8 * pair, 8);
      // The pair's long-gap words, the first window's then the second's, come before its code
      // string.
      const PairGaps gap = pair_gaps(gaps + 2 * pair, at);
      const std::size_t first_start = end + gap.first;
      const std::size_t second_start = first_start + kWindowSlots + gap.second;
      end = second_start + kWindowSlots;
      add_pair(first_start, second_start, m2, at, true);
      at += group_code_bytes(static_cast<std::uint32_t>(__builtin_popcountll(m2)));
    }
    counted();
  }
  if ((P.windows & 1) != 0) {
    std::uint32_t mask;
    std::memcpy(&mask, masks + 8 * pairs, 4);
    const std::size_t start = end + next_gap(gaps[2 * pairs], at);
    add_pair(start, start, mask, at, false);
    counted();
  }
}

__attribute__((CONIRANK_AVX512_BATCH)) void subtract_batch_avx512(const PivotSpan& P,
                                                                  BatchTarget* targets,
                                                                  std::uint32_t n) {
  BatchRegisters reg;
  for (std::uint32_t c = 0; c < 5; ++c) {
    reg.now_tables[c] = _mm512_load_si512(kSlotTables.now[c]);
    reg.change_tables[c] = _mm512_load_si512(kSlotTables.change[c]);
  }
  reg.shifts = _mm512_load_si512(kSlotTables.shifts);
  reg.code_bits = _mm512_set1_epi8(0x18);

  std::uint8_t room[kSmallSpanRoom];
  const SpanRuns runs = span_runs(P, room);
  std::uint32_t t = 0;
  for (; t + 4 <= n; t += 4) subtract_chunk_avx512<4>(reg, P, runs, targets + t);
  switch (n - t) {
    case 3:
      subtract_chunk_avx512<3>(reg, P, runs, targets + t);
      break;
    case 2:
      subtract_chunk_avx512<2>(reg, P, runs, targets + t);
      break;
    case 1:
      subtract_chunk_avx512<1>(reg, P, runs, targets + t);
      break;
    default:
      break;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

}  // namespace

// Adds to each target's delta rather than setting it, so the caller starts it at 0. The targets
// need separate accumulators, because the vector form loads and stores whole windows for each.
void subtract_pivot_batch(const PivotSpan& P, BatchTarget* targets, std::uint32_t n,
                          WindowKernel kernel) {
#ifdef CONIRANK_X86
  if (kernel == WindowKernel::avx512 && widest_window_kernel() == WindowKernel::avx512) {
    subtract_batch_avx512(P, targets, n);
    return;
  }
#endif
  if (kernel != WindowKernel::scalar) {
    // No wider batch kernel: the one-column kernel for each target.
    for (std::uint32_t t = 0; t < n; ++t) {
      targets[t].delta += subtract_pivot_windows(targets[t].acc, P, targets[t].c, kernel);
    }
    return;
  }
  subtract_batch_plain(P, targets, n);
}

void subtract_pivot_batch(const PivotSpan& P, BatchTarget* targets, std::uint32_t n) {
  subtract_pivot_batch(P, targets, n, widest_window_kernel());
}

void reduce_batch(DensePivotStore& store, BatchColumn* columns, std::uint32_t n,
                  std::uint64_t max_support, BatchScratch& scratch, PivotEntries* entries,
                  ReductionStats* stats, BatchStats* batch_stats) {
  const TimedSpan sweeping(batch_stats ? &batch_stats->sweep_ns : nullptr);
  const AccumulatorLayout layout = store.layout;
  const std::uint32_t half = layout.half;
  scratch.active.resize(n);
  scratch.group.resize(n);
  scratch.targets.resize(n);
  // The columns still reducing as keys (lead << 32 | b), ascending in keys[head .. n - 1]: the
  // smallest leading row first and, at each row, the columns in walk order.
  std::uint64_t* keys = scratch.active.data();
  std::uint32_t* group = scratch.group.data();
  BatchTarget* targets = scratch.targets.data();
  for (std::uint32_t b = 0; b < n; ++b) {
    keys[b] = std::uint64_t{columns[b].state.lead} << 32 | b;
    columns[b].end = StepsEnd::no_pivot;
    columns[b].pivot = kNoPivot;
    if (columns[b].steps) columns[b].steps->clear();
  }
  std::sort(keys, keys + n);
  std::uint32_t head = 0;
  while (head < n) {
    // The smallest leading row r, the columns it leads, and the next leading row, whose pivot is
    // asked for while this round runs.
    const auto r = static_cast<std::uint32_t>(keys[head] >> 32);
    std::uint32_t g = 0;
    std::uint32_t u = head;
    for (; u < n && static_cast<std::uint32_t>(keys[u] >> 32) == r; ++u) {
      const auto b = static_cast<std::uint32_t>(keys[u]);
      BatchColumn& column = columns[b];
      ColumnState& s = column.state;
      if (s.count > s.peak) s.peak = s.count;
      if (s.count > max_support) {
        clear_rows(column.acc, half, s.lead, s.hi);
        column.end = StepsEnd::support_limit;
        continue;
      }
      group[g++] = b;
    }
    head = u;
    if (batch_stats) batch_stats->rounds += 1;
    if (head < n) prefetch_pivot(store, static_cast<std::uint32_t>(keys[head] >> 32));
    if (g == 0) continue;
    std::uint32_t p = pivot_of_row(store, r);
    std::uint32_t first = 0;
    if (p == kNoPivot) {
      // The earliest column led by r becomes its pivot; the others subtract it.
      BatchColumn& column = columns[group[0]];
      check_pivot_room(store);
      if (column.steps) note_new_pivot(*column.steps, layout, column.acc, r);
      const TimedSpan packing(batch_stats ? &batch_stats->pack_ns : nullptr);
      const PivotSpan span = pack_new_pivot(store.arena, layout, column.acc, column.state,
                                            entries ? &entries[group[0]] : nullptr, stats);
      p = publish_pivot(store, span);
      column.pivot = p;
      first = 1;
    }
    if (first == g) continue;
    const PivotSpan& P = store.pivots[p];
    const std::uint32_t at = acc_position(layout, r);
    for (std::uint32_t v = first; v < g; ++v) {
      BatchColumn& column = columns[group[v]];
      targets[v - first] = BatchTarget{column.acc, column.acc[at], 0};
      if (column.steps) column.steps->steps.push_back(step_word(r, column.acc[at]));
      if (stats) {
        stats->steps += 1;
        stats->pivot_entries += P.size;
        stats->pivot_windows += P.windows;
        stats->pivot_bytes += P.bytes;
        stats->column_entries += column.state.count;
        stats->longest_pivot = std::max<std::uint64_t>(stats->longest_pivot, P.size);
      }
    }
    subtract_pivot_batch(P, targets, g - first);
    if (batch_stats) {
      batch_stats->passes += 1;
      batch_stats->pass_windows += P.windows;
    }
    for (std::uint32_t v = first; v < g; ++v) {
      const std::uint32_t b = group[v];
      BatchColumn& column = columns[b];
      ColumnState& s = column.state;
      s.count =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(s.count) + targets[v - first].delta);
      s.hi = std::max(s.hi, P.last_row);
      if (s.count == 0) {
        column.end = StepsEnd::reduced_to_zero;
        continue;
      }
      const std::uint32_t lead = next_nonzero(column.acc, half, r + 1);
      if (stats) stats->scanned_bytes += lead - r;
      s.lead = lead;
      // Back among the columns still reducing, in the room the round's columns left in front:
      // the keys below it move down by one.
      const std::uint64_t key = std::uint64_t{lead} << 32 | b;
      const std::uint32_t place =
          static_cast<std::uint32_t>(std::upper_bound(keys + head, keys + n, key) - keys);
      std::memmove(keys + head - 1, keys + head, (place - head) * sizeof(std::uint64_t));
      keys[place - 1] = key;
      head -= 1;
    }
  }
}

}  // namespace conirank
