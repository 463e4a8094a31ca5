// multiply against a reference product accumulated term by term, on polynomials that take the
// dense box and ones whose box is too sparse for it.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "poly/poly.hpp"
#include "support/builders.hpp"

namespace conirank {
namespace {

Poly reference_product(const Poly& A, const Poly& B) {
  std::map<std::tuple<int, int, int>, int> sum;  // (velocity, base0, base1) -> coefficient
  for (const Term& p : A) {
    for (const Term& q : B) {
      int& c = sum[{p.exp_velocity + q.exp_velocity, p.exp_base0 + q.exp_base0,
                    p.exp_base1 + q.exp_base1}];
      c = (c + p.coeff * q.coeff) % 5;
    }
  }
  Poly out;
  for (const auto& [e, c] : sum) {
    if (c != 0) {
      out.push_back(Term{static_cast<std::uint16_t>(std::get<1>(e)),
                         static_cast<std::uint16_t>(std::get<2>(e)),
                         static_cast<std::uint8_t>(std::get<0>(e)), static_cast<std::uint8_t>(c)});
    }
  }
  return out;
}

TEST(MultiplyDense, MatchesTheReferenceProduct) {
  std::mt19937_64 rng(5);
  // (terms, base bound, velocity bound): small dense boxes, and wide sparse ones for the map.
  const std::tuple<int, int, int> shapes[] = {
      {30, 6, 3}, {200, 12, 4}, {5, 30000, 120}, {40, 2000, 2}, {1, 1, 1}};
  for (const auto& [terms, base, velocity] : shapes) {
    for (int round = 0; round < 20; ++round) {
      const Poly A = testing::random_poly(rng, terms, base, velocity);
      const Poly B = testing::random_poly(rng, terms, base / 4 + 1, velocity / 2 + 1);
      const Poly product = multiply(A, B);
      testing::expect_canonical(product);
      EXPECT_EQ(product, reference_product(A, B));
    }
  }
}

TEST(MultiplyDense, OverflowFailsWhateverTheBox) {
  const Poly A = make_poly({{65535, 0, 0, 1}, {0, 0, 0, 1}});
  const Poly B = make_poly({{1, 0, 0, 2}});
  testing::expect_failure([&] { multiply(A, B); }, "polynomial exponent overflow");
  const Poly V = make_poly({{0, 0, 200, 1}});
  testing::expect_failure([&] { multiply(V, V); }, "polynomial exponent overflow");
  EXPECT_EQ(multiply(make_poly({{65534, 0, 0, 1}}), B), make_poly({{65535, 0, 0, 2}}));
}

}  // namespace
}  // namespace conirank
