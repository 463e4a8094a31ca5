// The pivot store of the dense reduction: every stored pivot as its run of windows (see
// window_kernels.hpp), in arenas shared by all pivots and never moved, and the pivot of each
// dense row. A pivot is never changed once stored, so any number of reductions may read the
// store while one of them adds to it, as long as each new pivot is published through pivot_of
// after its span is written (see publish_pivot).
//
// The pivots of a case hold about 16 to 19 entries per window of about 10 bytes, so a stored
// entry costs about 0.55 to 0.65 bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "rank/kernels/window_kernels.hpp"

namespace conirank {

inline constexpr std::uint32_t kNoPivot = 0xFFFFFFFFu;

// Frees an arena of pivot windows.
struct ArenaFree {
  void operator()(std::uint8_t* p) const;
};

// An uninitialised arena for pivot windows of at least bytes + kSpanSlack bytes, rounded up
// to whole 2 MiB pages and offered to the kernel as huge pages: the subtractions jump from
// pivot to pivot, and small pages would cost a page walk at nearly every step. size is set to
// the bytes allocated. Fails with std::bad_alloc.
std::unique_ptr<std::uint8_t, ArenaFree> make_window_arena(std::size_t bytes, std::size_t& size);

// Memory for pivot windows: arenas of whole 2 MiB pages, filled one after the other without
// spare room. Windows never move once written.
struct PivotArena {
  std::vector<std::unique_ptr<std::uint8_t, ArenaFree>> arenas;
  std::uint8_t* next = nullptr;  // free room of the newest arena
  std::size_t room = 0;
};

// The spans of the stored pivots by pivot number: a fixed array with room for every pivot the
// case can have, and a count. It never moves or grows, so a reader may read a span (found
// through pivot_of) while the one publishing thread writes the next one; only the publishing
// thread reads the count.
class PivotTable {
 public:
  // Room for room pivots, not touched until written.
  void reserve(std::size_t room) {
    spans_.reset(static_cast<PivotSpan*>(::operator new(room * sizeof(PivotSpan))));
    room_ = room;
    count_ = 0;
  }
  const PivotSpan& operator[](std::size_t p) const { return spans_.get()[p]; }
  const PivotSpan& back() const { return spans_.get()[count_ - 1]; }
  std::size_t size() const { return count_; }
  std::size_t capacity() const { return room_; }
  PivotSpan* data() { return spans_.get(); }
  // Within the room: check_pivot_room tells.
  void push_back(const PivotSpan& span) {
    new (spans_.get() + count_) PivotSpan(span);
    ++count_;
  }

 private:
  struct Free {
    void operator()(PivotSpan* p) const { ::operator delete(p); }
  };
  std::unique_ptr<PivotSpan, Free> spans_;
  std::size_t room_ = 0;
  std::size_t count_ = 0;
};

struct DensePivotStore {
  AccumulatorLayout layout;             // where each dense row sits in an accumulator
  std::vector<std::uint32_t> pivot_of;  // dense row -> pivot number, or kNoPivot
  PivotTable pivots;
  PivotArena arena;  // the windows of pivots packed on the walk's one thread
};

// A store for rows dense rows, with room for a pivot on each (the room is reserved, not
// touched).
DensePivotStore make_dense_pivot_store(std::size_t rows);

// An accumulator for the store's layout, all zero.
std::vector<std::uint8_t> make_accumulator(const DensePivotStore& store);

// Packs the s nonzero rows lead .. hi of acc (by layout), times v, into windows in arena,
// clearing them, and returns the span; the pivot is not yet numbered or reachable. Fails with
// std::bad_alloc when no arena can be had.
PivotSpan pack_pivot(PivotArena& arena, const AccumulatorLayout& layout, std::uint8_t* acc,
                     std::uint32_t lead, std::uint32_t hi, std::uint64_t s, std::uint8_t v);

// pack_pivot into out, which has room for window_pack_room(s) bytes and kSpanSlack more
// (the kernels read a little past a span's last window).
PivotSpan pack_pivot_into(std::uint8_t* out, const AccumulatorLayout& layout, std::uint8_t* acc,
                          std::uint32_t lead, std::uint32_t hi, std::uint64_t s, std::uint8_t v);

// A copy of span's windows in arena: the windows hold no addresses, so they read the same
// anywhere. Fails with std::bad_alloc when no arena can be had.
PivotSpan copy_pivot(PivotArena& arena, const PivotSpan& span);

// Fails with std::logic_error when the store has no room left for another pivot (it has room
// for one per row, so this marks a broken invariant).
void check_pivot_room(const DensePivotStore& store);

// Numbers span as the next pivot and makes it reachable by its leading row, the span written
// before the row's entry (with release order), so that a reduction that reads pivot_of[row]
// with acquire order sees the whole span. Returns the pivot number.
inline std::uint32_t publish_pivot(DensePivotStore& store, const PivotSpan& span) {
  const auto n = static_cast<std::uint32_t>(store.pivots.size());
  store.pivots.push_back(span);  // within the reserved room: store_windows checked it
  std::atomic_ref<std::uint32_t>(store.pivot_of[span.first_row])
      .store(n, std::memory_order_seq_cst);
  return n;
}

// The pivot of a dense row, or kNoPivot, read with acquire order (see publish_pivot).
inline std::uint32_t pivot_of_row(const DensePivotStore& store, std::uint32_t row) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(store.pivot_of[row]))
      .load(std::memory_order_acquire);
}

// Renumbers the store's pivots so that the first leading_rows.size() are those that these rows
// lead, in this order, and the others follow in the order they had (pivot_of follows). For a
// walk that stores the pivots of a batch in row order and counts them in walk order, before a
// checkpoint (which takes the pivots in walk order); only while no other thread reads the
// store. Every leading row must lead a pivot.
void order_pivots(DensePivotStore& store, const std::vector<std::uint32_t>& leading_rows);

// Asks the memory system for the windows of the pivot led by row, if there is one.
inline void prefetch_pivot(const DensePivotStore& store, std::uint32_t row) {
  const std::uint32_t p = pivot_of_row(store, row);
  if (p == kNoPivot) return;
  const PivotSpan& P = store.pivots[p];
  const char* begin = reinterpret_cast<const char*>(P.data);
  const char* end = begin + P.bytes;
  for (const char* at = begin; at < end; at += 64) __builtin_prefetch(at, 0, 2);
}

}  // namespace conirank
