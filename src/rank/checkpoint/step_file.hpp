// The steps of the committed columns beside a checkpoint, for a walk that exports its
// dependencies: FILE.steps next to the checkpoint FILE, written before it, whole or not at all.
//
// The steps of a column follow from the pivots of the columns before it, the same in every walk
// and under any limits, so the record of a walk is one sequence that only grows: a steps file
// with more columns than its checkpoint's cut (the older checkpoint kept, the newer steps file
// written) still holds the cut's columns as its first ones. A resume reads that many.
#pragma once

#include <cstdint>
#include <string>

#include "rank/checkpoint/checkpoint.hpp"
#include "rank/kernels/step_record.hpp"

namespace conirank {

// The steps file of the checkpoint at checkpoint_path.
std::string step_file_path(const std::string& checkpoint_path);

// Writes the first columns columns of record (recorded by dense rows) as the steps file of the
// checkpoint at checkpoint_path, for the case (m, t) and the program binary. Returns the text of
// the NOTE line of a failure ("checkpoint not written: FILE.steps: REASON"), or an empty string;
// a failure leaves the older steps file as it was.
std::string write_step_file(const std::string& checkpoint_path, std::int32_t m, std::int32_t t,
                            const StepRecord& record, std::uint64_t columns,
                            const BinaryIdentity& binary);

// The first columns columns of the steps file of the checkpoint at checkpoint_path; refuses it
// (CheckpointRefused, "checkpoint refused: FILE.steps: REASON") when it is missing, damaged (its
// checksum), of another case, format or program, or holds fewer columns.
StepRecord read_step_file(const std::string& checkpoint_path, std::int32_t m, std::int32_t t,
                          std::uint64_t columns, const BinaryIdentity& binary);

}  // namespace conirank
