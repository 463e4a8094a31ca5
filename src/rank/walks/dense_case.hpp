// The case as every dense walk takes it.
#pragma once

#include <cstdint>

#include "columns/dense_assemble.hpp"
#include "columns/row_index.hpp"

namespace conirank {

// A validated case ready for the dense walk: its row numbering and sorted factor tables.
struct DenseCase {
  std::int32_t m = 0;
  std::int32_t t = 0;
  const RowIndex* index = nullptr;
  const SortedFactorTable* t1_sorted = nullptr;
  const SortedFactorTable* y1_sorted = nullptr;
};

}  // namespace conirank
