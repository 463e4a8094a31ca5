// Arithmetic in the prime field F_5, elements held as one byte 0..4.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace conirank {

// The F_5 residue of n: the truncating remainder by 5, plus 5 when it is negative
// (32 -> 2, -1 -> 4, -6 -> 4).
constexpr std::uint8_t mod5(std::int64_t n) {
  std::int64_t r = n % 5;
  if (r < 0) r += 5;
  return static_cast<std::uint8_t>(r);
}

// The products in F_5: kMul5[a][b] = a b mod 5, for a, b = 0..4.
inline constexpr std::uint8_t kMul5[5][5] = {
    {0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}, {0, 2, 4, 1, 3}, {0, 3, 1, 4, 2}, {0, 4, 3, 2, 1}};
static_assert([] {
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      if (kMul5[a][b] != mod5(a * b)) return false;
  return true;
}());

// The inverse of a in F_5 by the table 0, 1, 3, 2, 4. a must be 0..4.
// Fails with "attempted inversion of zero" for a = 0.
inline std::uint8_t inv5(std::uint8_t a) {
  constexpr std::uint8_t kInverse[5] = {0, 1, 3, 2, 4};
  if (a == 0 || a > 4) throw std::runtime_error("attempted inversion of zero");
  return kInverse[a];
}

}  // namespace conirank
