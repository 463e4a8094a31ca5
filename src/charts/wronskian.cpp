/*
 * Evaluates the two sides of a chart's Wronskian identity separately at concrete points over F_5.
 * The left side comes from derivatives of the three conics, the right side from the chart's stored
 * D and R3, so a wrong derived polynomial can show up as a mismatch. The first mismatch throws.
 */
#include "charts/wronskian.hpp"

#include <iostream>
#include <stdexcept>
#include <string>

#include "poly/field.hpp"
#include "poly/jet.hpp"

namespace conirank {

namespace {

// Rows (u0, u1, a0, a1): velocity pair and acceleration pair of each test jet.
constexpr std::int32_t kTestJets[4][4] = {{1, 2, 3, 4}, {2, 1, 4, 1}, {3, 3, 2, 4}, {4, 2, 1, 3}};

std::uint8_t f5(std::int64_t n) { return mod5(n); }

}  // namespace

void direct_log_wronskian_test(const ChartData& chart) {
  const Poly* q[3] = {&chart.q1, &chart.q2, &chart.q3};
  Poly h[3], g[3], d0[3], d1[3];
  for (int k = 0; k < 3; ++k) h[k] = horizontal_derivative(*q[k]);
  // Differentiates h again, so the loop above must have finished; h is evaluated below at velocity
  // degree 1 and g at degree 2.
  for (int k = 0; k < 3; ++k) g[k] = horizontal_derivative(h[k]);
  for (int k = 0; k < 3; ++k) {
    d0[k] = derivative_base(*q[k], 0);
    d1[k] = derivative_base(*q[k], 1);
  }

  std::int32_t jets = 0;
  for (std::int32_t x0 = 0; x0 < 5; ++x0) {
    for (std::int32_t x1 = 0; x1 < 5; ++x1) {
      std::uint8_t F[3];
      for (int k = 0; k < 3; ++k) {
        F[k] = f5(evaluate_fixed_velocity_degree(*q[k], 0, x0, x1, 0, 0));
      }
      // The values are inverted below and zero has no inverse, so points on a conic are skipped.
      // The origin of chart T=1 stays: its values 2, 1, 1 give P = 2 and P2 = 4.
      if (F[0] == 0 || F[1] == 0 || F[2] == 0) continue;
      jets += 4;
      const std::uint8_t P = f5(F[0] * F[1] * F[2]);
      const std::uint8_t P2 = f5(P * P);
      for (const auto& jet : kTestJets) {
        const std::int32_t u0 = jet[0], u1 = jet[1], a0 = jet[2], a1 = jet[3];
        std::uint8_t lambda[3], mu[3];
        for (int k = 0; k < 3; ++k) {
          const std::int64_t d = evaluate_fixed_velocity_degree(h[k], 1, x0, x1, u0, u1);
          const std::int64_t s = f5(a0 * evaluate_fixed_velocity_degree(d0[k], 0, x0, x1, u0, u1) +
                                    a1 * evaluate_fixed_velocity_degree(d1[k], 0, x0, x1, u0, u1) +
                                    evaluate_fixed_velocity_degree(g[k], 2, x0, x1, u0, u1));
          lambda[k] = f5(d * inv5(F[k]));
          // Quotient rule for the derivative of q'/q: q''/q - (q'/q)^2, with s as q'' and d as q'.
          mu[k] = f5(s * inv5(F[k]) - d * d * inv5(f5(F[k] * F[k])));
        }
        const std::int64_t A = f5(lambda[0] - lambda[2]);
        const std::int64_t B = f5(lambda[1] - lambda[2]);
        const std::int64_t dA = f5(mu[0] - mu[2]);
        const std::int64_t dB = f5(mu[1] - mu[2]);
        const std::uint8_t W = f5(A * dB - dA * B);
        const std::int64_t Dp = evaluate_fixed_velocity_degree(chart.D, 0, x0, x1, u0, u1);
        const std::int64_t R = evaluate_fixed_velocity_degree(chart.R3, 3, x0, x1, u0, u1);
        // The first jet gives 1*4 - 2*3 = -2, which is 3 mod 5. The last gives 4*3 - 2*1 = 10,
        // which is 0, so there R3 is tested without D.
        const std::int64_t K = f5(u0 * a1 - u1 * a0);
        const std::uint8_t expected = f5(Dp * inv5(P) * K + R * inv5(P2));
        if (W != expected) {
          throw std::runtime_error("direct logarithmic Wronskian test failed in chart " +
                                   chart.name);
        }
      }
    }
  }
  if (jets < 4) throw std::runtime_error("too few nonsingular direct test points");
  std::cout << "DIRECT_IDENTITY_TEST chart=" + chart.name + " jets=" + std::to_string(jets) +
                   " PASS\n";
}

}  // namespace conirank
