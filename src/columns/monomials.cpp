#include "columns/monomials.hpp"

#include <algorithm>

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
  const std::int64_t q = m / 3;
  WideCount sum = 0;
  for (std::int64_t i = 0; i <= q; ++i) {
    const std::int64_t d = 3 * static_cast<std::int64_t>(m) - t - 6 * i;
    if (d < 0) break;  // the degree falls with i: no later layer has monomials either
    const WideCount monomials = static_cast<WideCount>(d + 1) * (d + 2) / 2;
    sum += static_cast<WideCount>(m + 1 - 3 * i) * monomials;
  }
  return sum;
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
