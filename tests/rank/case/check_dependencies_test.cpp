// Checking dependency files: the dependencies of small rank deficient cases, found here by a
// plain dense Gaussian elimination over F_5 on the plainly assembled columns, are accepted on
// one thread and several; every file altered in one place, or given another case, is refused.
#include "rank/case/check_dependencies.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "columns/assemble.hpp"
#include "columns/case_tables.hpp"
#include "columns/labels.hpp"
#include "columns/monomials.hpp"
#include "rank/outputs/matrix_export.hpp"
#include "rank/walks/case_walk.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

// The dependencies of a matrix given by its columns (dense, over F_5): for each column that is
// a combination of the columns before it, the unique combination of the independent columns
// before it (with coefficient 1 on itself), found by a plain dense elimination that carries
// the combinations along. Returns (dependent column, combination) pairs, 0-based.
std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> dependencies_of(
    std::vector<std::vector<std::uint8_t>> columns) {
  // Reading columns[0] is only possible with at least one column, so an empty matrix counts as
  // zero rows and the function returns no pairs. The columns are taken to have equal length: rows
  // comes from the first one alone.
  const std::size_t n = columns.size(), rows = n == 0 ? 0 : columns[0].size();
  // Inverses modulo 5, indexed by the residue: 2 * 3 = 6 = 1, and 4 * 4 = 16 = 1. Entry 0 is a
  // filler, as a leading entry is nonzero by the time it is looked up.
  constexpr std::uint8_t kInverse[5] = {0, 1, 3, 2, 4};
  // pivots[k] and combinations[k] belong together: summing the input columns with the coefficients
  // of combinations[k] gives pivots[k]. Every step done to a vector must be done to its
  // combination too, or the pairs returned would be wrong.
  std::vector<std::vector<std::uint8_t>> pivots, combinations;
  // For each row, the index of the pivot whose leading 1 stands in that row, or -1 while there is
  // none.
  std::vector<long> pivot_of_row(rows, -1);
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> found;
  for (std::size_t c = 0; c < n; ++c) {
    // columns was passed by value, so a column can be moved out here; it is not read again after
    // its own turn.
    std::vector<std::uint8_t> v = std::move(columns[c]), x(n, 0);
    // The combination starts as the column itself. Earlier combinations are zero at c, so this 1
    // stays through the elimination, and a dependent column is returned with coefficient 1 on
    // itself.
    x[c] = 1;
    // The value rows means that no leading row was found, that is, the column was reduced to zero.
    std::size_t lead = rows;
    // One pass from the top row down is enough: a pivot is zero above its leading row, so
    // subtracting it never brings back an entry already cleared.
    for (std::size_t r = 0; r < rows; ++r) {
      if (v[r] == 0) continue;
      if (pivot_of_row[r] < 0) {
        lead = r;
        break;
      }
      // References into both vectors stay valid here because nothing is pushed to them until this
      // scan is over.
      const auto& p = pivots[static_cast<std::size_t>(pivot_of_row[r])];
      const auto& px = combinations[static_cast<std::size_t>(pivot_of_row[r])];
      // Adding 5 - v[r] times the pivot subtracts v[r] times it modulo 5. The pivot has a 1 in row
      // r, so v[r] = 3 gives f = 2 and 3 + 2 * 1 = 5 = 0.
      const unsigned f = 5u - v[r];
      for (std::size_t s = r; s < rows; ++s)
        v[s] = static_cast<std::uint8_t>((v[s] + f * p[s]) % 5);
      // Stopping at c loses nothing, as a pivot's combination has no coefficient past its own
      // column, which lies before c.
      for (std::size_t s = 0; s <= c; ++s) x[s] = static_cast<std::uint8_t>((x[s] + f * px[s]) % 5);
    }
    // With the one-row columns (2) and (1), the first becomes pivot (1) with combination (3, 0).
    // The second is reduced with f = 4, giving 1 + 4 = 0 and the combination (4 * 3, 1) = (2, 1)
    // modulo 5; indeed 2 * 2 + 1 * 1 = 5 = 0.
    if (lead == rows) {
      // A dependent column never becomes a pivot, so it cannot occur in a later combination. That
      // is what makes each combination unique: it uses independent columns and the dependent one
      // only.
      found.emplace_back(c, std::move(x));
      continue;
    }
    // Scale the leading entry to 1, which the choice of f above relies on, and scale x by the same
    // factor so that it still describes v.
    const unsigned inverse = kInverse[v[lead]];
    for (auto& e : v) e = static_cast<std::uint8_t>(e * inverse % 5);
    for (auto& e : x) e = static_cast<std::uint8_t>(e * inverse % 5);
    // The index has to be taken before the push, while the size is still the position the new
    // pivot will get.
    pivot_of_row[lead] = static_cast<long>(pivots.size());
    pivots.push_back(std::move(v));
    combinations.push_back(std::move(x));
  }
  return found;
}

