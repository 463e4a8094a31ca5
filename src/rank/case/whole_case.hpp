// The pivot entries a whole case stores, for the NOTE after a stop by the pivot memory guard:
// the count of the atlas (results/atlas.csv, compiled in by scripts/conirank-atlas) where it
// holds the case completed, else an estimate from the atlas's boundary cases fit over m.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rank/kernels/rank_result.hpp"

namespace conirank {

struct CasePivots {
  double entries = 0;      // stored pivot entries of the completed walk
  bool estimated = false;  // false: the atlas's count, exact
};

// The atlas's count of (m, t), else the boundary fit at m (t = floor(m/2) or floor(m/2) + 1),
// else the fit of t = floor(m/2) scaled by the atlas's profile over t at the largest m it holds
// whole (t taken at the same fraction of 3m); nothing for m beyond the fits or without them.
std::optional<CasePivots> whole_case_pivots(std::int32_t m, std::int32_t t);

// "NOTE the whole case ..." with its newline, after a stop by the pivot memory guard: the guard
// that lets the whole case finish and its memory; empty when nothing is known of the case or
// the stop was another limit's.
std::string whole_case_note(const RankResult& result, std::int32_t m, std::int32_t t);

}  // namespace conirank
