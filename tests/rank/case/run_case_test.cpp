#include "rank/case/run_case.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "rank/walks/case_walk.hpp"
#include "support/builders.hpp"
#include "support/capture.hpp"
#include "support/process.hpp"

namespace conirank {
namespace {

using testing::lines_of;

struct CaseRun {
  int status;
  testing::Captured streams;
};

CaseRun run(int m, int t, const Limits& limits = Limits{}) {
  int status = -1;
  testing::Captured c = testing::capture_streams([&] { status = run_case(m, t, limits, ""); });
  return {status, c};
}

// The value of key=value in a line of space-separated fields.
std::string field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  }
  return "<missing " + key + ">";
}

Limits with(double seconds, std::uint64_t support, std::uint64_t pivots) {
  Limits l;
  l.max_seconds = seconds;
  l.max_support = support;
  l.max_pivot_nonzeros = pivots;
  return l;
}

TEST(RunCase, InvalidCasesFailBeforeAnyOutput) {
  const std::pair<int, int> bad[] = {{0, 1}, {1, 0}, {1, 4}, {-3, 1}, {3, -1}, {4, 13}};
  for (const auto& [m, t] : bad) {
    std::string out = "unset";
    testing::expect_failure(
        [&] { out = testing::capture_streams([&] { run_case(m, t, Limits{}, ""); }).out; },
        "invalid (m,t)");
    EXPECT_EQ(out, "unset");
  }
}

// The column counts are those of the labels: (1,1) has 2 values of j times the 6 monomials of
// degree 2; (3,1) has 4 x 45 in layer 0 and 1 x 6 in layer 1.
TEST(RunCase, VerdictsAndExitStatusOfSmallCases) {
  const struct {
    int m, t;
    const char* case_line;
    const char* processed;
    const char* rank;
    const char* nullity;
    const char* verdict;
    int status;
  } cases[] = {
      {1, 1,
       "CASE m=1 t=1 expected_columns=12 field=F_5 full_coupled=yes symmetry_decomposition=no",
       "12", "12", "0", "PROVED_FULL_COLUMN_RANK_MOD_5", 0},
      {1, 3, "CASE m=1 t=3 expected_columns=2 field=F_5 full_coupled=yes symmetry_decomposition=no",
       "2", "2", "0", "PROVED_FULL_COLUMN_RANK_MOD_5", 0},
      {3, 1,
       "CASE m=3 t=1 expected_columns=186 field=F_5 full_coupled=yes symmetry_decomposition=no",
       "186", "184", "2", "NOT_PROVED_RANK_DEFICIENT_MOD_5", 3},
      {3, 9, "CASE m=3 t=9 expected_columns=4 field=F_5 full_coupled=yes symmetry_decomposition=no",
       "4", "4", "0", "PROVED_FULL_COLUMN_RANK_MOD_5", 0},
      {4, 5,
       "CASE m=4 t=5 expected_columns=186 field=F_5 full_coupled=yes symmetry_decomposition=no",
       "186", "186", "0", "PROVED_FULL_COLUMN_RANK_MOD_5", 0},
      {6, 1,
       "CASE m=6 t=1 expected_columns=1530 field=F_5 full_coupled=yes symmetry_decomposition=no",
       "1530", "1471", "59", "NOT_PROVED_RANK_DEFICIENT_MOD_5", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "," + std::to_string(c.t));
    const CaseRun r = run(c.m, c.t);
    EXPECT_EQ(r.status, c.status);
    const std::vector<std::string> out = lines_of(r.streams.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], c.case_line);
    EXPECT_EQ(field(out[1], "processed_columns"), c.processed);
    EXPECT_EQ(field(out[1], "rank"), c.rank);
    EXPECT_EQ(field(out[1], "nullity"), c.nullity);
    EXPECT_EQ(field(out[1], "verdict"), c.verdict);
    EXPECT_EQ(field(out[1], "completed"), "yes");
  }
}

TEST(RunCase, ResultLineLayoutAndKnownFingerprints) {
  const CaseRun r = run(4, 5);
  const std::string result = lines_of(r.streams.out)[1];
  const std::regex layout(
      "RESULT processed_columns=186 rank=186 nullity=0 zero_columns=0 peak_support=152 "
      "pivot_nonzeros=11004 build_seconds=[0-9]+\\.[0-9]{6} elimination_seconds=[0-9]+\\.[0-9]{6} "
      "raw_hash=20497024e8cad6b1 echelon_hash=9b1b8f5ed762a689 completed=yes "
      "verdict=PROVED_FULL_COLUMN_RANK_MOD_5");
  EXPECT_TRUE(std::regex_match(result, layout)) << result;
}

