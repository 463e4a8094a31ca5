// The fold thread against the folds on the caller's thread: the same fingerprints for streams
// that wrap the ring many times, columns longer than the whole ring, empty columns, and pivots
// read back from their stored windows, from their windows copied into the ring, or handed over
// as entry words.
#include "rank/walks/fold_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "support/library_support.hpp"

namespace conirank {
namespace {

struct Entries {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint8_t> coeffs;
};

// n entries on ascending rows below rows (gaps of 1 .. rows / n, about half the room).
Entries random_entries(std::mt19937_64& rng, std::size_t n, std::uint32_t rows) {
  Entries e;
  const std::uint64_t widest = n == 0 ? 1 : std::max<std::uint64_t>(1, rows / n);
  for (std::uint64_t r = rng() % widest; e.rows.size() < n; r += 1 + rng() % widest) {
    e.rows.push_back(static_cast<std::uint32_t>(r));
    e.coeffs.push_back(static_cast<std::uint8_t>(1 + rng() % 4));
  }
  return e;
}

std::uint64_t fold_entries(std::uint64_t h, const std::vector<std::uint64_t>& keys,
                           const Entries& e) {
  for (std::size_t u = 0; u < e.rows.size(); ++u) {
    h = fold_u64(h, keys[e.rows[u]]);
    h = fold_u64(h, e.coeffs[u]);
  }
  return h;
}

TEST(FoldWorker, FoldsLikeTheCallersThread) {
  std::mt19937_64 rng(5);
  constexpr std::uint32_t kRows = 3'000'000;
  std::vector<std::uint64_t> keys(kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    // Ascending; bytes 1 and 4 zero (the usual shape) for two rows in three.
    keys[r] = (r << 40) | (r % 3 == 0 ? (r & 0xFFFF) : (r & 0xFF));
  }
  testing::DenseReducer reducer = testing::make_dense_reducer(keys);
  const DensePivotStore& store = reducer.store;
  RankResult stored;
  std::uint64_t raw = kFingerprintSeed, echelon = kFingerprintSeed ^ 1;
  FoldWorker worker(keys, store.layout, raw, echelon);
  int windows_in_ring = 0, windows_refused = 0;
  // Lengths: empty columns, short ones, and columns longer than the whole ring.
  const std::size_t lengths[] = {0, 1, 7, 300, 5000, FoldWorker::kRingWords + 12345, 2, 0, 64};
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = lengths[static_cast<std::size_t>(round) % std::size(lengths)];
    const Entries column = random_entries(rng, n, kRows);
    ASSERT_EQ(column.rows.size(), n);
    const HomMon monomial{round, 2 * round, 3};
    worker.column(round % 5, round % 3, monomial, column.rows.data(), column.coeffs.data(),
                  column.rows.size());
    raw = fold_entries(fold_raw_label(raw, round % 5, round % 3, monomial), keys, column);
    if (column.rows.empty()) continue;
    // A pivot of its own leading row (no earlier pivot leads there), spread over both halves.
    const Entries spread = random_entries(rng, std::min<std::size_t>(n + 3, 200'000), kRows / 2);
    SparseColumn pivot{{keys[static_cast<std::size_t>(round)], 3}};
    for (std::size_t u = 0; u < spread.rows.size(); ++u) {
      pivot.push_back(ColumnEntry{keys[64 + spread.rows[u]], spread.coeffs[u]});
    }
    ASSERT_EQ(testing::reduce_sparse_column_dense(pivot, keys, Limits{}, stored, reducer),
              ReduceOutcome::new_pivot);
    const SparseColumn stored_pivot =
        testing::dense_pivot_column(store, keys, store.pivots.size() - 1);
    const PivotSpan& span = store.pivots.back();
    bool handed = false;
    if (round % 3 == 0) {
      worker.pivot(span);
      handed = true;
    } else if (round % 3 == 1) {
      // A copy of the windows, as they come in a message: the worker keeps its own, so the copy
      // is spoilt as soon as it is handed over.
      std::vector<std::uint8_t> copy(span.data, span.data + span.bytes + kSpanSlack);
      PivotSpan in_copy = span;
      in_copy.data = copy.data();
      handed = worker.pivot_windows(in_copy);
      std::fill(copy.begin(), copy.end(), std::uint8_t{0xAB});
      (handed ? windows_in_ring : windows_refused) += 1;
    }
    if (!handed) {  // as entry words, as the walk across ranks hands over what the ring refuses
      std::vector<std::uint32_t> words;
      for (const ColumnEntry& e : stored_pivot) {
        const auto row = static_cast<std::uint32_t>(
            std::lower_bound(keys.begin(), keys.end(), e.key) - keys.begin());
        words.push_back(entry_word(row, e.coeff));
      }
      worker.pivot_words(words.data(), words.size());
    }
    echelon = fold_echelon_pivot(echelon, stored_pivot);
  }
  const FoldWorker::Fingerprints folded = worker.finish();
  // Windows copied into the ring, some of them where the columns left too little room before
  // its end.
  EXPECT_GT(windows_in_ring, 5);
  EXPECT_EQ(windows_refused, 0);
  EXPECT_EQ(hex64(folded.raw), hex64(raw));
  EXPECT_EQ(hex64(folded.echelon), hex64(echelon));
}

// Windows copied into the ring where a column has left it 1, 2 or 6 words before its end (too
// few for the record, which then starts over at the ring's front; with one word left that word
// is the whole skip), and a second pivot after them.
TEST(FoldWorker, WindowsAfterTheRingsLastWords) {
  std::mt19937_64 rng(7);
  constexpr std::uint32_t kRows = 3'000'000;
  std::vector<std::uint64_t> keys(kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) keys[r] = r << 20 | (r & 0xFF);
  for (const std::size_t left : {1, 2, 6}) {
    SCOPED_TRACE(left);
    testing::DenseReducer reducer = testing::make_dense_reducer(keys);
    const DensePivotStore& store = reducer.store;
    RankResult stored;
    std::uint64_t raw = kFingerprintSeed, echelon = kFingerprintSeed ^ 1;
    FoldWorker worker(keys, store.layout, raw, echelon);
    // A column record is 7 words and its entries.
    const Entries column = random_entries(rng, FoldWorker::kRingWords - 7 - left, kRows);
    const HomMon monomial{1, 2, 3};
    worker.column(1, 0, monomial, column.rows.data(), column.coeffs.data(), column.rows.size());
    raw = fold_entries(fold_raw_label(raw, 1, 0, monomial), keys, column);
    for (std::uint32_t lead = 0; lead < 2; ++lead) {
      const Entries spread = random_entries(rng, 5000, kRows / 2);
      SparseColumn pivot{{keys[lead], 2}};
      for (std::size_t u = 0; u < spread.rows.size(); ++u) {
        pivot.push_back(ColumnEntry{keys[16 + spread.rows[u]], spread.coeffs[u]});
      }
      ASSERT_EQ(testing::reduce_sparse_column_dense(pivot, keys, Limits{}, stored, reducer),
                ReduceOutcome::new_pivot);
      ASSERT_TRUE(worker.pivot_windows(store.pivots.back()));
      echelon = fold_echelon_pivot(
          echelon, testing::dense_pivot_column(store, keys, store.pivots.size() - 1));
    }
    const FoldWorker::Fingerprints folded = worker.finish();
    EXPECT_EQ(hex64(folded.raw), hex64(raw));
    EXPECT_EQ(hex64(folded.echelon), hex64(echelon));
  }
}

// The threads of this process that run and are not ending: the entries of /proc/self/task
// without the kernel's "exiting" flag. A thread that has just been joined may stay listed for a
// moment, but only with that flag set.
std::set<int> running_threads() {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  std::set<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
      continue;  // gone since the listing: reading its stat fails with "No such process"
    }
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // gone since the listing
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, then the flags.
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state;
    long skipped = 0;
    unsigned long flags = 0;
    fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
    EXPECT_FALSE(fields.fail()) << stat;
    if ((flags & kExiting) == 0) out.insert(std::stoi(entry.path().filename().string()));
  }
  return out;
}

TEST(FoldWorker, StopsWhenLeftWithoutFinishing) {
  // A walk that fails part-way drops its worker: the destructor must end the thread, with or
  // without columns handed over, before it returns.
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc/self/task";
  std::vector<std::uint64_t> keys(100, 7);
  const std::vector<std::uint32_t> rows = {1, 2, 3};
  const std::vector<std::uint8_t> coeffs = {1, 2, 3};
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(std::to_string(n) + " columns");
    const std::set<int> before = running_threads();
    std::vector<int> started;
    {
      FoldWorker worker(keys, make_accumulator_layout(keys.size(), 64), 0, 0);
      for (int c = 0; c < n; ++c) {
        worker.column(1, 2, HomMon{0, 0, 0}, rows.data(), coeffs.data(), rows.size());
      }
      const std::set<int> during = running_threads();
      std::set_difference(during.begin(), during.end(), before.begin(), before.end(),
                          std::back_inserter(started));
      ASSERT_EQ(started.size(), 1u);  // the folding thread, seen running
    }
    EXPECT_EQ(running_threads().count(started[0]), 0u) << "the folding thread still runs";
  }
}

}  // namespace
}  // namespace conirank
