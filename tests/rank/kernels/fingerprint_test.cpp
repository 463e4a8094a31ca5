#include "rank/kernels/fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace conirank {
namespace {

// Known answers, computed independently with this Python fold:
//   def fold(h, v):
//       for b in (v & (2**64 - 1)).to_bytes(8, "little"):
//           h = ((h ^ b) * 0x100000001b3) % 2**64
//       return h
TEST(Fingerprint, SingleValues) {
  EXPECT_EQ(hex64(kFingerprintSeed), "14650fb0739d0383");
  EXPECT_EQ(hex64(fold_u64(kFingerprintSeed, 0)), "47fe0d7eaf8e51e3");
  EXPECT_EQ(hex64(fold_u64(kFingerprintSeed, 1)), "29034675a49f07c2");
  EXPECT_EQ(hex64(fold_u64(kFingerprintSeed, ~0ULL)), "a2e4fe0a8a14645b");
}

TEST(Fingerprint, Hex64) {
  EXPECT_EQ(hex64(0), "0000000000000000");
  EXPECT_EQ(hex64(1), "0000000000000001");
  EXPECT_EQ(hex64(0xABCDEFULL), "0000000000abcdef");
  EXPECT_EQ(hex64(~0ULL), "ffffffffffffffff");
}

TEST(Fingerprint, RawColumnFolds) {
  const SparseColumn two = {{5, 2}, {1ULL << 60, 4}};
  const std::uint64_t a = fold_raw_column(kFingerprintSeed, 0, 1, HomMon{0, 1, 1}, two);
  EXPECT_EQ(hex64(a), "b19dccebd9643871");
  EXPECT_EQ(hex64(fold_raw_column(kFingerprintSeed, 0, 1, HomMon{0, 1, 1}, {})),
            "5bb93f18c6819102");
  const std::uint64_t zero_after = fold_raw_column(a, 1, 0, HomMon{2, 0, 0}, {});
  EXPECT_EQ(hex64(zero_after), "3e321149a8aeb332");
  const std::uint64_t zero_first = fold_raw_column(
      fold_raw_column(kFingerprintSeed, 1, 0, HomMon{2, 0, 0}, {}), 0, 1, HomMon{0, 1, 1}, two);
  EXPECT_EQ(hex64(zero_first), "835ff3287f7ac5d2");
  EXPECT_EQ(
      hex64(fold_raw_column(kFingerprintSeed, 2, 0, HomMon{1, 0, 0}, {{0x1038100000C00005ULL, 3}})),
      "de075c7ca2c59e2e");
  // Exponents are sign-extended: -1 feeds eight bytes 0xff.
  EXPECT_EQ(fold_raw_column(kFingerprintSeed, 0, 0, HomMon{-1, 0, 0}, {}),
            fold_u64(fold_u64(fold_u64(fold_u64(fold_u64(kFingerprintSeed, 0), 0), ~0ULL), 0), 0));
}

// The raw fold of one column in each form the walks hold its entries gives the byte-by-byte
// fold of the SparseColumn: dense rows with coefficients, entry words, and a callable that folds
// entry words in runs of a few.
TEST(Fingerprint, RawColumnFoldIsTheSameInEveryForm) {
  std::mt19937_64 rng(21);
  constexpr std::uint32_t kRows = 5000;
  std::vector<std::uint64_t> keys(kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    // Ascending; bytes 1 and 4 zero for most rows, not for every tenth.
    keys[r] = (r << 40) | (r % 10 == 0 ? 0xABCD00u + r % 256 : r % 256);
  }
  for (const std::size_t n : {0, 1, 2, 63, 64, 65, 700, 4999}) {
    SCOPED_TRACE("entries=" + std::to_string(n));
    std::vector<std::uint32_t> rows, words;
    std::vector<std::uint8_t> coeffs;
    SparseColumn column;
    for (std::uint32_t r = 0; rows.size() < n; ++r) {
      if (rng() % (kRows / (n + 1) + 1) != 0 && kRows - r > n - rows.size()) continue;
      rows.push_back(r);
      coeffs.push_back(static_cast<std::uint8_t>(1 + rng() % 4));
      words.push_back(entry_word(r, coeffs.back()));
      column.push_back(ColumnEntry{keys[r], coeffs.back()});
    }
    const HomMon monomial{-3, 7, static_cast<std::int32_t>(n)};
    const std::uint64_t h = rng();
    const std::uint64_t oracle = fold_raw_column(h, 2, 5, monomial, column);
    EXPECT_EQ(
        fold_raw_column(h, 2, 5, monomial, RowEntries{keys.data(), rows.data(), coeffs.data(), n}),
        oracle);
    EXPECT_EQ(fold_raw_column(h, 2, 5, monomial, WordEntries{keys.data(), words.data(), n}),
              oracle);
    const auto in_runs = [&](std::uint64_t x) {
      for (std::size_t u = 0; u < n; u += 7) {
        x = fold_entries(
            x, WordEntries{keys.data(), words.data() + u, std::min<std::size_t>(7, n - u)});
      }
      return x;
    };
    EXPECT_EQ(fold_raw_column(h, 2, 5, monomial, in_runs), oracle);
  }
}

TEST(Fingerprint, EchelonPivotFold) {
  // The column (5, 2), (2^60, 4) normalised by inv5(2) = 3.
  EXPECT_EQ(hex64(fold_echelon_pivot(kFingerprintSeed, {{5, 1}, {1ULL << 60, 2}})),
            "6bcbdad5180c8c52");
}

}  // namespace
}  // namespace conirank