TEST(RunCase, ProgressEveryTwoHundredFiftyColumns) {
  const CaseRun r = run(6, 1, Limits{});
  const std::vector<std::string> progress = lines_of(r.streams.err);
  ASSERT_EQ(progress.size(), 6u);  // 1530 columns, none empty
  const std::regex layout(
      "PROGRESS columns=[0-9]+ rank=[0-9]+ q=[0-2] pivot_nonzeros=[0-9]+ peak_support=[0-9]+ "
      "seconds=[0-9]+\\.[0-9]{3}");
  for (std::size_t n = 0; n < progress.size(); ++n) {
    EXPECT_TRUE(std::regex_match(progress[n], layout)) << progress[n];
    EXPECT_EQ(field(progress[n], "columns"), std::to_string(250 * (n + 1)));
  }
  // Columns 1..1197 are layer 0 (7 x 171), so the 1250th column is in layer 1.
  EXPECT_EQ(field(progress[4], "q"), "1");
  EXPECT_EQ(field(progress[0], "q"), "0");
}

// The full run of (1,1): 12 columns, all pivots, 37 pivot entries, peak support 6.
TEST(RunCase, EachLimitStopsTheWalkWhereItShould) {
  const RankResult full = walk_case(1, 1, 12, Limits{}, {});
  ASSERT_EQ(full.rank, 12u);
  ASSERT_EQ(full.pivot_nonzeros, 37u);
  ASSERT_EQ(full.peak_support, 6u);

  // The first column meets no pivot, so its support is the size of pivot 0; the last pivot's
  // size is what the full run stores after column 11.
  const std::uint64_t first_pivot = walk_case(1, 1, 12, with(0, ~0ULL, 0), {}).peak_support;
  const std::uint64_t last_pivot = 37 - walk_case(1, 1, 12, with(0, ~0ULL, 36), {}).pivot_nonzeros;
  const struct {
    const char* what;
    Limits limits;
    std::uint64_t processed, rank, pivot_nonzeros;
    const char* stop_reason;
  } cases[] = {
      {"support 0 stops the first column", with(0, 0, ~0ULL), 1, 0, 0, "column_support_limit"},
      {"guard one below the total refuses the last pivot", with(0, ~0ULL, 36), 12, 11,
       37 - last_pivot, "pivot_memory_guard"},
      {"guard equal to the total passes", with(0, ~0ULL, 37), 12, 12, 37, ""},
      {"guard 0 refuses the first pivot", with(0, ~0ULL, 0), 1, 0, 0, "pivot_memory_guard"},
      {"a tiny time budget stops after the first nonempty column", with(1e-9, ~0ULL, ~0ULL), 1, 1,
       first_pivot, "wall_time_limit"},
      {"a negative budget means no limit", with(-1, ~0ULL, ~0ULL), 12, 12, 37, ""},
      {"a NaN budget means no limit", with(std::nan(""), ~0ULL, ~0ULL), 12, 12, 37, ""},
      {"support equal to the peak passes", with(0, 6, ~0ULL), 12, 12, 37, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RankResult r = walk_case(1, 1, 12, c.limits, {});
    EXPECT_EQ(r.processed_columns, c.processed);
    EXPECT_EQ(r.rank, c.rank);
    EXPECT_EQ(r.stop_reason, c.stop_reason);
    EXPECT_EQ(r.completed, std::string(c.stop_reason).empty());
    EXPECT_EQ(r.layer_columns, std::vector<std::int64_t>{static_cast<std::int64_t>(c.processed)});
    EXPECT_EQ(r.pivot_nonzeros, c.pivot_nonzeros);
  }
  // A stop below the peak: the support limit is seen by the column that exceeds it.
  const RankResult stopped = walk_case(1, 1, 12, with(0, 5, ~0ULL), {});
  EXPECT_EQ(stopped.stop_reason, "column_support_limit");
  EXPECT_GT(stopped.peak_support, 5u);
  EXPECT_LT(stopped.rank, stopped.processed_columns);
}

TEST(RunCase, StoppedRunPrintsOneProgressLineAndStatusFour) {
  const CaseRun r = run(3, 1, with(0, 0, ~0ULL));
  EXPECT_EQ(r.status, 4);
  std::vector<std::string> err = lines_of(r.streams.err);
  // No pivot guard at all allows more entries than any memory holds: said before the build and
  // again, with the guard that fits, before the walk.
  ASSERT_GE(err.size(), 2u);
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(err[0].rfind("NOTE --max-pivot-nonzeros 18446744073709551615 allows more", 0), 0u)
        << err[0];
    err.erase(err.begin());
  }
  // The PROGRESS line of the stop, then the NOTE lines that name the limit.
  ASSERT_EQ(err.size(), 3u);
  EXPECT_EQ(field(err[0], "columns"), "1");
  EXPECT_EQ(err[1].rfind("NOTE stopped by the support limit (--max-support 0) at column 1 ", 0),
            0u);
  const std::string result = lines_of(r.streams.out)[1];
  EXPECT_EQ(field(result, "nullity"), "0");
  EXPECT_EQ(field(result, "completed"), "no");
  EXPECT_EQ(field(result, "verdict"), "UNRESOLVED_RESOURCE_LIMIT");
}

