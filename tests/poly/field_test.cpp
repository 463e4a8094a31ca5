/*
 * Checks reduction of signed integers to residues mod 5 and inversion of the nonzero residues,
 * with zero rejected.
 */
#include "poly/field.hpp"

#include <gtest/gtest.h>

#include "support/builders.hpp"

namespace conirank {
namespace {

TEST(Field, Mod5TakesTheTruncatingRemainderIntoZeroToFour) {
  // In C++ -6 % 5 is -1, so a negative remainder needs 5 added, here giving 4.
  const struct {
    std::int64_t n;
    std::uint8_t r;
  } cases[] = {{0, 0}, {4, 4}, {5, 0}, {32, 2}, {-1, 4}, {-5, 0}, {-6, 4}, {20, 0}, {-21, 4}};
  for (const auto& c : cases) EXPECT_EQ(mod5(c.n), c.r) << c.n;
}

TEST(Field, Inv5InvertsEveryUnitAndRejectsZero) {
  for (std::uint8_t a = 1; a < 5; ++a) EXPECT_EQ(a * inv5(a) % 5, 1) << int{a};
  EXPECT_EQ(inv5(2), 3);
  EXPECT_EQ(inv5(3), 2);
  testing::expect_failure([] { inv5(0); }, "attempted inversion of zero");
}

}  // namespace
}  // namespace conirank
