/*
 * Tests the derivations of polynomials mod 5 and their evaluation at a point. The horizontal
 * derivative sends b1 to 1 and b0 to v, while derivative_base differentiates in b0 or b1 alone.
 * Monomials fix the exact results, then random polynomials test the product rule and compare
 * evaluation with a plain loop. The last test joins both halves: evaluating the horizontal
 * derivative must agree with combining the two evaluated partial derivatives.
 */
#include "poly/jet.hpp"

#include <gtest/gtest.h>

#include <random>

#include "poly/field.hpp"
#include "support/builders.hpp"

namespace conirank {
namespace {

using testing::expect_failure;

TEST(HorizontalDerivative, Monomials) {
  EXPECT_TRUE(horizontal_derivative(make_poly({{0, 0, 0, 3}})).empty());
  EXPECT_EQ(horizontal_derivative(make_poly({{0, 1, 0, 3}})), make_poly({{0, 0, 0, 3}}));
  EXPECT_EQ(horizontal_derivative(make_poly({{1, 0, 0, 3}})), make_poly({{0, 0, 1, 3}}));
  // The factor 5 brought down from b0^5 is zero mod 5, so the term must vanish rather than stay
  // with coefficient 0.
  EXPECT_TRUE(horizontal_derivative(make_poly({{5, 0, 0, 1}})).empty());
  // v^255 without b0 differentiates in b1 only; with b0 it would need v^256.
  EXPECT_EQ(horizontal_derivative(make_poly({{0, 3, 255, 1}})), make_poly({{0, 2, 255, 3}}));
  expect_failure(
      [] {
        horizontal_derivative(make_poly({{1, 0, 255, 1}}));
      },
      "polynomial exponent overflow");
}

TEST(DerivativeBase, Monomials) {
  const Poly p = make_poly({{2, 1, 0, 1}});
  EXPECT_EQ(derivative_base(p, 0), make_poly({{1, 1, 0, 2}}));
  EXPECT_EQ(derivative_base(p, 1), make_poly({{2, 0, 0, 1}}));
  EXPECT_TRUE(derivative_base(make_poly({{0, 0, 1, 1}}), 0).empty());
  EXPECT_TRUE(derivative_base(make_poly({{0, 0, 1, 1}}), 1).empty());
}

// Leibniz rule d(AB) = dA*B + A*dB for all three derivations on seeded random polynomials.
TEST(Derivations, LeibnizRule) {
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    std::mt19937_64 rng(seed);
    const Poly A = testing::random_poly(rng, 10, 7, 3);
    const Poly B = testing::random_poly(rng, 10, 7, 3);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Poly AB = multiply(A, B);
    const auto check = [&](auto d) {
      const Poly lhs = d(AB);
      // The comparison below is between term lists, so both sides have to be in canonical form for
      // equal polynomials to compare equal.
      testing::expect_canonical(lhs);
      EXPECT_EQ(lhs, add_poly(multiply(d(A), B), multiply(A, d(B)), 1));
    };
    check([](const Poly& p) { return horizontal_derivative(p); });
    check([](const Poly& p) { return derivative_base(p, 0); });
    check([](const Poly& p) { return derivative_base(p, 1); });
  }
}

// A term-by-term sum with plain repeated multiplication.
std::int32_t naive_evaluate(const Poly& P, int k, int x0, int x1, int u0, int u1) {
  std::int64_t sum = 0;
  for (const Term& t : P) {
    std::int64_t v = t.coeff;
    for (int e = 0; e < t.exp_base0; ++e) v = v * mod5(x0) % 5;
    for (int e = 0; e < t.exp_base1; ++e) v = v * mod5(x1) % 5;
    for (int e = 0; e < t.exp_velocity; ++e) v = v * mod5(u0) % 5;
    // A term of velocity degree e contributes u0^e * u1^(k-e). With e above k this loop would
    // silently do nothing, so k must be at least the velocity degree of P.
    for (int e = 0; e < k - t.exp_velocity; ++e) v = v * mod5(u1) % 5;
    sum += v;
  }
  return mod5(sum);
}

TEST(Evaluate, MatchesATermByTermSum) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed);
    const Poly P = testing::random_poly(rng, 15, 40, 4);
    // x0 runs through -1, 1, 3, 5 and u1 through -1, 2, 5, so negative coordinates and a nonzero
    // multiple of 5 are covered too.
    for (int x0 = -1; x0 < 6; x0 += 2) {
      for (int u1 = -1; u1 < 6; u1 += 3) {
        EXPECT_EQ(evaluate_fixed_velocity_degree(P, 3, x0, 2, 3, u1),
                  naive_evaluate(P, 3, x0, 2, 3, u1))
            << "seed " << seed;
      }
    }
  }
  // Large exponents go through square-and-multiply: 2^65535 = 2^(65535 mod 4) = 3 (mod 5).
  EXPECT_EQ(evaluate_fixed_velocity_degree(make_poly({{65535, 0, 0, 1}}), 0, 2, 0, 0, 0), 3);
}

TEST(Evaluate, DegreeCoordinatesAndConstants) {
  const Poly v = make_poly({{0, 0, 1, 1}});
  expect_failure([&] { evaluate_fixed_velocity_degree(v, 0, 0, 0, 0, 0); },
                 "invalid fixed velocity degree in evaluation");
  const Poly p = make_poly({{1, 2, 1, 3}, {3, 0, 0, 2}});
  // Coordinates count only mod 5: 5 acts as 0 and -1 as 4.
  EXPECT_EQ(evaluate_fixed_velocity_degree(p, 1, 5, -1, 2, 3),
            evaluate_fixed_velocity_degree(p, 1, 0, 4, 2, 3));
  EXPECT_EQ(evaluate_fixed_velocity_degree(p, 2, 1, 2, -1, 6),
            evaluate_fixed_velocity_degree(p, 2, 1, 2, 4, 1));
  const Poly three = make_poly({{0, 0, 0, 3}});
  EXPECT_EQ(evaluate_fixed_velocity_degree(three, 0, 0, 0, 0, 0), 3);
  // At degree 1 the constant 3 is filled up with one factor u1, so it gives 0 for u1 = 0 and 3 * 2
  // = 6 = 1 for u1 = 2.
  EXPECT_EQ(evaluate_fixed_velocity_degree(three, 1, 1, 1, 1, 0), 0);
  EXPECT_EQ(evaluate_fixed_velocity_degree(three, 1, 1, 1, 1, 2), 1);
  EXPECT_EQ(evaluate_fixed_velocity_degree({}, 2, 1, 1, 1, 1), 0);
  // D(P) at degree 1 is the directional derivative u0*d0P + u1*d1P.
  const Poly q = make_poly({{2, 1, 0, 1}, {0, 3, 0, 2}, {1, 0, 0, 4}});
  for (int x0 = 0; x0 < 5; ++x0) {
    // The factors 2 and 4 are the u0 and u1 passed below and must change together with them. For
    // x0 = 0 the partial derivatives are 4 and 4, so the sum is 8 + 16 = 24 = 4 mod 5.
    const std::int32_t dir =
        mod5(2 * evaluate_fixed_velocity_degree(derivative_base(q, 0), 0, x0, 3, 0, 0) +
             4 * evaluate_fixed_velocity_degree(derivative_base(q, 1), 0, x0, 3, 0, 0));
    EXPECT_EQ(evaluate_fixed_velocity_degree(horizontal_derivative(q), 1, x0, 3, 2, 4), dir);
  }
}

}  // namespace
}  // namespace conirank
