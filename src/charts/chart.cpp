/*
 * Derives the polynomials of a chart from three quadratics over F_5 and prints their term counts.
 * Two functions supply fixed quadratics to one builder, which works in dependency order: products
 * and base derivatives first, then horizontal derivatives, then the combinations made from them.
 * Before returning, the builder compares two routes to the same determinant and throws if they
 * differ.
 */
#include "charts/chart.hpp"

#include <iostream>
#include <stdexcept>

#include "poly/jet.hpp"

namespace conirank {

namespace {

// The terms of P with velocity exponent `velocity` (0 or 1), copied with velocity exponent 0,
// in P's order: one hat component of P = v*P1 + P0.
Poly hat_component(const Poly& P, std::uint8_t velocity) {
  Poly out;
  for (const Term& t : P) {
    // The kept terms share one velocity, so resetting it to 0 neither merges nor reorders them.
    // Terms of velocity 2 or more belong to neither component.
    if (t.exp_velocity == velocity) out.push_back(Term{t.exp_base0, t.exp_base1, 0, t.coeff});
  }
  return out;
}

}  // namespace

ChartData make_chart(const std::string& name, const Poly& q1, const Poly& q2, const Poly& q3) {
  ChartData c;
  c.name = name;
  c.q1 = q1;
  c.q2 = q2;
  c.q3 = q3;
  c.H = multiply(multiply(q1, q2), q3);
  // The coefficient 32 is reduced mod 5, so J is stored as 2 times base0 times base1.
  c.J = make_poly({{1, 1, 0, 32}});

  const Poly a1 = derivative_base(q1, 0), c1 = derivative_base(q1, 1);
  const Poly a2 = derivative_base(q2, 0), c2 = derivative_base(q2, 1);
  const Poly a3 = derivative_base(q3, 0), c3 = derivative_base(q3, 1);
  const Poly minor1 = add_poly(multiply(a2, c3), multiply(c2, a3), -1);
  const Poly minor2 = add_poly(multiply(a1, c3), multiply(c1, a3), -1);
  const Poly minor3 = add_poly(multiply(a1, c2), multiply(c1, a2), -1);
  // Expands the determinant with rows (q, a, c) along its q row, hence the signs plus, minus,
  // plus.
  c.D = add_poly(add_poly(multiply(q1, minor1), multiply(q2, minor2), -1), multiply(q3, minor3), 1);

  const Poly h1 = horizontal_derivative(q1);
  const Poly h2 = horizontal_derivative(q2);
  const Poly h3 = horizontal_derivative(q3);
  c.L1 = multiply(q2, add_poly(multiply(q3, h1), multiply(q1, h3), -1));
  c.L2 = multiply(q1, add_poly(multiply(q3, h2), multiply(q2, h3), -1));
  c.R3 = add_poly(multiply(c.L1, horizontal_derivative(c.L2)),
                  multiply(c.L2, horizontal_derivative(c.L1)), -1);
  c.G = multiply(multiply(c.H, multiply(c.J, c.J)), c.R3);

  const Poly L1_1 = hat_component(c.L1, 1), L1_0 = hat_component(c.L1, 0);
  const Poly L2_1 = hat_component(c.L2, 1), L2_0 = hat_component(c.L2, 0);
  const Poly det = add_poly(multiply(L1_1, L2_0), multiply(L1_0, L2_1), -1);
  // D came from base derivatives, L1 and L2 from horizontal ones, so a sign changed on one side
  // alone shows up here. R3 and G are not covered by this test.
  if (!(det == multiply(c.H, c.D))) {
    throw std::runtime_error("failed det(L1hat,L2hat)=H*D in chart " + name);
  }
  return c;
}

ChartData chart_T1() {
  const Poly q1 = make_poly({{0, 0, 0, 2}, {2, 0, 0, 1}, {0, 2, 0, 1}});
  const Poly q2 = make_poly({{0, 0, 0, 1}, {2, 0, 0, 2}, {0, 2, 0, 1}});
  const Poly q3 = make_poly({{0, 0, 0, 1}, {2, 0, 0, 1}, {0, 2, 0, 2}});
  return make_chart("T=1", q1, q2, q3);
}

// The same three forms as in chart_T1, with base0 and base1 read as T and X. For example 2T^2 +
// X^2 + Y^2 gives 2 + X^2 + Y^2 at T = 1 and 1 + 2T^2 + X^2 at Y = 1, so a coefficient changed in
// one chart must change in the other.
ChartData chart_Y1() {
  const Poly q1 = make_poly({{0, 0, 0, 1}, {2, 0, 0, 2}, {0, 2, 0, 1}});
  const Poly q2 = make_poly({{0, 0, 0, 1}, {2, 0, 0, 1}, {0, 2, 0, 2}});
  const Poly q3 = make_poly({{0, 0, 0, 2}, {2, 0, 0, 1}, {0, 2, 0, 1}});
  return make_chart("Y=1", q1, q2, q3);
}

void print_chart_summary(const ChartData& chart) {
  std::string line = "CHART name=" + chart.name;
  line += " H_terms=" + std::to_string(chart.H.size());
  line += " J_terms=" + std::to_string(chart.J.size());
  line += " D_terms=" + std::to_string(chart.D.size());
  line += " L1_terms=" + std::to_string(chart.L1.size());
  line += " L2_terms=" + std::to_string(chart.L2.size());
  line += " R3_terms=" + std::to_string(chart.R3.size());
  line += " G_terms=" + std::to_string(chart.G.size());
  line += '\n';
  std::cout << line;
}

}  // namespace conirank
