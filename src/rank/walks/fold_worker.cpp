#include "rank/walks/fold_worker.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/fold_kernel.hpp"

namespace conirank {

namespace {

// The first word of each record in the ring.
enum Record : std::uint32_t {
  kColumn,        // n, i, j, exp_t, exp_x, exp_y, then n entries
  kPivot,         // entries, first row, last row, windows, bytes, then the windows' address in two
                  // words
  kPivotWords,    // n, then n entries
  kPivotWindows,  // entries, first row, last row, windows, bytes, then the windows and their
                  // slack, in words, all in one run of the ring
  kSkip,          // the rest of the ring up to its end is unused: the next record is at its start
  kEnd,           // the thread stops
  kSync,          // the thread leaves both folds as they stand for sync()
};

constexpr std::size_t kMask = FoldWorker::kRingWords - 1;

}  // namespace

FoldWorker::FoldWorker(const std::vector<std::uint64_t>& keys, const AccumulatorLayout& layout,
                       std::uint64_t raw, std::uint64_t echelon, bool reads_windows)
    : keys_(keys.data()),
      layout_(layout),
      ring_(new std::uint32_t[kRingWords]),
      scratch_(reads_windows ? accumulator_bytes(layout) : 0, 0),
      // A pivot has at most one entry per row: the thread never allocates.
      rows_(reads_windows ? keys.size() : 0),
      coeffs_(reads_windows ? keys.size() : 0),
      raw_(raw),
      echelon_(echelon),
      thread_(&FoldWorker::run, this) {}

FoldWorker::~FoldWorker() {
  if (finished_) return;
  try {
    finish();
  } catch (...) {
    // Only a failing join gets here; the thread has been told to stop either way.
  }
}

inline void FoldWorker::put(std::uint32_t word) {
  if (written_ - tail_seen_ == kRingWords) {
    publish();  // the thread must see what is there before the walk waits for it
    while (true) {
      tail_seen_ = tail_.load(std::memory_order_acquire);
      if (written_ - tail_seen_ < kRingWords) break;
      tail_.wait(tail_seen_, std::memory_order_acquire);
    }
  }
  ring_[written_ & kMask] = word;
  ++written_;
}

// put for n words at once: copied into the ring in as few runs as its room allows.
void FoldWorker::put_words(const std::uint32_t* words, std::size_t n) {
  while (n > 0) {
    if (written_ - tail_seen_ == kRingWords) {
      publish();
      while (true) {
        tail_seen_ = tail_.load(std::memory_order_acquire);
        if (written_ - tail_seen_ < kRingWords) break;
        tail_.wait(tail_seen_, std::memory_order_acquire);
      }
    }
    const std::size_t room = kRingWords - static_cast<std::size_t>(written_ - tail_seen_);
    const std::size_t to_end = kRingWords - static_cast<std::size_t>(written_ & kMask);
    const std::size_t k = std::min({n, room, to_end});
    std::memcpy(&ring_[written_ & kMask], words, k * sizeof(std::uint32_t));
    written_ += k;
    words += k;
    n -= k;
  }
}

void FoldWorker::reserve(std::size_t n) {
  if (kRingWords - (written_ - tail_seen_) >= n) return;
  publish();
  while (true) {
    tail_seen_ = tail_.load(std::memory_order_acquire);
    if (kRingWords - (written_ - tail_seen_) >= n) return;
    tail_.wait(tail_seen_, std::memory_order_acquire);
  }
}

void FoldWorker::publish() {
  head_.store(written_, std::memory_order_release);
  head_.notify_one();
  published_ = written_;
}

inline void FoldWorker::end_record() {
  if (written_ - published_ >= kBatchWords) publish();
}

void FoldWorker::column(std::int32_t i, std::int32_t j, const HomMon& monomial,
                        const std::uint32_t* rows, const std::uint8_t* coeffs, std::size_t n) {
  put(kColumn);
  put(static_cast<std::uint32_t>(n));
  put(static_cast<std::uint32_t>(i));
  put(static_cast<std::uint32_t>(j));
  put(static_cast<std::uint32_t>(monomial.exp_t));
  put(static_cast<std::uint32_t>(monomial.exp_x));
  put(static_cast<std::uint32_t>(monomial.exp_y));
  for (std::size_t u = 0; u < n; ++u) put(entry_word(rows[u], coeffs[u]));
  end_record();
}

void FoldWorker::pivot(const PivotSpan& P) {
  if (scratch_.empty()) throw std::logic_error("a fold worker given windows it does not read");
  const auto address = reinterpret_cast<std::uintptr_t>(P.data);
  put(kPivot);
  put(P.size);
  put(P.first_row);
  put(P.last_row);
  put(P.windows);
  put(P.bytes);
  put(static_cast<std::uint32_t>(address));
  put(static_cast<std::uint32_t>(static_cast<std::uint64_t>(address) >> 32));
  end_record();
}

void FoldWorker::pivot_words(const std::uint32_t* words, std::size_t n) {
  put(kPivotWords);
  put(static_cast<std::uint32_t>(n));
  put_words(words, n);
  end_record();
}

FoldWorker::Fingerprints FoldWorker::sync() {
  put(kSync);
  publish();
  // The thread stores its count of words read once it has read them all (and left the folds
  // after kSync), and the last word is kSync: when that count is the walk's, the folds stand.
  while (true) {
    tail_seen_ = tail_.load(std::memory_order_acquire);
    if (tail_seen_ == written_) break;
    tail_.wait(tail_seen_, std::memory_order_acquire);
  }
  return Fingerprints{synced_raw_, synced_echelon_};
}

bool FoldWorker::pivot_windows(const PivotSpan& P) {
  if (scratch_.empty()) throw std::logic_error("a fold worker given windows it does not read");
  const std::size_t data = (std::size_t{P.bytes} + kSpanSlack + 3) / 4;
  const std::size_t n = 6 + data;
  if (n > kRingWords / 4) return false;
  // The record lies in one run of the ring, so that the thread reads the windows in place.
  // Nothing is published between its first word and its last (the room is reserved first), so
  // the thread sees the record whole, and a skipped tail of the ring with the record after it.
  const std::size_t to_end = kRingWords - static_cast<std::size_t>(written_ & kMask);
  if (to_end < n) {
    reserve(to_end);
    ring_[written_ & kMask] = kSkip;
    written_ += to_end;
  }
  reserve(n);
  std::uint32_t* at = &ring_[written_ & kMask];
  at[0] = kPivotWindows;
  at[1] = P.size;
  at[2] = P.first_row;
  at[3] = P.last_row;
  at[4] = P.windows;
  at[5] = P.bytes;
  at[5 + data] = 0;  // the last word's bytes past the slack
  std::memcpy(at + 6, P.data, std::size_t{P.bytes} + kSpanSlack);
  written_ += n;
  end_record();
  return true;
}

std::uint64_t FoldWorker::fold_windows(std::uint64_t h, const PivotSpan& P) {
  const std::uint32_t n = P.size;
  // 0 - 4 P = P: the windows' coefficients land in the clean accumulator, to be read back in
  // row order (and cleared).
  subtract_pivot(scratch_.data(), P, 4);
  collect_rows(scratch_.data(), layout_, P.first_row, n, 1, true, rows_.data(), coeffs_.data());
  entry_words(rows_.data(), coeffs_.data(), n, rows_.data());  // in place
  h = fold_pivot_head(h, keys_[P.first_row], n);
  return fold_entry_words(h, keys_, rows_.data(), n);
}

FoldWorker::Fingerprints FoldWorker::finish() {
  put(kEnd);
  publish();
  finished_ = true;
  thread_.join();
  return Fingerprints{raw_, echelon_};
}

inline void FoldWorker::await() {
  if (read_ == head_seen_) {
    // Everything seen is read: hand the room back and wait for more.
    tail_.store(read_, std::memory_order_release);
    tail_.notify_one();
    while (true) {
      head_seen_ = head_.load(std::memory_order_acquire);
      if (head_seen_ != read_) break;
      head_.wait(read_, std::memory_order_acquire);
    }
  }
}

inline std::uint32_t FoldWorker::take() {
  await();
  const std::uint32_t word = ring_[read_ & kMask];
  ++read_;
  return word;
}

std::uint64_t FoldWorker::fold_taken(std::uint64_t h, std::size_t n) {
  while (n > 0) {
    await();
    const std::size_t seen = static_cast<std::size_t>(head_seen_ - read_);
    const std::size_t to_end = kRingWords - static_cast<std::size_t>(read_ & kMask);
    const std::size_t k = std::min({n, seen, to_end});
    h = fold_entry_words(h, keys_, &ring_[read_ & kMask], k);
    read_ += k;
    n -= k;
  }
  return h;
}

void FoldWorker::run() {
  const std::uint64_t* keys = keys_;
  std::uint64_t raw = raw_, echelon = echelon_;
  std::uint64_t handed_back = 0;
  while (true) {
    const std::uint32_t record = take();
    if (record == kEnd) break;
    if (record == kSync) {
      synced_raw_ = raw;
      synced_echelon_ = echelon;
      continue;
    }
    if (record == kSkip) {
      // From the skip word (read_ - 1) to the ring's end: when it was the last word, read_ is
      // at the front already.
      read_ += kRingWords - 1 - ((read_ - 1) & kMask);
      continue;
    }
    if (record == kPivotWindows) {
      // Published whole (see pivot_windows): every word of it is seen already.
      const std::uint32_t* at = &ring_[(read_ - 1) & kMask];
      PivotSpan P;
      P.size = at[1];
      P.first_row = at[2];
      P.last_row = at[3];
      P.windows = at[4];
      P.bytes = at[5];
      P.data = reinterpret_cast<const std::uint8_t*>(at + 6);
      echelon = fold_windows(echelon, P);
      read_ += 5 + (std::size_t{P.bytes} + kSpanSlack + 3) / 4;
    } else {
      const std::uint32_t n = take();
      if (record == kColumn) {
        const auto i = static_cast<std::int32_t>(take());
        const auto j = static_cast<std::int32_t>(take());
        HomMon monomial{};
        monomial.exp_t = static_cast<std::int32_t>(take());
        monomial.exp_x = static_cast<std::int32_t>(take());
        monomial.exp_y = static_cast<std::int32_t>(take());
        raw = fold_raw_column(raw, i, j, monomial,
                              [this, n](std::uint64_t h) { return fold_taken(h, n); });
      } else if (record == kPivotWords) {
        if (n > 0) {
          await();  // the leading key comes first
          echelon = fold_pivot_head(echelon, keys[ring_[read_ & kMask] >> 2], n);
          echelon = fold_taken(echelon, n);
        }
      } else {
        PivotSpan P;
        P.size = n;
        P.first_row = take();
        P.last_row = take();
        P.windows = take();
        P.bytes = take();
        const std::uint64_t low = take(), high = take();
        P.data =
            reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(low | high << 32));
        echelon = fold_windows(echelon, P);
      }
    }
    if (read_ - handed_back >= kBatchWords) {
      tail_.store(read_, std::memory_order_release);
      tail_.notify_one();
      handed_back = read_;
    }
  }
  raw_ = raw;
  echelon_ = echelon;
}

}  // namespace conirank
