// The dependencies among the columns of a walk (--export-dependencies): for every column whose
// reduction ends at zero, the earlier columns it is a combination of, with their coefficients in
// F_5, traced back from the steps the walk recorded (step_record.hpp). Format: see
// docs/dependencies.md.
//
// The trace: a column that became a pivot is, by its steps, P = v (C - sum c_s P_s) (v the
// inverse of its leading coefficient, P_s the pivots it subtracted with multipliers c_s); a
// dependent column is 0 = C - sum c_s P_s. Going down the pivots from the last one, each
// pivot's coefficient is turned into a coefficient on its own column and handed on to the
// pivots it subtracted. Many dependencies go down together, one F_5 lane each
// (lane_kernels.hpp), as many at a time as the lane room allows.
#pragma once

#include <cstdint>
#include <string>

#include "rank/kernels/rank_result.hpp"
#include "rank/kernels/step_record.hpp"
#include "rank/outputs/certificate.hpp"

namespace conirank {

// The bytes of the lane rows of one pass, at most (unless one lane block alone is more).
inline constexpr std::uint64_t kDependencyLaneRoom = std::uint64_t{512} << 20;

// Hands the text of the dependencies of the walk of (m, t) that produced result and record to
// sink. max_lanes, when not 0, caps the dependencies traced in one pass.
void produce_dependencies(const TextSink& sink, std::int32_t m, std::int32_t t,
                          std::int64_t expected_columns, const RankResult& result,
                          const StepRecord& record, std::uint64_t max_lanes = 0);

// Writes them to path atomically; fails with "cannot write dependencies: " + path.
void write_dependencies(const std::string& path, std::int32_t m, std::int32_t t,
                        std::int64_t expected_columns, const RankResult& result,
                        const StepRecord& record);

}  // namespace conirank
