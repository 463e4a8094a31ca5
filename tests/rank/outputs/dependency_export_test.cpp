// The dependencies among the columns of a walk: every walk records the same steps, so that the
// file is the same for every walk, thread count and lane count; and each dependency, checked
// against the plainly assembled columns, sums to zero in F_5 over earlier independent columns.
#include "rank/outputs/dependency_export.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "columns/assemble.hpp"
#include "columns/case_tables.hpp"
#include "columns/labels.hpp"
#include "columns/monomials.hpp"
#include "support/walks.hpp"

namespace conirank {
namespace {

using testing::limits_of;
using testing::walk_recorded;

struct Exported {
  RankResult result;
  std::string text;
};

Exported export_walk(std::int32_t m, std::int32_t t, const Limits& limits, WalkOptions options,
                     std::uint64_t max_lanes = 0) {
  StepRecord record;
  options.record = &record;
  Exported e;
  e.result = walk_recorded(m, t, limits, options).result;
  produce_dependencies([&](std::string_view piece) { e.text.append(piece); }, m, t,
                       static_cast<std::int64_t>(expected_column_count(m, t)), e.result, record,
                       max_lanes);
  return e;
}

// Every walk of the program: over plain columns, the dense one column at a time, in batches
// (the default of one thread, and small ones), on several threads.
std::vector<std::pair<std::string, WalkOptions>> every_walk() {
  std::vector<std::pair<std::string, WalkOptions>> walks;
  WalkOptions o;
  o.path = ReductionPath::plain;
  walks.emplace_back("plain", o);
  o = {};
  o.batch_columns = 0;
  walks.emplace_back("one column at a time", o);
  o.fold_thread = FoldThread::on;
  walks.emplace_back("one column at a time, fold thread", o);
  o = {};
  walks.emplace_back("default batch", o);
  o.batch_columns = 3;
  o.fold_thread = FoldThread::off;
  walks.emplace_back("batch of 3", o);
  for (const unsigned threads : {2u, 3u, 7u}) {
    o = {};
    o.threads = threads;
    walks.emplace_back(std::to_string(threads) + " threads", o);
  }
  return walks;
}

struct Term {
  std::uint64_t column;
  std::uint32_t coefficient;
};

std::uint64_t field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  EXPECT_NE(at, std::string::npos) << key << " in " << line;
  return std::stoull(line.substr(at + key.size() + 2));
}

// Reads the text, checks its form and returns the dependencies, the dependent column last.
std::vector<std::vector<Term>> read_dependencies(const std::string& text, std::int32_t m,
                                                 std::int32_t t, const RankResult& r) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  const std::uint64_t count = r.processed_columns - r.rank;
  std::ostringstream header;
  header << "CONIRANK_DEPENDENCIES format=1 m=" << m << " t=" << t
         << " expected_columns=" << static_cast<std::int64_t>(expected_column_count(m, t))
         << " processed_columns=" << r.processed_columns
         << " completed=" << (r.completed ? "yes" : "no")
         << " stop_reason=" << (r.stop_reason.empty() ? "none" : r.stop_reason);
  EXPECT_EQ(line.substr(0, header.str().size()), header.str());
  const LabelTable labels = make_label_table(m, t);
  std::vector<std::vector<Term>> all;
  std::uint64_t terms_left = 0;
  while (std::getline(in, line)) {
    if (line.rfind("DEPENDENCY ", 0) == 0) {
      EXPECT_EQ(terms_left, 0u);
      EXPECT_EQ(field(line, "index"), all.size() + 1);
      terms_left = field(line, "terms");
      all.emplace_back();
    } else if (line.rfind("TERM ", 0) == 0) {
      EXPECT_GT(terms_left, 0u);
      --terms_left;
      const std::uint64_t column = field(line, "column");
      std::int32_t i = 0, j = 0;
      HomMon mon{};
      label_at(labels, column - 1, i, j, mon);
      EXPECT_EQ(field(line, "i"), static_cast<std::uint64_t>(i));
      EXPECT_EQ(field(line, "j"), static_cast<std::uint64_t>(j));
      EXPECT_EQ(field(line, "a"), static_cast<std::uint64_t>(mon.exp_t));
      EXPECT_EQ(field(line, "b"), static_cast<std::uint64_t>(mon.exp_x));
      EXPECT_EQ(field(line, "c"), static_cast<std::uint64_t>(mon.exp_y));
      all.back().push_back(Term{column, static_cast<std::uint32_t>(field(line, "coefficient"))});
    } else {
      EXPECT_EQ(line, "END dependencies=" + std::to_string(all.size()));
      EXPECT_FALSE(std::getline(in, line));
      break;
    }
  }
  EXPECT_EQ(terms_left, 0u);
  if (r.completed) {
    EXPECT_EQ(all.size(), count);
  }
  return all;
}

