// Per-chart factor tables: the products C(i,k) L1^j L2^(m-3i-j) D^k G^(i-k) for one m.
#pragma once

#include <cstdint>
#include <vector>

#include "charts/chart.hpp"
#include "poly/poly.hpp"

namespace conirank {

struct FactorTable {
  // products[i][j][k], i = 0..floor(m/3), j = 0..m-3i, k = 0..i; empty where C(i,k) = 0 mod 5.
  std::vector<std::vector<std::vector<Poly>>> products;
};

// C(i, k) modulo 5, exactly (0 <= k <= i).
std::uint8_t binomial_mod5(std::int64_t i, std::int64_t k);

// The factor table of chart for m >= 1, from the powers of L1, L2 (0..m) and D, G (0..m/3).
// Passes on "polynomial exponent overflow" from the products.
FactorTable build_factors(const ChartData& chart, std::int32_t m);

}  // namespace conirank
