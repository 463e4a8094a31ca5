#include "columns/monomials.hpp"

#include <algorithm>

#include "columns/labels.hpp"

namespace conirank {

std::vector<HomMon> homogeneous_monomials(std::int32_t d) {
  std::vector<HomMon> out;
  if (d < 0) return out;
  const std::size_t n = (static_cast<std::size_t>(d) + 1) * (static_cast<std::size_t>(d) + 2) / 2;
  out.reserve(n);
  for (std::int32_t a = 0; a <= d; ++a) {
    for (std::int32_t b = 0; b <= d - a; ++b) out.push_back(HomMon{a, b, d - a - b});
  }
  return out;
}

WideCount expected_column_count(std::int32_t m, std::int32_t t) {
  // The sum over layers i = 0..L of (m + 1 - 3i) * (d0 - 6i + 1)(d0 - 6i + 2) / 2, with
  // d0 = 3m - t and L the last layer whose degree is not negative, in closed form: expanded,
  // the summand is a cubic in i, summed through the power sums of 0..L. A loop over the layers
  // would take hundreds of millions of steps for m near 2^31.
  //
  // The arithmetic is modulo 2^128 on unsigned values, so it cannot overflow: the power sums
  // are exact (below 2^112), every other step is a ring operation, and the true doubled sum
  // has magnitude below 2^126, so its residue read as a signed value is the sum itself. Every
  // product (d + 1)(d + 2) is even, so halving the total is exact.
  const std::int64_t q = m / 3;
  const std::int64_t d0 = layer_degree(m, t, 0);
  if (q < 0 || d0 < 0) return 0;
  const std::int64_t last = std::min<std::int64_t>(q, d0 / 6);
  const auto n = static_cast<WideUnsigned>(last);
  const WideUnsigned s0 = n + 1;
  const WideUnsigned s1 = n * (n + 1) / 2;
  const WideUnsigned s2 = n * (n + 1) * (2 * n + 1) / 6;
  const WideUnsigned s3 = s1 * s1;
  // (a - 3i)(b - 6i)(c - 6i) = a*b*c - (6a(b + c) + 3bc) i + (36a + 18(b + c)) i^2 - 108 i^3.
  const auto a = static_cast<WideUnsigned>(static_cast<WideCount>(m) + 1);
  const auto b = static_cast<WideUnsigned>(static_cast<WideCount>(d0) + 1);
  const auto c = static_cast<WideUnsigned>(static_cast<WideCount>(d0) + 2);
  const WideUnsigned doubled =
      a * b * c * s0 - (6 * a * (b + c) + 3 * b * c) * s1 + (36 * a + 18 * (b + c)) * s2 - 108 * s3;
  return static_cast<WideCount>(doubled) / 2;
}

std::string to_decimal(WideCount n) {
  if (n == 0) return "0";
  const bool negative = n < 0;
  WideUnsigned u =
      negative ? static_cast<WideUnsigned>(-(n + 1)) + 1 : static_cast<WideUnsigned>(n);
  std::string digits;
  while (u > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace conirank
