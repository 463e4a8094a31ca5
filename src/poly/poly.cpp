/*
 * Builds, adds and multiplies sparse polynomials over F_5, giving terms sorted by velocity, base0
 * and base1 with no zero coefficients. Construction, addition and the sparse way of multiplying
 * collect terms in a hash map keyed by packed exponents, which canonical turns into a sorted list.
 * multiply first measures the box of exponents the product can reach: a small box is filled as a
 * flat array and read out already in order, a large one goes through the map. Both ways give the
 * same terms, so the choice affects only time and memory.
 */
#include "poly/poly.hpp"

#include <algorithm>
#include <stdexcept>

#include "poly/field.hpp"

namespace conirank {

namespace {

[[noreturn]] void exponent_overflow() { throw std::runtime_error("polynomial exponent overflow"); }

bool canonical_less(const Term& a, const Term& b) {
  if (a.exp_velocity != b.exp_velocity) return a.exp_velocity < b.exp_velocity;
  if (a.exp_base0 != b.exp_base0) return a.exp_base0 < b.exp_base0;
  return a.exp_base1 < b.exp_base1;
}

}  // namespace

// With a load factor of 1, reserving hint buckets lets hint distinct keys go in without a rehash.
// A hint of 0 reserves nothing, and the map still grows as needed.
AccumulationMap make_accumulation_map(std::size_t hint) {
  AccumulationMap map;
  map.max_load_factor(1.0f);
  if (hint > 0) map.reserve(hint);
  return map;
}

Poly make_poly(const std::vector<Quad>& quads) {
  AccumulationMap map = make_accumulation_map(0);
  for (const Quad& q : quads) {
    // The range check precedes the casts below, which would turn a negative exponent into a huge
    // unsigned one.
    if (q.a < 0 || q.a > kMaxBaseExponent || q.b < 0 || q.b > kMaxBaseExponent || q.c < 0 ||
        q.c > kMaxVelocityExponent) {
      exponent_overflow();
    }
    std::uint8_t& entry =
        map[monomial_key(static_cast<std::uint64_t>(q.a), static_cast<std::uint64_t>(q.b),
                         static_cast<std::uint64_t>(q.c))];
    // Quads with equal exponents add up, and mod5 also handles a negative sum: 3 plus -4 gives 4.
    entry = mod5(static_cast<std::int64_t>(entry) + q.coeff);
  }
  return canonical(map);
}

// The map's iteration order is arbitrary, so the sort is what makes equal polynomials come out as
// equal lists. Keys are distinct, hence no two terms tie. The masks read base0 from bits 0..15,
// base1 from 16..31 and velocity from 32..39.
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
  AccumulationMap map = make_accumulation_map(A.size() + B.size() + 1);
  // Assigns instead of adding, which relies on A holding each exponent triple once; of two equal
  // triples the last would win.
  for (const Term& a : A) map[monomial_key(a.exp_base0, a.exp_base1, a.exp_velocity)] = a.coeff;
  if (!B.empty()) {
    // Computes A + s*B with s reduced first. For s = -1 the factor is 4, so a term c in both A and
    // B becomes c + 4c = 5c = 0 and drops out in canonical.
    const std::uint8_t f = mod5(s);
    for (const Term& b : B) {
      std::uint8_t& entry = map[monomial_key(b.exp_base0, b.exp_base1, b.exp_velocity)];
      entry = static_cast<std::uint8_t>((entry + b.coeff * f) % 5);
    }
  }
  return canonical(map);
}

