// One case (m, t) from start to end: the CASE line, the walk, the RESULT line, the certificate,
// the exports and the exit status.
#pragma once

#include <cstdint>
#include <string>

#include "rank/kernels/rank_result.hpp"
#include "rank/outputs/matrix_export.hpp"
#include "rank/walks/case_walk.hpp"

namespace conirank {

// Fails with "invalid (m,t)" unless m >= 1 and 1 <= t <= 3m.
void validate_case(std::int32_t m, std::int32_t t);

// The PROGRESS line (with its newline), whose field q is the layer index of the column just
// visited, and the RESULT line (with its newline).
std::string progress_line(const RankResult& result, std::int32_t layer, double elapsed);
std::string result_line(const RankResult& result, const std::string& verdict);

// The NOTE of a guard that allows more pivot entries than the memory this process may use
// holds: says pivot_guard_note's on standard error now, before the build, and sets
// options.built to say built_case_guard_note's once the case is built.
void note_pivot_guard(std::uint64_t max_pivot_nonzeros, WalkOptions& options);

// Runs the case and returns the exit status: 0 proved, 3 completed without proof, 4 stopped by
// a limit. Prints CASE and RESULT on standard output and PROGRESS on standard error, and writes
// the certificate when certificate_path is not empty, then the matrix exports that exports
// names. threads is the walk's thread count and walker the program's own dense walk, when it
// has one (see WalkOptions). dependencies_path, when not empty, receives the dependencies
// among the columns (dependency_export.hpp), which the walk then records. checkpoints, when
// given, keeps the walk's checkpoints and names the one it resumes from (walk_cuts.hpp); a
// checkpoint that does not fit the case, its limits or this program is refused before the CASE
// line (CheckpointRefused). Fails with "invalid (m,t)" unless m >= 1 and 1 <= t <= 3m, before
// printing anything.
int run_case(std::int32_t m, std::int32_t t, const Limits& limits,
             const std::string& certificate_path, const MatrixExport& exports = {},
             unsigned threads = 1, DenseWalker walker = nullptr,
             const std::string& dependencies_path = {}, CheckpointSettings* checkpoints = nullptr);

}  // namespace conirank
