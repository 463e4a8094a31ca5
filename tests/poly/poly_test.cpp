/*
 * Tests how polynomials mod 5 are built, ordered, added, multiplied and raised to powers. Most
 * expected values are compared as whole term lists, so a wrong order or a leftover zero
 * coefficient fails just as a wrong sum does. Fixed cases cover cancellation, empty operands and
 * the exponent limits; seeded random polynomials then check the ring identities, which tie
 * addition, multiplication and powers to one another.
 */
#include "poly/poly.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/builders.hpp"

namespace conirank {
namespace {

using testing::expect_canonical;
using testing::expect_failure;

// Builds a stored term directly, without the reduction in make_poly, so an expected value must be
// given a coefficient from 1 to 4.
Term term(std::uint16_t e0, std::uint16_t e1, std::uint8_t ev, std::uint8_t c) {
  return Term{e0, e1, ev, c};
}

TEST(MakePoly, ReducesCoefficientsAndCancels) {
  EXPECT_TRUE(make_poly({}).empty());
  EXPECT_TRUE(make_poly({{0, 0, 0, 5}}).empty());
  EXPECT_EQ(make_poly({{0, 0, 0, -1}}), Poly{term(0, 0, 0, 4)});
  EXPECT_EQ(make_poly({{1, 1, 0, 32}}), Poly{term(1, 1, 0, 2)});
  // The coefficients of equal monomials are added before zeros are dropped: 3 + 2 = 5 leaves
  // nothing.
  EXPECT_TRUE(make_poly({{2, 0, 0, 3}, {2, 0, 0, 2}}).empty());
  // The same polynomial from reordered and split quadruples.
  EXPECT_EQ(make_poly({{1, 0, 0, 2}, {0, 1, 1, 3}, {1, 0, 0, 4}}),
            make_poly({{0, 1, 1, 1}, {1, 0, 0, 1}, {0, 1, 1, 2}}));
}

TEST(MakePoly, ChecksExponentLimits) {
  EXPECT_EQ(make_poly({{65535, 0, 255, 1}}), Poly{term(65535, 0, 255, 1)});
  EXPECT_EQ(make_poly({{0, 65535, 0, 1}}).size(), 1u);
  // One step outside the range on both sides of each exponent. Narrowed to the stored types before
  // the check, 65536 would pass as 0 and -1 as 65535 or 255.
  const Quad bad[] = {{65536, 0, 0, 1}, {0, 65536, 0, 1}, {0, 0, 256, 1},
                      {-1, 0, 0, 1},    {0, -1, 0, 1},    {0, 0, -1, 1}};
  for (const Quad& q : bad) {
    expect_failure([&] { make_poly({q}); }, "polynomial exponent overflow");
  }
}

TEST(Canonical, OrdersByVelocityThenBase0ThenBase1) {
  // 1, v, b1, b0, b0*b1, b0^2 -> 1, b1, b0, b0*b1, b0^2, v: b1 before b0^2 although its
  // monomial key is the larger.
  const Poly p = make_poly(
      {{0, 0, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}, {2, 0, 0, 1}});
  const Poly expected = {term(0, 0, 0, 1), term(0, 1, 0, 1), term(1, 0, 0, 1),
                         term(1, 1, 0, 1), term(2, 0, 0, 1), term(0, 0, 1, 1)};
  EXPECT_EQ(p, expected);
  AccumulationMap map = {{monomial_key(3, 0, 0), 0}, {monomial_key(0, 2, 0), 3}};
  EXPECT_EQ(canonical(map), Poly{term(0, 2, 0, 3)});  // cancelled entries are dropped
}

TEST(Multiply, ZeroOneAndExponentBoundaries) {
  const Poly p = make_poly({{1, 2, 0, 3}, {0, 0, 1, 4}});
  EXPECT_TRUE(multiply(p, {}).empty());
  EXPECT_TRUE(multiply({}, p).empty());
  EXPECT_EQ(multiply(p, make_poly({{0, 0, 0, 1}})), p);
  // 65000 + 535 = 65535 and 200 + 55 = 255 are the largest exponents that fit; the failing
  // products below go one further.
  EXPECT_EQ(multiply(make_poly({{65000, 0, 0, 1}}), make_poly({{535, 0, 0, 1}})).size(), 1u);
  EXPECT_EQ(multiply(make_poly({{0, 0, 200, 1}}), make_poly({{0, 0, 55, 1}})).size(), 1u);
  expect_failure(
      [] {
        multiply(make_poly({{65000, 0, 0, 1}}), make_poly({{536, 0, 0, 1}}));
      },
      "polynomial exponent overflow");
  expect_failure(
      [] {
        multiply(make_poly({{0, 65000, 0, 1}}), make_poly({{0, 536, 0, 1}}));
      },
      "polynomial exponent overflow");
  expect_failure(
      [] {
        multiply(make_poly({{0, 0, 200, 1}}), make_poly({{0, 0, 56, 1}}));
      },
      "polynomial exponent overflow");
}

TEST(Multiply, FifthPowerOfASumKeepsOnlyTheOuterTerms) {
  const Poly s = make_poly({{1, 0, 0, 1}, {0, 1, 0, 1}});
  // The inner binomial coefficients 5, 10, 10, 5 are all zero mod 5. The b1^5 term comes first
  // because its b0 exponent is 0.
  EXPECT_EQ(powers(s, 5)[5], (Poly{term(0, 5, 0, 1), term(5, 0, 0, 1)}));
}

TEST(AddPoly, EmptyOperandsAndNegation) {
  const Poly a = make_poly({{1, 0, 0, 1}, {0, 3, 1, 2}, {2, 2, 0, 4}});
  EXPECT_EQ(add_poly(a, {}, 1), a);
  // The sign applies to the second operand, so subtracting the empty polynomial must leave a
  // unchanged.
  EXPECT_EQ(add_poly(a, {}, -1), a);
  Poly negated = a;
  // Stored coefficients lie in 1 to 4, so 5 - c does too, and the result stays canonical without
  // sorting or dropping terms.
  for (Term& t : negated) t.coeff = static_cast<std::uint8_t>(5 - t.coeff);
  EXPECT_EQ(add_poly({}, a, -1), negated);
  EXPECT_TRUE(add_poly(a, a, -1).empty());
}

TEST(Powers, ZeroCountAndZeroPolynomial) {
  // The result holds the powers from 0 up to the count, so a count of 0 still gives one entry, the
  // constant 1.
  EXPECT_EQ(powers(make_poly({{1, 1, 1, 2}}), 0), std::vector<Poly>{make_poly({{0, 0, 0, 1}})});
  const std::vector<Poly> z = powers({}, 3);
  ASSERT_EQ(z.size(), 4u);
  // The zeroth power is 1 even for the zero polynomial; the higher powers are empty.
  EXPECT_EQ(z[0], make_poly({{0, 0, 0, 1}}));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(z[i].empty());
}

// Ring identities on seeded random polynomials, canonical form checked after every operation.
TEST(PolyIdentities, RandomPolynomials) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    std::mt19937_64 rng(seed);
    // The small exponent bounds keep the triple products and fourth powers below far from the
    // overflow limits.
    const Poly A = testing::random_poly(rng, 12, 6, 3);
    const Poly B = testing::random_poly(rng, 12, 6, 3);
    const Poly C = testing::random_poly(rng, 12, 6, 3);
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_canonical(A);
    const Poly sum = add_poly(A, B, 1);
    expect_canonical(sum);
    EXPECT_EQ(add_poly(sum, B, -1), A);  // (A + B) - B == A
    EXPECT_EQ(sum, add_poly(B, A, 1));   // A + B == B + A
    const Poly AB = multiply(A, B);
    expect_canonical(AB);
    EXPECT_EQ(AB, multiply(B, A));                            // AB == BA
    EXPECT_EQ(multiply(AB, C), multiply(A, multiply(B, C)));  // (AB)C == A(BC)
    EXPECT_EQ(multiply(A, add_poly(B, C, 1)),                 // A(B + C) == AB + AC
              add_poly(AB, multiply(A, C), 1));
    const std::vector<Poly> p = powers(A, 4);
    // Checks the table of powers against multiplying by A one step at a time.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i + 1], multiply(p[i], A));
  }
}

}  // namespace
}  // namespace conirank
