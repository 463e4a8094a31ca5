/*
 * Lists the labels of a case layer by layer and finds a label from its walk position.
 * make_label_table lays the layers end to end, and label_at undoes that numbering.
 */
#include "columns/labels.hpp"

namespace conirank {

LayerLabels layer_labels(std::int32_t m, std::int32_t t, std::int32_t i) {
  const std::int64_t degree = layer_degree(m, t, i);
  LayerLabels layer;
  layer.last_j = m - 3 * i;
  // Every negative degree is passed on as -1.
  layer.monomials = homogeneous_monomials(degree < 0 ? -1 : static_cast<std::int32_t>(degree));
  return layer;
}

LabelTable make_label_table(std::int32_t m, std::int32_t t) {
  LabelTable table;
  const std::int32_t q = m / 3;
  for (std::int32_t i = 0; i <= q; ++i) {
    LayerLabels labels = layer_labels(m, t, i);
    LabelTable::Layer layer;
    layer.monomials = std::move(labels.monomials);
    // The running total before this layer is added is the layer's first position.
    layer.first = table.total;
    layer.size = static_cast<std::uint64_t>(labels.last_j + 1) * layer.monomials.size();
    table.total += layer.size;
    table.layers.push_back(std::move(layer));
  }
  return table;
}

void label_at(const LabelTable& table, std::uint64_t c, std::int32_t& i, std::int32_t& j,
              HomMon& monomial) {
  // Layers without monomials have size 0 and are stepped over, so the divisions below never divide
  // by zero.
  std::size_t layer = 0;
  while (c >= table.layers[layer].first + table.layers[layer].size) ++layer;
  const LabelTable::Layer& l = table.layers[layer];
  const std::uint64_t r = c - l.first;
  i = static_cast<std::int32_t>(layer);
  // With 4 monomials, r = 9 gives j = 2 and monomial 1.
  j = static_cast<std::int32_t>(r / l.monomials.size());
  monomial = l.monomials[r % l.monomials.size()];
}

}  // namespace conirank
