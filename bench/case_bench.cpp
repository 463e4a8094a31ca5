// Runs one case on the dense or the plain path and prints one line of figures: the result
// counts and fingerprints, the seconds of each phase, the peak resident memory, and with
// --stats the work of the reductions.
//
//   conirank_case_bench m t [--path dense|plain] [--folds auto|off|on] [--threads N] [--stats]
//                           [--floor] [--max-pivot-nonzeros N] [--max-support N]
//                           [--max-seconds S] [--batch K]
//
// --folds says where the one-thread dense walk folds the fingerprints (a second thread or the
// walk's own); --threads is the walk's thread count (1 unless given; 0: the tool's default);
// --batch K has the walk on one thread reduce K consecutive columns at once, 0 one at a time,
// by default its default batch (with --stats, batch_passes and batch_pass_windows are the pivot
// passes and the windows they read, against steps and pivot_windows, the steps and windows of
// the columns reduced one by one; on several walk threads, worker_ms is each worker's time in
// milliseconds split as busy/assemble/reduce/pack/idle/front_wait/front/commit and, of idle, the
// sleeps with the window full and with the next slot held by the folds,
// busy/.../commit/sleep_window/sleep_folds, the workers separated by commas: see WorkerTimes).
// cpu_s is the processor time of the whole process, all threads. --floor (with the dense path) adds
// the fingerprint floor: the seconds that folding the case's two streams alone takes, the raw one
// (as many entries as the assembled columns have) and the echelon one (as many as the stored
// pivots have), each on a thread of its own side by side, with row keys of the case's own rows:
// no walk on any number of threads can end sooner.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "charts/chart.hpp"
#include "columns/factors.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"
#include "rank/case/run_case.hpp"
#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/fold_kernel.hpp"
#include "rank/walks/case_walk.hpp"
#include "rank/walks/parallel_walk.hpp"

using namespace conirank;

