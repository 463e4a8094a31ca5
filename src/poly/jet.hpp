// Derivations of jet polynomials and their evaluation at points of F_5.
#pragma once

#include <cstdint>

#include "poly/poly.hpp"

namespace conirank {

// D(P) = dP/db1 + v * dP/db0, the derivative along a jet with the slope v held fixed.
// Fails with "polynomial exponent overflow" when a term with a positive b0 exponent already
// carries v^255.
Poly horizontal_derivative(const Poly& P);

// The partial derivative of P with respect to base variable i (0 or 1).
Poly derivative_base(const Poly& P, std::int32_t i);

// P read as homogeneous of degree k in the velocity pair (u0, u1), each term c*b0^e0*b1^e1*v^ev
// standing for c*x0^e0*x1^e1*u0^ev*u1^(k-ev), summed in F_5 at the point (x0, x1). Allocates
// nothing. Fails with "invalid fixed velocity degree in evaluation" at the first term whose
// velocity exponent exceeds k.
std::int32_t evaluate_fixed_velocity_degree(const Poly& P, std::int32_t k, std::int32_t x0,
                                            std::int32_t x1, std::int32_t u0, std::int32_t u1);

}  // namespace conirank
