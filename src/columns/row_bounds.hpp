// What a row key of a case can hold, known from m, t and the chart polynomials alone, without
// the factor tables: bounds on every field of the rows the case's columns reach.
#pragma once

#include <cstdint>
#include <vector>

namespace conirank {

// The largest velocity and base exponents of a row of one chart and block, over every column
// of the layers up to the last one considered.
struct BlockRowBounds {
  bool reached = false;  // some column of those layers has rows in this block
  std::int64_t velocity = -1;
  std::int64_t base0 = -1;
  std::int64_t base1 = -1;
};

struct RowKeyBounds {
  std::int32_t m = 0;
  std::int32_t q = 0;                 // floor(m / 3): blocks are 0..q
  std::vector<BlockRowBounds> bound;  // by chart * (q + 1) + block
};

// The bounds of the rows of case (m, t) (m >= 1, 1 <= t <= 3m) that columns of layers
// 0..last_layer reach (last_layer at most floor(m/3)). A column of layer i and D exponent k
// draws on C(i,k) L1^j L2^(m-3i-j) D^k G^(i-k), whose exponents are at most the sums of the
// factors' top exponents, shifted by the monomial's degree d_i = 3(m - 2i) - t in either base
// variable.
RowKeyBounds row_key_bounds(std::int32_t m, std::int32_t t, std::int32_t last_layer);

// Whether key could be a row of the case: its unused bits are 0, its block is one the layers
// reach, its normal order is the smaller base exponent and below m - 2k (k = q - block, the
// truncation every kept term passes), and its velocity and base exponents are within bounds.
bool row_key_within(const RowKeyBounds& bounds, std::uint64_t key);

}  // namespace conirank
