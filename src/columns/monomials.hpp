// Homogeneous monomials of the projective plane and the column count of a case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conirank {

struct HomMon {
  std::int32_t exp_t;  // exponent of T
  std::int32_t exp_x;  // exponent of X
  std::int32_t exp_y;  // exponent of Y
};

// All monomials T^a X^b Y^c of degree d, ascending by a, then by b: (0,0,d), (0,1,d-1), ...,
// (d,0,0). Empty for a negative degree.
std::vector<HomMon> homogeneous_monomials(std::int32_t d);

// Number of column labels of (m, t): the sum over layers i = 0..floor(m/3) with
// d = 3m - t - 6i >= 0 of (m + 1 - 3i) * (d + 1)(d + 2)/2. Exact for every 32-bit m and t
// (the count reaches about 2^123 for m near 2^31, hence the 128-bit type), computed in
// closed form, in constant time.
__extension__ typedef __int128 WideCount;
__extension__ typedef unsigned __int128 WideUnsigned;
WideCount expected_column_count(std::int32_t m, std::int32_t t);

// Plain decimal text of a wide count.
std::string to_decimal(WideCount n);

}  // namespace conirank