// The dependency file of a complete walk of (m, t) with these dependencies; labels[c] is the
// text " i=.. j=.. a=.. b=.. c=.." of column c (0-based).
std::string dependency_file(
    std::int32_t m, std::int32_t t, const std::vector<std::string>& labels,
    const std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>& dependencies) {
  // One label per column, so the number of labels serves as both the expected and the processed
  // count, as for a walk that ran to its end.
  const std::size_t n = labels.size();
  std::ostringstream out;
  out << "CONIRANK_DEPENDENCIES format=1 m=" << m << " t=" << t << " expected_columns=" << n
      << " processed_columns=" << n
      << " completed=yes stop_reason=none dependencies=" << dependencies.size() << "\n";
  // Indices and column numbers are 1-based in the file and 0-based here. The terms come out in
  // ascending column order, and the last is the dependent column itself, since x is zero past it.
  for (std::size_t d = 0; d < dependencies.size(); ++d) {
    const auto& [column, x] = dependencies[d];
    out << "DEPENDENCY index=" << d + 1 << " column=" << column + 1 << labels[column]
        << " terms=" << std::count_if(x.begin(), x.end(), [](std::uint8_t e) { return e; }) << "\n";
    for (std::size_t c = 0; c < n; ++c) {
      if (x[c] != 0)
        out << "TERM column=" << c + 1 << labels[c] << " coefficient=" << int{x[c]} << "\n";
    }
  }
  out << "END dependencies=" << dependencies.size() << "\n";
  return out.str();
}

// The dependencies of (m, t), from its plainly assembled columns, in the file's text.
std::string dependency_text(std::int32_t m, std::int32_t t) {
  const CaseTables tables = build_case_tables(m);
  // The sorted row keys fix which dense row each key gets. The binary search below needs them
  // ascending and needs every key of every column among them.
  const std::vector<std::uint64_t> keys = touched_row_keys(m, t, tables);
  std::vector<std::string> labels;
  std::vector<std::vector<std::uint8_t>> columns;
  // Labels and columns are filled by the same visit, so position c means the same column in both.
  // Returning true carries the walk to its end.
  for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& h) {
    labels.push_back(" i=" + std::to_string(i) + " j=" + std::to_string(j) +
                     " a=" + std::to_string(h.exp_t) + " b=" + std::to_string(h.exp_x) +
                     " c=" + std::to_string(h.exp_y));
    std::vector<std::uint8_t> dense(keys.size(), 0);
    for (const ColumnEntry& e : build_column(m, i, j, h, tables.t1_table, tables.y1_table)) {
      dense[static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), e.key) -
                                     keys.begin())] = e.coeff;
    }
    columns.push_back(std::move(dense));
    return true;
  });
  return dependency_file(m, t, labels, dependencies_of(std::move(columns)));
}

struct Case {
  std::int32_t m, t;
};
// Cases whose columns are dependent, small enough for dense elimination. A case that a test hands
// to text_of has to be listed here, otherwise it gets an empty text.
constexpr Case kCases[] = {{2, 1}, {3, 1}, {4, 1}, {4, 2}, {6, 3}};

