// The range of m whose factor tables and row keys fit their fields, and the failure a case
// outside it is certain to end with.
#pragma once

#include <cstdint>

namespace conirank {

// The largest m whose row keys fit: the block field holds floor(m/3) <= 15.
inline constexpr std::int32_t kMaxCaseM = 47;
// The smallest m whose factor tables cannot be built: L1 has velocity degree 1, so L1^256 needs
// a velocity exponent of 256.
inline constexpr std::int32_t kFirstUnbuildableM = 256;

// For a validated case, fails with the message the full run would certainly end with before
// completing any column: "polynomial exponent overflow" for m >= 256, "row exponent overflow"
// for m from 48 to 255. Does nothing for m <= 47.
//
// Why the outcome is certain (the chart polynomials have max exponents (b0, b1, v): L1 and L2
// (4, 4, 1), D (1, 1, 0), G (15, 15, 3); a product of nonzero polynomials over F_5 reaches the
// sum of the factors' top exponents, and multiply fails as soon as one pair of terms leaves
// the ranges 0..65535 and 0..255):
// - m >= 256: the first table built is the T=1 one, and its first power table is L1^0..L1^m.
//   The charts do not depend on m and build without failure; L1^s has velocity degree s, so the
//   product that forms L1^256 fails with "polynomial exponent overflow" (its base degree 1024
//   is in range). Nothing before it can fail with another message.
// - 48 <= m <= 255: every table entry C(i,k) L1^j L2^(m-3i-j) D^k G^(i-k), and every power and
//   partial product it is made from, has velocity degree at most m - 3k <= 255 and base degree
//   at most 4m + 3i - 14k <= 5m < 65535, so both tables build. The first column of the walk is
//   (i, j) = (0, 0) with the monomial Y^(3m-t); its T=1 part is L2^m shifted by (0, 3m - t).
//   L2 with b0 = 0 is a nonzero polynomial, so L2^m has terms without b0; such a term has
//   shifted base0 = 0 < m and survives truncation, and with k = 0 its block is
//   floor(m/3) >= 16. The field checks before the normal-order check all fail with "row
//   exponent overflow", so that is the failure, raised at the first surviving term.
// The run by the letter would reach these failures only after hours of building factor tables
// (or not at all, if memory runs out first); the answer is the same, given at once.
void check_case_range(std::int32_t m);

}  // namespace conirank
