/*
 * Chains 64-bit folds over labels, entries and pivots, each taking the running hash and returning
 * the next, so the order of calls is part of the result.
 */
#include "rank/kernels/fingerprint.hpp"

#include <cstdio>

namespace conirank {

std::uint64_t fold_raw_label(std::uint64_t h, std::int32_t i, std::int32_t j,
                             const HomMon& monomial) {
  // The unsigned cast makes -1 fold as four 0xFF bytes and four zeros, while the exponents below
  // fold -1 as eight 0xFF bytes.
  h = fold_u64(h, static_cast<std::uint32_t>(i));
  h = fold_u64(h, static_cast<std::uint32_t>(j));
  h = fold_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(monomial.exp_t)));
  h = fold_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(monomial.exp_x)));
  return fold_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(monomial.exp_y)));
}

std::uint64_t fold_entries(std::uint64_t h, const SparseColumn& column) {
  for (const ColumnEntry& e : column) {
    h = fold_u64(h, e.key);
    h = fold_u64(h, e.coeff);
  }
  return h;
}

std::uint64_t fold_echelon_pivot(std::uint64_t h, const SparseColumn& pivot) {
  // The pivot must be nonempty for front().
  return fold_entries(fold_pivot_head(h, pivot.front().key, pivot.size()), pivot);
}

std::string hex64(std::uint64_t v) {
  // Sixteen digits and the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace conirank