// The text of each case, computed once.
const std::string& text_of(const Case& c) {
  // Sized once and never resized, so the references handed out stay valid. An empty string marks a
  // text not computed yet; a computed one has at least its header and END line.
  static std::vector<std::string> texts(std::size(kCases));
  for (std::size_t n = 0; n < std::size(kCases); ++n) {
    if (kCases[n].m == c.m && kCases[n].t == c.t) {
      if (texts[n].empty()) texts[n] = dependency_text(c.m, c.t);
      return texts[n];
    }
  }
  // Static because the function returns a reference, which must not point to a local that ends
  // with the call.
  static const std::string none;
  return none;
}

// Drops the line feeds, which text_of_lines puts back after every line; a text that ends in a line
// feed survives the round trip unchanged.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string text_of_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The value of key= in a line.
std::string value_of(const std::string& line, const std::string& key) {
  // The leading space keeps a key from matching the tail of a longer one, such as t in format. The
  // 2 skips that space and the equals sign: in "TERM column=3" the match is at 4 and the value at
  // 4 + 6 + 2 = 12. The key must be in the line.
  const std::size_t at = line.find(" " + key + "=") + key.size() + 2;
  // For the last value of a line find gives npos, and the huge length that results is cut by
  // substr to the end of the line.
  return line.substr(at, line.find(' ', at) - at);
}

std::string with_value(const std::string& line, const std::string& key, const std::string& v) {
  const std::size_t at = line.find(" " + key + "=") + key.size() + 2;
  // The min is needed for the last value of a line: npos as a start position would make substr
  // throw, while line.size() gives an empty tail.
  return line.substr(0, at) + v + line.substr(std::min(line.find(' ', at), line.size()));
}

