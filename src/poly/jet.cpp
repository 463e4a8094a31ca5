/*
 * Differentiates sparse polynomials term by term and evaluates them, with coefficients in F_5.
 * Both derivatives multiply a coefficient by the exponent they lower and collect the results in a
 * hash map keyed by exponents, where terms that meet are added mod 5; canonical then drops the
 * zeros and sorts. Evaluation needs no map and sums the term values directly.
 */
#include "poly/jet.hpp"

#include <stdexcept>

#include "poly/field.hpp"

namespace conirank {

namespace {

// An exponent divisible by 5 contributes nothing: 3 * 5 = 15 leaves the entry as it was. An entry
// that ends at 0 stays in the map until canonical skips it.
void accumulate(AccumulationMap& map, std::uint64_t key, std::uint32_t c, std::uint32_t factor) {
  std::uint8_t& entry = map[key];
  entry = static_cast<std::uint8_t>((entry + c * factor) % 5);
}

// base^e in F_5 by square-and-multiply; base is 0..4, and anything to the power 0 is 1.
std::uint32_t pow5(std::uint32_t base, std::uint32_t e) {
  std::uint32_t result = 1;
  while (e > 0) {
    if (e & 1u) result = result * base % 5;
    base = base * base % 5;
    e >>= 1;
  }
  return result;
}

}  // namespace

Poly horizontal_derivative(const Poly& P) {
  // Each term yields at most two: 2*b0^2*b1 gives 4*b0*b1*v and 2*b0^2.
  AccumulationMap map = make_accumulation_map(2 * P.size() + 1);
  for (const Term& t : P) {
    if (t.exp_base0 > 0) {
      // Checked before the key is packed, because the raised exponent would not fit the 8 bits
      // that canonical reads back.
      if (t.exp_velocity == kMaxVelocityExponent) {
        throw std::runtime_error("polynomial exponent overflow");
      }
      accumulate(map, monomial_key(t.exp_base0 - 1u, t.exp_base1, t.exp_velocity + 1u), t.coeff,
                 t.exp_base0);
    }
    if (t.exp_base1 > 0) {
      accumulate(map, monomial_key(t.exp_base0, t.exp_base1 - 1u, t.exp_velocity), t.coeff,
                 t.exp_base1);
    }
  }
  return canonical(map);
}

Poly derivative_base(const Poly& P, std::int32_t i) {
  AccumulationMap map = make_accumulation_map(P.size());
  for (const Term& t : P) {
    if (i == 0 && t.exp_base0 > 0) {
      accumulate(map, monomial_key(t.exp_base0 - 1u, t.exp_base1, t.exp_velocity), t.coeff,
                 t.exp_base0);
    } else if (i == 1 && t.exp_base1 > 0) {
      accumulate(map, monomial_key(t.exp_base0, t.exp_base1 - 1u, t.exp_velocity), t.coeff,
                 t.exp_base1);
    }
  }
  return canonical(map);
}

std::int32_t evaluate_fixed_velocity_degree(const Poly& P, std::int32_t k, std::int32_t x0,
                                            std::int32_t x1, std::int32_t u0, std::int32_t u1) {
  const std::uint32_t r0 = mod5(x0), r1 = mod5(x1), w0 = mod5(u0), w1 = mod5(u1);
  std::uint32_t sum = 0;
  for (const Term& t : P) {
    // Must come before k - exp_velocity below, which would otherwise wrap to a huge unsigned
    // power.
    if (t.exp_velocity > k) {
      throw std::runtime_error("invalid fixed velocity degree in evaluation");
    }
    std::uint32_t value = t.coeff;
    value = value * pow5(r0, t.exp_base0) % 5;
    value = value * pow5(r1, t.exp_base1) % 5;
    value = value * pow5(w0, t.exp_velocity) % 5;
    // Since 0^0 counts as 1, at w1 = 0 only the terms with velocity exponent exactly k contribute.
    value = value * pow5(w1, static_cast<std::uint32_t>(k - t.exp_velocity)) % 5;
    sum = (sum + value) % 5;
  }
  return static_cast<std::int32_t>(sum);
}

}  // namespace conirank
