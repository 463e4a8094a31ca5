// The assembled matrix of a case as SMS text, the sparse format that modular linear algebra
// engines read, so that its rank can be confirmed by another program.
//
// SMS text: a header line "ROWS COLS M", one line "row column value" per nonzero entry
// (1-based indices, values 1..4), and the closing line "0 0 0". Entries are written column by
// column in walk order, each column's rows ascending, so every row's entries come with
// ascending column numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "columns/case_tables.hpp"

namespace conirank {

// Where the exports of a case go; an empty path means that file is not written.
struct MatrixExport {
  std::string matrix_path;      // every column and every row the columns touch
  std::string pivot_rows_path;  // every column, only the rows of pivot_rows_in_column_order
};

// The distinct row keys that the columns of (m, t) touch, ascending. Memory grows with the
// number of distinct keys, not with the number of entries.
std::vector<std::uint64_t> touched_row_keys(std::int32_t m, std::int32_t t,
                                            const CaseTables& tables);

// Writes the SMS text of the columns of (m, t) restricted to the rows whose keys are listed in
// rows (ascending, distinct): the row with key rows[r] is row r + 1, and entries at keys not
// in rows are left out. The columns are numbered 1.. in walk order. The file is replaced
// atomically; fails with failure_prefix + path when it cannot be written.
void write_sms_matrix(const std::string& path, const std::string& failure_prefix, std::int32_t m,
                      std::int32_t t, const CaseTables& tables,
                      const std::vector<std::uint64_t>& rows);

// Writes the exports that exports names for the validated case (m, t): the full matrix (rows:
// the touched row keys in ascending order) and the pivot-row submatrix (rows: the keys of
// pivot_rows in ascending order), both with all the case's columns, however far the
// elimination got. tables and row_keys, when given, are the case's factor tables and the keys
// of its dense row numbering as the walk built them; what is not given is built here. Fails
// with "cannot write matrix: " or "cannot write pivot rows: " + path.
void export_case_matrix(std::int32_t m, std::int32_t t,
                        const std::vector<std::uint64_t>& pivot_rows, const MatrixExport& exports,
                        const CaseTables* tables = nullptr,
                        const std::vector<std::uint64_t>* row_keys = nullptr);

}  // namespace conirank