// The oracle: the plainly assembled columns; every dependency sums to zero, ascending, its own
// column last with coefficient 1, every other term a column that is not itself dependent (so
// the dependency is the only one over those columns: they are independent).
void check_against_assembly(std::int32_t m, std::int32_t t,
                            const std::vector<std::vector<Term>>& dependencies) {
  const CaseTables tables = build_case_tables(m);
  std::vector<SparseColumn> columns;
  for_each_label(m, t, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
    columns.push_back(build_column(m, i, j, monomial, tables.t1_table, tables.y1_table));
    return true;
  });
  std::vector<bool> dependent(columns.size() + 1, false);
  for (const auto& d : dependencies) dependent[d.back().column] = true;
  for (const auto& d : dependencies) {
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back().coefficient, 1u);
    std::map<std::uint64_t, std::uint32_t> sum;
    for (std::size_t u = 0; u < d.size(); ++u) {
      EXPECT_GE(d[u].coefficient, 1u);
      EXPECT_LE(d[u].coefficient, 4u);
      if (u > 0) {
        EXPECT_LT(d[u - 1].column, d[u].column);
      }
      if (u + 1 < d.size()) {
        EXPECT_FALSE(dependent[d[u].column]) << d[u].column;
      }
      for (const ColumnEntry& e : columns[d[u].column - 1]) {
        std::uint32_t& s = sum[e.key];
        s = (s + d[u].coefficient * e.coeff) % 5;
      }
    }
    for (const auto& [key, value] : sum) {
      ASSERT_EQ(value, 0u) << "dependency of column " << d.back().column << " at key " << key;
    }
  }
}

TEST(DependencyWalk, EveryWalkExportsTheSameDependenciesAndEachSumsToZero) {
  const struct { std::int32_t m, t; } cases[] = {{3, 1}, {5, 1}, {6, 2}, {7, 3}, {8, 1}, {5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.m << "," << c.t << ")");
    const Exported one = export_walk(c.m, c.t, Limits{}, WalkOptions{});
    check_against_assembly(c.m, c.t, read_dependencies(one.text, c.m, c.t, one.result));
    for (const auto& [name, options] : every_walk()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(export_walk(c.m, c.t, Limits{}, options).text, one.text);
    }
    // The passes of many lanes and of few give the same file.
    for (const std::uint64_t lanes : {1u, 5u, 64u, 65u}) {
      EXPECT_EQ(export_walk(c.m, c.t, Limits{}, WalkOptions{}, lanes).text, one.text) << lanes;
    }
  }
}

