// Many combinations of columns over F_5 side by side: a lane row holds one coefficient in 0..4
// per lane (one lane per dependency being traced back), in blocks of kLaneBlock bytes. The
// kernels run over whole blocks and use the widest vectors the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace conirank {

inline constexpr std::size_t kLaneBlock = 64;

// The instruction sets the kernels are compiled for; each gives the same lanes.
enum class LaneSet { plain, avx2, avx512 };

// The widest of them the processor has (asked once).
LaneSet widest_lane_set();

// Each kernel runs by the widest set, or, given a set, by it or by the widest narrower one the
// processor has.

// Whether any of the blocks of row holds a nonzero lane.
bool lanes_any(const std::uint8_t* row, std::size_t blocks);
bool lanes_any(const std::uint8_t* row, std::size_t blocks, LaneSet set);

// row[l] = v * row[l] mod 5, and then minus[(c - 1) * stride + l] = -(c * row[l]) mod 5 for
// c = 1..4.
void lanes_scale(std::uint8_t* row, std::uint8_t v, std::uint8_t* minus, std::size_t blocks,
                 std::size_t stride);
void lanes_scale(std::uint8_t* row, std::uint8_t v, std::uint8_t* minus, std::size_t blocks,
                 std::size_t stride, LaneSet set);

// row[l] = row[l] + add[l] mod 5 (both in 0..4).
void lanes_add(std::uint8_t* row, const std::uint8_t* add, std::size_t blocks);
void lanes_add(std::uint8_t* row, const std::uint8_t* add, std::size_t blocks, LaneSet set);

}  // namespace conirank