// Fixture that turns texts into files for the check: write stores one under a fresh name, and
// refusal runs the check on it and hands the note to the test, which looks there for the reason it
// expects.
class CheckDependencies : public testing::TempFolderTest {
 protected:
  std::string write(const std::string& text) {
    const std::string file = path("deps" + std::to_string(files_++) + ".txt");
    // Binary mode keeps the bytes exactly as given, which matters for texts with a stray carriage
    // return. The temporary stream is closed at the end of this statement, before the check opens
    // the file.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  // The NOTE of a refused text; fails the test when the text is accepted.
  std::string refusal(const std::string& text, unsigned threads = 2) {
    const std::string file = write(text);
    // Only InvalidDependencies counts as a refusal; any other exception leaves this function and
    // fails the test.
    try {
      check_dependencies_file(file, threads);
    } catch (const InvalidDependencies& e) {
      EXPECT_EQ(e.what(), "invalid dependencies: " + file);
      EXPECT_EQ(e.note.rfind("NOTE ", 0), 0u);
      // The note is exactly one line: its first line feed is also its last character.
      EXPECT_EQ(e.note.find('\n'), e.note.size() - 1);
      // Removed on both paths, since some tests write hundreds of files.
      std::filesystem::remove(file);
      return e.note;
    }
    std::filesystem::remove(file);
    ADD_FAILURE() << "accepted:\n" << text.substr(0, 400);
    return "";
  }
  int files_ = 0;
};

TEST_F(CheckDependencies, TheDependenciesOfSmallDeficientCasesAreAccepted) {
  for (const Case& c : kCases) {
    const std::string file = write(text_of(c));
    const auto expected = static_cast<std::int64_t>(expected_column_count(c.m, c.t));
    // The nullity comes from walk_case and the file from the dense elimination above, so an error
    // in either one shows as a different count.
    const RankResult walked = walk_case(c.m, c.t, expected, Limits{}, ProgressSink{});
    for (const unsigned threads : {1u, 3u, 8u}) {
      const DependencyCheck check = check_dependencies_file(file, threads);
      EXPECT_EQ(check.m, c.m);
      EXPECT_EQ(check.t, c.t);
      // As many independent dependencies as the walk's nullity.
      EXPECT_EQ(check.dependencies, walked.processed_columns - walked.rank) << c.m << "," << c.t;
    }
    EXPECT_EQ(check_dependencies_line(check_dependencies_file(file, 1)),
              "CHECK_DEPENDENCIES m=" + std::to_string(c.m) + " t=" + std::to_string(c.t) +
                  " dependencies=" + std::to_string(walked.processed_columns - walked.rank) +
                  " valid=yes\n");
  }
}

TEST_F(CheckDependencies, EveryChangedCoefficientIsRefused) {
  for (const Case& c : {Case{4, 1}, Case{6, 3}}) {
    const std::vector<std::string> lines = lines_of(text_of(c));
    for (std::size_t n = 0; n < lines.size(); ++n) {
      if (lines[n].rfind("TERM ", 0) != 0) continue;
      const std::string given = value_of(lines[n], "coefficient");
      // Three altered files per TERM line. Changing a coefficient by d adds d times that column to
      // the sum, and a column that takes part as an independent one is not zero, so the sum cannot
      // stay zero.
      for (const char* other : {"1", "2", "3", "4"}) {
        if (given == other) continue;
        std::vector<std::string> changed = lines;
        changed[n] = with_value(lines[n], "coefficient", other);
        const std::string note = refusal(text_of_lines(changed));
        // The last TERM of a dependency, followed by something else than a TERM, is the dependent
        // column. Its coefficient must be 1, so a change there is expected to be reported for that
        // and not for the sum.
        const bool last = n + 1 == lines.size() || lines[n + 1].rfind("TERM ", 0) != 0;
        EXPECT_NE(note.find(last ? "which has coefficient 1" : "does not sum to zero"),
                  std::string::npos)
            << note;
      }
    }
  }
}

// The label of column c (1-based) of (m, t) in the file's fields.
std::string label_fields(std::int32_t m, std::int32_t t, std::uint64_t c) {
  // The table counts positions from 0 and the file from 1, hence c - 1. The result has no leading
  // space, unlike the label texts that dependency_file takes.
  const LabelTable table = make_label_table(m, t);
  std::int32_t i = 0, j = 0;
  HomMon h{};
  label_at(table, c - 1, i, j, h);
  return "column=" + std::to_string(c) + " i=" + std::to_string(i) + " j=" + std::to_string(j) +
         " a=" + std::to_string(h.exp_t) + " b=" + std::to_string(h.exp_x) +
         " c=" + std::to_string(h.exp_y);
}

TEST_F(CheckDependencies, AnotherColumnInPlaceOfATermIsRefused) {
  const Case c{4, 1};
  const std::vector<std::string> lines = lines_of(text_of(c));
  for (std::size_t n = 0; n + 1 < lines.size(); ++n) {
    // The last term of each dependency is left out, because it names the dependent column and has
    // no following term to bound the choice.
    if (lines[n].rfind("TERM ", 0) != 0 || lines[n + 1].rfind("TERM ", 0) != 0) continue;
    const std::uint64_t column = std::stoull(value_of(lines[n], "column"));
    // 0 stands for no earlier term. As file columns start at 1, it also rules out column - 1 when
    // the first term is column 1.
    const std::uint64_t before =
        lines[n - 1].rfind("TERM ", 0) == 0 ? std::stoull(value_of(lines[n - 1], "column")) : 0;
    const std::uint64_t after = std::stoull(value_of(lines[n + 1], "column"));
    const std::string coefficient = " coefficient=" + value_of(lines[n], "coefficient");
    // A neighbouring column, with its own label, still in ascending order: the sum fails.
    for (const std::uint64_t other : {column - 1, column + 1}) {
      // The replacement must lie strictly between its neighbours, or the order of the terms would
      // be refused first. With terms 1, 3, 5 and the middle one changed, both 2 and 4 are tried;
      // with 2, 3, 5 only 4 is.
      if (other <= before || other >= after) continue;
      std::vector<std::string> changed = lines;
      changed[n] = "TERM " + label_fields(c.m, c.t, other) + coefficient;
      EXPECT_NE(refusal(text_of_lines(changed)).find("does not sum to zero"), std::string::npos);
    }
    // The column number of a neighbour with the term's own label: the label check fails.
    if (column + 1 < after) {
      std::vector<std::string> changed = lines;
      changed[n] = with_value(lines[n], "column", std::to_string(column + 1));
      EXPECT_NE(refusal(text_of_lines(changed)).find("has the label"), std::string::npos);
    }
  }
}

TEST_F(CheckDependencies, TwoTermsSwappedOrADependencyRepeatedAreRefused) {
  const std::vector<std::string> lines = lines_of(text_of({4, 1}));
  // Two terms swapped: their columns no longer ascend.
  std::vector<std::string> swapped = lines;
  std::swap(swapped[2], swapped[3]);
  EXPECT_NE(refusal(text_of_lines(swapped)).find("the terms ascend"), std::string::npos);
  // Two dependencies swapped: their dependent columns no longer ascend.
  std::vector<std::string> blocks;
  std::vector<std::string> header{lines[0]};
  // Each block is a DEPENDENCY line with its TERM lines. The header and the END line are left out,
  // as renumbered writes them anew; the line after the header must be a DEPENDENCY line, or there
  // would be no block to append to.
  for (std::size_t n = 1; n + 1 < lines.size(); ++n) {
    if (lines[n].rfind("DEPENDENCY ", 0) == 0) blocks.emplace_back();
    blocks.back() += lines[n] + "\n";
  }
  // Joins blocks into a whole file with fresh indices and matching counts in the header and the
  // END line, so that only the order of the dependent columns is left to refuse.
  const auto renumbered = [&](std::vector<std::string> order, std::size_t count) {
    std::string text = with_value(lines[0], "dependencies", std::to_string(count)) + "\n";
    for (std::size_t d = 0; d < order.size(); ++d) {
      const std::size_t end = order[d].find('\n');
      text += with_value(order[d].substr(0, end), "index", std::to_string(d + 1)) +
              order[d].substr(end);
    }
    return text + "END dependencies=" + std::to_string(count) + "\n";
  };
  std::vector<std::string> order = blocks;
  std::swap(order[0], order[1]);
  EXPECT_NE(refusal(renumbered(order, order.size())).find("does not follow the previous one"),
            std::string::npos);
  // A dependency given twice, counted in the header and the END line: refused all the same.
  for (std::size_t d = 0; d < blocks.size(); ++d) {
    order = blocks;
    // The copy goes right before the original, so two neighbouring dependencies have the same
    // dependent column: equal is refused as well as descending.
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(d), blocks[d]);
    EXPECT_NE(refusal(renumbered(order, order.size())).find("does not follow the previous one"),
              std::string::npos);
  }
}

