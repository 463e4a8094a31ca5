/*
 * Appends each committed column to the byte record that for_each_step reads back, and rejects row
 * counts too large for a step word.
 */
#include "rank/kernels/step_record.hpp"

#include <stdexcept>

namespace conirank {

void record_column(StepRecord& record, bool empty, ReduceOutcome outcome,
                   const ColumnSteps& steps) {
  std::uint8_t kind = kRecordNeither;
  if (empty || outcome == ReduceOutcome::reduced_to_zero) {
    kind = kRecordDependent;
  } else if (outcome == ReduceOutcome::new_pivot) {
    kind = steps.scale;
  }
  if (!empty) {
    std::uint32_t previous = 0;
    for (const std::uint32_t word : steps.steps) {
      const std::uint32_t pivot = step_pivot(word);
      // Rows 3 (c = 2) and 103 (c = 1) give the words 13 and 100 << 2 = 400, stored as 0x0D and
      // 0x90 0x03. A descending row would wrap the difference and lose its top bits.
      std::uint32_t code = record.rows ? step_word(pivot - previous, step_multiplier(word)) : word;
      previous = pivot;
      while (code >= 0x80) {
        record.steps.push_back(static_cast<std::uint8_t>(code | 0x80));
        code >>= 7;
      }
      record.steps.push_back(static_cast<std::uint8_t>(code));
    }
  }
  // Pushed for empty columns too, so positions stay aligned across the three vectors.
  record.ends.push_back(record.steps.size());
  record.kinds.push_back(kind);
  record.leads.push_back(kind != kRecordDependent && kind != kRecordNeither ? steps.lead : 0);
}

void check_step_rows(std::uint64_t rows) {
  if (rows >= kStepPivotLimit) {
    throw std::runtime_error("too many rows to record the dependencies: " + std::to_string(rows));
  }
}

}  // namespace conirank
