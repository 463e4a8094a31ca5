// Shared test helpers: exact failure messages, canonical-form checks, seeded random data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "columns/assemble.hpp"
#include "poly/poly.hpp"

namespace conirank::testing {

// Runs fn and checks that it throws a runtime error whose what() is exactly message.
inline void expect_failure(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected failure \"" << message << "\", got none";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Checks the invariants of a polynomial: coefficients 1..4, strictly ascending canonical order.
inline void expect_canonical(const Poly& p) {
  for (std::size_t n = 0; n < p.size(); ++n) {
    EXPECT_GE(p[n].coeff, 1);
    EXPECT_LE(p[n].coeff, 4);
    if (n > 0) {
      const Term& a = p[n - 1];
      const Term& b = p[n];
      const bool less = a.exp_velocity != b.exp_velocity ? a.exp_velocity < b.exp_velocity
                        : a.exp_base0 != b.exp_base0     ? a.exp_base0 < b.exp_base0
                                                         : a.exp_base1 < b.exp_base1;
      EXPECT_TRUE(less) << "terms " << n - 1 << " and " << n << " out of canonical order";
    }
  }
}

// Checks the invariants of a column: keys strictly ascending, coefficients 1..4.
inline void expect_column_invariants(const SparseColumn& c) {
  for (std::size_t n = 0; n < c.size(); ++n) {
    EXPECT_GE(c[n].coeff, 1);
    EXPECT_LE(c[n].coeff, 4);
    if (n > 0) {
      EXPECT_LT(c[n - 1].key, c[n].key);
    }
  }
}

// A random polynomial with up to max_terms terms and exponents below the given bounds.
inline Poly random_poly(std::mt19937_64& rng, int max_terms, int base_bound, int velocity_bound) {
  std::vector<Quad> quads;
  const int n = static_cast<int>(rng() % static_cast<unsigned>(max_terms + 1));
  for (int i = 0; i < n; ++i) {
    quads.push_back(Quad{static_cast<std::int32_t>(rng() % static_cast<unsigned>(base_bound)),
                         static_cast<std::int32_t>(rng() % static_cast<unsigned>(base_bound)),
                         static_cast<std::int32_t>(rng() % static_cast<unsigned>(velocity_bound)),
                         static_cast<std::int32_t>(rng() % 5)});
  }
  return make_poly(quads);
}

// A random column over `rows` candidate keys (0..rows-1 times a stride), each present with
// probability density.
inline SparseColumn random_column(std::mt19937_64& rng, std::uint64_t rows, double density,
                                  std::uint64_t stride = 1) {
  SparseColumn c;
  std::uniform_real_distribution<double> u(0, 1);
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (u(rng) < density)
      c.push_back(ColumnEntry{r * stride, static_cast<std::uint8_t>(1 + rng() % 4)});
  }
  return c;
}

}  // namespace conirank::testing
