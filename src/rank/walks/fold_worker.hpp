// The two fingerprints of the dense walk, folded on a thread of their own.
//
// Folded byte by byte, each fingerprint is one chain of dependent multiplications, about 28
// processor cycles per entry; the fold kernel (fold_kernel.hpp) shortens it several times where
// the processor has AVX-512, but on the walk's own thread the folds would still hold it up. A
// FoldWorker takes the entries of each column and of each new pivot as they
// appear, a column as its entries copied into a ring of 32-bit words (a dense row and a
// coefficient per word), a pivot as the place of its stored windows, and folds them on a second
// thread in the order they were handed over, so the fingerprints come out exactly as the folds
// on the walk's thread give them. The thread reads a pivot's entries back from its windows,
// in row order, through an accumulator of its own. The ring has a fixed size: when the folding
// thread falls behind, the walk waits for room, so memory never grows with the case.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "columns/monomials.hpp"
#include "rank/kernels/accumulator.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/fold_kernel.hpp"
#include "rank/kernels/window_kernels.hpp"

namespace conirank {

// The echelon fold of a pivot given as its n >= 1 entry words, ascending: its leading key, its
// number of entries, then its entries.
inline std::uint64_t fold_pivot_words(std::uint64_t h, const std::uint64_t* keys,
                                      const std::uint32_t* words, std::size_t n) {
  return fold_entry_words(fold_pivot_head(h, keys[words[0] >> 2], n), keys, words, n);
}

class FoldWorker {
 public:
  // Folds onto raw and echelon, with keys giving the row key of each dense row (keys must
  // outlive the worker) and pivots laid out as in an accumulator of the given layout. With
  // reads_windows false, pivot() is not used (a pivot comes as its words), and the accumulator
  // and entry lists of the read-back are not made. Throws std::system_error when no thread can
  // be started.
  FoldWorker(const std::vector<std::uint64_t>& keys, const AccumulatorLayout& layout,
             std::uint64_t raw, std::uint64_t echelon, bool reads_windows = true);
  // Stops the thread after it has folded what it was given.
  ~FoldWorker();
  FoldWorker(const FoldWorker&) = delete;
  FoldWorker& operator=(const FoldWorker&) = delete;

  // The raw fold of the column of label (i, j, monomial): its label, then its n entries (dense
  // rows ascending, coefficients 1..4).
  void column(std::int32_t i, std::int32_t j, const HomMon& monomial, const std::uint32_t* rows,
              const std::uint8_t* coeffs, std::size_t n);
  // The echelon fold of a new pivot, read from its stored windows (which must stay in place and
  // unchanged until finish): leading key, number of entries, then the entries. Only for a
  // worker that reads windows.
  void pivot(const PivotSpan& P);
  // The echelon fold of a new pivot given as its n entry words (see entry_word), ascending.
  void pivot_words(const std::uint32_t* words, std::size_t n);
  // The echelon fold of a new pivot given as its windows (P.bytes bytes at P.data and
  // kSpanSlack more, which may be let go on return), copied into the ring and read back there.
  // Only for a worker that reads windows. Returns false, having handed nothing over, for windows
  // too large for the ring (more than kRingWords / 4 words): the caller folds those otherwise.
  bool pivot_windows(const PivotSpan& P);
  // Waits until everything handed over is folded, ends the thread and returns the two
  // fingerprints. Called at most once.
  struct Fingerprints {
    std::uint64_t raw;
    std::uint64_t echelon;
  };
  Fingerprints finish();
  // Waits until everything handed over is folded and returns the two fingerprints as they
  // stand then; the thread goes on folding what comes next (a checkpoint's cut).
  Fingerprints sync();

  // Words in the ring (a power of two) and words handed over between wake-ups of the thread.
  static constexpr std::size_t kRingWords = std::size_t{1} << 20;
  static constexpr std::size_t kBatchWords = std::size_t{1} << 14;

 private:
  void put(std::uint32_t word);
  void put_words(const std::uint32_t* words, std::size_t n);
  // Waits until the ring has room for n more words.
  void reserve(std::size_t n);
  void publish();
  void end_record();
  void run();
  // Waits until there is a word to read.
  void await();
  std::uint32_t take();
  // The echelon fold of the pivot whose windows are P (read back through scratch_).
  std::uint64_t fold_windows(std::uint64_t h, const PivotSpan& P);
  // Folds the next n words (entry words) into h, in runs as long as the ring holds them.
  std::uint64_t fold_taken(std::uint64_t h, std::size_t n);

  const std::uint64_t* keys_;
  AccumulatorLayout layout_;
  std::unique_ptr<std::uint32_t[]> ring_;
  // The folding thread's accumulator and the entries of the pivot it reads back, sized in
  // advance so that nothing can fail on that thread.
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint8_t> coeffs_;
  // Words written by the walk (head) and read by the folding thread (tail), counted from the
  // start; each side keeps its own running count and a copy of the other's. A side that waits
  // for the other waits on its count with std::atomic wait (a few spins, then a futex sleep),
  // which the other's store and notify_one cannot miss: the wait compares the count inside the
  // kernel. The words are written before the count moves on (release) and read after it is
  // seen (acquire).
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::uint64_t written_ = 0;  // the walk's side
  std::uint64_t published_ = 0;
  std::uint64_t tail_seen_ = 0;
  alignas(64) std::uint64_t read_ = 0;  // the folding thread's side
  std::uint64_t head_seen_ = 0;
  std::uint64_t raw_;
  std::uint64_t echelon_;
  // The folds at the last sync, written by the thread before it hands back the words it read.
  std::uint64_t synced_raw_ = 0;
  std::uint64_t synced_echelon_ = 0;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace conirank
