/*
 * Bounds the row keys a case can produce and tests single keys against those bounds. Each chart
 * polynomial is reduced to its top exponents, and these are combined linearly for each layer and
 * power of D, keeping the largest result per chart and block. The key test then needs one table
 * lookup and a few comparisons. It is a necessary condition only: a key within the bounds need not
 * be a row of the case.
 */
#include "columns/row_bounds.hpp"

#include <algorithm>

#include "charts/chart.hpp"
#include "columns/labels.hpp"
#include "columns/row_key.hpp"

namespace conirank {

namespace {

// The top exponents of a polynomial: base0, base1 and velocity (0 for the zero polynomial).
struct TopExponents {
  std::int64_t base0 = 0, base1 = 0, velocity = 0;
};

// The three maxima are taken independently and may come from different terms. Exponents add under
// multiplication and cancellation modulo 5 only removes terms, so sums of these maxima still bound
// a product.
TopExponents top_exponents(const Poly& p) {
  TopExponents top;
  for (const Term& term : p) {
    top.base0 = std::max<std::int64_t>(top.base0, term.exp_base0);
    top.base1 = std::max<std::int64_t>(top.base1, term.exp_base1);
    top.velocity = std::max<std::int64_t>(top.velocity, term.exp_velocity);
  }
  return top;
}

// The unused bits of a row key: 42-43 and 20-21.
constexpr std::uint64_t kUnusedBits = (std::uint64_t{3} << 42) | (std::uint64_t{3} << 20);

}  // namespace

RowKeyBounds row_key_bounds(std::int32_t m, std::int32_t t, std::int32_t last_layer) {
  RowKeyBounds bounds;
  bounds.m = m;
  bounds.q = m / 3;
  const auto blocks = static_cast<std::size_t>(bounds.q) + 1;
  bounds.bound.assign(2 * blocks, BlockRowBounds{});
  const ChartData charts[2] = {chart_T1(), chart_Y1()};
  for (std::size_t chart = 0; chart < 2; ++chart) {
    const ChartData& c = charts[chart];
    const TopExponents l1 = top_exponents(c.L1), l2 = top_exponents(c.L2);
    const TopExponents d = top_exponents(c.D), g = top_exponents(c.G);
    // L1^j L2^(m-3i-j) is at most (m - 3i) times the larger of the two, whatever j.
    const TopExponents l{std::max(l1.base0, l2.base0), std::max(l1.base1, l2.base1),
                         std::max(l1.velocity, l2.velocity)};
    // Stopping at q keeps m - 3i from going negative and q - k within the chart's blocks.
    for (std::int64_t i = 0; i <= std::min<std::int64_t>(last_layer, bounds.q); ++i) {
      const std::int64_t degree = layer_degree(m, t, i);
      if (degree < 0) continue;  // a layer without monomials has no columns
      const std::int64_t powers = m - 3 * i;
      // Values of k with C(i,k) = 0 mod 5, such as C(5,1), are included too; they can only loosen
      // a bound.
      for (std::int64_t k = 0; k <= i; ++k) {
        // Blocks run against k: for m = 6, q = 2, so chart 1 with k = 2 uses entry 1 * 3 + 0 = 3.
        BlockRowBounds& b = bounds.bound[chart * blocks + static_cast<std::size_t>(bounds.q - k)];
        b.reached = true;
        b.velocity =
            std::max(b.velocity, powers * l.velocity + k * d.velocity + (i - k) * g.velocity);
        b.base0 = std::max(b.base0, powers * l.base0 + k * d.base0 + (i - k) * g.base0 + degree);
        b.base1 = std::max(b.base1, powers * l.base1 + k * d.base1 + (i - k) * g.base1 + degree);
      }
    }
  }
  return bounds;
}

bool row_key_within(const RowKeyBounds& bounds, std::uint64_t key) {
  if ((key & kUnusedBits) != 0) return false;
  const auto block = static_cast<std::int64_t>(row_key_block(key));
  // Must precede the lookup, because a larger block would index past its chart's entries.
  if (block > bounds.q) return false;
  const BlockRowBounds& b =
      bounds.bound[row_key_chart(key) * (static_cast<std::size_t>(bounds.q) + 1) +
                   static_cast<std::size_t>(block)];
  if (!b.reached) return false;
  const std::int64_t k = bounds.q - block;
  const auto base0 = static_cast<std::int64_t>(row_key_base0(key));
  const auto base1 = static_cast<std::int64_t>(row_key_base1(key));
  const auto normal_order = static_cast<std::int64_t>(row_key_normal_order(key));
  // For m = 6 and block 1, k = 1, so the normal order must be below 4.
  return normal_order == std::min(base0, base1) && normal_order < bounds.m - 2 * k &&
         static_cast<std::int64_t>(row_key_velocity(key)) <= b.velocity && base0 <= b.base0 &&
         base1 <= b.base1;
}

}  // namespace conirank
