// FNV-1a fingerprints of the assembled matrix and of its echelon form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "columns/assemble.hpp"
#include "columns/monomials.hpp"
#include "rank/kernels/fold_kernel.hpp"

namespace conirank {

inline constexpr std::uint64_t kFingerprintSeed = 0x14650fb0739d0383ULL;  // state of both folds
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;              // FNV 64-bit prime

// h folded with the eight little-endian bytes of v: h = (h ^ byte) * prime for each byte.
constexpr std::uint64_t fold_u64(std::uint64_t h, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) {
    h ^= (v >> (8 * b)) & 0xFF;
    h *= kFnvPrime;
  }
  return h;
}

// The FNV prime to the 8th power: folding seven zero bytes after a byte b is one multiplication.
inline constexpr std::uint64_t kFnvPrime8 = [] {
  std::uint64_t p = 1;
  for (int b = 0; b < 8; ++b) p *= kFnvPrime;
  return p;
}();

// fold_u64(h, key) for a row key. Bytes 1 and 4 of a key are zero whenever base1 < 256 and
// base0 < 1024; a zero byte only multiplies by the prime, so each joins the multiplication of the
// byte before it, and the chain of dependent multiplications is two shorter.
constexpr std::uint64_t fold_row_key(std::uint64_t h, std::uint64_t key) {
  constexpr std::uint64_t kPrime2 = kFnvPrime * kFnvPrime;
  if ((key & 0x000000FF0000FF00ULL) != 0) return fold_u64(h, key);
  h = (h ^ (key & 0xFF)) * kPrime2;
  h = (h ^ ((key >> 16) & 0xFF)) * kFnvPrime;
  h = (h ^ ((key >> 24) & 0xFF)) * kPrime2;
  h = (h ^ ((key >> 40) & 0xFF)) * kFnvPrime;
  h = (h ^ ((key >> 48) & 0xFF)) * kFnvPrime;
  return (h ^ (key >> 56)) * kFnvPrime;
}

// fold_u64(h, v) for v < 256, where the seven upper bytes are zero.
constexpr std::uint64_t fold_small(std::uint64_t h, std::uint64_t v) {
  return (h ^ v) * kFnvPrime8;
}

// One entry of a column or pivot: its row key, then its coefficient.
constexpr std::uint64_t fold_entry(std::uint64_t h, std::uint64_t key, std::uint64_t coeff) {
  return fold_small(fold_row_key(h, key), coeff);
}

// The head of a pivot's echelon fold, before its entries: its leading row's key, then its
// number of entries. Every walk folds a pivot this way.
constexpr std::uint64_t fold_pivot_head(std::uint64_t h, std::uint64_t leading_key,
                                        std::uint64_t n) {
  return fold_u64(fold_u64(h, leading_key), n);
}

// Folds the label of a column: i, j (zero-extended), then exp_t, exp_x, exp_y (sign-extended).
std::uint64_t fold_raw_label(std::uint64_t h, std::int32_t i, std::int32_t j,
                             const HomMon& monomial);

// The entries of a column or pivot as dense rows, ascending, with their coefficients, and the
// row key of every dense row.
struct RowEntries {
  const std::uint64_t* keys;
  const std::uint32_t* rows;
  const std::uint8_t* coeffs;
  std::size_t n;
};

// The same entries as entry words (see entry_word).
struct WordEntries {
  const std::uint64_t* keys;
  const std::uint32_t* words;
  std::size_t n;
};

// h folded with every entry of a column or pivot, its key and then its coefficient, entry after
// entry; the entries in each of the forms the walks hold them. A SparseColumn is folded byte by
// byte, the oracle of the others; entry words by the widest fold kernel.
std::uint64_t fold_entries(std::uint64_t h, const SparseColumn& column);

inline std::uint64_t fold_entries(std::uint64_t h, const RowEntries& e) {
  for (std::size_t u = 0; u < e.n; ++u) h = fold_entry(h, e.keys[e.rows[u]], e.coeffs[u]);
  return h;
}

inline std::uint64_t fold_entries(std::uint64_t h, const WordEntries& e) {
  return fold_entry_words(h, e.keys, e.words, e.n);
}

// The raw fold of one column, the same in every walk: its label (fold_raw_label), then its
// entries, in a form fold_entries takes, or as a callable that folds them onto the value it is
// given and returns the result (for entries read in runs, or folded beside another chain).
template <class Entries = SparseColumn>
std::uint64_t fold_raw_column(std::uint64_t h, std::int32_t i, std::int32_t j,
                              const HomMon& monomial, const Entries& entries) {
  h = fold_raw_label(h, i, j, monomial);
  if constexpr (std::is_invocable_r_v<std::uint64_t, const Entries&, std::uint64_t>) {
    return entries(h);
  } else {
    return fold_entries(h, entries);
  }
}

// Folds the leading key, the number of entries, then every (key, coeff) of a stored pivot.
std::uint64_t fold_echelon_pivot(std::uint64_t h, const SparseColumn& pivot);

// v as 16 lower-case hexadecimal digits, zero-padded.
std::string hex64(std::uint64_t v);

}  // namespace conirank
