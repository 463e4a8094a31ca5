// What a checkpoint costs against the disk and the pivot store: walks one case on one thread
// until its pivot guard stops it, then writes the checkpoint of that store reps times in the
// folder given (each write with its read-back check), each followed by a dd-like write of as
// many bytes (8 MiB blocks from memory, then fsync) to a file beside it, and reads it back as
// a resume would. Prints one line of figures per repetition and one of the case:
//
//   conirank_checkpoint_bench m t pivots folder [reps]
//
// case: the build of what a resume rebuilds from (m, t) (both factor tables, the row
// numbering, the sorted tables; build_s, on 1 thread) and the bytes it holds, beside the
// checkpoint's bytes and the pivot store's (windows, spans, row-to-pivot table).
// rep: write_s (write_checkpoint: write, fsync, read back, rename, fsync of the folder), dd_s
// (the same bytes written and flushed), read_s (read_checkpoint with its checks).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columns/case_tables.hpp"
#include "columns/dense_assemble.hpp"
#include "columns/labels.hpp"
#include "columns/row_index.hpp"
#include "rank/checkpoint/checkpoint.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/walks/dense_walk.hpp"

using namespace conirank;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes bytes bytes to path in 8 MiB blocks and flushes them to disk, as dd bs=8M conv=fsync.
double dd_write(const std::string& path, std::uint64_t bytes) {
  const std::size_t block = std::size_t{8} << 20;
  std::vector<std::uint8_t> buffer(block, 0x5a);
  const Clock::time_point start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, bytes - done));
    if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::fsync(fd);
  ::close(fd);
  const double s = since(start);
  ::unlink(path.c_str());
  return s;
}

template <class T>
std::uint64_t vector_bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: conirank_checkpoint_bench m t pivots folder [reps]\n");
    return 2;
  }
  const std::int32_t m = std::atoi(argv[1]);
  const std::int32_t t = std::atoi(argv[2]);
  Limits limits;
  limits.max_pivot_nonzeros = std::strtoull(argv[3], nullptr, 10);
  const std::string folder = argv[4];
  const int reps = argc > 5 ? std::atoi(argv[5]) : 3;

  // What a resume rebuilds.
  const Clock::time_point build_start = Clock::now();
  const CaseTables tables = build_case_tables(m);
  std::optional<RowIndex> index = build_row_index(m, t, tables.t1_table, tables.y1_table);
  if (!index) return 1;
  const SortedFactorTable t1_sorted = sort_factors(tables.t1_table);
  const SortedFactorTable y1_sorted = sort_factors(tables.y1_table);
  const double build_s = since(build_start);
  std::uint64_t table_bytes = 0;
  for (const FactorTable* table : {&tables.t1_table, &tables.y1_table}) {
    for (const auto& layer : table->products) {
      for (const auto& row : layer) {
        for (const Poly& p : row) table_bytes += vector_bytes(p);
      }
    }
  }
  for (const SortedFactorTable* table : {&t1_sorted, &y1_sorted}) {
    for (const auto& layer : table->products) {
      for (const auto& row : layer) {
        for (const SortedFactor& f : row) {
          table_bytes += vector_bytes(f.by_base0) + vector_bytes(f.by_base1);
        }
      }
    }
  }
  const std::uint64_t index_bytes =
      vector_bytes(index->keys) + vector_bytes(index->cells) + vector_bytes(index->lines);

  // The walk on one thread up to the guard's stop, the cut before the column it refused.
  RankResult r;
  r.raw_hash = kFingerprintSeed;
  r.echelon_hash = kFingerprintSeed;
  r.layer_columns.assign(static_cast<std::size_t>(m / 3) + 1, 0);
  DenseWalkState state = make_dense_walk_state(*index, t1_sorted, y1_sorted, FoldThread::automatic,
                                               r.raw_hash, r.echelon_hash);
  const Clock::time_point walk_start = Clock::now();
  for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
    const bool empty = !dense_column_step(state, m, i, j, monomial, limits, r);
    if (!r.completed) return false;
    return commit_column(r, limits, {}, ColumnEnd{i, empty, r.peak_support, false}, 0.0);
  });
  finish_dense_walk(state, r);
  const double walk_s = since(walk_start);

  WalkCut cut;
  cut.m = m;
  cut.t = t;
  cut.limits = limits;
  cut.result = r;
  cut.seconds = walk_s + build_s;
  const BinaryIdentity binary{"bench", ""};
  std::uint64_t window_bytes = 0;
  for (std::size_t p = 0; p < state.store.pivots.size(); ++p) {
    window_bytes += state.store.pivots[p].bytes;
  }
  const std::uint64_t store_bytes = window_bytes + sizeof(PivotSpan) * state.store.pivots.size() +
                                    vector_bytes(state.store.pivot_of);
  const std::uint64_t file_bytes = checkpoint_bytes(cut, state.store, binary);
  std::printf(
      "case m=%d t=%d columns=%llu pivots=%zu entries=%llu stop=%s walk_s=%.2f build_s=%.3f "
      "table_bytes=%llu index_bytes=%llu store_bytes=%llu checkpoint_bytes=%llu "
      "size_over_store=%.3f\n",
      m, t, static_cast<unsigned long long>(r.processed_columns), state.store.pivots.size(),
      static_cast<unsigned long long>(r.pivot_nonzeros),
      r.stop_reason.empty() ? "-" : r.stop_reason.c_str(), walk_s, build_s,
      static_cast<unsigned long long>(table_bytes), static_cast<unsigned long long>(index_bytes),
      static_cast<unsigned long long>(store_bytes), static_cast<unsigned long long>(file_bytes),
      static_cast<double>(file_bytes) / static_cast<double>(store_bytes));
  std::fflush(stdout);
  // The refused column is not in the counts at the cut (its raw fold is in the fingerprint,
  // which the file's size and speed do not depend on); the cut is written as one the walk
  // went on from.
  cut.result.completed = true;
  cut.result.stop_reason.clear();
  cut.result.refused_pivot_entries = 0;

  const std::string path = folder + "/bench.ckpt";
  const CheckpointExpect expect{m, t, &index->keys, limits, binary};
  for (int k = 0; k < reps; ++k) {
    const Clock::time_point write_start = Clock::now();
    const CheckpointWrite w = write_checkpoint(path, cut, state.store, binary);
    const double write_s = since(write_start);
    if (!w.written) {
      std::fprintf(stderr, "%s\n", w.note.c_str());
      return 1;
    }
    const double dd_s = dd_write(folder + "/bench.dd", w.bytes);
    const Clock::time_point read_start = Clock::now();
    const LoadedCheckpoint loaded = read_checkpoint(path, expect);
    const double read_s = since(read_start);
    std::printf("rep %d write_s=%.3f dd_s=%.3f write_over_dd=%.2f read_s=%.3f mib=%.1f\n", k,
                write_s, dd_s, write_s / dd_s, read_s, static_cast<double>(w.bytes) / (1 << 20));
    std::fflush(stdout);
  }
  return 0;  // the checkpoint stays, for bench/checkpoint.sh's dd
}
