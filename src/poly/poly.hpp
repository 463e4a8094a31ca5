// Sparse polynomials over F_5 in base variable 0 (b0), base variable 1 (b1) and the velocity
// variable v, always held in canonical form.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace conirank {

struct Term {
  std::uint16_t exp_base0;    // exponent of base variable 0
  std::uint16_t exp_base1;    // exponent of base variable 1
  std::uint8_t exp_velocity;  // exponent of the velocity variable
  std::uint8_t coeff;         // coefficient in F_5, 1..4 inside a polynomial

  friend bool operator==(const Term&, const Term&) = default;
};

// A polynomial: terms ascending by (exp_velocity, exp_base0, exp_base1), no zero coefficient,
// no repeated monomial. The empty array is the zero polynomial. Equality (operator== of the
// vector) is field-by-field, which by these invariants is equality of polynomials.
using Poly = std::vector<Term>;

inline constexpr std::int64_t kMaxBaseExponent = 65535;    // 16-bit base exponents
inline constexpr std::int64_t kMaxVelocityExponent = 255;  // 8-bit velocity exponent

// Monomial key: b0 exponent in bits 0-15, b1 exponent in bits 16-31, v exponent in bits 32-39.
// Its numeric order is not the canonical order; polynomials are never sorted by it.
constexpr std::uint64_t monomial_key(std::uint64_t e0, std::uint64_t e1, std::uint64_t ev) {
  return e0 | (e1 << 16) | (ev << 32);
}

// Coefficients accumulated per monomial key; entries that cancel to 0 stay until canonical.
using AccumulationMap = std::unordered_map<std::uint64_t, std::uint8_t>;

// An empty accumulation map with maximum load factor 1.0 and room for hint entries.
AccumulationMap make_accumulation_map(std::size_t hint);

// One quadruple of make_poly: exponents of b0, b1, v and a coefficient (any integer).
struct Quad {
  std::int32_t a;
  std::int32_t b;
  std::int32_t c;
  std::int32_t coeff;
};

// Sum of the quadruples, coefficients modulo 5. Fails with "polynomial exponent overflow" when
// a or b is outside 0..65535 or c outside 0..255.
Poly make_poly(const std::vector<Quad>& quads);

// The nonzero entries of map as a polynomial in canonical order.
Poly canonical(const AccumulationMap& map);

// A + s*B; s is +1 or -1.
Poly add_poly(const Poly& A, const Poly& B, std::int32_t s);

// A*B. Fails with "polynomial exponent overflow" when an exponent sum leaves its range.
Poly multiply(const Poly& A, const Poly& B);

// P^0, P^1, ..., P^k (k + 1 polynomials; P^0 is the constant 1 even for P = 0), each power the
// previous one times P.
std::vector<Poly> powers(const Poly& P, std::int32_t k);

}  // namespace conirank
