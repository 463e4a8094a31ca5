#include "rank/kernels/lane_kernels.hpp"

#include <cstring>

#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#define CONIRANK_LANE_CLONES \
  __attribute__((target_clones("arch=skylake-avx512", "avx2", "default")))
#else
#define CONIRANK_LANE_CLONES
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace conirank {

namespace {

using Lanes = std::uint8_t __attribute__((vector_size(kLaneBlock), aligned(1)));

// x mod 5 for x in 0..9: x - 5 wraps past x below 5.
#define CONIRANK_MOD5_SMALL(x) ((x) < (x)-5 ? (x) : (x)-5)

}  // namespace

CONIRANK_LANE_CLONES bool lanes_any(const std::uint8_t* row, std::size_t blocks) {
  Lanes any = {};
  for (std::size_t b = 0; b < blocks; ++b) {
    Lanes x;
    std::memcpy(&x, row + b * kLaneBlock, kLaneBlock);
    any |= x;
  }
  std::uint64_t words[kLaneBlock / 8];
  std::memcpy(words, &any, kLaneBlock);
  std::uint64_t folded = 0;
  for (const std::uint64_t w : words) folded |= w;
  return folded != 0;
}

CONIRANK_LANE_CLONES void lanes_scale(std::uint8_t* row, std::uint8_t v, std::uint8_t* minus,
                                      std::size_t blocks, std::size_t stride) {
  for (std::size_t b = 0; b < blocks; ++b) {
    Lanes x;
    std::memcpy(&x, row + b * kLaneBlock, kLaneBlock);
    // v x <= 16: two subtractions of 10 and 5 where they do not wrap.
    Lanes y = x * v;
    y = y < y - 10 ? y : y - 10;
    y = CONIRANK_MOD5_SMALL(y);
    std::memcpy(row + b * kLaneBlock, &y, kLaneBlock);
    Lanes multiple = {};
    for (std::size_t c = 0; c < 4; ++c) {
      multiple += y;  // (c + 1) y mod 5
      multiple = CONIRANK_MOD5_SMALL(multiple);
      Lanes negative = 5 - multiple;
      negative = CONIRANK_MOD5_SMALL(negative);
      std::memcpy(minus + c * stride + b * kLaneBlock, &negative, kLaneBlock);
    }
  }
}

CONIRANK_LANE_CLONES void lanes_add(std::uint8_t* row, const std::uint8_t* add,
                                    std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    Lanes x, a;
    std::memcpy(&x, row + b * kLaneBlock, kLaneBlock);
    std::memcpy(&a, add + b * kLaneBlock, kLaneBlock);
    x += a;
    x = CONIRANK_MOD5_SMALL(x);
    std::memcpy(row + b * kLaneBlock, &x, kLaneBlock);
  }
}

}  // namespace conirank