TEST(RunCase, LayerCountsAndEmptyLayers) {
  const RankResult r = walk_case(3, 9, 4, Limits{}, {});
  EXPECT_EQ(r.layer_columns, (std::vector<std::int64_t>{4, 0}));
  EXPECT_EQ(walk_case(3, 1, 186, Limits{}, {}).layer_columns, (std::vector<std::int64_t>{180, 6}));
}

// The verdict rules on real walks, each row one that a rule missing or out of order would get
// wrong. The counts given beside a walk are those of its case or ones it cannot match; no real
// case reaches the enumeration error, so those rows hand a walk a count other than its own.
TEST(RunCase, VerdictsOfRealWalks) {
  const RankResult proved = walk_case(1, 1, 12, Limits{}, {});
  const RankResult deficient = walk_case(3, 1, 186, Limits{}, {});
  const RankResult support_stop = walk_case(3, 1, 186, with(0, 0, ~0ULL), {});
  const RankResult last_refused = walk_case(1, 1, 12, with(0, ~0ULL, 36), {});
  ASSERT_TRUE(proved.completed && proved.processed_columns == 12 && proved.rank == 12);
  ASSERT_TRUE(deficient.completed && deficient.processed_columns == 186 && deficient.rank == 184);
  ASSERT_TRUE(!support_stop.completed && support_stop.processed_columns == 1);
  ASSERT_TRUE(!last_refused.completed && last_refused.processed_columns == 12 &&
              last_refused.rank == 11);
  const struct {
    const char* what;
    const RankResult& result;
    std::int64_t expected_columns;
    const char* verdict;
  } cases[] = {
      {"every column a pivot", proved, 12, kVerdictProved},
      {"two columns short of full rank", deficient, 186, kVerdictDeficient},
      {"a count the walk fell short of", proved, 13, kVerdictEnumeration},
      {"a rank equal to the count, but more columns walked", deficient, 184, kVerdictEnumeration},
      {"a stop before the end comes before the count", support_stop, 186, kVerdictUnresolved},
      {"a stop at the last column is no rank deficiency", last_refused, 12, kVerdictUnresolved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(decide_verdict(c.result, c.expected_columns), c.verdict);
  }
  // The same stop at the last column through the whole run: status 4, nullity 0.
  const CaseRun r = run(1, 1, with(0, ~0ULL, 36));
  EXPECT_EQ(r.status, 4);
  const std::vector<std::string> out = lines_of(r.streams.out);
  ASSERT_EQ(out.size(), 2u);
  const std::string& result = out[1];
  EXPECT_EQ(field(result, "processed_columns"), "12");
  EXPECT_EQ(field(result, "nullity"), "0");
  EXPECT_EQ(field(result, "verdict"), kVerdictUnresolved);
}

// The fingerprints of (4,2) as every walk gives them: on one thread (twice), on the plain path
// (which shares no reduction code with the dense one) and on three threads, whose workers
// interleave differently from run to run.
TEST(RunCase, RunsAreDeterministic) {
  WalkOptions plain;
  plain.path = ReductionPath::plain;
  WalkOptions three;
  three.threads = 3;
  const RankResult first = walk_case(4, 2, 360, Limits{}, {});
  const struct {
    const char* what;
    RankResult result;
  } runs[] = {
      {"one thread", first},
      {"one thread again", walk_case(4, 2, 360, Limits{}, {})},
      {"plain path", walk_case(4, 2, 360, Limits{}, {}, plain)},
      {"three threads", walk_case(4, 2, 360, Limits{}, {}, three)},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.result.rank, 359u);
    EXPECT_EQ(r.result.pivot_nonzeros, 16456u);
    EXPECT_EQ(r.result.peak_support, 200u);
    EXPECT_EQ(r.result.raw_hash, 0xe96ad5c3a72bf7dfULL);
    EXPECT_EQ(r.result.echelon_hash, 0x360e034ce282e652ULL);
    EXPECT_EQ(r.result.pivot_rows_in_column_order, first.pivot_rows_in_column_order);
  }
  EXPECT_EQ(first.pivot_rows_in_column_order.size(), 359u);
}

}  // namespace
}  // namespace conirank
