// Runs one case on the dense or the plain path and prints one line of figures: the result
// counts and fingerprints, the seconds of each phase, the peak resident memory, and with
// --stats the work of the reductions.
//
//   conirank_case_bench m t [--path dense|plain] [--folds auto|off|on] [--stats]
//                           [--max-pivot-nonzeros N] [--max-support N] [--max-seconds S]
//
// --folds says where the dense path folds the fingerprints (a second thread or the walk's own);
// cpu_s is the processor time of the whole process, all threads.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "columns/monomials.hpp"
#include "rank/case_walk.hpp"
#include "rank/dense_reduce.hpp"
#include "rank/fingerprint.hpp"
#include "rank/run_case.hpp"

using namespace conirank;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr
        << "usage: conirank_case_bench m t [--path dense|plain] [--folds auto|off|on] "
           "[--threads N] [--stats] [--max-pivot-nonzeros N] [--max-support N] [--max-seconds S]\n";
    return 2;
  }
  const int m = std::atoi(argv[1]), t = std::atoi(argv[2]);
  Limits limits;
  WalkOptions options;
  ReductionStats stats;
  bool want_stats = false;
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
    } else if (arg == "--stats") {
      want_stats = true;
    } else if (arg == "--max-pivot-nonzeros") {
      limits.max_pivot_nonzeros = std::strtoull(value, nullptr, 10);
      ++a;
    } else if (arg == "--max-support") {
      limits.max_support = std::strtoull(value, nullptr, 10);
      ++a;
    } else if (arg == "--max-seconds") {
      limits.max_seconds = std::atof(value);
      ++a;
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  if (want_stats) options.stats = &stats;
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
      std::printf(
          " reductions=%llu steps=%llu sum_pivot_len=%llu sum_column_len=%llu longest_pivot=%llu "
          "scanned_bytes=%llu gathered_bytes=%llu pivot_windows=%llu stored_windows=%llu "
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
          static_cast<unsigned long long>(stats.guessed_leads),
          static_cast<unsigned long long>(stats.waits),
          static_cast<unsigned long long>(stats.sleeps), 1e-9 * static_cast<double>(stats.wait_ns),
          1e-9 * static_cast<double>(stats.front_ns), 1e-9 * static_cast<double>(stats.raw_fold_ns),
          1e-9 * static_cast<double>(stats.echelon_fold_ns));
    }
    std::printf("\n");
  } catch (const std::exception& e) {
    std::cerr << "ERROR " << e.what() << "\n";
    return 1;
  }
  return 0;
}
