/*
 * Does arithmetic mod 5 on rows of byte lanes, 64 at a time. Each kernel is written once as a
 * vector body and inlined into thin wrappers that differ only in their target attribute. The
 * public functions without a set pass on widest_lane_set(); those with one switch on usable(set)
 * and fall through to the body built for the baseline when no wider set applies.
 */
#include "rank/kernels/lane_kernels.hpp"

#include <cstring>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace conirank {

namespace {

using Lanes = std::uint8_t __attribute__((vector_size(kLaneBlock), aligned(1)));

// x mod 5 for x in 0..9: x - 5 wraps past x below 5.
#define CONIRANK_MOD5_SMALL(x) ((x) < (x)-5 ? (x) : (x)-5)

// The bodies, compiled once for each instruction set below (inlined into each).

inline __attribute__((always_inline)) bool any_body(const std::uint8_t* row, std::size_t blocks) {
  Lanes any = {};
  for (std::size_t b = 0; b < blocks; ++b) {
    Lanes x;
    std::memcpy(&x, row + b * kLaneBlock, kLaneBlock);
    any |= x;
  }
  // The vector type has no horizontal or, so the 64 accumulated bytes are folded as eight 64-bit
  // words.
  std::uint64_t words[kLaneBlock / 8];
  std::memcpy(words, &any, kLaneBlock);
  std::uint64_t folded = 0;
  for (const std::uint64_t w : words) folded |= w;
  return folded != 0;
}

inline __attribute__((always_inline)) void scale_body(std::uint8_t* row, std::uint8_t v,
                                                      std::uint8_t* minus, std::size_t blocks,
                                                      std::size_t stride) {
  for (std::size_t b = 0; b < blocks; ++b) {
    Lanes x;
    std::memcpy(&x, row + b * kLaneBlock, kLaneBlock);
    // v x <= 16: two subtractions of 10 and 5 where they do not wrap.
    Lanes y = x * v;
    // Bytes are unsigned, so y - 10 wraps to 246 or more for y below 10 and y is kept. With v = x
    // = 4: 16, then 6, and the next line leaves 1.
    y = y < y - 10 ? y : y - 10;
    y = CONIRANK_MOD5_SMALL(y);
    std::memcpy(row + b * kLaneBlock, &y, kLaneBlock);
    // Multiples come by repeated addition, each sum at most 8. For y = 3 they run 3, 1, 4, 2 and
    // the negatives stored are 2, 4, 1, 3.
    Lanes multiple = {};
    for (std::size_t c = 0; c < 4; ++c) {
      multiple += y;  // (c + 1) y mod 5
      multiple = CONIRANK_MOD5_SMALL(multiple);
      Lanes negative = 5 - multiple;
      // A zero multiple gives 5 - 0 = 5, which must become 0 to stay in 0..4.
      negative = CONIRANK_MOD5_SMALL(negative);
      // The four result rows lie stride bytes apart, so a stride below blocks * kLaneBlock would
      // make them overlap.
      std::memcpy(minus + c * stride + b * kLaneBlock, &negative, kLaneBlock);
    }
  }
}

inline __attribute__((always_inline)) void add_body(std::uint8_t* row, const std::uint8_t* add,
                                                    std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    Lanes x, a;
    std::memcpy(&x, row + b * kLaneBlock, kLaneBlock);
    std::memcpy(&a, add + b * kLaneBlock, kLaneBlock);
    x += a;
    // One subtraction is enough because both inputs are at most 4: 4 + 4 = 8 becomes 3.
    x = CONIRANK_MOD5_SMALL(x);
    std::memcpy(row + b * kLaneBlock, &x, kLaneBlock);
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CONIRANK_LANES_X86 1
#define CONIRANK_AVX512_LANES __attribute__((target("avx512f,avx512bw")))
#define CONIRANK_AVX2_LANES __attribute__((target("avx2")))

// The wrappers may hold instructions the processor lacks, so they are reached only through
// usable().
CONIRANK_AVX512_LANES bool any_avx512(const std::uint8_t* row, std::size_t blocks) {
  return any_body(row, blocks);
}
CONIRANK_AVX2_LANES bool any_avx2(const std::uint8_t* row, std::size_t blocks) {
  return any_body(row, blocks);
}
CONIRANK_AVX512_LANES void scale_avx512(std::uint8_t* row, std::uint8_t v, std::uint8_t* minus,
                                        std::size_t blocks, std::size_t stride) {
  scale_body(row, v, minus, blocks, stride);
}
CONIRANK_AVX2_LANES void scale_avx2(std::uint8_t* row, std::uint8_t v, std::uint8_t* minus,
                                    std::size_t blocks, std::size_t stride) {
  scale_body(row, v, minus, blocks, stride);
}
CONIRANK_AVX512_LANES void add_avx512(std::uint8_t* row, const std::uint8_t* add,
                                      std::size_t blocks) {
  add_body(row, add, blocks);
}
CONIRANK_AVX2_LANES void add_avx2(std::uint8_t* row, const std::uint8_t* add, std::size_t blocks) {
  add_body(row, add, blocks);
}
#endif

#ifdef CONIRANK_LANES_X86
// The set to run: the one asked for, or the widest narrower one the processor has.
LaneSet usable(LaneSet asked) {
  const LaneSet widest = widest_lane_set();
  // Relies on LaneSet listing its sets from narrowest to widest: avx512 asked for on an AVX2
  // processor gives avx2.
  return static_cast<int>(asked) < static_cast<int>(widest) ? asked : widest;
}
#endif

}  // namespace

// The widest set, asked of the processor at the first call rather than by the loader (which
// runs before ThreadSanitizer is ready).
LaneSet widest_lane_set() {
#ifdef CONIRANK_LANES_X86
  // A function-local static is initialized once even when several threads make the first call
  // together.
  static const LaneSet set = [] {
    __builtin_cpu_init();
    // Both features are tested because the wrappers are compiled for both; with avx512f alone the
    // choice drops to AVX2 or plain.
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f")) {
      return LaneSet::avx512;
    }
    return __builtin_cpu_supports("avx2") ? LaneSet::avx2 : LaneSet::plain;
  }();
  return set;
#else
  return LaneSet::plain;
#endif
}

