// The reducing part of a rank in the walk across MPI ranks: the one pivot store of the rank
// (RankStore), the part of the walk of each of its threads (Stage), and the walk of the rank's
// reducing worker, whose engine (in the source beside this header) takes the columns of the
// rank's blocks and reduces them on a pool of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "rank/kernels/dense_reduce.hpp"
#include "rank/mpi/mpi_blocks.hpp"
#include "rank/mpi/mpi_messages.hpp"
#include "rank/mpi/mpi_walk.hpp"
#include "rank/mpi/mpi_workers.hpp"
#include "rank/walks/fold_worker.hpp"

namespace conirank::mpi_detail {

// The bytes of a column message with its windows: the header, the windows and the slack the
// kernels may read past them.
inline std::size_t column_message_bytes(const ColumnHeader& h) {
  return sizeof h + std::size_t{h.bytes} + kSpanSlack;
}

// The pivots a rank stores, one store for all its threads: each publishes the pivots it makes,
// one at a time under the lock, and reads everyone's.
struct RankStore {
  DensePivotStore store;
  std::mutex publish;
  // The walk position of each stored pivot's column, by pivot, under the lock: a checkpoint
  // writes only the pivots of the columns before its cut.
  std::vector<std::uint64_t> columns;
  // The arenas of the threads that have ended, under the lock: the windows of their pivots stay
  // in the store for the rest of the walk (the checkpoint at its end reads them).
  std::vector<PivotArena> kept_arenas;

  explicit RankStore(std::uint64_t rows) : store(make_dense_pivot_store(rows)) {}
};

// One thread's part of a walk: who it works for, the column it packs or reduces (in acc), and
// its arena of pivot windows.
struct Stage {
  const Blocks& blocks;
  const Workers& workers;
  std::size_t self = 0;  // the worker it belongs to
  RankStore& shared;
  DensePivotStore& store;
  PivotArena arena;  // the windows of the pivots this thread stores
  std::vector<std::uint8_t> acc;
  std::vector<std::uint8_t> packing;  // room to pack a column's windows in
  // When the walk records its steps: those of the last reduction, and every step this thread
  // took, as step keys (step_key).
  std::vector<std::uint32_t> step_words;
  std::vector<std::uint64_t> step_keys;
  RankReport report;
  ReductionStats stats;

  Stage(const Blocks& b, const Workers& w, std::size_t worker, RankStore& rank_store)
      : blocks(b),
        workers(w),
        self(worker),
        shared(rank_store),
        store(rank_store.store),
        acc(make_accumulator(store)) {
    report.worker = self;
    report.rank = static_cast<std::uint64_t>(workers.places[self].rank);
    report.thread = static_cast<std::uint64_t>(workers.places[self].slot);
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // The windows this thread stored outlive it, in the rank's store.
  ~Stage() {
    if (arena.arenas.empty()) return;
    const std::lock_guard<std::mutex> lock(shared.publish);
    shared.kept_arenas.push_back(std::move(arena));
  }

  MPI_Comm comm() const { return workers.comm(self); }
  MPI_Comm window_comm() const { return workers.window_comm(self); }

  // Packs the column in acc, bound for block, as windows after a ColumnHeader into out,
  // clearing acc. out holds the message's bytes and little more: the windows are packed in this
  // thread's room for the largest column and copied out, so that a column on its way costs its
  // windows, not the room packing needs (twice that at worst).
  void pack_column(std::uint64_t column, std::size_t block, std::size_t target,
                   const ColumnState& state, std::vector<std::uint8_t>& out) {
    const std::size_t room = sizeof(ColumnHeader) + window_pack_room(state.count);
    if (packing.size() < room) packing.resize(room);
    ColumnHeader h;
    h.column = column;
    h.count = state.count;
    h.peak = state.peak;
    h.lead = state.lead;
    h.block = static_cast<std::uint32_t>(block);
    h.target = static_cast<std::uint32_t>(target);
    h.sender = target == block ? -1 : workers.places[self].rank;
    h.windows = pack_windows(acc.data(), store.layout.half, state.lead, state.hi, state.count, 1,
                             packing.data() + sizeof(ColumnHeader), h.bytes, h.last_row);
    std::memcpy(packing.data(), &h, sizeof h);
    const std::size_t n = column_message_bytes(h);
    if (out.capacity() > 2 * n + kKeptBufferBytes) out = {};
    out.assign(packing.begin(), packing.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // The header of a column message, checked against the case; windows: whether the windows
  // follow it, else it is a PassingHeader alone.
  ColumnHeader column_header(const std::vector<std::uint8_t>& bytes, bool windows) const {
    const ColumnHeader h = windows ? read_header<ColumnHeader>(bytes)
                                   : from_passing_part(read_header<PassingHeader>(bytes));
    const std::size_t size = windows ? column_message_bytes(h) : sizeof(PassingHeader);
    if (bytes.size() != size || (windows && (h.count == 0 || h.lead > h.last_row)) ||
        h.lead >= store.pivot_of.size() || h.last_row >= store.pivot_of.size() ||
        h.block > h.target || h.target >= blocks.count() || blocks.host(h.block) != self ||
        blocks.block_of(h.lead) != h.target) {
      throw std::logic_error("a column message does not fit the case");
    }
    return h;
  }

  // Puts a column packed by pack_column into the (clean) accumulator; returns its state.
  ColumnState unpack_column(const ColumnHeader& h, const std::vector<std::uint8_t>& bytes) {
    PivotSpan span;
    span.data = bytes.data() + sizeof h;
    span.windows = h.windows;
    span.bytes = h.bytes;
    span.size = static_cast<std::uint32_t>(h.count);
    span.first_row = h.lead;
    span.last_row = h.last_row;
    // 0 - 4 c = c: the column's coefficients land in the clean accumulator as they were.
    subtract_pivot(acc.data(), span, 4);
    return ColumnState{h.count, h.lead, h.last_row, h.peak};
  }

  // Makes the column in acc (its leading row in a block of this rank, without a pivot) a pivot
  // of this rank; column: its walk position. Returns its windows in the store (which stay there
  // for the walk).
  PivotSpan store_pivot(const ColumnState& state, std::uint64_t column) {
    const PivotSpan span = pack_new_pivot(arena, store.layout, acc.data(), state, nullptr, &stats);
    {
      const std::lock_guard<std::mutex> lock(shared.publish);
      check_pivot_room(store);
      shared.columns.push_back(column);
      publish_pivot(store, span);
    }
    report.pivots += 1;
    report.pivot_entries += span.size;
    report.pivot_bytes += span.bytes;
    return span;
  }
};

// The walk of this rank's reducing worker self, on threads reducing threads; its failure goes
// to the driver. Returns early, its threads stopped, once the walk is given up on this rank.
void reduce_or_report(const WalkCommand& command, const Blocks& blocks, const Workers& workers,
                      std::size_t self, RankStore& rank_store, int threads);

// Gives up the walk on this rank (the driver beside the reducing worker failed, and the job
// will be aborted): the worker stops calling MPI and its threads end, whatever it was waiting
// for. Flags kept for the rest of the process.
void abandon_walk();
bool walk_abandoned();

}  // namespace conirank::mpi_detail
