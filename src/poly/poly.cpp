#include "poly/poly.hpp"

#include <algorithm>
#include <stdexcept>

#include "poly/field.hpp"

namespace conirank {

namespace {

[[noreturn]] void exponent_overflow() { throw std::runtime_error("polynomial exponent overflow"); }

AccumulationMap make_map(std::size_t hint) {
  AccumulationMap map;
  map.max_load_factor(1.0f);
  if (hint > 0) map.reserve(hint);
  return map;
}

bool canonical_less(const Term& a, const Term& b) {
  if (a.exp_velocity != b.exp_velocity) return a.exp_velocity < b.exp_velocity;
  if (a.exp_base0 != b.exp_base0) return a.exp_base0 < b.exp_base0;
  return a.exp_base1 < b.exp_base1;
}

}  // namespace

Poly make_poly(const std::vector<Quad>& quads) {
  AccumulationMap map = make_map(0);
  for (const Quad& q : quads) {
    if (q.a < 0 || q.a > kMaxBaseExponent || q.b < 0 || q.b > kMaxBaseExponent || q.c < 0 ||
        q.c > kMaxVelocityExponent) {
      exponent_overflow();
    }
    std::uint8_t& entry =
        map[monomial_key(static_cast<std::uint64_t>(q.a), static_cast<std::uint64_t>(q.b),
                         static_cast<std::uint64_t>(q.c))];
    entry = mod5(static_cast<std::int64_t>(entry) + q.coeff);
  }
  return canonical(map);
}

Poly canonical(const AccumulationMap& map) {
  Poly out;
  out.reserve(map.size());
  for (const auto& [key, coeff] : map) {
    if (coeff == 0) continue;
    out.push_back(Term{static_cast<std::uint16_t>(key & 0xFFFF),
                       static_cast<std::uint16_t>((key >> 16) & 0xFFFF),
                       static_cast<std::uint8_t>((key >> 32) & 0xFF), coeff});
  }
  if (!out.empty()) std::sort(out.begin(), out.end(), canonical_less);
  return out;
}

Poly add_poly(const Poly& A, const Poly& B, std::int32_t s) {
  AccumulationMap map = make_map(A.size() + B.size() + 1);
  for (const Term& a : A) map[monomial_key(a.exp_base0, a.exp_base1, a.exp_velocity)] = a.coeff;
  if (!B.empty()) {
    const std::uint8_t f = mod5(s);
    for (const Term& b : B) {
      std::uint8_t& entry = map[monomial_key(b.exp_base0, b.exp_base1, b.exp_velocity)];
      entry = static_cast<std::uint8_t>((entry + b.coeff * f) % 5);
    }
  }
  return canonical(map);
}

Poly multiply(const Poly& A, const Poly& B) {
  if (A.empty() || B.empty()) return {};
  const std::size_t n = 2 * A.size() * std::min<std::size_t>(64, B.size()) + 1;
  AccumulationMap map = make_map(std::min<std::size_t>(4000000, n));
  for (const Term& p : A) {
    for (const Term& q : B) {
      const std::uint32_t e0 = std::uint32_t{p.exp_base0} + q.exp_base0;
      const std::uint32_t e1 = std::uint32_t{p.exp_base1} + q.exp_base1;
      if (e0 > kMaxBaseExponent || e1 > kMaxBaseExponent) exponent_overflow();
      const std::uint32_t ev = std::uint32_t{p.exp_velocity} + q.exp_velocity;
      if (ev > kMaxVelocityExponent) exponent_overflow();
      std::uint8_t& entry = map[monomial_key(e0, e1, ev)];
      entry = static_cast<std::uint8_t>((entry + p.coeff * q.coeff) % 5);
    }
  }
  return canonical(map);
}

std::vector<Poly> powers(const Poly& P, std::int32_t k) {
  std::vector<Poly> out(static_cast<std::size_t>(k) + 1);
  out[0] = make_poly({{0, 0, 0, 1}});
  for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i) out[i + 1] = multiply(out[i], P);
  return out;
}

}  // namespace conirank