// blocks counts 64-byte blocks, not lanes: 100 lanes take 2 blocks, and the 28 spare bytes are
// tested too, so a nonzero one there makes the answer true. Zero blocks give false.
bool lanes_any(const std::uint8_t* row, std::size_t blocks) {
  return lanes_any(row, blocks, widest_lane_set());
}

void lanes_scale(std::uint8_t* row, std::uint8_t v, std::uint8_t* minus, std::size_t blocks,
                 std::size_t stride) {
  lanes_scale(row, v, minus, blocks, stride, widest_lane_set());
}

void lanes_add(std::uint8_t* row, const std::uint8_t* add, std::size_t blocks) {
  lanes_add(row, add, blocks, widest_lane_set());
}

bool lanes_any(const std::uint8_t* row, std::size_t blocks, LaneSet set) {
#ifdef CONIRANK_LANES_X86
  switch (usable(set)) {
    case LaneSet::avx512:
      return any_avx512(row, blocks);
    case LaneSet::avx2:
      return any_avx2(row, blocks);
    case LaneSet::plain:
      break;
  }
#endif
  // Keeps set used where the switch above is not compiled in.
  static_cast<void>(set);
  return any_body(row, blocks);
}

void lanes_scale(std::uint8_t* row, std::uint8_t v, std::uint8_t* minus, std::size_t blocks,
                 std::size_t stride, LaneSet set) {
#ifdef CONIRANK_LANES_X86
  switch (usable(set)) {
    case LaneSet::avx512:
      scale_avx512(row, v, minus, blocks, stride);
      return;
    case LaneSet::avx2:
      scale_avx2(row, v, minus, blocks, stride);
      return;
    case LaneSet::plain:
      break;
  }
#endif
  static_cast<void>(set);
  scale_body(row, v, minus, blocks, stride);
}

void lanes_add(std::uint8_t* row, const std::uint8_t* add, std::size_t blocks, LaneSet set) {
#ifdef CONIRANK_LANES_X86
  switch (usable(set)) {
    case LaneSet::avx512:
      add_avx512(row, add, blocks);
      return;
    case LaneSet::avx2:
      add_avx2(row, add, blocks);
      return;
    case LaneSet::plain:
      break;
  }
#endif
  static_cast<void>(set);
  add_body(row, add, blocks);
}

}  // namespace conirank