TEST_F(CheckDependencies, AFileGivenAnotherCaseIsRefused) {
  for (const Case& c : kCases) {
    const std::vector<std::string> lines = lines_of(text_of(c));
    // There are 3 * (1 + ... + 7) = 84 cases in this range, and each file is tried with the 83
    // that are not its own.
    for (std::int32_t m = 1; m <= 7; ++m) {
      for (std::int32_t t = 1; t <= 3 * m; ++t) {
        if (m == c.m && t == c.t) continue;
        // The column count is the right one for the new case, so a wrong count in the header
        // cannot be the reason for the refusal.
        const std::string expected =
            std::to_string(static_cast<std::uint64_t>(expected_column_count(m, t)));
        std::vector<std::string> changed = lines;
        changed[0] = "CONIRANK_DEPENDENCIES format=1 m=" + std::to_string(m) +
                     " t=" + std::to_string(t) + " expected_columns=" + expected +
                     " processed_columns=" + expected + " completed=yes stop_reason=none" +
                     " dependencies=" + value_of(lines[0], "dependencies");
        // Which rule fails first depends on the case, so the note is not looked at; refusal itself
        // fails the test if the file is accepted.
        refusal(text_of_lines(changed));
      }
    }
  }
}

TEST_F(CheckDependencies, AStoppedWalksDependenciesAreCheckedUpToItsStop) {
  std::vector<std::string> lines = lines_of(text_of({4, 1}));
  // Stopped right after its second dependent column: the first two dependencies.
  std::size_t cut = 1, seen = 0;
  std::string second_column;
  for (; cut < lines.size(); ++cut) {
    if (lines[cut].rfind("DEPENDENCY ", 0) != 0) continue;
    if (++seen == 2) second_column = value_of(lines[cut], "column");
    if (seen == 3) break;
  }
  std::vector<std::string> stopped(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut));
  // A walk that stops at its second dependent column has processed as many columns as that
  // column's 1-based number. The expected count stays that of the whole case, and completed,
  // stop_reason and dependencies change to agree with the stop.
  stopped[0] = with_value(
      with_value(
          with_value(with_value(lines[0], "processed_columns", second_column), "completed", "no"),
          "stop_reason", "pivot_memory_guard"),
      "dependencies", "2");
  stopped.push_back("END dependencies=2");
  const std::string file = write(text_of_lines(stopped));
  EXPECT_EQ(check_dependencies_file(file, 2).dependencies, 2u);
  // A dependent column past the processed columns is not one the walk can have found.
  stopped[0] =
      with_value(stopped[0], "processed_columns", std::to_string(std::stoull(second_column) - 1));
  EXPECT_NE(refusal(text_of_lines(stopped)).find("beyond the"), std::string::npos);
}

