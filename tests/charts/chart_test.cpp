/*
 * Pins the polynomials a chart derives from its three conics, and the direct check of them by
 * jets, on the charts T=1 and Y=1. The expected values are exact: summary lines, whole polynomials
 * mod 5 and term counts. The Wronskian tests then swap two conics, or alter one field of a
 * finished chart, so that the direct check also meets data that make_chart did not produce.
 */
#include "charts/chart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "charts/wronskian.hpp"
#include "support/builders.hpp"
#include "support/capture.hpp"

namespace conirank {
namespace {

using testing::capture_streams;
using testing::expect_failure;

std::size_t terms_of_velocity(const Poly& p, int v) {
  return static_cast<std::size_t>(
      std::count_if(p.begin(), p.end(), [&](const Term& t) { return t.exp_velocity == v; }));
}

int largest_base_exponent(const Poly& p) {
  int e = 0;
  for (const Term& t : p) e = std::max({e, int{t.exp_base0}, int{t.exp_base1}});
  return e;
}

// Only L2_terms differs between the two charts, 10 against 9.
TEST(Chart, SummaryLinesOfBothCharts) {
  const ChartData T = chart_T1();
  const ChartData Y = chart_Y1();
  EXPECT_EQ(capture_streams([&] { print_chart_summary(T); }).out,
            "CHART name=T=1 H_terms=10 J_terms=1 D_terms=1 L1_terms=9 L2_terms=10 R3_terms=28 "
            "G_terms=92\n");
  EXPECT_EQ(capture_streams([&] { print_chart_summary(Y); }).out,
            "CHART name=Y=1 H_terms=10 J_terms=1 D_terms=1 L1_terms=9 L2_terms=9 R3_terms=28 "
            "G_terms=92\n");
}

TEST(Chart, PolynomialsOfBothCharts) {
  // H in both charts: 2 on 1, b1^2, b1^4, b1^6, b0^2, b0^2 b1^4, b0^4, b0^4 b1^2, b0^6; 1 on
  // b0^2 b1^2.
  const Poly H = make_poly({{0, 0, 0, 2},
                            {0, 2, 0, 2},
                            {0, 4, 0, 2},
                            {0, 6, 0, 2},
                            {2, 0, 0, 2},
                            {2, 4, 0, 2},
                            {4, 0, 0, 2},
                            {4, 2, 0, 2},
                            {6, 0, 0, 2},
                            {2, 2, 0, 1}});
  for (const ChartData& c : {chart_T1(), chart_Y1()}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.H, H);
    // A Term lists the exponents of b0, b1 and the velocity, then the coefficient, so J is 2 b0 b1
    // and D is b0 b1.
    EXPECT_EQ(c.J, (Poly{Term{1, 1, 0, 2}}));
    EXPECT_EQ(c.D, (Poly{Term{1, 1, 0, 1}}));
    for (int v = 0; v < 4; ++v) {
      // Over velocity exponents 0..3 this gives 4 + 10 + 10 + 4 = 28 terms of R3 and 16 + 30 + 30
      // + 16 = 92 of G, the totals in the summary lines, which leaves no term for a higher
      // exponent.
      EXPECT_EQ(terms_of_velocity(c.R3, v), (v == 0 || v == 3) ? 4u : 10u);
      EXPECT_EQ(terms_of_velocity(c.G, v), (v == 0 || v == 3) ? 16u : 30u);
    }
    EXPECT_EQ(largest_base_exponent(c.R3), 7);
    EXPECT_EQ(largest_base_exponent(c.G), 15);
    for (const Poly* p : {&c.L1, &c.L2}) {
      for (const Term& t : *p) EXPECT_LE(t.exp_velocity, 1);
    }
  }
}

// The determinant identity holds for any three conics; only broken arithmetic can fail it.
TEST(Chart, DeterminantCheckHoldsForRandomConics) {
  // Fixed seeds make a failing triple repeatable, and the message names the seed.
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    std::mt19937_64 rng(seed);
    const Poly q1 = testing::random_poly(rng, 5, 3, 1);
    const Poly q2 = testing::random_poly(rng, 5, 3, 1);
    const Poly q3 = testing::random_poly(rng, 5, 3, 1);
    EXPECT_NO_THROW(make_chart("R", q1, q2, q3)) << "seed " << seed;
  }
}

TEST(Wronskian, PassesOnBothChartsWithThirtySixJets) {
  EXPECT_EQ(capture_streams([] { direct_log_wronskian_test(chart_T1()); }).out,
            "DIRECT_IDENTITY_TEST chart=T=1 jets=36 PASS\n");
  EXPECT_EQ(capture_streams([] { direct_log_wronskian_test(chart_Y1()); }).out,
            "DIRECT_IDENTITY_TEST chart=Y=1 jets=36 PASS\n");
}

TEST(Wronskian, SwappedConicsFlipTheSignOfDButStillPass) {
  const ChartData T = chart_T1();
  const ChartData swapped = make_chart("S", T.q2, T.q1, T.q3);
  // 4 is -1 mod 5: exchanging two conics negates D, whose coefficient in chart T=1 is 1.
  EXPECT_EQ(swapped.D, (Poly{Term{1, 1, 0, 4}}));
  EXPECT_EQ(capture_streams([&] { direct_log_wronskian_test(swapped); }).out,
            "DIRECT_IDENTITY_TEST chart=S jets=36 PASS\n");
}

TEST(Wronskian, CatchesAWrongR3OrDAndPrintsNothing) {
  ChartData c = chart_T1();
  c.R3 = add_poly(c.R3, make_poly({{0, 0, 3, 1}}), 1);  // adds u0^3, nonzero for every jet
  std::string out;
  expect_failure([&] { out = capture_streams([&] { direct_log_wronskian_test(c); }).out; },
                 "direct logarithmic Wronskian test failed in chart T=1");
  EXPECT_EQ(out, "");

  ChartData d = chart_Y1();
  // D of this chart is b0 b1; doubling it keeps the monomial and makes only the coefficient wrong.
  d.D = make_poly({{1, 1, 0, 2}});
  expect_failure([&] { direct_log_wronskian_test(d); },
                 "direct logarithmic Wronskian test failed in chart Y=1");

  ChartData z = chart_T1();
  // An empty polynomial is zero, so this chart ends in the error for too few usable points, not in
  // the mismatch error above.
  z.q1 = {};
  expect_failure([&] { direct_log_wronskian_test(z); }, "too few nonsingular direct test points");
}

}  // namespace
}  // namespace conirank
