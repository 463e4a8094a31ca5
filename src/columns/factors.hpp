// Per-chart factor tables: the products C(i,k) L1^j L2^(m-3i-j) D^k G^(i-k) for one m.
#pragma once

#include <cstdint>
#include <functional>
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

// Asked between two products of a factor table build; true ends the build there.
using BuildDeadline = std::function<bool()>;

// The factor table of chart for m >= 1, from the powers of L1, L2 (0..m) and D, G (0..m/3).
// Passes on "polynomial exponent overflow" from the products. When out_of_time (if given) says
// so between two products, the build ends there and the table returned is incomplete (products
// and rows not reached yet are missing or empty): it is fit only to be discarded. threads
// threads (if more than 1 and they start) build the rows of the table side by side; the table
// is the same for every count.
FactorTable build_factors(const ChartData& chart, std::int32_t m,
                          const BuildDeadline& out_of_time = {}, unsigned threads = 1);

// A table of the shape build_factors gives for m, with every product empty.
FactorTable empty_factor_table(std::int32_t m);

// Sets products[i][j][k], k = 0..i, of table (shaped for m) to what build_factors computes for
// chart and m.
void fill_factor_products(const ChartData& chart, std::int32_t m, std::int32_t i, std::int32_t j,
                          FactorTable& table);

}  // namespace conirank