namespace {

// Folds entries entries as a column or pivot stream folds them, returning the fold so that
// nothing is optimised away. The rows come in runs of run entries on every other row from a
// random start, as the entries of the case's columns and pivots mostly do, with coefficients
// 1..4.
std::uint64_t fold_stream(const std::vector<std::uint64_t>& keys, std::uint64_t entries,
                          std::uint64_t run, std::uint64_t seed) {
  std::vector<std::uint32_t> words(std::size_t{1} << 20);
  std::uint64_t x = seed, row = 0;
  for (std::size_t u = 0; u < words.size(); ++u) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    row = u % std::max<std::uint64_t>(run, 1) == 0 ? (x >> 33) % keys.size() : row + 2;
    if (row >= keys.size()) row -= keys.size() & ~std::uint64_t{1};
    words[u] = static_cast<std::uint32_t>(row % keys.size()) << 2 |
               static_cast<std::uint32_t>(x >> 13 & 3);
  }
  // Each run folds as a pivot does: its leading key and its length, then its entries.
  const std::uint64_t piece = std::clamp<std::uint64_t>(run, 1, words.size());
  std::uint64_t h = kFingerprintSeed;
  for (std::uint64_t done = 0, at = 0; done < entries;) {
    if (at + piece > words.size()) at = 0;
    const std::uint64_t n = std::min(piece, entries - done);
    h = fold_pivot_head(h, keys[words[at] >> 2], n);
    h = fold_entry_words(h, keys.data(), words.data() + at, n);
    done += n;
    at += n;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: conirank_case_bench m t [--path dense|plain] [--folds auto|off|on] "
                 "[--threads N] [--stats] [--floor] [--max-pivot-nonzeros N] [--max-support N] "
                 "[--max-seconds S] [--batch K]\n";
    return 2;
  }
  const int m = std::atoi(argv[1]), t = std::atoi(argv[2]);
  Limits limits;
  WalkOptions options;
  ReductionStats stats;
  BatchStats batch_stats;
  WalkWaits waits;
  bool want_stats = false;
  bool want_floor = false;
  for (int a = 3; a < argc; ++a) {
    const std::string arg = argv[a];
    const char* value = a + 1 < argc ? argv[a + 1] : "";
    if (arg == "--path") {
      options.path = std::string(value) == "plain" ? ReductionPath::plain : ReductionPath::dense;
      ++a;
    } else if (arg == "--folds") {
      const std::string v = value;
      options.fold_thread = v == "off"  ? FoldThread::off
                            : v == "on" ? FoldThread::on
                                        : FoldThread::automatic;
      ++a;
    } else if (arg == "--threads") {
      options.threads = static_cast<unsigned>(std::atoi(value));
      ++a;
    } else if (arg == "--floor") {
      want_floor = true;
      want_stats = true;
    } else if (arg == "--stats") {
      want_stats = true;
    } else if (arg == "--max-pivot-nonzeros") {
      limits.max_pivot_nonzeros = std::strtoull(value, nullptr, 10);
      ++a;
    } else if (arg == "--max-support") {
      limits.max_support = std::strtoull(value, nullptr, 10);
      ++a;
    } else if (arg == "--batch") {
      options.batch_columns = static_cast<std::uint32_t>(std::atoi(value));
      ++a;
    } else if (arg == "--max-seconds") {
      limits.max_seconds = std::atof(value);
      ++a;
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  if (want_stats) {
    options.stats = &stats;
    options.batch_stats = &batch_stats;
    options.waits = &waits;
  }
  try {
    validate_case(m, t);
    const auto expected = static_cast<std::int64_t>(expected_column_count(m, t));
    const auto start = std::chrono::steady_clock::now();
    const RankResult r = walk_case(m, t, expected, limits, {}, options);
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "case=%d,%d path=%s columns=%llu rank=%llu pivot_nonzeros=%llu peak_support=%llu "
        "build_s=%.6f prepare_s=%.6f elimination_s=%.6f cpu_s=%.3f peak_rss_kb=%ld raw_hash=%s "
        "echelon_hash=%s verdict=%s",
        m, t, options.path == ReductionPath::plain ? "plain" : "dense",
        static_cast<unsigned long long>(r.processed_columns),
        static_cast<unsigned long long>(r.rank), static_cast<unsigned long long>(r.pivot_nonzeros),
        static_cast<unsigned long long>(r.peak_support), r.build_seconds,
        total - r.build_seconds - r.elimination_seconds, r.elimination_seconds,
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec),
        usage.ru_maxrss, hex64(r.raw_hash).c_str(), hex64(r.echelon_hash).c_str(),
        decide_verdict(r, expected));
    if (!r.completed) std::printf(" stop_reason=%s", r.stop_reason.c_str());
    if (want_stats) {
      std::printf(" case_rows=%llu", static_cast<unsigned long long>(r.case_rows));
      std::printf(
          " reductions=%llu steps=%llu sum_pivot_len=%llu sum_column_len=%llu longest_pivot=%llu "
          "scanned_bytes=%llu gathered_bytes=%llu pivot_windows=%llu stored_windows=%llu "
          "pivot_bytes=%llu stored_bytes=%llu pivot_read_gb_s=%.2f "
          "guessed_leads=%llu waits=%llu sleeps=%llu wait_s=%.3f front_s=%.3f raw_fold_s=%.3f "
          "echelon_fold_s=%.3f",
          static_cast<unsigned long long>(stats.reductions),
          static_cast<unsigned long long>(stats.steps),
          static_cast<unsigned long long>(stats.pivot_entries),
          static_cast<unsigned long long>(stats.column_entries),
          static_cast<unsigned long long>(stats.longest_pivot),
          static_cast<unsigned long long>(stats.scanned_bytes),
          static_cast<unsigned long long>(stats.gathered_bytes),
          static_cast<unsigned long long>(stats.pivot_windows),
          static_cast<unsigned long long>(stats.stored_windows),
          static_cast<unsigned long long>(stats.pivot_bytes),
          static_cast<unsigned long long>(stats.stored_bytes),
          r.elimination_seconds > 0
              ? 1e-9 * static_cast<double>(stats.pivot_bytes) / r.elimination_seconds
              : 0.0,
          static_cast<unsigned long long>(stats.guessed_leads),
          static_cast<unsigned long long>(stats.waits),
          static_cast<unsigned long long>(stats.sleeps), 1e-9 * static_cast<double>(stats.wait_ns),
          1e-9 * static_cast<double>(stats.front_ns), 1e-9 * static_cast<double>(stats.raw_fold_ns),
          1e-9 * static_cast<double>(stats.echelon_fold_ns));
      if (!waits.workers.empty()) {
        std::printf(" worker_ms=");
        const auto ms = [](std::uint64_t ns) {
          return static_cast<unsigned long long>(ns / 1000000);
        };
        for (std::size_t w = 0; w < waits.workers.size(); ++w) {
          const WorkerTimes& x = waits.workers[w];
          std::printf("%s%llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu", w == 0 ? "" : ",",
                      ms(x.busy_ns), ms(x.assemble_ns), ms(x.reduce_ns), ms(x.pack_ns),
                      ms(x.idle_ns), ms(x.front_wait_ns), ms(x.front_ns), ms(x.commit_ns),
                      ms(x.sleep_window_ns), ms(x.sleep_folds_ns));
        }
      }
      if (options.batch_columns > 0 && options.threads == 1) {
        std::printf(
            " batch=%u batch_columns=%llu accumulator_bytes=%llu batch_passes=%llu "
            "batch_pass_windows=%llu batch_rounds=%llu batch_sweep_s=%.3f batch_pack_s=%.3f "
            "batch_assemble_s=%.3f assembled_entries=%llu",
            options.batch_columns, static_cast<unsigned long long>(batch_stats.columns),
            static_cast<unsigned long long>(batch_stats.accumulator_bytes),
            static_cast<unsigned long long>(batch_stats.passes),
            static_cast<unsigned long long>(batch_stats.pass_windows),
            static_cast<unsigned long long>(batch_stats.rounds),
            1e-9 * static_cast<double>(batch_stats.sweep_ns),
            1e-9 * static_cast<double>(batch_stats.pack_ns),
            1e-9 * static_cast<double>(batch_stats.assemble_ns),
            static_cast<unsigned long long>(stats.assembled_entries));
      }
    }
    if (want_floor && options.path == ReductionPath::dense) {
      const FactorTable t1 = build_factors(chart_T1(), m, {}, default_walk_threads());
      const FactorTable y1 = build_factors(chart_Y1(), m, {}, default_walk_threads());
      const std::optional<RowIndex> index = build_row_index(m, t, t1, y1);
      if (index) {
        double raw_s = 0, echelon_s = 0;
        std::uint64_t raw = 0, echelon = 0;
        const auto timed = [](double& seconds, std::uint64_t& h, const RowIndex& ix,
                              std::uint64_t n, std::uint64_t run, std::uint64_t seed) {
          const auto from = std::chrono::steady_clock::now();
          h = fold_stream(ix.keys, n, run, seed);
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        };
        const std::uint64_t columns = std::max<std::uint64_t>(r.processed_columns, 1);
        const std::uint64_t pivots = std::max<std::uint64_t>(r.rank, 1);
        std::thread other(timed, std::ref(raw_s), std::ref(raw), std::cref(*index),
                          stats.assembled_entries, stats.assembled_entries / columns, 1);
        timed(echelon_s, echelon, *index, r.pivot_nonzeros, r.pivot_nonzeros / pivots, 2);
        other.join();
        std::printf(
            " raw_entries=%llu floor_raw_s=%.3f floor_echelon_s=%.3f floor_s=%.3f floor_check=%llx",
            static_cast<unsigned long long>(stats.assembled_entries), raw_s, echelon_s,
            std::max(raw_s, echelon_s), static_cast<unsigned long long>(raw ^ echelon));
      }
    }
    std::printf("\n");
  } catch (const std::exception& e) {
    std::cerr << "ERROR " << e.what() << "\n";
    return 1;
  }
  return 0;
}
