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
  if (!empty) record.steps.insert(record.steps.end(), steps.steps.begin(), steps.steps.end());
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
