/*
 * Streams the matrix of a case (m, t) to disk as SMS text, with a companion file that says what
 * each row and column number stands for. The entry point settles the factor tables and the list of
 * row keys, then hands the same list to the matrix writer and the names writer, so a key's
 * position in it is its row number in both files. Column numbers agree because both writers count
 * along the same label walk. Columns are rebuilt one at a time during the writing, so the matrix
 * is never held whole in memory.
 */
#include "rank/outputs/matrix_export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "columns/assemble.hpp"
#include "columns/labels.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"
#include "columns/row_key.hpp"
#include "rank/outputs/certificate.hpp"
#include "rank/outputs/output_file.hpp"

namespace conirank {

namespace {

// Calls visit(column) for every column of (m, t), assembled in walk order.
template <typename Visit>
void for_each_column(std::int32_t m, std::int32_t t, const CaseTables& tables, Visit&& visit) {
  for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
    visit(build_column(m, i, j, monomial, tables.t1_table, tables.y1_table));
    return true;
  });
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Sorts the unsorted tail of keys (from position sorted_size on), merges it into the sorted
// head and drops repeated keys.
void merge_unique(std::vector<std::uint64_t>& keys, std::size_t sorted_size) {
  // The head must already be ascending and distinct. With keys 2 5 9 | 5 1 and sorted_size 3, the
  // tail becomes 1 5, the merge gives 1 2 5 5 9 and the result is 1 2 5 9. A sorted_size of 0
  // simply sorts everything.
  const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(sorted_size);
  std::sort(middle, keys.end());
  std::inplace_merge(keys.begin(), middle, keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

std::string names_path(const std::string& path) {
  if (path.empty()) return "";
  const std::string target = link_target(path);
  struct stat st;
  // When stat fails, typically because the target does not exist yet, the export is taken to
  // become a regular file and gets a names file.
  if (::stat(target.c_str(), &st) == 0 &&
      (!S_ISREG(st.st_mode) || standard_stream_on(target) >= 0)) {
    return "";
  }
  // The suffix goes on path as given, not on the link's target, so the names land beside the link.
  return path + ".names";
}

void write_sms_names(const std::string& path, const std::string& failure_prefix, std::int32_t m,
                     std::int32_t t, const std::vector<std::uint64_t>& rows) {
  const auto columns = static_cast<std::uint64_t>(expected_column_count(m, t));
  const std::string counts =
      "rows=" + std::to_string(rows.size()) + " columns=" + std::to_string(columns);
  write_file_atomically_streamed(
      path,
      [&](const TextSink& sink) {
        std::string text = "CONIRANK_MATRIX_NAMES format=1 m=" + std::to_string(m) +
                           " t=" + std::to_string(t) + " " + counts + "\n";
        std::uint64_t column = 0;
        const auto flush = [&] {
          // Text is handed on in pieces of about 64 KiB. The check runs only after a complete
          // line, so no line is split between two pieces.
          if (text.size() >= (std::size_t{1} << 16)) {
            sink(text);
            text.clear();
          }
        };
        for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& h) {
          text += "COLUMN ";
          append_number(text, ++column);
          text += " i=";
          append_number(text, static_cast<std::uint64_t>(i));
          text += " j=";
          append_number(text, static_cast<std::uint64_t>(j));
          text += " a=";
          append_number(text, static_cast<std::uint64_t>(h.exp_t));
          text += " b=";
          append_number(text, static_cast<std::uint64_t>(h.exp_x));
          text += " c=";
          append_number(text, static_cast<std::uint64_t>(h.exp_y));
          text += '\n';
          flush();
          return true;
        });
        // The key stores floor(m/3) - k, so subtracting the block from q gives k back: for m = 10,
        // q is 3 and block 1 means k = 2. The subtraction is unsigned and would wrap for a block
        // above q.
        const auto q = static_cast<std::uint64_t>(m / 3);
        for (std::size_t r = 0; r < rows.size(); ++r) {
          const std::uint64_t key = rows[r];
          const bool t1 = row_key_chart(key) == 0;
          text += "ROW ";
          append_number(text, r + 1);
          text += t1 ? " chart=T=1 k=" : " chart=Y=1 k=";
          append_number(text, q - row_key_block(key));
          text += " v=";
          append_number(text, row_key_velocity(key));
          text += t1 ? " X=" : " T=";
          append_number(text, row_key_base0(key));
          text += t1 ? " Y=" : " X=";
          append_number(text, row_key_base1(key));
          text += " key=";
          append_number(text, key);
          text += '\n';
          flush();
        }
        // The buffer may still hold lines below the flush threshold, so they go out together with
        // the closing line.
        text += "END " + counts + "\n";
        sink(text);
      },
      failure_prefix);
}

std::vector<std::uint64_t> touched_row_keys(std::int32_t m, std::int32_t t,
                                            const CaseTables& tables) {
  // Keys are gathered unsorted and folded into the sorted distinct head whenever the tail has
  // grown as large as the head, so the vector stays within about twice the distinct count.
  constexpr std::size_t kMinTail = std::size_t{1} << 16;
  std::vector<std::uint64_t> keys;
  std::size_t sorted_size = 0;
  for_each_column(m, t, tables, [&](const SparseColumn& column) {
    for (const ColumnEntry& e : column) keys.push_back(e.key);
    // Each fold waits for a tail at least as long as the head, which keeps the cost of repeated
    // merging in proportion to the entries added. The minimum stops tiny folds at the start: the
    // first comes at 65536 keys, while a head of 100000 waits for 100000 more. A column is always
    // added whole, so the tail can overshoot by one column.
    if (keys.size() - sorted_size >= std::max(sorted_size, kMinTail)) {
      merge_unique(keys, sorted_size);
      sorted_size = keys.size();
    }
  });
  // Folds in what was gathered since the last threshold was reached.
  merge_unique(keys, sorted_size);
  keys.shrink_to_fit();
  return keys;
}

void write_sms_matrix(const std::string& path, const std::string& failure_prefix, std::int32_t m,
                      std::int32_t t, const CaseTables& tables,
                      const std::vector<std::uint64_t>& rows) {
  // The header goes out before any column is built, so this count cannot come from the walk and
  // has to agree with it.
  const auto columns = static_cast<std::int64_t>(expected_column_count(m, t));
  write_file_atomically_streamed(
      path,
      [&](const TextSink& sink) {
        std::string text;
        append_number(text, rows.size());
        text += ' ';
        append_number(text, static_cast<std::uint64_t>(columns));
        text += " M\n";
        sink(text);
        std::uint64_t column_number = 0;
        for_each_column(m, t, tables, [&](const SparseColumn& column) {
          // Counted even when none of the column's keys is in rows, so a column keeps its number
          // in the full and the pivot-row matrix alike.
          column_number += 1;
          text.clear();
          // Both the column's keys and rows ascend, so the search resumes where it left off.
          auto from = rows.begin();
          // With rows 10 20 40 and column keys 5 20 30 50, key 5 stops at 10 and is skipped, 20 is
          // written as row 2, 30 stops at 40 and is skipped, and 50 reaches the end, after which
          // no larger key could match.
          for (const ColumnEntry& e : column) {
            from = std::lower_bound(from, rows.end(), e.key);
            if (from == rows.end()) break;
            if (*from != e.key) continue;
            append_number(text, static_cast<std::uint64_t>(from - rows.begin()) + 1);
            text += ' ';
            append_number(text, column_number);
            text += ' ';
            append_number(text, e.coeff);
            text += '\n';
          }
          sink(text);
        });
        sink("0 0 0\n");
      },
      failure_prefix);
}

void export_case_matrix(std::int32_t m, std::int32_t t,
                        const std::vector<std::uint64_t>& pivot_rows, const MatrixExport& exports,
                        const CaseTables* given_tables,
                        const std::vector<std::uint64_t>* row_keys) {
  if (exports.matrix_path.empty() && exports.pivot_rows_path.empty()) return;
  CaseTables built;
  if (!given_tables) built = build_case_tables(m);
  // Binds to whichever tables exist without copying them.
  const CaseTables& tables = given_tables ? *given_tables : built;
  if (!exports.matrix_path.empty()) {
    // The dense row numbering lists exactly the touched keys, from the factor tables alone; a
    // case whose rows do not fit it has them gathered from its columns instead.
    std::vector<std::uint64_t> built_keys;
    if (!row_keys) {
      std::optional<RowIndex> index = build_row_index(m, t, tables.t1_table, tables.y1_table);
      built_keys = index ? std::move(index->keys) : touched_row_keys(m, t, tables);
    }
    const std::vector<std::uint64_t>& rows = row_keys ? *row_keys : built_keys;
    write_sms_matrix(exports.matrix_path, "cannot write matrix: ", m, t, tables, rows);
    const std::string names = names_path(exports.matrix_path);
    if (!names.empty()) write_sms_names(names, "cannot write matrix: ", m, t, rows);
  }
  if (!exports.pivot_rows_path.empty()) {
    // The caller's list is const and may be in another order, so a copy is sorted for the binary
    // search in write_sms_matrix. Duplicates must go too: a repeated key would take two row
    // numbers, but the search finds only the first, leaving the other row empty. Keys 40 10 40
    // become rows 1 (10) and 2 (40).
    std::vector<std::uint64_t> rows = pivot_rows;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    write_sms_matrix(exports.pivot_rows_path, "cannot write pivot rows: ", m, t, tables, rows);
    const std::string names = names_path(exports.pivot_rows_path);
    if (!names.empty()) write_sms_names(names, "cannot write pivot rows: ", m, t, rows);
  }
}

}  // namespace conirank
