// Pointwise check of the logarithmic Wronskian identity of one chart over F_5.
#pragma once

#include "charts/chart.hpp"

namespace conirank {

// At every nonsingular point of F_5^2 and for four fixed second-order jets (u0, u1, a0, a1),
// checks A*dB - dA*B = R3/H^2 + D*(u0*a1 - u1*a0)/H, with A, B the differences of the
// logarithmic derivatives of q1, q2 against q3 along the jet. Reads name, q1..q3, D and R3.
// Prints "DIRECT_IDENTITY_TEST chart=<name> jets=<n> PASS" on success. Fails with
// "direct logarithmic Wronskian test failed in chart " + name, or
// "too few nonsingular direct test points".
void direct_log_wronskian_test(const ChartData& chart);

}  // namespace conirank
