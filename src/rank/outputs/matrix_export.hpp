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

// The names of an export: the label of every column and the chart, power of D and monomial of
// every row, so that the SMS matrix (and any kernel computed from it) reads as polynomials.
//
//   CONIRANK_MATRIX_NAMES format=1 m=<m> t=<t> rows=<R> columns=<C>
//   COLUMN <c> i=<i> j=<j> a=<a> b=<b> c=<c>           (C lines, c = 1..C, walk order)
//   ROW <r> chart=T=1 k=<k> v=<v> X=<x> Y=<y> key=<key> (R lines, r = 1..R; chart Y=1 rows name
//                                                       T=<t> X=<x> in place of X= Y=)
//   END rows=<R> columns=<C>
//
// Column c has the label (i, j, T^a X^b Y^c); row r stands for the coefficient of
// v^v X^x Y^y (chart T=1) or v^v T^t X^x (chart Y=1) in the part of the column that comes from
// D^k (block floor(m/3) - k of the row key).

// The path of the names written beside the export at path: path + ".names", or empty when
// path is empty or leads to something other than a regular file (a device, a pipe, the file a
// standard stream writes to), beside which no file is written.
std::string names_path(const std::string& path);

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

// Writes the names of the SMS matrix of (m, t) whose rows are the keys rows (ascending,
// distinct) to path, replaced atomically; fails with failure_prefix + path.
void write_sms_names(const std::string& path, const std::string& failure_prefix, std::int32_t m,
                     std::int32_t t, const std::vector<std::uint64_t>& rows);

// Writes the exports that exports names for the validated case (m, t): the full matrix (rows:
// the touched row keys in ascending order) and the pivot-row submatrix (rows: the keys of
// pivot_rows in ascending order), both with all the case's columns, however far the
// elimination got, each with its names beside it (names_path). tables and row_keys, when given, are
// the case's factor tables and the keys of its dense row numbering as the walk built them; what is
// not given is built here. Fails with "cannot write matrix: " or "cannot write pivot rows: " + the
// path of the file (the export or its names).
void export_case_matrix(std::int32_t m, std::int32_t t,
                        const std::vector<std::uint64_t>& pivot_rows, const MatrixExport& exports,
                        const CaseTables* tables = nullptr,
                        const std::vector<std::uint64_t>* row_keys = nullptr);

}  // namespace conirank
