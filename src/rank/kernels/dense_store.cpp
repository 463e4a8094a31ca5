/*
 * Keeps pivot windows in large arenas and hands out spans that point into them. Packing reserves
 * the worst-case room, writes the windows while clearing the accumulator, and returns the unused
 * tail, so pivots lie back to back. A packed or copied span stays unreachable until publish_pivot
 * numbers it. Only order_pivots changes numbers afterwards, and it moves spans, not windows.
 */
#include "rank/kernels/dense_store.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "columns/row_index.hpp"

namespace conirank {

namespace {

// Bytes per pivot arena; a larger pivot gets an arena of its own size.
constexpr std::size_t kArenaBytes = std::size_t{1} << 26;
constexpr std::size_t kHugePage = std::size_t{1} << 21;

std::uint8_t* arena_room(PivotArena& store, std::size_t bytes) {
  if (store.room < bytes) {
    // Left uninitialised: pages of an arena become resident only when pivots are written.
    std::size_t size = 0;
    // The slack is subtracted because make_window_arena adds it back, which makes the usual arena
    // exactly 64 MiB. Room left in the previous arena is abandoned.
    store.arenas.push_back(make_window_arena(std::max(kArenaBytes - kSpanSlack, bytes), size));
    store.next = store.arenas.back().get();
    store.room = size - kSpanSlack;  // the kernels read a little past the last span
  }
  std::uint8_t* out = store.next;
  store.next += bytes;
  store.room -= bytes;
  return out;
}

// Returns the last bytes taken from the newest arena.
void give_back(PivotArena& store, std::size_t bytes) {
  store.next -= bytes;
  store.room += bytes;
}

}  // namespace

// Matches aligned_alloc, whose memory must be released with free, not delete.
void ArenaFree::operator()(std::uint8_t* p) const { std::free(p); }

std::unique_ptr<std::uint8_t, ArenaFree> make_window_arena(std::size_t bytes, std::size_t& size) {
  // Rounded up because aligned_alloc expects a size that is a multiple of the alignment.
  size = (bytes + kSpanSlack + kHugePage - 1) / kHugePage * kHugePage;
  std::unique_ptr<std::uint8_t, ArenaFree> arena(
      static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, size)));
  if (!arena) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(arena.get(), size, MADV_HUGEPAGE);  // a refusal only costs speed
#endif
  return arena;
}

DensePivotStore make_dense_pivot_store(std::size_t rows) {
  DensePivotStore store;
  store.layout = make_accumulator_layout(rows);
  store.pivot_of.assign(rows, kNoPivot);
  store.pivots.reserve(rows);  // a pivot per leading row at most
  return store;
}

std::vector<std::uint8_t> make_accumulator(const DensePivotStore& store) {
  return std::vector<std::uint8_t>(accumulator_bytes(store.layout), 0);
}

PivotSpan pack_pivot_into(std::uint8_t* out, const AccumulatorLayout& layout, std::uint8_t* acc,
                          std::uint32_t lead, std::uint32_t hi, std::uint64_t s, std::uint8_t v) {
  const std::uint32_t half = layout.half;
  PivotSpan span;
  span.size = static_cast<std::uint32_t>(s);
  span.first_row = lead;
  // Found before pack_windows, which clears these rows.
  span.second_row = s > 1 ? next_nonzero(acc, half, lead + 1) : kNoRow;
  span.windows = pack_windows(acc, half, lead, hi, s, v, out, span.bytes, span.last_row);
  span.data = out;
  return span;
}

PivotSpan pack_pivot(PivotArena& arena, const AccumulatorLayout& layout, std::uint8_t* acc,
                     std::uint32_t lead, std::uint32_t hi, std::uint64_t s, std::uint8_t v) {
  const std::size_t reserved = window_pack_room(s);
  std::uint8_t* const data = arena_room(arena, reserved);
  const PivotSpan span = pack_pivot_into(data, layout, acc, lead, hi, s, v);
  // Valid only while this reservation is the latest one, since it just moves next back.
  give_back(arena, reserved - span.bytes);
  return span;
}

PivotSpan copy_pivot(PivotArena& arena, const PivotSpan& span) {
  PivotSpan copy = span;
  std::uint8_t* const data = arena_room(arena, span.bytes);
  std::memcpy(data, span.data, span.bytes);
  copy.data = data;
  return copy;
}

void check_pivot_room(const DensePivotStore& store) {
  if (store.pivots.size() == store.pivots.capacity()) {
    throw std::logic_error("more pivots than the store has room for");
  }
}

void order_pivots(DensePivotStore& store, const std::vector<std::uint32_t>& leading_rows) {
  const std::size_t n = store.pivots.size();
  // Spans are gathered in a separate list because writing in place would overwrite some not yet
  // moved. If pivots 0, 1, 2 lead rows 4, 7, 9 and leading_rows is 9, 4, the new order is 2, 0, 1,
  // and pivot_of maps 9 to 0, 4 to 1 and 7 to 2. The rows must be distinct: a repeat would take a
  // second place and push another pivot out.
  std::vector<PivotSpan> spans;
  spans.reserve(n);
  std::vector<bool> placed(n, false);
  for (const std::uint32_t row : leading_rows) {
    const std::uint32_t p = store.pivot_of[row];
    spans.push_back(store.pivots[p]);
    placed[p] = true;
  }
  for (std::size_t p = 0; p < n; ++p) {
    if (!placed[p]) spans.push_back(store.pivots[p]);
  }
  PivotSpan* out = store.pivots.data();
  for (std::size_t p = 0; p < n; ++p) {
    out[p] = spans[p];
    store.pivot_of[spans[p].first_row] = static_cast<std::uint32_t>(p);
  }
}

}  // namespace conirank
