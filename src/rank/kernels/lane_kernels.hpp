// Many combinations of columns over F_5 side by side: a lane row holds one coefficient in 0..4
// per lane (one lane per dependency being traced back), in blocks of kLaneBlock bytes. The
// kernels run over whole blocks and use the widest vectors the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace conirank {

inline constexpr std::size_t kLaneBlock = 64;

// Whether any of the blocks of row holds a nonzero lane.
bool lanes_any(const std::uint8_t* row, std::size_t blocks);

// row[l] = v * row[l] mod 5, and then minus[(c - 1) * stride + l] = -(c * row[l]) mod 5 for
// c = 1..4.
void lanes_scale(std::uint8_t* row, std::uint8_t v, std::uint8_t* minus, std::size_t blocks,
                 std::size_t stride);

// row[l] = row[l] + add[l] mod 5 (both in 0..4).
void lanes_add(std::uint8_t* row, const std::uint8_t* add, std::size_t blocks);

}  // namespace conirank
