// The column labels of a case (layer index i, L1 exponent j, monomial) and the order in which
// the walk visits them.
//
// Layer i = 0..floor(m/3) holds the labels with j = 0..m - 3i and a monomial of degree
// d_i = 3(m - 2i) - t (none when d_i is negative). The walk takes the layers in ascending
// order, within a layer j ascending, and for each j the monomials in the order of
// homogeneous_monomials.
#pragma once

#include <cstdint>
#include <vector>

#include "columns/monomials.hpp"

namespace conirank {

// The degree d_i = 3(m - 2i) - t of the monomials of layer i, exact in 64 bits for every 32-bit
// m and t and every layer i of the case.
constexpr std::int64_t layer_degree(std::int32_t m, std::int32_t t, std::int64_t i) {
  return 3 * (static_cast<std::int64_t>(m) - 2 * i) - t;
}

// The labels of one layer: every j of 0..last_j with every monomial of the list.
struct LayerLabels {
  std::int32_t last_j = -1;       // m - 3i, the highest L1 exponent of the layer
  std::vector<HomMon> monomials;  // degree d_i in enumeration order; empty when d_i < 0
};

// The labels of layer i of (m, t), for a layer index i in 0..floor(m/3) of a case whose
// degrees fit 32 bits (every valid case with m <= 47).
LayerLabels layer_labels(std::int32_t m, std::int32_t t, std::int32_t i);

// Calls visit(i, j, monomial) for every column label of (m, t) in walk order, one layer's
// monomials enumerated once for all its values of j. visit returns false to end the walk
// right after that label.
template <class Visit>
void for_each_label(std::int32_t m, std::int32_t t, Visit&& visit) {
  const std::int32_t q = m / 3;
  for (std::int32_t i = 0; i <= q; ++i) {
    const LayerLabels layer = layer_labels(m, t, i);
    for (std::int32_t j = 0; j <= layer.last_j; ++j) {
      for (const HomMon& monomial : layer.monomials) {
        if (!visit(i, j, monomial)) return;
      }
    }
  }
}

// for_each_label from the label at walk position start on (a walk that resumes there); no label
// when start is the case's column count or more.
template <class Visit>
void for_each_label_from(std::int32_t m, std::int32_t t, std::uint64_t start, Visit&& visit) {
  const std::int32_t q = m / 3;
  std::uint64_t skip = start;
  for (std::int32_t i = 0; i <= q; ++i) {
    const LayerLabels layer = layer_labels(m, t, i);
    const std::uint64_t per_j = layer.monomials.size();
    const std::uint64_t size = static_cast<std::uint64_t>(layer.last_j + 1) * per_j;
    if (skip >= size) {
      skip -= size;
      continue;
    }
    for (auto j = static_cast<std::int32_t>(skip / per_j); j <= layer.last_j; ++j) {
      for (std::size_t k = skip % per_j; k < per_j; ++k) {
        if (!visit(i, j, layer.monomials[k])) return;
      }
      skip = 0;
    }
    skip = 0;
  }
}

// The column labels of a case by walk position, the order of for_each_label: for walks that
// take their columns by position.
struct LabelTable {
  struct Layer {
    std::uint64_t first = 0;  // position of the layer's first label
    std::uint64_t size = 0;   // labels in the layer
    std::vector<HomMon> monomials;
  };
  std::vector<Layer> layers;  // by layer index i
  std::uint64_t total = 0;    // labels of the case
};

LabelTable make_label_table(std::int32_t m, std::int32_t t);

// The label at position c < table.total.
void label_at(const LabelTable& table, std::uint64_t c, std::int32_t& i, std::int32_t& j,
              HomMon& monomial);

}  // namespace conirank
