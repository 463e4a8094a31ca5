#include "rank/case/run_case.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "columns/case_range.hpp"
#include "columns/monomials.hpp"
#include "rank/case/memory_room.hpp"
#include "rank/case/stop_notes.hpp"
#include "rank/case/usable_memory.hpp"
#include "rank/case/whole_case.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/outputs/certificate.hpp"
#include "rank/outputs/checkpoint_signals.hpp"
#include "rank/outputs/dependency_export.hpp"
#include "rank/outputs/output_file.hpp"
#include "rank/outputs/shown_name.hpp"
#include "rank/walks/case_walk.hpp"

namespace conirank {

namespace {

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace

std::string progress_line(const RankResult& r, std::int32_t layer, double elapsed) {
  // The key "q" carries the layer index of the column, not floor(m/3).
  return "PROGRESS columns=" + std::to_string(r.processed_columns) +
         " rank=" + std::to_string(r.rank) + " q=" + std::to_string(layer) +
         " pivot_nonzeros=" + std::to_string(r.pivot_nonzeros) +
         " peak_support=" + std::to_string(r.peak_support) + " seconds=" + fixed(elapsed, 3) + "\n";
}

std::string result_line(const RankResult& r, const std::string& verdict) {
  return "RESULT processed_columns=" + std::to_string(r.processed_columns) +
         " rank=" + std::to_string(r.rank) + " nullity=" + std::to_string(nullity(r)) +
         " zero_columns=" + std::to_string(r.zero_columns) +
         " peak_support=" + std::to_string(r.peak_support) +
         " pivot_nonzeros=" + std::to_string(r.pivot_nonzeros) +
         " build_seconds=" + fixed(r.build_seconds, 6) +
         " elimination_seconds=" + fixed(r.elimination_seconds, 6) +
         " raw_hash=" + hex64(r.raw_hash) + " echelon_hash=" + hex64(r.echelon_hash) +
         " completed=" + (r.completed ? "yes" : "no") + " verdict=" + verdict + "\n";
}

void note_pivot_guard(std::uint64_t max_pivot_nonzeros, WalkOptions& options) {
  const std::string note = pivot_guard_note(max_pivot_nonzeros, usable_memory().bytes);
  if (!note.empty()) std::cerr << note;
  options.built = [max_pivot_nonzeros](std::uint64_t rows, unsigned threads) {
    const std::string built_note = built_case_guard_note(max_pivot_nonzeros, rows, threads);
    if (!built_note.empty()) std::cerr << built_note;
  };
}

void validate_case(std::int32_t m, std::int32_t t) {
  if (m < 1 || t < 1 || static_cast<std::int64_t>(t) > 3 * static_cast<std::int64_t>(m)) {
    throw std::runtime_error("invalid (m,t)");
  }
}

namespace {

// Refuses the checkpoint to resume from unless its header fits the case, the limits and the
// program and every section is whole: before the CASE line, so that a refusal is the run's one
// line. (The rows it numbers are checked once the case is built.)
void check_resume(std::int32_t m, std::int32_t t, const Limits& limits,
                  const CheckpointSettings& checkpoints) {
  const std::string& path = checkpoints.resume_path;
  check_checkpoint_header(path, CheckpointExpect{m, t, nullptr, limits, checkpoints.binary});
  const std::string reason = check_checkpoint_file(path);
  if (!reason.empty()) {
    throw CheckpointRefused("checkpoint refused: " + shown_name(path) + ": " + reason);
  }
}

// The NOTE of a walk stopped by a limit with its checkpoint at the stop: how to go on.
std::string resume_note(std::int32_t m, std::int32_t t, const CheckpointSettings& checkpoints) {
  const std::string file = shown_name(checkpoints.path);
  return "NOTE the checkpoint " + file +
         " holds the walk at its stop: to go on from there, run conirank --case " +
         std::to_string(m) + " " + std::to_string(t) + " --resume " + file + " --checkpoint " +
         file + " with the larger limit and the other options as before\n";
}

}  // namespace

int run_case(std::int32_t m, std::int32_t t, const Limits& limits,
             const std::string& certificate_path, const MatrixExport& exports, unsigned threads,
             DenseWalker walker, const std::string& dependencies_path,
             CheckpointSettings* checkpoints) {
  validate_case(m, t);
  if (checkpoints && checkpoints->path.empty() && checkpoints->resume_path.empty()) {
    checkpoints = nullptr;
  }
  if (checkpoints && !checkpoints->resume_path.empty()) check_resume(m, t, limits, *checkpoints);
  // From here on SIGUSR1, SIGTERM and SIGINT ask the walk for a checkpoint.
  if (checkpoints && !checkpoints->path.empty()) take_checkpoint_signals();
  const WideCount wide_expected = expected_column_count(m, t);
  std::cout << "CASE m=" + std::to_string(m) + " t=" + std::to_string(t) +
                   " expected_columns=" + to_decimal(wide_expected) +
                   " field=F_5 full_coupled=yes symmetry_decomposition=no\n";
  std::cout.flush();
  // A case whose factor tables or row keys cannot fit fails here, at once, with the failure
  // its walk would reach after building the tables (see check_case_range).
  check_case_range(m);
  // So does an output that could not be written at the end of the walk.
  check_output_path(certificate_path, "cannot write certificate: ");
  check_output_path(exports.matrix_path, "cannot write matrix: ");
  check_output_path(exports.pivot_rows_path, "cannot write pivot rows: ");
  check_output_path(dependencies_path, "cannot write dependencies: ");
  check_output_path(names_path(exports.matrix_path), "cannot write matrix: ");
  check_output_path(names_path(exports.pivot_rows_path), "cannot write pivot rows: ");
  const auto expected = static_cast<std::int64_t>(wide_expected);

  WalkOptions options;
  options.threads = threads;
  options.walker = walker;
  options.checkpoints = checkpoints;
  // A walk that outgrows the memory is ended by the system with nothing written: say so first.
  // Across processes each holds its share of the pivots, so the note is for one process alone.
  // Said before the build, which may take long or itself not fit, and again with what fits
  // once the tables are built.
  if (!walker) note_pivot_guard(limits.max_pivot_nonzeros, options);
  // The exports use the tables and row numbering the walk built.
  BuiltCase built;
  const bool exporting = !exports.matrix_path.empty() || !exports.pivot_rows_path.empty();
  if (exporting) options.keep = &built;
  StepRecord record;
  if (!dependencies_path.empty()) options.record = &record;
  const RankResult r = walk_case(
      m, t, expected, limits,
      [](const RankResult& so_far, std::int32_t layer, double s) {
        std::cerr << progress_line(so_far, layer, s);
      },
      options);
  const std::string verdict = decide_verdict(r, expected);
  std::cout << result_line(r, verdict);
  std::cout.flush();
  if (!r.completed) {
    write_each_line(std::cerr,
                    stop_notes(r, limits, expected, usable_memory()) + whole_case_note(r, m, t));
    if (checkpoints && checkpoints->written_at_stop) {
      write_each_line(std::cerr, resume_note(m, t, *checkpoints));
    }
  }
  // Every output is written, then all are named at once: a signal on the way leaves each path
  // as it was.
  OutputBatch outputs;
  if (!certificate_path.empty()) {
    write_certificate(certificate_path, m, t, expected, r, verdict, limits);
  }
  try {
    export_case_matrix(m, t, r.pivot_rows_in_column_order, exports,
                       built.complete ? &built.tables : nullptr,
                       built.complete && !built.row_keys.empty() ? &built.row_keys : nullptr);
    if (!dependencies_path.empty()) {
      write_dependencies(dependencies_path, m, t, expected, r, record);
    }
  } catch (...) {
    // An export that cannot be written fails the run, but the certificate of the finished walk,
    // written before it, is kept: the walk may have taken hours.
    outputs.commit();
    throw;
  }
  outputs.commit();
  if (verdict == kVerdictProved) return 0;
  return r.completed ? 3 : 4;
}

}  // namespace conirank
