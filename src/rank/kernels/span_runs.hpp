// The three runs of a packed pivot span (codes, masks, gaps) as the subtraction kernels read
// them, for the window kernels and the batch subtraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "poly/field.hpp"
#include "rank/kernels/window_kernels.hpp"

namespace conirank {

// Room for a span of one or two windows: their gap words, their codes and their masks and gaps
// (at most 34 bytes), and the bytes that a whole 128-bit read of the codes takes past them.
inline constexpr std::size_t kSmallSpanRoom = 48;

// The places of a span's runs, for the kernels that read a pair's code string as a whole 128-bit
// word and a lone window's as a 64-bit word: with three windows or more, the codes after them
// and the masks and gaps (at least 15 bytes) hold every such word inside the span; a span of one
// or two windows is copied to room of its own first, with zeros after it.
struct SpanRuns {
  const std::uint8_t* codes;
  const std::uint8_t* masks;
  const std::uint8_t* gaps;
};

inline SpanRuns span_runs(const PivotSpan& P, std::uint8_t (&room)[kSmallSpanRoom]) {
  const std::uint8_t* data = P.data;
  if (__builtin_expect(P.windows < 3, 0)) {
    std::memset(room, 0, sizeof room);
    std::memcpy(room, data, P.bytes);
    data = room;
  }
  // The place of each window's codes waits on the mask before it: a mask that misses the caches
  // would hold up every load after it. Asked for at once, the span's lines come in together.
  for (std::uint32_t line = 0; line < P.bytes; line += 64) __builtin_prefetch(data + line, 0, 2);
  const std::uint8_t* masks = data + P.bytes - 5 * std::size_t{P.windows};
  return {data, masks, masks + 4 * std::size_t{P.windows}};
}

// The gap of a window from its gap byte g and the codes at at, which pass a long gap's word.
inline std::uint32_t next_gap(std::uint32_t g, const std::uint8_t*& at) {
  if (__builtin_expect(g == kLongGap, 0)) {
    std::memcpy(&g, at, 4);
    at += 4;
  }
  return g;
}

// The byte tables of the AVX-512 subtractions, for each multiplier c (1..4; row 0 is zero),
// indexed by x << 3 | old for a slot's code x (0..3, the coefficient 1 + x) and its old byte
// (0..4): now, the new byte (old + (5 - c) (1 + x)) mod 5; change, the change of the slot's
// nonzero count (1 where old is 0, -1 where the new byte is 0 and old is not). The other entries
// are 0. shifts: 2j - 3 (mod 64) at byte j of each 32-byte half, the bit offsets at which a
// multishift puts code j of a 64-bit word in bits 3 and 4 of byte j.
struct SlotTables {
  alignas(64) std::uint8_t now[5][64];
  alignas(64) std::int8_t change[5][64];
  alignas(64) std::uint8_t shifts[64];
};

constexpr SlotTables make_slot_tables() {
  SlotTables t{};
  for (std::uint32_t c = 1; c < 5; ++c) {
    const std::uint8_t* mul = kMul5[5 - c];
    for (std::uint32_t x = 0; x < 4; ++x) {
      for (std::uint32_t old = 0; old < 5; ++old) {
        const std::uint32_t sum = (old + mul[1 + x]) % 5;
        t.now[c][x << 3 | old] = static_cast<std::uint8_t>(sum);
        t.change[c][x << 3 | old] = static_cast<std::int8_t>(old == 0 ? 1 : sum == 0 ? -1 : 0);
      }
    }
  }
  for (std::uint32_t j = 0; j < 64; ++j) t.shifts[j] = static_cast<std::uint8_t>((2 * j - 3) & 63);
  return t;
}

inline constexpr SlotTables kSlotTables = make_slot_tables();

// The gaps of a pair of windows from their gap bytes g[0] and g[1] and the codes at at, which
// pass the pair's long gaps' words. About a quarter of a case's windows have a long gap (a
// pivot's entries lie in runs far apart), in no order a branch predictor learns, so this takes
// both words with no branch: the 4 bytes at at and those after the first long gap's word are
// inside the span (at least the pair's code string, 16 readable bytes, follows them).
struct PairGaps {
  std::uint32_t first, second;
};

inline PairGaps pair_gaps(const std::uint8_t* g, const std::uint8_t*& at) {
  const std::uint32_t g0 = g[0], g1 = g[1];
  // (g + 1) >> 8 is 1 for a long gap's byte (255) and 0 for any other.
  static_assert(kLongGap == 255);
  std::uint32_t w0, w1;
  std::memcpy(&w0, at, 4);
  const std::uint8_t* const after = at + 4 * std::size_t{(g0 + 1) >> 8};
  std::memcpy(&w1, after, 4);
  at = after + 4 * std::size_t{(g1 + 1) >> 8};
  return {g0 == kLongGap ? w0 : g0, g1 == kLongGap ? w1 : g1};
}

}  // namespace conirank
