// The counts of a walk at a cut as the checkpoint files keep them (the walk section of a
// checkpoint, the manifest of ranks, and the cut rank 0 sends the other ranks), the checks a
// reader makes of them, and the checks of a checkpoint's program, case and limits against the
// run that resumes it.
#pragma once

#include <cstdint>
#include <string>

#include "rank/checkpoint/checkpoint.hpp"
#include "rank/checkpoint/section_codec.hpp"

namespace conirank {

// The two one-byte codes of the counts as read, for walk_counts_sound: completed (1 or 0) and
// the stop reason (0 none, 1 column_support_limit, 2 pivot_memory_guard, 3 wall_time_limit).
struct WalkCodes {
  std::uint8_t completed = 0;
  std::uint8_t stop = 0;
};

// Appends the case and the limits a walk ran under: m, t (i32), max_seconds (f64), max_support,
// max_pivot_nonzeros (u64), as every checkpoint file keeps them.
void put_case(SectionWriter& w, std::int32_t m, std::int32_t t, const Limits& limits);
// Takes them back.
void get_case(SectionReader& r, std::int32_t& m, std::int32_t& t, Limits& limits);

// Appends cut's counts: processed columns, rank, zero columns, peak support, pivot entries,
// refused pivot entries, raw fold, echelon fold, PROGRESS lines (u64 each); seconds since the
// case start, build seconds, walk seconds (f64 each); completed, stop reason (u8 each). Not the
// layers, nor the pivot rows: each file lays them out its own way.
void put_walk_counts(SectionWriter& w, const WalkCut& cut);

// Takes the fields put_walk_counts puts into cut (its result and its PROGRESS lines and
// seconds); returns the two codes as read.
WalkCodes get_walk_counts(SectionReader& r, WalkCut& cut);

// Whether counts read back, cut.result.layer_columns among them, are ones a walk of (cut.m,
// cut.t) reaches: the codes known and in step (a stop has a reason, refused entries only at the
// guard's stop), each layer between 0 and the case's columns and all of them adding up to the
// processed columns, no more processed columns than the case has, at most one pivot or zero
// column per column, and the seconds finite and not negative.
bool walk_counts_sound(const WalkCut& cut, WalkCodes codes);

// The reason a checkpoint written by binary for (m, t) under the limits was does not fit
// expect: another program, another case, or a limit of expect smaller than the checkpoint's
// (no clock the largest --max-seconds); an empty string when it fits.
std::string resume_mismatch(const BinaryIdentity& binary, std::int32_t m, std::int32_t t,
                            const Limits& was, const CheckpointExpect& expect);

}  // namespace conirank
