// The SMS export: the exact entries of the assembled matrix, the row numbering, the pivot-row
// submatrix and safe writing.
#include "rank/outputs/matrix_export.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "columns/assemble.hpp"
#include "columns/case_tables.hpp"
#include "columns/labels.hpp"
#include "columns/monomials.hpp"
#include "columns/row_key.hpp"
#include "rank/case/run_case.hpp"
#include "rank/outputs/certificate.hpp"
#include "rank/walks/case_walk.hpp"
#include "support/builders.hpp"
#include "support/capture.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

namespace fs = std::filesystem;
using testing::expect_failure;

struct Sms {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> entries;  // (row, column, value)
};

// Reads an SMS file strictly: header, triples, the closing "0 0 0" and nothing after it.
Sms read_sms(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  Sms sms;
  EXPECT_TRUE(std::getline(in, line));
  {
    std::istringstream header(line);
    std::string letter;
    header >> sms.rows >> sms.cols >> letter;
    EXPECT_EQ(letter, "M");
  }
  bool closed = false;
  while (std::getline(in, line)) {
    EXPECT_FALSE(closed) << "text after the closing line: " << line;
    std::istringstream fields(line);
    std::uint64_t r = 0, c = 0;
    int v = -1;
    fields >> r >> c >> v;
    if (r == 0 && c == 0 && v == 0) {
      closed = true;
      continue;
    }
    sms.entries.emplace_back(r, c, v);
  }
  EXPECT_TRUE(closed) << "no closing 0 0 0 line";
  return sms;
}

// The columns of (m, t) in walk order.
std::vector<SparseColumn> walk_columns(std::int32_t m, std::int32_t t, const CaseTables& tables) {
  std::vector<SparseColumn> columns;
  for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
    columns.push_back(build_column(m, i, j, monomial, tables.t1_table, tables.y1_table));
    return true;
  });
  return columns;
}

class MatrixExportTest : public testing::TempFolderTest {};

// The export holds exactly the assembled entries, rows numbered by ascending key, for cases
// with one layer, two layers, a layer of negative degree and rank deficiency.
TEST_F(MatrixExportTest, FullExportIsTheAssembledMatrix) {
  for (const auto& [m, t] : std::vector<std::pair<int, int>>{{1, 1}, {3, 1}, {3, 9}, {4, 5}}) {
    SCOPED_TRACE("case " + std::to_string(m) + "," + std::to_string(t));
    const CaseTables tables = build_case_tables(m);
    const std::vector<SparseColumn> columns = walk_columns(m, t, tables);
    std::set<std::uint64_t> keys;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> want;
    for (const SparseColumn& c : columns) {
      for (const ColumnEntry& e : c) keys.insert(e.key);
    }
    const std::vector<std::uint64_t> rows(keys.begin(), keys.end());
    EXPECT_EQ(touched_row_keys(m, t, tables), rows);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      for (const ColumnEntry& e : columns[c]) {
        const auto r = static_cast<std::uint64_t>(
            std::lower_bound(rows.begin(), rows.end(), e.key) - rows.begin());
        want.emplace_back(r + 1, c + 1, e.coeff);
      }
    }

    export_case_matrix(m, t, {}, MatrixExport{path("a.sms"), ""});
    const Sms sms = read_sms(path("a.sms"));
    EXPECT_EQ(sms.rows, rows.size());
    EXPECT_EQ(sms.cols, static_cast<std::uint64_t>(expected_column_count(m, t)));
    EXPECT_EQ(sms.cols, columns.size());
    EXPECT_EQ(sms.entries, want);
    EXPECT_FALSE(fs::exists(path("b.sms")));
  }
}

