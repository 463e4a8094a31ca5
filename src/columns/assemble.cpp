/*
 * Builds one column as a flat list of entries. build_column lets each chart append its shifted,
 * truncated terms to the same vector, chart 0 before chart 1, and only then has normalise_entries
 * sort and merge them. Until that step the list may hold a key more than once and is in no useful
 * order.
 */
#include "columns/assemble.hpp"

#include <algorithm>
#include <stdexcept>

#include "columns/row_key.hpp"

namespace conirank {

namespace {

[[noreturn]] void row_overflow() { throw std::runtime_error("row exponent overflow"); }

}  // namespace

void append_chart_contribution(std::int32_t m, std::int32_t i, std::int32_t j, std::uint64_t chart,
                               const FactorTable& table, std::int32_t sa, std::int32_t sb,
                               std::vector<ColumnEntry>& out) {
  const std::int64_t q = m / 3;
  const auto& row = table.products[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  for (std::int32_t k = 0; k <= i; ++k) {
    const Poly& P = row[static_cast<std::size_t>(k)];
    if (P.empty()) continue;
    const std::int64_t threshold = static_cast<std::int64_t>(m) - 2 * static_cast<std::int64_t>(k);
    const std::int64_t block = q - k;
    for (const Term& term : P) {
      // Shifted exponents in 64 bits: a shift near the 32-bit limit must not wrap.
      const std::int64_t base0 = static_cast<std::int64_t>(term.exp_base0) + sa;
      const std::int64_t base1 = static_cast<std::int64_t>(term.exp_base1) + sb;
      // A term is dropped only when both exponents reach the threshold. With m = 10 and k = 2 the
      // threshold is 6, so (9, 5) stays and (6, 7) goes. Dropped terms never meet the field checks
      // below.
      if (base0 >= threshold && base1 >= threshold) continue;
      // The row checks come before the normal-order check, so a term failing both reports the row
      // message, which check_case_range relies on. A negative block must also stop here, before
      // the cast to unsigned.
      if (block < 0) row_overflow();
      if (base0 > kMaxRowBase || base1 > kMaxRowBase) row_overflow();
      if (block > kMaxBlock) row_overflow();
      if (term.exp_velocity > kMaxRowVelocity) row_overflow();
      const std::int64_t normal_order = std::min(base0, base1);
      if (normal_order > kMaxNormalOrder) throw std::runtime_error("normal order overflow");
      out.push_back(ColumnEntry{
          pack_row_key(static_cast<std::uint64_t>(block), static_cast<std::uint64_t>(normal_order),
                       chart, term.exp_velocity, static_cast<std::uint64_t>(base0),
                       static_cast<std::uint64_t>(base1)),
          term.coeff});
    }
  }
}

SparseColumn normalise_entries(std::vector<ColumnEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ColumnEntry& a, const ColumnEntry& b) { return a.key < b.key; });
  SparseColumn result;
  result.reserve(entries.size());
  for (const ColumnEntry& e : entries) {
    if (!result.empty() && result.back().key == e.key) {
      result.back().coeff = static_cast<std::uint8_t>((result.back().coeff + e.coeff) % 5);
      // Popping a zero sum lets a later entry with the same key start afresh: coefficients 2, 3, 4
      // give 0, are popped, and then 4 is pushed, which is 9 modulo 5.
      if (result.back().coeff == 0) result.pop_back();
    } else if (e.coeff != 0) {
      result.push_back(e);
    }
  }
  return result;
}

SparseColumn build_column(std::int32_t m, std::int32_t i, std::int32_t j, const HomMon& monomial,
                          const FactorTable& t1_table, const FactorTable& y1_table) {
  std::vector<ColumnEntry> entries;
  append_chart_contribution(m, i, j, 0, t1_table, monomial.exp_x, monomial.exp_y, entries);
  append_chart_contribution(m, i, j, 1, y1_table, monomial.exp_t, monomial.exp_x, entries);
  return normalise_entries(entries);
}

}  // namespace conirank
