/*
 * Sizes each half for its share of the rows plus padding, in whole 64-byte lines: 100 rows give
 * 128.
 */
#include "rank/kernels/accumulator.hpp"

#include <stdexcept>

namespace conirank {

AccumulatorLayout make_accumulator_layout(std::size_t rows, std::size_t padding) {
  const std::size_t half = ((rows + 1) / 2 + padding + 63) / 64 * 64;
  if (half > 0xFFFFFFFFu / 2) throw std::length_error("accumulator too large");
  return AccumulatorLayout{static_cast<std::uint32_t>(half)};
}

}  // namespace conirank