// The names beside each export: every column's label in walk order and every row's chart,
// power of D and monomial, so that the entries read through them are the assembled columns.
TEST_F(MatrixExportTest, NamesReadTheExportsAsTheAssembledColumns) {
  for (const auto& [m, t] : std::vector<std::pair<int, int>>{{3, 1}, {4, 5}}) {
    SCOPED_TRACE("case " + std::to_string(m) + "," + std::to_string(t));
    const CaseTables tables = build_case_tables(m);
    const auto expected = static_cast<std::int64_t>(expected_column_count(m, t));
    const RankResult r = walk_case(m, t, expected, Limits{}, ProgressSink{});
    export_case_matrix(m, t, r.pivot_rows_in_column_order,
                       MatrixExport{path("a.sms"), path("p.sms")});
    for (const std::string& file : {path("a.sms"), path("p.sms")}) {
      std::vector<std::string> columns;
      std::vector<std::uint64_t> keys;
      std::ifstream names(file + ".names");
      std::string line;
      std::getline(names, line);
      const Sms sms = read_sms(file);
      const std::string counts =
          "rows=" + std::to_string(sms.rows) + " columns=" + std::to_string(sms.cols);
      EXPECT_EQ(line, "CONIRANK_MATRIX_NAMES format=1 m=" + std::to_string(m) +
                          " t=" + std::to_string(t) + " " + counts);
      for (; std::getline(names, line) && line.rfind("END ", 0) != 0;) {
        std::istringstream in(line);
        std::string word, number;
        in >> word >> number;
        if (word == "COLUMN") {
          EXPECT_EQ(number, std::to_string(columns.size() + 1));
          columns.push_back(line.substr(line.find(' ', 7) + 1));
          continue;
        }
        EXPECT_EQ(word, "ROW");
        EXPECT_EQ(number, std::to_string(keys.size() + 1));
        const std::uint64_t key = std::stoull(line.substr(line.find(" key=") + 5));
        const bool t1 = row_key_chart(key) == 0;
        EXPECT_EQ(line, "ROW " + number + " chart=" + (t1 ? "T=1" : "Y=1") +
                            " k=" + std::to_string(m / 3 - row_key_block(key)) +
                            " v=" + std::to_string(row_key_velocity(key)) + (t1 ? " X=" : " T=") +
                            std::to_string(row_key_base0(key)) + (t1 ? " Y=" : " X=") +
                            std::to_string(row_key_base1(key)) + " key=" + std::to_string(key));
        keys.push_back(key);
      }
      EXPECT_EQ(line, "END " + counts);
      EXPECT_FALSE(std::getline(names, line));
      ASSERT_EQ(columns.size(), sms.cols);
      ASSERT_EQ(keys.size(), sms.rows);
      // Each entry read through the names is the entry of the labelled column at that key.
      std::vector<std::vector<ColumnEntry>> read(columns.size());
      for (const auto& [row, col, v] : sms.entries) {
        read[col - 1].push_back(ColumnEntry{keys[row - 1], static_cast<std::uint8_t>(v)});
      }
      std::size_t c = 0;
      for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& h) {
        EXPECT_EQ(columns[c], "i=" + std::to_string(i) + " j=" + std::to_string(j) + " a=" +
                                  std::to_string(h.exp_t) + " b=" + std::to_string(h.exp_x) +
                                  " c=" + std::to_string(h.exp_y));
        SparseColumn want;
        for (const ColumnEntry& e : build_column(m, i, j, h, tables.t1_table, tables.y1_table)) {
          if (std::binary_search(keys.begin(), keys.end(), e.key)) want.push_back(e);
        }
        EXPECT_EQ(read[c], want) << "column " << c + 1;
        ++c;
        return true;
      });
    }
  }
  // Beside a regular file (or a new one) only; a device or pipe has no names beside it.
  EXPECT_EQ(names_path(""), "");
  EXPECT_EQ(names_path(path("new.sms")), path("new.sms") + ".names");
  EXPECT_EQ(names_path("/dev/null"), "");
}

// Enough entries to fold the unsorted tail into the sorted head during the walk.
TEST_F(MatrixExportTest, TouchedRowsMatchASetOnALargerCase) {
  const CaseTables tables = build_case_tables(6);
  std::set<std::uint64_t> keys;
  std::size_t entries = 0;
  for (const SparseColumn& c : walk_columns(6, 1, tables)) {
    entries += c.size();
    for (const ColumnEntry& e : c) keys.insert(e.key);
  }
  ASSERT_GT(entries, std::size_t{1} << 16);
  EXPECT_EQ(touched_row_keys(6, 1, tables), std::vector<std::uint64_t>(keys.begin(), keys.end()));
}

// The pivot-row file is the full file restricted to the pivot rows, renumbered in ascending key
// The exports of a run use the tables and row numbering its walk built (on one thread and on
// several); they are the files an export that builds its own gives.
TEST_F(MatrixExportTest, ExportsOfARunUseWhatItsWalkBuilt) {
  for (const unsigned threads : {1u, 3u}) {
    for (const auto& [m, t] : {std::pair{4, 5}, std::pair{3, 1}, std::pair{5, 2}}) {
      SCOPED_TRACE("case " + std::to_string(m) + "," + std::to_string(t));
      int status = 1;
      testing::capture_streams([&] {
        status = run_case(m, t, Limits{}, "", MatrixExport{path("a.sms"), path("p.sms")}, threads);
      });
      ASSERT_NE(status, 1);
      const auto expected = static_cast<std::int64_t>(expected_column_count(m, t));
      WalkOptions options;
      BuiltCase built;
      options.keep = &built;
      const RankResult r = walk_case(m, t, expected, Limits{}, ProgressSink{}, options);
      EXPECT_TRUE(built.complete);
      EXPECT_FALSE(built.row_keys.empty());
      export_case_matrix(m, t, r.pivot_rows_in_column_order,
                         MatrixExport{path("b.sms"), path("q.sms")});
      EXPECT_EQ(testing::read_file(path("a.sms")), testing::read_file(path("b.sms")));
      EXPECT_EQ(testing::read_file(path("p.sms")), testing::read_file(path("q.sms")));
    }
  }
}

