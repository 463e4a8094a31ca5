#include "columns/factors.hpp"

#include <utility>

#include "columns/tasks.hpp"
#include "poly/field.hpp"

namespace conirank {

std::uint8_t binomial_mod5(std::int64_t i, std::int64_t k) {
  // Lucas: C(i, k) = prod C(i_d, k_d) over the base-5 digits, each digit binomial < 5.
  static constexpr std::uint8_t kSmall[5][5] = {
      {1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 2, 1, 0, 0}, {1, 3, 3, 1, 0}, {1, 4, 6 % 5, 4, 1}};
  std::uint32_t result = 1;
  while (i > 0 || k > 0) {
    const auto a = static_cast<std::size_t>(i % 5), b = static_cast<std::size_t>(k % 5);
    if (b > a) return 0;
    result = result * kSmall[a][b] % 5;
    i /= 5;
    k /= 5;
  }
  return static_cast<std::uint8_t>(result);
}

namespace {

// C(i,k) L1^j L2^(m-3i-j) D^k G^(i-k) from B = L1^j L2^(m-3i-j) and the powers of D and G.
Poly factor_product(const Poly& B, const Poly& D_k, const Poly& G_ik, std::uint8_t c) {
  Poly P = multiply(multiply(B, D_k), G_ik);
  if (c != 1) {
    for (Term& term : P) term.coeff = mod5(term.coeff * c);
  }
  return P;
}

}  // namespace

FactorTable build_factors(const ChartData& chart, std::int32_t m, const BuildDeadline& out_of_time,
                          unsigned threads) {
  const std::int32_t q = m / 3;
  // The powers, each from the one before: L1's and L2's are the long chains, taken side by
  // side when there are two threads.
  std::vector<Poly> L1, L2, D, G;
  run_tasks(2, threads, [&](std::size_t n) {
    if (n == 0) {
      L1 = powers(chart.L1, m);
      D = powers(chart.D, q);
      G = powers(chart.G, q);
    } else {
      L2 = powers(chart.L2, m);
    }
    return true;
  });

  FactorTable table = empty_factor_table(m);
  // The rows (i, j) in build order; each is independent of the others, so threads take them
  // one at a time. A failure or the deadline ends the build after the rows under way.
  std::vector<std::pair<std::int32_t, std::int32_t>> rows;
  for (std::int32_t i = 0; i <= q; ++i) {
    for (std::int32_t j = 0; j <= m - 3 * i; ++j) rows.emplace_back(i, j);
  }
  run_tasks(rows.size(), threads, [&](std::size_t n) {
    const auto [i, j] = rows[n];
    const std::int32_t r = m - 3 * i;
    if (out_of_time && out_of_time()) return false;
    const Poly B = multiply(L1[static_cast<std::size_t>(j)], L2[static_cast<std::size_t>(r - j)]);
    auto& row = table.products[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    for (std::int32_t k = 0; k <= i; ++k) {
      const std::uint8_t c = binomial_mod5(i, k);
      if (c == 0) continue;
      if (out_of_time && out_of_time()) return false;
      row[static_cast<std::size_t>(k)] =
          factor_product(B, D[static_cast<std::size_t>(k)], G[static_cast<std::size_t>(i - k)], c);
    }
    return true;
  });
  return table;
}

FactorTable empty_factor_table(std::int32_t m) {
  const std::int32_t q = m / 3;
  FactorTable table;
  table.products.resize(static_cast<std::size_t>(q) + 1);
  for (std::int32_t i = 0; i <= q; ++i) {
    auto& layer = table.products[static_cast<std::size_t>(i)];
    layer.resize(static_cast<std::size_t>(m - 3 * i) + 1);
    for (auto& row : layer) row.resize(static_cast<std::size_t>(i) + 1);
  }
  return table;
}

void fill_factor_products(const ChartData& chart, std::int32_t m, std::int32_t i, std::int32_t j,
                          FactorTable& table) {
  const std::int32_t r = m - 3 * i;
  const std::vector<Poly> D = powers(chart.D, i);
  const std::vector<Poly> G = powers(chart.G, i);
  const Poly B = multiply(powers(chart.L1, j).back(), powers(chart.L2, r - j).back());
  auto& row = table.products[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  for (std::int32_t k = 0; k <= i; ++k) {
    const std::uint8_t c = binomial_mod5(i, k);
    row[static_cast<std::size_t>(k)] = c == 0
                                           ? Poly{}
                                           : factor_product(B, D[static_cast<std::size_t>(k)],
                                                            G[static_cast<std::size_t>(i - k)], c);
  }
}

}  // namespace conirank
