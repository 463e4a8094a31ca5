#include "rank/fast_eliminate.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "poly/field.hpp"
#include "rank/fingerprint.hpp"

namespace conirank {

namespace {

// Accumulator bytes past the last row, so that the leading-row scan may read eight at a time.
constexpr std::size_t kPadding = 64;
// Entries per pivot arena; a longer pivot gets an arena of its own size.
constexpr std::size_t kChunkEntries = std::size_t{1} << 22;

// kStep[x][4 * old + (p - 1)]: the new coefficient (old + x * p) mod 5 in the low 32 bits and
// one more than the change of the nonzero count in the high 32 bits, so that summing the words
// of a pass gives the count change as (sum >> 32) - entries.
struct StepTable {
  std::uint64_t word[5][20];
};

constexpr StepTable make_step_table() {
  StepTable t{};
  for (std::uint64_t x = 0; x < 5; ++x) {
    for (std::uint64_t old = 0; old < 5; ++old) {
      for (std::uint64_t p = 1; p <= 4; ++p) {
        const std::uint64_t now = (old + x * p) % 5;
        const std::uint64_t up = 1 + (now != 0 ? 1 : 0) - (old != 0 ? 1 : 0);
        t.word[x][4 * old + p - 1] = now | up << 32;
      }
    }
  }
  return t;
}

constexpr StepTable kStep = make_step_table();

std::uint32_t* arena_room(FastPivotStore& store, std::size_t n) {
  if (store.chunk_room < n) {
    const std::size_t size = std::max(kChunkEntries, n);
    // Left uninitialised: pages of an arena become resident only when pivots are written.
    store.chunks.emplace_back(new std::uint32_t[size]);
    store.chunk_next = store.chunks.back().get();
    store.chunk_room = size;
  }
  std::uint32_t* out = store.chunk_next;
  store.chunk_next += n;
  store.chunk_room -= n;
  return out;
}

// acc = acc - c * P on P's rows; returns the change of the nonzero count.
inline std::int64_t subtract_pivot(std::uint8_t* acc, const PivotSpan& P, std::uint8_t c) {
  const std::uint64_t* step = kStep.word[5 - c];
  const std::uint32_t* e = P.entries;
  const std::uint32_t n = P.size;
  std::uint64_t sum = 0;
#pragma GCC unroll 4
  for (std::uint32_t u = 0; u < n; ++u) {
    const std::uint32_t word = e[u];
    std::uint8_t* a = acc + (word >> 2);
    const std::uint64_t t = step[4u * *a + (word & 3u)];
    *a = static_cast<std::uint8_t>(t);
    sum += t;
  }
  return static_cast<std::int64_t>(sum >> 32) - static_cast<std::int64_t>(n);
}

// The first nonzero row after from (one exists at or below the column's last row).
inline std::uint32_t next_nonzero(const std::uint8_t* acc, std::uint32_t from) {
  std::uint32_t r = from;
  while (true) {
    std::uint64_t w;
    std::memcpy(&w, acc + r, 8);
    if (w != 0) return r + (static_cast<std::uint32_t>(__builtin_ctzll(w)) >> 3);
    r += 8;
  }
}

}  // namespace

FastPivotStore make_fast_pivot_store(std::size_t rows, std::int64_t expected_columns) {
  FastPivotStore store;
  store.acc.assign(rows + kPadding, 0);
  store.pivot_of.assign(rows, kNoPivot);
  store.pivots.reserve(static_cast<std::size_t>(std::max<std::int64_t>(expected_columns, 0)));
  return store;
}

ReduceOutcome reduce_dense_column(FastPivotStore& store, const std::vector<std::uint64_t>& row_keys,
                                  std::uint64_t count, std::uint32_t lead, std::uint32_t hi,
                                  const Limits& limits, RankResult& result, ReductionStats* stats) {
  std::uint8_t* acc = store.acc.data();
  if (stats) stats->reductions += 1;
  while (true) {
    if (count > result.peak_support) result.peak_support = count;
    if (count > limits.max_support) {
      std::memset(acc + lead, 0, hi - lead + 1);
      result.completed = false;
      result.stop_reason = "column_support_limit";
      return ReduceOutcome::support_limit;
    }
    const std::uint32_t p = store.pivot_of[lead];
    if (p == kNoPivot) break;
    const PivotSpan& P = store.pivots[p];
    if (stats) {
      stats->steps += 1;
      stats->pivot_entries += P.size;
      stats->column_entries += count;
      stats->longest_pivot = std::max<std::uint64_t>(stats->longest_pivot, P.size);
    }
    count = static_cast<std::uint64_t>(static_cast<std::int64_t>(count) +
                                       subtract_pivot(acc, P, acc[lead]));
    hi = std::max(hi, P.entries[P.size - 1] >> 2);
    if (count == 0) return ReduceOutcome::reduced_to_zero;
    const std::uint32_t next = next_nonzero(acc, lead + 1);
    if (stats) stats->scanned_bytes += next - lead;
    lead = next;
  }

  // A new pivot of count entries, normalised by the inverse of its leading coefficient.
  const std::uint8_t v = inv5(acc[lead]);
  const std::uint64_t s = count;
  if (result.pivot_nonzeros + s > limits.max_pivot_nonzeros ||
      result.pivot_nonzeros + s < result.pivot_nonzeros) {
    std::memset(acc + lead, 0, hi - lead + 1);
    result.completed = false;
    result.stop_reason = "pivot_memory_guard";
    return ReduceOutcome::pivot_memory_guard;
  }
  std::uint32_t* out = arena_room(store, s);
  std::size_t w = 0;
  for (std::uint32_t r = lead; w < s; r += 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, acc + r, 8);
    while (bytes != 0) {
      const unsigned b = static_cast<unsigned>(__builtin_ctzll(bytes)) >> 3;
      const std::uint32_t row = r + b;
      out[w++] = row << 2 | (static_cast<std::uint32_t>(acc[row] * v % 5) - 1);
      acc[row] = 0;
      bytes &= ~(std::uint64_t{0xFF} << (8 * b));
    }
  }
  if (stats) stats->gathered_bytes += hi - lead + 1;

