// An independent dense Gaussian elimination modulo 5, for cross-checks only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "columns/assemble.hpp"

namespace conirank::testing {

// Rank over F_5 of the columns, by row reduction of a dense matrix over the rows they touch.
inline std::size_t dense_rank_mod5(const std::vector<SparseColumn>& columns) {
  std::map<std::uint64_t, std::size_t> row_of;
  for (const auto& c : columns) {
    for (const auto& e : c) row_of.emplace(e.key, 0);
  }
  std::size_t n = 0;
  for (auto& [key, r] : row_of) r = n++;
  // a[col][row]
  std::vector<std::vector<int>> a(columns.size(), std::vector<int>(n, 0));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (const auto& e : columns[c]) a[c][row_of[e.key]] = e.coeff;
  }
  static constexpr int kInv[5] = {0, 1, 3, 2, 4};
  std::size_t rank = 0;
  for (std::size_t row = 0; row < n && rank < a.size(); ++row) {
    std::size_t p = rank;
    while (p < a.size() && a[p][row] == 0) ++p;
    if (p == a.size()) continue;
    std::swap(a[p], a[rank]);
    const int inv = kInv[a[rank][row]];
    for (auto& x : a[rank]) x = x * inv % 5;
    for (std::size_t c = 0; c < a.size(); ++c) {
      if (c == rank || a[c][row] == 0) continue;
      const int f = a[c][row];
      for (std::size_t r = 0; r < n; ++r) a[c][r] = ((a[c][r] - f * a[rank][r]) % 5 + 5) % 5;
    }
    ++rank;
  }
  return rank;
}

}  // namespace conirank::testing
