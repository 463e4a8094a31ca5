#include "rank/outputs/dependency_export.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "columns/labels.hpp"
#include "rank/kernels/lane_kernels.hpp"

namespace conirank {

namespace {

// key and value in decimal.
template <class Integer>
void append_field(std::string& out, const char* key, Integer value) {
  out += key;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// " column=N i=I j=J a=A b=B c=C" for the column at position p (0-based).
void append_column(std::string& out, const LabelTable& labels, std::uint64_t p) {
  std::int32_t i = 0, j = 0;
  HomMon monomial{};
  label_at(labels, p, i, j, monomial);
  append_field(out, " column=", p + 1);
  append_field(out, " i=", i);
  append_field(out, " j=", j);
  append_field(out, " a=", monomial.exp_t);
  append_field(out, " b=", monomial.exp_x);
  append_field(out, " c=", monomial.exp_y);
}

bool is_pivot(std::uint8_t kind) { return kind != kRecordDependent && kind != kRecordNeither; }

}  // namespace

void produce_dependencies(const TextSink& sink, std::int32_t m, std::int32_t t,
                          std::int64_t expected_columns, const RankResult& result,
                          const StepRecord& record, std::uint64_t max_lanes) {
  const std::uint64_t n = record.kinds.size();
  if (n != result.processed_columns) {
    throw std::logic_error("dependencies: the record does not match the walk");
  }
  // The pivots in walk order: their columns, and for each column the pivots before it.
  std::vector<std::uint32_t> pivot_column;
  std::vector<std::uint32_t> pivots_before(n + 1, 0);
  std::vector<std::uint64_t> dependents;
  std::uint32_t most_row = 0;
  for (std::uint64_t c = 0; c < n; ++c) {
    pivots_before[c] = static_cast<std::uint32_t>(pivot_column.size());
    const std::uint8_t kind = record.kinds[c];
    if (is_pivot(kind)) {
      pivot_column.push_back(static_cast<std::uint32_t>(c));
      most_row = std::max(most_row, record.leads[c]);
    } else if (kind == kRecordDependent) {
      dependents.push_back(c);
    }
  }
  pivots_before[n] = static_cast<std::uint32_t>(pivot_column.size());
  // The number of the pivot of each row.
  std::vector<std::uint32_t> number;
  if (record.rows) {
    number.assign(std::uint64_t{most_row} + 1, 0);
    for (std::uint32_t k = 0; k < pivot_column.size(); ++k) {
      number[record.leads[pivot_column[k]]] = k;
    }
  }
  const auto pivot_number = [&](std::uint32_t pivot) {
    return record.rows ? number[pivot] : pivot;
  };

  // The labels of the columns as the lines show them, written once.
  const LabelTable labels = make_label_table(m, t);
  std::string label_text;
  std::vector<std::uint64_t> label_end(n + 1, 0);
  for (std::uint64_t c = 0; c < n; ++c) {
    append_column(label_text, labels, c);
    label_end[c + 1] = label_text.size();
  }
  const auto append_label = [&](std::string& out, std::uint64_t c) {
    out.append(label_text, label_end[c], label_end[c + 1] - label_end[c]);
  };
  std::string text = "CONIRANK_DEPENDENCIES format=1";
  append_field(text, " m=", m);
  append_field(text, " t=", t);
  append_field(text, " expected_columns=", expected_columns);
  append_field(text, " processed_columns=", result.processed_columns);
  text += result.completed ? " completed=yes" : " completed=no";
  text += " stop_reason=";
  text += result.stop_reason.empty() ? std::string("none") : result.stop_reason;
  append_field(text, " dependencies=", dependents.size());
  text += '\n';

  // Lanes of one pass: as many dependencies as the room leaves for a row per pivot.
  const std::uint64_t pivots = std::max<std::uint64_t>(pivot_column.size(), 1);
  std::uint64_t blocks = std::max<std::uint64_t>(kDependencyLaneRoom / (pivots * kLaneBlock), 1);
  if (max_lanes != 0) blocks = std::min(blocks, (max_lanes + kLaneBlock - 1) / kLaneBlock);
  std::uint64_t lanes = blocks * kLaneBlock;
  if (max_lanes != 0) lanes = std::min(lanes, max_lanes);
  std::vector<std::uint8_t> rows;
  std::vector<std::uint8_t> minus;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // blocks [begin, end) of a row
  std::vector<std::vector<std::uint32_t>> terms(kLaneBlock);  // the terms of a block's lanes

  for (std::uint64_t first = 0; first < dependents.size(); first += lanes) {
    const std::uint64_t count = std::min<std::uint64_t>(lanes, dependents.size() - first);
    const std::uint64_t width = (count + kLaneBlock - 1) / kLaneBlock;  // blocks per row
    const std::uint64_t row_bytes = width * kLaneBlock;
    const std::uint32_t below = pivots_before[dependents[first + count - 1]];
    rows.assign(std::uint64_t{below} * row_bytes, 0);
    minus.resize(4 * row_bytes);
    // Each dependent column: 0 = C - sum c_s P_s.
    for (std::uint64_t l = 0; l < count; ++l) {
      for_each_step(record, dependents[first + l], [&](std::uint32_t pivot, std::uint32_t c) {
        std::uint8_t& x = rows[std::uint64_t{pivot_number(pivot)} * row_bytes + l];
        x = static_cast<std::uint8_t>((x + 5 - c) % 5);
      });
    }
    // Down the pivots: x P = x v C - sum x v c_s P_s, over the runs of blocks where x is not
    // zero (neighbouring dependent columns tend to meet the same pivots).
    for (std::uint32_t k = below; k-- > 0;) {
      std::uint8_t* row = rows.data() + std::uint64_t{k} * row_bytes;
      runs.clear();
      for (std::uint64_t b = 0; b < width; ++b) {
        if (!lanes_any(row + b * kLaneBlock, 1)) continue;
        if (!runs.empty() && runs.back().second == b) {
          runs.back().second = b + 1;
        } else {
          runs.emplace_back(b, b + 1);
        }
      }
      if (runs.empty()) continue;
      const std::uint32_t column = pivot_column[k];
      for (const auto& [begin, end] : runs) {
        lanes_scale(row + begin * kLaneBlock, record.kinds[column],
                    minus.data() + begin * kLaneBlock, end - begin, row_bytes);
      }
      for_each_step(record, column, [&](std::uint32_t pivot, std::uint32_t c) {
        std::uint8_t* target = rows.data() + std::uint64_t{pivot_number(pivot)} * row_bytes;
        const std::uint8_t* add = minus.data() + (c - 1) * row_bytes;
        for (const auto& [begin, end] : runs) {
          lanes_add(target + begin * kLaneBlock, add + begin * kLaneBlock, end - begin);
        }
      });
    }
    // Each row now holds the coefficients of its pivot's own column: gathered block by block
    // (one pass down the rows for 64 lanes), each lane's as the step word of the pivot's number
    // and the coefficient, as the record names them.
    for (std::uint64_t b = 0; b < width; ++b) {
      const std::uint64_t in_block = std::min<std::uint64_t>(kLaneBlock, count - b * kLaneBlock);
      for (std::uint64_t l = 0; l < in_block; ++l) terms[l].clear();
      for (std::uint32_t k = 0; k < below; ++k) {
        const std::uint8_t* at = rows.data() + std::uint64_t{k} * row_bytes + b * kLaneBlock;
        if (!lanes_any(at, 1)) continue;
        for (std::uint64_t l = 0; l < in_block; ++l) {
          if (at[l] != 0) terms[l].push_back(step_word(k, at[l]));
        }
      }
      for (std::uint64_t l = 0; l < in_block; ++l) {
        const std::uint64_t index = first + b * kLaneBlock + l;
        const std::uint64_t dependent = dependents[index];
        append_field(text, "DEPENDENCY index=", index + 1);
        append_label(text, dependent);
        append_field(text, " terms=", terms[l].size() + 1);
        text += '\n';
        for (const std::uint32_t term : terms[l]) {
          text += "TERM";
          append_label(text, pivot_column[step_pivot(term)]);
          text += " coefficient=";
          text += static_cast<char>('0' + step_multiplier(term));
          text += '\n';
          if (text.size() >= (1u << 20)) {
            sink(text);
            text.clear();
          }
        }
        text += "TERM";
        append_label(text, dependent);
        text += " coefficient=1\n";
      }
    }
    sink(text);
    text.clear();
  }
  append_field(text, "END dependencies=", dependents.size());
  text += '\n';
  sink(text);
}

void write_dependencies(const std::string& path, std::int32_t m, std::int32_t t,
                        std::int64_t expected_columns, const RankResult& result,
                        const StepRecord& record) {
  write_file_atomically_streamed(
      path,
      [&](const TextSink& sink) {
        produce_dependencies(sink, m, t, expected_columns, result, record);
      },
      "cannot write dependencies: ");
}

}  // namespace conirank
