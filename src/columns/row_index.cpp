#include "columns/row_index.hpp"

#include <algorithm>

#include "columns/labels.hpp"
#include "columns/row_key.hpp"
#include "columns/tasks.hpp"

namespace conirank {

namespace {

// The distinct (velocity, base0, base1) exponents of products[i][j][k] over every j, packed as
// velocity << 32 | base0 << 16 | base1.
std::vector<std::uint64_t> term_exponents(const FactorTable& table, std::size_t i, std::size_t k) {
  std::vector<std::uint64_t> out;
  for (const auto& row : table.products[i]) {
    for (const Term& term : row[k]) {
      out.push_back(std::uint64_t{term.exp_velocity} << 32 | std::uint64_t{term.exp_base0} << 16 |
                    term.exp_base1);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// One interval of free coordinates on a line: a term's rows of one normal order and arm.
struct Interval {
  std::int64_t block, normal_order, chart, velocity, arm, lo, hi;
};

// The term exponents of every (chart, i, k) of a case's layers with monomials, by
// (chart * (q + 1) + i) * (q + 1) + k, each list computed once, on up to threads threads.
std::vector<std::vector<std::uint64_t>> all_term_exponents(std::int32_t m, std::int32_t t,
                                                           const FactorTable& t1_table,
                                                           const FactorTable& y1_table,
                                                           unsigned threads) {
  const std::size_t layers = static_cast<std::size_t>(m / 3) + 1;
  std::vector<std::vector<std::uint64_t>> lists(2 * layers * layers);
  const FactorTable* tables[2] = {&t1_table, &y1_table};
  run_tasks(lists.size(), threads, [&](std::size_t n) {
    const std::size_t chart = n / (layers * layers), i = n / layers % layers, k = n % layers;
    if (k <= i && layer_degree(m, t, static_cast<std::int64_t>(i)) >= 0) {
      lists[n] = term_exponents(*tables[chart], i, k);
    }
    return true;
  });
  return lists;
}

// Calls visit(interval) for every interval of rows that the case's columns reach, chart by
// chart, layer by layer, k by k, term by term (terms from all_term_exponents).
template <class Visit>
void for_each_interval(std::int32_t m, std::int32_t t,
                       const std::vector<std::vector<std::uint64_t>>& exponents,
                       const Visit& visit) {
  const std::int64_t q = m / 3;
  const auto layers = static_cast<std::size_t>(q) + 1;
  for (std::int64_t chart = 0; chart < 2; ++chart) {
    for (std::int64_t i = 0; i <= q; ++i) {
      const std::int64_t d = layer_degree(m, t, i);
      if (d < 0) continue;  // a layer without monomials has no columns
      for (std::int64_t k = 0; k <= i; ++k) {
        const std::int64_t threshold = m - 2 * k;
        const std::int64_t block = q - k;
        const std::size_t list =
            (static_cast<std::size_t>(chart) * layers + static_cast<std::size_t>(i)) * layers +
            static_cast<std::size_t>(k);
        for (const std::uint64_t packed : exponents[list]) {
          const auto velocity = static_cast<std::int64_t>(packed >> 32);
          const auto e0 = static_cast<std::int64_t>((packed >> 16) & 0xFFFF);
          const auto e1 = static_cast<std::int64_t>(packed & 0xFFFF);
          // Arm 0: base0 = n with shift sa = n - e0, base1 = e1 + sb for sb = 0..d - sa, >= n.
          for (std::int64_t n = e0; n <= e0 + d && n < threshold; ++n) {
            const std::int64_t lo = std::max(e1, n), hi = e1 + d - (n - e0);
            if (lo <= hi) visit(Interval{block, n, chart, velocity, 0, lo, hi});
          }
          // Arm 1: base1 = n with shift sb = n - e1, base0 = e0 + sa for sa = 0..d - sb, > n.
          for (std::int64_t n = e1; n <= e1 + d && n < threshold; ++n) {
            const std::int64_t lo = std::max(e0, n + 1), hi = e0 + d - (n - e1);
            if (lo <= hi) visit(Interval{block, n, chart, velocity, 1, lo, hi});
          }
        }
      }
    }
  }
}

}  // namespace

std::optional<RowIndex> build_row_index(std::int32_t m, std::int32_t t, const FactorTable& t1_table,
                                        const FactorTable& y1_table, unsigned threads) {
  const std::vector<std::vector<std::uint64_t>> exponents =
      all_term_exponents(m, t, t1_table, y1_table, threads);
  // First pass: the field limits of the row key and the extent of the lines.
  bool fits = true;
  std::int64_t max_velocity = 0, max_free = 0;
  for_each_interval(m, t, exponents, [&](const Interval& iv) {
    if (iv.block > kMaxBlock || iv.velocity > kMaxRowVelocity || iv.hi > kMaxRowBase ||
        iv.normal_order > kMaxNormalOrder) {
      fits = false;
    }
    max_velocity = std::max(max_velocity, iv.velocity);
    max_free = std::max(max_free, iv.hi);
  });
  if (!fits) return std::nullopt;

  RowIndex index;
  index.m = m;
  index.q = m / 3;
  index.normal_orders = m;
  index.velocities = static_cast<std::int32_t>(max_velocity) + 1;
  const std::size_t line_count = line_id(index, index.q + 1, 0, 0, 0, 0);
  const auto words = static_cast<std::size_t>(max_free / 64 + 1);

  // Second pass: mark every reached free coordinate of every line.
  std::vector<std::uint64_t> marks(line_count * words, 0);
  for_each_interval(m, t, exponents, [&](const Interval& iv) {
    std::uint64_t* line =
        &marks[line_id(index, iv.block, iv.normal_order, iv.chart, iv.velocity, iv.arm) * words];
    for (std::int64_t f = iv.lo; f <= iv.hi;) {
      const auto bit = static_cast<unsigned>(f & 63);
      const std::int64_t span = std::min<std::int64_t>(64 - bit, iv.hi - f + 1);
      const std::uint64_t ones = span == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << span) - 1;
      line[f >> 6] |= ones << bit;
      f += span;
    }
  });

  // Number the rows line by line: line ids run in key order, and so do the free coordinates.
  index.lines.assign(line_count, RowLine{});
  std::size_t id = 0;
  for (std::int64_t block = 0; block <= index.q; ++block) {
    for (std::int64_t n = 0; n < index.normal_orders; ++n) {
      for (std::int64_t chart = 0; chart < 2; ++chart) {
        for (std::int64_t velocity = 0; velocity < index.velocities; ++velocity) {
          for (std::int64_t arm = 0; arm < 2; ++arm, ++id) {
            const std::uint64_t* line = &marks[id * words];
            std::int64_t lo = -1, hi = -1;
            for (std::size_t w = 0; w < words; ++w) {
              if (line[w] == 0) continue;
              if (lo < 0) lo = static_cast<std::int64_t>(w * 64) + __builtin_ctzll(line[w]);
              hi = static_cast<std::int64_t>(w * 64) + 63 - __builtin_clzll(line[w]);
            }
            if (lo < 0) continue;
            RowLine& out = index.lines[id];
            out.cell_offset = static_cast<std::uint32_t>(index.cells.size());
            out.lo = static_cast<std::int32_t>(lo);
            out.hi = static_cast<std::int32_t>(hi);
            for (std::int64_t f = lo; f <= hi; ++f) {
              if ((line[f >> 6] >> (f & 63) & 1) == 0) {
                index.cells.push_back(kNoRow);
                continue;
              }
              if (index.keys.size() + 1 >= kMaxDenseRows) return std::nullopt;
              const std::int64_t base0 = arm == 0 ? n : f, base1 = arm == 0 ? f : n;
              index.cells.push_back(static_cast<std::uint32_t>(index.keys.size()));
              index.keys.push_back(pack_row_key(
                  static_cast<std::uint64_t>(block), static_cast<std::uint64_t>(n),
                  static_cast<std::uint64_t>(chart), static_cast<std::uint64_t>(velocity),
                  static_cast<std::uint64_t>(base0), static_cast<std::uint64_t>(base1)));
            }
            if (index.cells.size() >= 0xFFFFFFFFu) return std::nullopt;
          }
        }
      }
    }
  }
  index.cells.shrink_to_fit();
  index.keys.shrink_to_fit();
  return index;
}

}  // namespace conirank
