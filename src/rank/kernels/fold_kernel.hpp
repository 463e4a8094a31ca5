// The hot loop of both fingerprints: folding a run of entries, each a row key and a coefficient.
//
// Folded one byte after another, a fingerprint is one chain of dependent multiplications, about
// 28 processor cycles per entry. The chain can be broken without changing a bit of the result:
//
// - Only the low byte of the accumulator decides what an XOR does (a byte is XORed into the low
//   byte), and the low byte of a product depends only on the low bytes of its factors. So the
//   low byte runs through the entries as a chain of its own, on 8 bits.
// - Given the low byte l at the start of an entry, the rest is linear: folding the entry into
//   h gives (h - l) * p^16 + (the entry folded into l alone), p the FNV prime. So with the low
//   byte known at the start of every entry, the entries fold independently of one another and
//   combine by multiplications.
// - The 8-bit chain is computed bit-sliced, one bit of every byte step in a lane of a 512-bit
//   word: bit j of the next low byte is bit j of the current one, XOR the byte's bit j, XOR a
//   carry that depends only on bits below j. So the bits come level by level, each level a
//   prefix XOR along the lanes.
// - Level j of a block needs, of the block before it, only bit j of the low byte after it: the
//   chains of four blocks are taken level by level side by side, so that one block's chain of
//   dependent steps does not leave the processor waiting.
//
// The plain kernel is the byte-by-byte fold itself; the AVX-512 kernel gives the same value for
// every input and is used where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace conirank {

// An entry as one word: the dense row (below 2^30) and the coefficient 1..4.
constexpr std::uint32_t entry_word(std::uint32_t row, std::uint8_t coeff) {
  return (row << 2) | (static_cast<std::uint32_t>(coeff) - 1);
}

// The n entries (rows[u], coeffs[u]) as entry words at out.
inline void entry_words(const std::uint32_t* rows, const std::uint8_t* coeffs, std::size_t n,
                        std::uint32_t* out) {
  for (std::size_t u = 0; u < n; ++u) out[u] = entry_word(rows[u], coeffs[u]);
}

enum class FoldKernel { plain, avx512 };

// The widest kernel this processor runs, found once.
FoldKernel widest_fold_kernel();

// h folded with the n entries words[0 .. n-1] (entry words), each its row key keys[row] then its
// coefficient, as fold_entry folds them one after another; by the given kernel, or the plain one
// where the processor lacks it. Every kernel gives the same value.
std::uint64_t fold_entry_words(std::uint64_t h, const std::uint64_t* keys,
                               const std::uint32_t* words, std::size_t n, FoldKernel kernel);

// fold_entry_words by the widest kernel.
std::uint64_t fold_entry_words(std::uint64_t h, const std::uint64_t* keys,
                               const std::uint32_t* words, std::size_t n);

}  // namespace conirank
