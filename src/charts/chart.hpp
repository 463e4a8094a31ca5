// The chart data of the two affine charts "T=1" and "Y=1" of the three conics
// 2T^2+X^2+Y^2, T^2+2X^2+Y^2, T^2+X^2+2Y^2.
#pragma once

#include <string>

#include "poly/poly.hpp"

namespace conirank {

struct ChartData {
  std::string name;  // "T=1" or "Y=1"
  Poly q1;           // first conic in the chart's coordinates (b0, b1)
  Poly q2;           // second conic
  Poly q3;           // third conic
  Poly H;            // q1*q2*q3
  Poly J;            // Jacobian 32*T*X*Y in the chart: 2*b0*b1 over F_5
  Poly D;            // det of the rows (qi, d0 qi, d1 qi)
  Poly L1;           // q2*(q3*q1' - q1*q3'), velocity exponents 0 and 1
  Poly L2;           // q1*(q3*q2' - q2*q3'), velocity exponents 0 and 1
  Poly R3;           // Wronskian L1*L2' - L2*L1', velocity exponents 0..3
  Poly G;            // H*J^2*R3
};

// Builds every derived polynomial of the chart and checks det(L1hat, L2hat) = H*D.
// Fails with "failed det(L1hat,L2hat)=H*D in chart " + name.
ChartData make_chart(const std::string& name, const Poly& q1, const Poly& q2, const Poly& q3);

ChartData chart_T1();  // b0 = X, b1 = Y
ChartData chart_Y1();  // b0 = T, b1 = X

// Writes "CHART name=... H_terms=... ... G_terms=...\n" to standard output.
void print_chart_summary(const ChartData& chart);

}  // namespace conirank