TEST_F(CheckDependencies, MalformedFilesAreRefusedWithWhatFailed) {
  const std::string good = text_of({2, 1});
  const std::vector<std::string> lines = lines_of(good);
  ASSERT_EQ(lines.size(), 11u);  // header, one dependency of 8 terms, END
  // Each call starts from a fresh copy of the good lines, so every case below differs from the
  // accepted file in one line.
  const auto with_line = [&](std::size_t n, const std::string& line) {
    std::vector<std::string> changed = lines;
    changed[n] = line;
    return text_of_lines(changed);
  };
  const auto header = [&](const std::string& key, const std::string& v) {
    return with_line(0, with_value(lines[0], key, v));
  };
  // Each text comes with a part of the note it must give. The bounds follow from (2,1) having 63
  // columns and t going up to 3 * 2 = 6, so 64 and 7 are the first values too large;
  // 18446744073709551616 is 2^64, one past the largest 64-bit number.
  const struct {
    std::string text, note;
  } cases[] = {
      {"", "the file is empty"},
      {good.substr(0, good.size() - 1), "does not end with a line feed"},
      {good.substr(0, good.rfind("END ")), "ends without its END line"},
      {good + "\n", "line 12 follows the END line"},
      {good.substr(0, good.find("TERM")) + "END dependencies=1\n", "is not a TERM line"},
      {std::string(600, 'A') + "\n", "line 1 is longer than 512 bytes"},
      {with_line(0, lines[0] + "\r"), "is not a plain decimal number"},
      {with_line(0, lines[0] + " extra=1"), "is not a CONIRANK_DEPENDENCIES line"},
      {with_line(0, "CONIRANK_DEPENDENCIES  format=1"), "is not a CONIRANK_DEPENDENCIES line"},
      {header("format", "2"), "format \"2\" is not 1"},
      {header("m", "0"), "m=0 is not a usable case"},
      {header("m", "48"), "m=48 is not a usable case"},
      {header("t", "7"), "t=7 is not a valid case with m=2"},
      {header("t", "01"), "t is not a plain decimal number"},
      {header("m", "18446744073709551616"), "m is not a plain decimal number"},
      {header("expected_columns", "64"), "but (2,1) has 63 columns"},
      {header("processed_columns", "64"), "exceeds the 63 columns"},
      {header("processed_columns", "62"), "a completed walk processes every column"},
      {header("stop_reason", "wall_time_limit"), "a completed walk has stop_reason=none"},
      {header("completed", "no"), "a stopped walk names its stop reason"},
      {header("completed", "maybe"), "completed is yes or no"},
      {header("dependencies", "64"), "exceeds the 63 processed columns"},
      {header("dependencies", "2"), "END dependencies=1 after 1 dependencies, of 2 announced"},
      {header("dependencies", "0"), "DEPENDENCY index=1 where dependency 1 of 0 was due"},
      {with_line(1, with_value(lines[1], "index", "2")), "DEPENDENCY index=2 where dependency 1"},
      {with_line(1, with_value(lines[1], "column", "64")), "is beyond the 63 processed columns"},
      {with_line(1, with_value(lines[1], "j", "1")), "has the label i=0 j=2"},
      {with_line(1, with_value(lines[1], "terms", "0")), "terms=0 where a dependency"},
      {with_line(1, with_value(lines[1], "terms", "7")), "the terms ascend"},
      {with_line(1, with_value(lines[1], "terms", "9")), "the terms ascend"},
      {with_line(2, with_value(lines[2], "coefficient", "0")), "is not an element 1..4"},
      {with_line(2, with_value(lines[2], "coefficient", "5")), "is not an element 1..4"},
      {with_line(2, with_value(lines[2], "b", "2")), "has the label"},
      {with_line(9, with_value(lines[9], "coefficient", "2")), "which has coefficient 1"},
      {with_line(10, "END dependencies=2"), "END dependencies=2 after 1"},
  };
  for (const auto& c : cases) {
    const std::string note = refusal(c.text);
    EXPECT_NE(note.find(c.note), std::string::npos) << c.note << "\n" << note;
  }
}