// order; a proved case gives a square matrix, a deficient one rank rows by all columns, and a
// stopped run (no pivots) only the header and the closing line, with all columns.
TEST_F(MatrixExportTest, PivotRowsAreTheRestrictedMatrix) {
  struct Row {
    int m, t;
    Limits limits;
  };
  Limits stop_at_once;
  stop_at_once.max_support = 0;
  for (const Row& c : {Row{4, 5, {}}, Row{3, 1, {}}, Row{3, 1, stop_at_once}}) {
    SCOPED_TRACE("case " + std::to_string(c.m) + "," + std::to_string(c.t));
    const auto expected = static_cast<std::int64_t>(expected_column_count(c.m, c.t));
    const RankResult r = walk_case(c.m, c.t, expected, c.limits, ProgressSink{});
    export_case_matrix(c.m, c.t, r.pivot_rows_in_column_order,
                       MatrixExport{path("a.sms"), path("p.sms")});
    const Sms full = read_sms(path("a.sms"));
    const Sms pivots = read_sms(path("p.sms"));
    const CaseTables tables = build_case_tables(c.m);
    const std::vector<std::uint64_t> rows = touched_row_keys(c.m, c.t, tables);

    std::vector<std::uint64_t> pivot_keys = r.pivot_rows_in_column_order;
    std::sort(pivot_keys.begin(), pivot_keys.end());
    EXPECT_EQ(pivots.rows, r.rank);
    EXPECT_EQ(pivots.cols, full.cols);
    std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> want;
    for (const auto& [row, col, value] : full.entries) {
      const auto at = std::lower_bound(pivot_keys.begin(), pivot_keys.end(), rows[row - 1]);
      if (at != pivot_keys.end() && *at == rows[row - 1]) {
        want.emplace_back(static_cast<std::uint64_t>(at - pivot_keys.begin()) + 1, col, value);
      }
    }
    EXPECT_EQ(pivots.entries, want);
    if (decide_verdict(r, expected) == std::string(kVerdictProved)) {
      EXPECT_EQ(pivots.rows, pivots.cols);
    }
  }
}

TEST_F(MatrixExportTest, UnwritablePathsFailWithTheirOwnMessage) {
  const std::string missing = path("no/such/dir/a.sms");
  expect_failure(
      [&] {
        export_case_matrix(1, 1, {}, MatrixExport{missing, ""});
      },
      "cannot write matrix: " + missing);
  expect_failure(
      [&] {
        export_case_matrix(1, 1, {}, MatrixExport{"", missing});
      },
      "cannot write pivot rows: " + missing);
  expect_failure(
      [&] {
        export_case_matrix(1, 1, {}, MatrixExport{folder_.path(), ""});
      },
      "cannot write matrix: " + folder_.path());
}

// A failure while the text is produced leaves the old file whole and no temporary file behind.
TEST_F(MatrixExportTest, StreamedWriteIsAllOrNothing) {
  const std::string target = path("a.sms");
  { std::ofstream(target) << "old\n"; }
  expect_failure(
      [&] {
        write_file_atomically_streamed(
            target,
            [](const TextSink& sink) {
              sink(std::string(3 << 20, 'x'));  // past the write-out block size
              throw std::runtime_error("row exponent overflow");
            },
            "cannot write matrix: ");
      },
      "row exponent overflow");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "old\n");
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{"a.sms"});

  write_file_atomically_streamed(
      target,
      [](const TextSink& sink) {
        sink("a");
        sink(std::string(2 << 20, 'b'));
        sink("c\n");
      },
      "cannot write matrix: ");
  std::ifstream again(target);
  content.assign(std::istreambuf_iterator<char>(again), {});
  EXPECT_EQ(content, "a" + std::string(2 << 20, 'b') + "c\n");
}

}  // namespace
}  // namespace conirank
