// The label walk: its order, its layers of negative degree, its stop and its count.
#include "columns/labels.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace conirank {
namespace {

using Label = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t>;

std::vector<Label> labels_of(std::int32_t m, std::int32_t t) {
  std::vector<Label> out;
  for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& h) {
    out.emplace_back(i, j, h.exp_t, h.exp_x, h.exp_y);
    return true;
  });
  return out;
}

TEST(Labels, WalkOrderOfSmallCases) {
  // (1, 1): one layer of degree 2, the six monomials with j = 0, then again with j = 1.
  std::vector<Label> want;
  for (std::int32_t j : {0, 1}) {
    for (const HomMon& h : homogeneous_monomials(2))
      want.emplace_back(0, j, h.exp_t, h.exp_x, h.exp_y);
  }
  EXPECT_EQ(labels_of(1, 1), want);
  // (3, 9): layer 0 has degree 0 and j = 0..3; layer 1 has degree -6 and no labels.
  EXPECT_EQ(
      labels_of(3, 9),
      (std::vector<Label>{{0, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 2, 0, 0, 0}, {0, 3, 0, 0, 0}}));
  // (3, 1): the 180 labels of layer 0 (degree 8, j = 0..3), then layer 1 (degree 2, j = 0).
  const std::vector<Label> three = labels_of(3, 1);
  ASSERT_EQ(three.size(), 186u);
  EXPECT_EQ(three[44], (Label{0, 0, 8, 0, 0}));
  EXPECT_EQ(three[45], (Label{0, 1, 0, 0, 8}));
  EXPECT_EQ(three[179], (Label{0, 3, 8, 0, 0}));
  EXPECT_EQ(three[180], (Label{1, 0, 0, 0, 2}));
  EXPECT_EQ(three[185], (Label{1, 0, 2, 0, 0}));
}

TEST(Labels, EveryCaseVisitsItsExpectedCount) {
  for (std::int32_t m = 1; m <= 12; ++m) {
    for (std::int32_t t = 1; t <= 3 * m; ++t) {
      std::vector<std::int64_t> per_layer(static_cast<std::size_t>(m / 3) + 1, 0);
      for_each_label(m, t, [&](std::int32_t i, std::int32_t, const HomMon& h) {
        EXPECT_EQ(h.exp_t + h.exp_x + h.exp_y, layer_degree(m, t, i));
        per_layer[static_cast<std::size_t>(i)] += 1;
        return true;
      });
      std::int64_t total = 0;
      for (std::size_t i = 0; i < per_layer.size(); ++i) {
        const LayerLabels layer = layer_labels(m, t, static_cast<std::int32_t>(i));
        EXPECT_EQ(per_layer[i],
                  (layer.last_j + 1) * static_cast<std::int64_t>(layer.monomials.size()));
        total += per_layer[i];
      }
      ASSERT_EQ(total, expected_column_count(m, t)) << m << "," << t;
    }
  }
}

TEST(Labels, TheVisitEndsTheWalk) {
  // Stopping at the n-th label visits exactly the first n labels, across a layer boundary too.
  const std::vector<Label> all = labels_of(3, 1);
  for (std::size_t n :
       {std::size_t{1}, std::size_t{6}, std::size_t{180}, std::size_t{181}, std::size_t{186}}) {
    std::vector<Label> seen;
    for_each_label(3, 1, [&](std::int32_t i, std::int32_t j, const HomMon& h) {
      seen.emplace_back(i, j, h.exp_t, h.exp_x, h.exp_y);
      return seen.size() < n;
    });
    EXPECT_EQ(seen, std::vector<Label>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

TEST(Labels, LayerDegreeIsExactForEveryInt) {
  constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(layer_degree(top, 1, 0), 6442450940);
  // 3(m - 2i) = 2147483649 passes the 32-bit limit on the way to 2.
  EXPECT_EQ(layer_degree(top, top, top / 3), 2);
  EXPECT_EQ(layer_degree(3, 9, 1), -6);
}

// The table by position gives every label of the walk in the walk's order, empty layers and
// cases with no labels included.
TEST(Labels, TheTableByPositionIsTheWalkOrder) {
  for (const auto& [m, t] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {1, 1}, {1, 3}, {3, 9}, {5, 4}, {7, 20}, {9, 1}, {12, 12}}) {
    SCOPED_TRACE("m=" + std::to_string(m) + " t=" + std::to_string(t));
    const std::vector<Label> walked = labels_of(m, t);
    const LabelTable table = make_label_table(m, t);
    ASSERT_EQ(table.total, walked.size());
    std::vector<Label> by_position;
    for (std::uint64_t c = 0; c < table.total; ++c) {
      std::int32_t i = -1, j = -1;
      HomMon h{};
      label_at(table, c, i, j, h);
      by_position.emplace_back(i, j, h.exp_t, h.exp_x, h.exp_y);
    }
    EXPECT_EQ(by_position, walked);
  }
}

}  // namespace
}  // namespace conirank