TEST_F(CheckDependencies, OnlyARegularFileIsRead) {
  // Opening a fifo for reading waits for a writer and /dev/zero never ends, so a check that did
  // not look at the kind of file first could hang here instead of failing.
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, path(""), path("missing"), std::string("/dev/zero")}) {
    try {
      check_dependencies_file(p, 1);
      ADD_FAILURE() << p;
    } catch (const InvalidDependencies&) {
      ADD_FAILURE() << p;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "cannot read dependencies: " + p);
    }
  }
}

// A kernel of the exported SMS matrix, computed from the file alone and written with the labels
// its names give each column, is a dependency file the check accepts: the export, its names
// and the check agree on what every column and row is.
TEST_F(CheckDependencies, AKernelOfTheExportReadThroughItsNamesIsAccepted) {
  for (const Case& c : {Case{3, 1}, Case{4, 2}}) {
    const std::string sms = path("m.sms");
    export_case_matrix(c.m, c.t, {}, MatrixExport{sms, ""});
    std::ifstream in(sms), names(sms + ".names");
    // An SMS file starts with the row count, the column count and a letter, which has to be read
    // to get to the entries.
    std::size_t rows = 0, cols = 0;
    std::string letter, line;
    in >> rows >> cols >> letter;
    std::vector<std::vector<std::uint8_t>> columns(cols, std::vector<std::uint8_t>(rows, 0));
    // Entries are 1-based "row column value" triples closed by 0 0 0, so row 0 ends the loop
    // before it could be used as an index.
    for (std::size_t r, col, v; in >> r >> col >> v && r != 0;) {
      columns[col - 1][r - 1] = static_cast<std::uint8_t>(v);
    }
    std::vector<std::string> labels;
    while (std::getline(names, line)) {
      if (line.rfind("COLUMN ", 0) != 0) continue;
      // The number starts at 7, after "COLUMN ". Checking it against the position makes sure that
      // labels[c] belongs to column c of the matrix.
      EXPECT_EQ(line.substr(7, line.find(' ', 7) - 7), std::to_string(labels.size() + 1));
      // The rest is kept from the space after the number, since dependency_file writes a label
      // straight after the column number.
      labels.push_back(line.substr(line.find(' ', 7)));
    }
    // Must hold before dependency_file is called, which indexes the labels by matrix column.
    ASSERT_EQ(labels.size(), cols);
    const std::string text = dependency_file(c.m, c.t, labels, dependencies_of(columns));
    // The same file as the one from the assembled columns themselves, and accepted.
    EXPECT_EQ(text, text_of(c));
    EXPECT_NO_THROW(check_dependencies_file(write(text), 2));
  }
}

}  // namespace
}  // namespace conirank
