// The fingerprint fold of a run of entries by the widest kernel against the fold of every value's
// eight bytes, one after another: runs shorter than, equal to and past a block and a group of
// four blocks whose chains are interleaved (with blocks and entries after the last group),
// every starting accumulator, keys of the usual shape (bytes 1 and 4 zero) and keys with those
// bytes set somewhere in the run (a group with such a block among usual ones).
#include "rank/kernels/fold_kernel.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rank/kernels/fingerprint.hpp"

namespace conirank {
namespace {

std::uint64_t fold_by_bytes(std::uint64_t h, const std::vector<std::uint64_t>& keys,
                            const std::vector<std::uint32_t>& words, std::size_t n) {
  for (std::size_t u = 0; u < n; ++u) {
    h = fold_u64(h, keys[words[u] >> 2]);
    h = fold_u64(h, (words[u] & 3) + 1);
  }
  return h;
}

enum class KeyShape { usual, all_bytes, extreme, some_odd };

std::vector<std::uint64_t> make_keys(std::mt19937_64& rng, KeyShape shape, std::size_t count) {
  std::vector<std::uint64_t> keys(count);
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint64_t x = rng();
    switch (shape) {
      case KeyShape::usual:
        keys[r] = x & ~0x000000FF0000FF00ULL;
        break;
      case KeyShape::all_bytes:
        keys[r] = x;
        break;
      case KeyShape::extreme:  // bytes 0x00 or 0xFF, carries through every level
        keys[r] = (x & 0x0101010101010101ULL) * 0xFF & ~0x000000FF0000FF00ULL;
        break;
      case KeyShape::some_odd:
        keys[r] = x & ~(r % 97 == 0 ? 0 : 0x000000FF0000FF00ULL);
        break;
    }
  }
  return keys;
}

TEST(FoldKernel, WidestKernelFoldsLikeTheBytes) {
  if (widest_fold_kernel() == FoldKernel::plain) {
    GTEST_SKIP() << "this processor runs only the plain fold";
  }
  std::mt19937_64 rng(17);
  for (const KeyShape shape :
       {KeyShape::usual, KeyShape::all_bytes, KeyShape::extreme, KeyShape::some_odd}) {
    const std::vector<std::uint64_t> keys = make_keys(rng, shape, 5000);
    std::vector<std::uint32_t> words(9000);
    for (std::uint32_t& w : words) {
      w = entry_word(static_cast<std::uint32_t>(rng() % keys.size()),
                     static_cast<std::uint8_t>(1 + rng() % 4));
    }
    for (const std::size_t n :
         {0, 1, 63, 64, 65, 127, 128, 200, 255, 256, 257, 320, 511, 512, 577, 4096, 9000}) {
      for (const std::uint64_t h :
           {kFingerprintSeed, std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{0xFF}, rng()}) {
        const std::uint64_t want = fold_by_bytes(h, keys, words, n);
        EXPECT_EQ(fold_entry_words(h, keys.data(), words.data(), n, FoldKernel::avx512), want)
            << "shape " << static_cast<int>(shape) << ", n " << n << ", h " << hex64(h);
        EXPECT_EQ(fold_entry_words(h, keys.data(), words.data(), n, FoldKernel::plain), want);
      }
    }
  }
}

// Every low byte at the start of a block, and every coefficient at every lane of it: 64 entries
// of one key and one coefficient, from each of the 256 low bytes.
TEST(FoldKernel, EveryStartingLowByte) {
  std::mt19937_64 rng(23);
  const std::vector<std::uint64_t> keys = make_keys(rng, KeyShape::usual, 4);
  for (std::uint32_t row = 0; row < keys.size(); ++row) {
    for (std::uint8_t coeff = 1; coeff <= 4; ++coeff) {
      const std::vector<std::uint32_t> words(64, entry_word(row, coeff));
      for (std::uint64_t low = 0; low < 256; ++low) {
        const std::uint64_t h = (rng() & ~std::uint64_t{0xFF}) | low;
        ASSERT_EQ(fold_entry_words(h, keys.data(), words.data(), 64),
                  fold_by_bytes(h, keys, words, 64))
            << "row " << row << ", coefficient " << int{coeff} << ", low byte " << low;
      }
    }
  }
}

}  // namespace
}  // namespace conirank