namespace {

// A*B accumulated in a dense box of exponents, scanned in canonical order: the same polynomial
// as the hash-map accumulation, without hashing or sorting. Only for boxes of moderate size.
struct ExponentBox {
  std::uint32_t lo0, lo1, lov;  // smallest exponent sums
  std::size_t n0, n1, nv;       // extents
};

// The smallest and largest exponent of each variable over the terms of a nonempty P.
struct ExponentRange {
  std::uint32_t lo0 = 0xFFFF, hi0 = 0, lo1 = 0xFFFF, hi1 = 0, lov = 0xFF, hiv = 0;
};

ExponentRange exponent_range(const Poly& P) {
  ExponentRange r;
  for (const Term& t : P) {
    r.lo0 = std::min<std::uint32_t>(r.lo0, t.exp_base0);
    r.hi0 = std::max<std::uint32_t>(r.hi0, t.exp_base0);
    r.lo1 = std::min<std::uint32_t>(r.lo1, t.exp_base1);
    r.hi1 = std::max<std::uint32_t>(r.hi1, t.exp_base1);
    r.lov = std::min<std::uint32_t>(r.lov, t.exp_velocity);
    r.hiv = std::max<std::uint32_t>(r.hiv, t.exp_velocity);
  }
  return r;
}

ExponentBox product_box(const Poly& A, const Poly& B) {
  const ExponentRange a = exponent_range(A), b = exponent_range(B);
  // Some pair overflows exactly when the largest sums do.
  if (a.hi0 + b.hi0 > kMaxBaseExponent || a.hi1 + b.hi1 > kMaxBaseExponent ||
      a.hiv + b.hiv > kMaxVelocityExponent) {
    exponent_overflow();
  }
  // Extents count both ends: exponents 2..5 times 1..3 give sums 3..8, so the low end is 3 and the
  // extent 5 + 3 - 2 - 1 + 1 = 6.
  return ExponentBox{a.lo0 + b.lo0,
                     a.lo1 + b.lo1,
                     a.lov + b.lov,
                     a.hi0 + b.hi0 - a.lo0 - b.lo0 + 1,
                     a.hi1 + b.hi1 - a.lo1 - b.lo1 + 1,
                     a.hiv + b.hiv - a.lov - b.lov + 1};
}

// box must be product_box(A, B), since the cell index is not checked against the array. Base1 runs
// fastest, then base0, then velocity, which is the order of canonical_less, so the final scan
// needs no sort.
Poly multiply_dense(const Poly& A, const Poly& B, const ExponentBox& box) {
  static constexpr std::uint8_t kMul[5][5] = {
      {0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}, {0, 2, 4, 1, 3}, {0, 3, 1, 4, 2}, {0, 4, 3, 2, 1}};
  const std::size_t stride_v = box.n0 * box.n1;
  std::vector<std::uint8_t> acc(box.nv * stride_v, 0);
  const auto n1 = static_cast<std::int64_t>(box.n1), sv = static_cast<std::int64_t>(stride_v);
  // Index of a product term: (ev - lov) * sv + (e0 - lo0) * n1 + (e1 - lo1), split into the
  // part of p (which may be negative) and the part of q.
  const std::int64_t origin = std::int64_t{box.lov} * sv + std::int64_t{box.lo0} * n1 + box.lo1;
  for (const Term& p : A) {
    const std::uint8_t* mul = kMul[p.coeff % 5];
    // Gathers all that does not depend on q. With lows v 0, e0 1, e1 2, n1 = 4 and sv = 12, origin
    // is 6; p = (v 0, e0 0, e1 1) gives base -5, q = (v 1, e0 2, e1 3) adds 23, and cell 18 = 1*12
    // + 1*4 + 2 is that of the sums (1, 2, 4).
    const std::int64_t base = p.exp_velocity * sv + p.exp_base0 * n1 + p.exp_base1 - origin;
    for (const Term& q : B) {
      std::uint8_t& entry = acc[static_cast<std::size_t>(base + q.exp_velocity * sv +
                                                         q.exp_base0 * n1 + q.exp_base1)];
      // Both summands are at most 4, so one subtraction replaces a division: 4 + 3 = 7 becomes 2.
      const std::uint32_t x = entry + mul[q.coeff % 5];
      entry = static_cast<std::uint8_t>(x >= 5 ? x - 5 : x);
    }
  }
  Poly out;
  std::size_t n = 0;
  for (const std::uint8_t c : acc) n += c != 0;
  out.reserve(n);
  std::size_t at = 0;
  for (std::size_t v = 0; v < box.nv; ++v) {
    for (std::size_t e0 = 0; e0 < box.n0; ++e0) {
      for (std::size_t e1 = 0; e1 < box.n1; ++e1, ++at) {
        if (acc[at] == 0) continue;
        out.push_back(Term{static_cast<std::uint16_t>(e0 + box.lo0),
                           static_cast<std::uint16_t>(e1 + box.lo1),
                           static_cast<std::uint8_t>(v + box.lov), acc[at]});
      }
    }
  }
  return out;
}

}  // namespace

Poly multiply(const Poly& A, const Poly& B) {
  // The product with zero is zero, and exponent_range needs at least one term to give a low end
  // not above the high end.
  if (A.empty() || B.empty()) return {};
  // The dense box serves whenever it is not much larger than the work of the product itself.
  const ExponentBox box = product_box(A, B);
  const std::size_t volume = box.n0 * box.n1 * box.nv;
  // Two factors of 100 terms allow a box of 4 * 100 * 100 + 4096 = 44096 cells. The second bound
  // caps the array at 2^28 one-byte cells however many terms there are.
  if (volume <= 4 * A.size() * B.size() + 4096 && volume <= (std::size_t{1} << 28)) {
    return multiply_dense(A, B, box);
  }
  // Only a guess at the number of distinct products, capped so that large factors do not reserve a
  // huge table up front.
  const std::size_t n = 2 * A.size() * std::min<std::size_t>(64, B.size()) + 1;
  AccumulationMap map = make_accumulation_map(std::min<std::size_t>(4000000, n));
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

// out[i] holds P^i, each made from the one before, so k products give k + 1 entries. k must not be
// negative, because out[0] is written in any case; for k = 0 the list is just the constant 1.
std::vector<Poly> powers(const Poly& P, std::int32_t k) {
  std::vector<Poly> out(static_cast<std::size_t>(k) + 1);
  out[0] = make_poly({{0, 0, 0, 1}});
  for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i) out[i + 1] = multiply(out[i], P);
  return out;
}

}  // namespace conirank