TEST(DependencyWalk, AStoppedWalkExportsTheDependenciesBeforeItsStop) {
  // (8,1): 202 dependencies in 3960 columns; each limit stops it partway.
  const std::int32_t m = 8, t = 1;
  const Exported whole = export_walk(m, t, Limits{}, WalkOptions{});
  const auto all = read_dependencies(whole.text, m, t, whole.result);
  for (const Limits& limits : {limits_of(400, 250000000, 0), limits_of(4000000, 300000, 0)}) {
    const Exported one = export_walk(m, t, limits, WalkOptions{});
    ASSERT_FALSE(one.result.completed);
    const auto found = read_dependencies(one.text, m, t, one.result);
    EXPECT_NE(one.text.find(" completed=no stop_reason=" + one.result.stop_reason + " "),
              std::string::npos);
    // The dependencies of the columns before the stop, as the whole walk finds them.
    ASSERT_LT(found.size(), all.size());
    for (std::size_t d = 0; d < found.size(); ++d) {
      EXPECT_LT(found[d].back().column, one.result.processed_columns + 1);
      EXPECT_EQ(found[d].size(), all[d].size());
    }
    EXPECT_GT(all[found.size()].back().column, one.result.processed_columns - 1);
    for (const auto& [name, options] : every_walk()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(export_walk(m, t, limits, options).text, one.text);
    }
  }
}

TEST(DependencyWalk, AWalkOutOfTimeInItsBuildExportsTheDependenciesOfItsPrefix) {
  // The clock stops the build: the walk over plain columns of the prefix, stopped after its
  // first nonempty column, which it records as every walk does.
  const Exported e = export_walk(6, 2, limits_of(4000000, 250000000, 1e-9), WalkOptions{});
  ASSERT_EQ(e.result.stop_reason, kStopWallTime);
  EXPECT_EQ(read_dependencies(e.text, 6, 2, e.result).size(), e.result.zero_columns);
  EXPECT_NE(e.text.find(" completed=no stop_reason=wall_time_limit "), std::string::npos);
}

// A record made by hand: an empty column, and a column of three steps back through two
// pivots, traced to the columns themselves.
TEST(DependencyWalk, TheTraceTurnsMultipliersOnPivotsIntoCoefficientsOnColumns) {
  // Columns 1, 2 pivots (1 with scale 2, 2 subtracting pivot 1 with multiplier 3, scale 4),
  // column 3 empty, column 4 subtracting pivot 1 (multiplier 1) and pivot 2 (multiplier 2).
  // Rows far apart, so that the record's steps take several bytes.
  const std::uint32_t row1 = 100, row2 = 300000;
  StepRecord record;
  ColumnSteps steps;
  steps.scale = 2;
  steps.lead = row1;
  record_column(record, false, ReduceOutcome::new_pivot, steps);
  steps.steps = {step_word(row1, 3)};
  steps.scale = 4;
  steps.lead = row2;
  record_column(record, false, ReduceOutcome::new_pivot, steps);
  record_column(record, true, ReduceOutcome::reduced_to_zero, {});
  steps.steps = {step_word(row1, 1), step_word(row2, 2)};
  record_column(record, false, ReduceOutcome::reduced_to_zero, steps);
  RankResult r;
  r.processed_columns = 4;
  std::string text;
  produce_dependencies([&](std::string_view piece) { text.append(piece); }, 1, 1, 12, r, record);
  // P1 = 2 C1; P2 = 4 (C2 - 3 P1) = 4 C2 - 24 C1 = 4 C2 + C1;
  // 0 = C4 - P1 - 2 P2 = C4 - 2 C1 - 8 C2 - 2 C1 = C4 + C1 + 2 C2.
  EXPECT_NE(text.find("DEPENDENCY index=1 column=3"), std::string::npos);
  EXPECT_NE(text.find(" terms=1\nTERM column=3 "), std::string::npos);
  const std::size_t second = text.find("DEPENDENCY index=2 column=4");
  ASSERT_NE(second, std::string::npos);
  const std::string rest = text.substr(second);
  EXPECT_NE(rest.find(" terms=3\nTERM column=1 "), std::string::npos);
  EXPECT_NE(rest.find("coefficient=1\nTERM column=2 "), std::string::npos);
  EXPECT_NE(rest.find("coefficient=2\nTERM column=4 "), std::string::npos);
  EXPECT_NE(rest.find("coefficient=1\nEND dependencies=2\n"), std::string::npos);
}

}  // namespace
}  // namespace conirank