  result.pivot_nonzeros += s;
  std::uint64_t h = result.echelon_hash;
  h = fold_u64(h, row_keys[lead]);
  h = fold_u64(h, s);
  for (std::size_t u = 0; u < s; ++u) {
    h = fold_u64(h, row_keys[out[u] >> 2]);
    h = fold_small(h, (out[u] & 3u) + 1);
  }
  result.echelon_hash = h;
  store.pivot_of[lead] = static_cast<std::uint32_t>(store.pivots.size());
  result.pivot_rows_in_column_order.push_back(row_keys[lead]);
  store.pivots.push_back(PivotSpan{out, static_cast<std::uint32_t>(s)});
  result.rank += 1;
  return ReduceOutcome::new_pivot;
}

ReduceOutcome reduce_column_fast(const SparseColumn& C, const std::vector<std::uint64_t>& row_keys,
                                 const Limits& limits, RankResult& result, FastPivotStore& store) {
  std::vector<std::uint32_t> rows;
  rows.reserve(C.size());
  for (const ColumnEntry& e : C) {
    const auto it = std::lower_bound(row_keys.begin(), row_keys.end(), e.key);
    if (it == row_keys.end() || *it != e.key) {
      throw std::logic_error("column key outside the dense row numbering");
    }
    rows.push_back(static_cast<std::uint32_t>(it - row_keys.begin()));
  }
  for (std::size_t u = 0; u < C.size(); ++u) store.acc[rows[u]] = C[u].coeff;
  return reduce_dense_column(store, row_keys, C.size(), rows.front(), rows.back(), limits, result);
}

SparseColumn fast_pivot_column(const FastPivotStore& store,
                               const std::vector<std::uint64_t>& row_keys, std::size_t n) {
  const PivotSpan& P = store.pivots[n];
  SparseColumn out;
  out.reserve(P.size);
  for (std::uint32_t u = 0; u < P.size; ++u) {
    out.push_back(ColumnEntry{row_keys[P.entries[u] >> 2],
                              static_cast<std::uint8_t>((P.entries[u] & 3u) + 1)});
  }
  return out;
}

}  // namespace conirank
