// Packed row keys of the case matrix. From the top bit down: block (4 bits, q - k),
// normal_order (8, min(base0, base1)), chart (1), velocity (7), 2 zero bits, base0 (20),
// 2 zero bits, base1 (20). Rows are ordered by the key's unsigned value.
#pragma once

#include <cstdint>

namespace conirank {

inline constexpr std::int64_t kMaxRowBase = 0xFFFFF;  // 20-bit shifted base exponents
inline constexpr std::int64_t kMaxBlock = 15;         // 4-bit block field
inline constexpr std::int64_t kMaxRowVelocity = 127;  // 7-bit velocity field
inline constexpr std::int64_t kMaxNormalOrder = 255;  // 8-bit normal order field

constexpr std::uint64_t pack_row_key(std::uint64_t block, std::uint64_t normal_order,
                                     std::uint64_t chart, std::uint64_t velocity,
                                     std::uint64_t base0, std::uint64_t base1) {
  return (block << 60) | (normal_order << 52) | (chart << 51) | (velocity << 44) | (base0 << 22) |
         base1;
}

constexpr std::uint64_t row_key_block(std::uint64_t key) { return key >> 60; }
constexpr std::uint64_t row_key_normal_order(std::uint64_t key) { return (key >> 52) & 0xFF; }
constexpr std::uint64_t row_key_chart(std::uint64_t key) { return (key >> 51) & 1; }
constexpr std::uint64_t row_key_velocity(std::uint64_t key) { return (key >> 44) & 0x7F; }
constexpr std::uint64_t row_key_base0(std::uint64_t key) { return (key >> 22) & 0xFFFFF; }
constexpr std::uint64_t row_key_base1(std::uint64_t key) { return key & 0xFFFFF; }

}  // namespace conirank
