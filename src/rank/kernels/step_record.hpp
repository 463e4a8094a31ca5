// The record of the steps every column of a walk takes, kept when the walk is asked for the
// dependencies among its columns (dependency_export.hpp turns it into them). A step is one
// subtraction: the pivot subtracted, named by its leading dense row (or, in the walk over plain
// columns, by its number in walk order), and its multiplier c in 1..4, packed in one word as
// pivot << 2 | (c - 1) while the column is reduced. The steps of a column are determined by the
// pivots of the columns before it, which are the same in every walk, so the record is the same
// in every walk.
//
// The record keeps each step in a few bytes: the word with the row's distance from the
// column's previous step in place of the row (the rows of a column's steps ascend; names by
// number are kept whole), seven bits a byte, low bits first, the high bit of a byte saying
// that more follow.
#pragma once

#include <cstdint>
#include <vector>

#include "rank/kernels/rank_result.hpp"

namespace conirank {

// Pivot names must leave the word two bits for the multiplier.
inline constexpr std::uint32_t kStepPivotLimit = std::uint32_t{1} << 30;

inline constexpr std::uint32_t step_word(std::uint32_t pivot, std::uint32_t c) {
  return pivot << 2 | (c - 1);
}
inline constexpr std::uint32_t step_pivot(std::uint32_t word) { return word >> 2; }
inline constexpr std::uint32_t step_multiplier(std::uint32_t word) { return (word & 3) + 1; }

// The steps of the column being reduced, and, when it becomes a pivot, the inverse of its
// leading coefficient (the pivot stored is the column times it) and its leading dense row.
struct ColumnSteps {
  std::vector<std::uint32_t> steps;
  std::uint8_t scale = 0;
  std::uint32_t lead = 0;
  void clear() {
    steps.clear();
    scale = 0;
    lead = 0;
  }
};

// How a committed column ended, for the record: dependent (reduced to zero, or empty), a pivot
// (scale, 1..4, the inverse of its leading coefficient), or neither (over the support limit,
// refused by the pivot memory guard).
inline constexpr std::uint8_t kRecordDependent = 0;
inline constexpr std::uint8_t kRecordNeither = 5;

// The steps of every committed column, in walk order.
struct StepRecord {
  bool rows = true;                  // steps name pivots by dense row (else by number)
  std::vector<std::uint8_t> steps;   // every column's steps, one after the other, encoded
  std::vector<std::uint64_t> ends;   // per column: the end of its steps in steps
  std::vector<std::uint8_t> kinds;   // per column: kRecordDependent, a scale, kRecordNeither
  std::vector<std::uint32_t> leads;  // per column: its pivot's leading row (0 when no pivot)
};

// Calls step(pivot, c) for every step of the committed column at position p, in order.
template <class Step>
void for_each_step(const StepRecord& record, std::uint64_t p, const Step& step) {
  const std::uint8_t* at = record.steps.data() + (p == 0 ? 0 : record.ends[p - 1]);
  const std::uint8_t* const end = record.steps.data() + record.ends[p];
  std::uint32_t pivot = 0;
  while (at != end) {
    std::uint32_t word = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t byte = *at++;
      word |= std::uint32_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) break;
    }
    pivot = record.rows ? pivot + step_pivot(word) : step_pivot(word);
    step(pivot, step_multiplier(word));
  }
}

// Appends a committed column: empty, or reduced with the steps and outcome given.
void record_column(StepRecord& record, bool empty, ReduceOutcome outcome, const ColumnSteps& steps);

// Fails with std::runtime_error unless the pivots of a walk over rows dense rows can be named
// in a step word.
void check_step_rows(std::uint64_t rows);

}  // namespace conirank
