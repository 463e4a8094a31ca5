#include "rank/kernels/fingerprint.hpp"

#include <gtest/gtest.h>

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

TEST(Fingerprint, EchelonPivotFold) {
  // The column (5, 2), (2^60, 4) normalised by inv5(2) = 3.
  EXPECT_EQ(hex64(fold_echelon_pivot(kFingerprintSeed, {{5, 1}, {1ULL << 60, 2}})),
            "6bcbdad5180c8c52");
}

}  // namespace
}  // namespace conirank
