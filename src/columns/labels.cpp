#include "columns/labels.hpp"

namespace conirank {

LayerLabels layer_labels(std::int32_t m, std::int32_t t, std::int32_t i) {
  const std::int64_t degree = layer_degree(m, t, i);
  LayerLabels layer;
  layer.last_j = m - 3 * i;
  layer.monomials = homogeneous_monomials(degree < 0 ? -1 : static_cast<std::int32_t>(degree));
  return layer;
}

}  // namespace conirank
