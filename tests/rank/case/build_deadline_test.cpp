// A time budget that runs out while the factor tables are built: the build ends there, and the
// run gives the lines and the certificate of the same run with the whole build, but for the
// seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "charts/chart.hpp"
#include "columns/factors.hpp"
#include "columns/monomials.hpp"
#include "rank/case/run_case.hpp"
#include "rank/outputs/certificate.hpp"
#include "rank/walks/case_walk.hpp"
#include "support/process.hpp"

namespace conirank {
namespace {

// The observable outputs of a walk, seconds cut out: the PROGRESS lines and the certificate.
std::string outputs_of(std::int32_t m, std::int32_t t, const Limits& limits,
                       const WalkOptions& options) {
  const auto expected = static_cast<std::int64_t>(expected_column_count(m, t));
  std::string progress;
  const RankResult r = walk_case(
      m, t, expected, limits,
      [&](const RankResult& so_far, std::int32_t i, double s) {
        progress += progress_line(so_far, i, s);
      },
      options);
  const std::string text = progress + result_line(r, decide_verdict(r, expected)) +
                           certificate_text(m, t, expected, r, decide_verdict(r, expected), limits);
  static const std::regex seconds("(seconds=|_seconds\": )[0-9.e+-]+");
  return std::regex_replace(text, seconds, "$1S");
}

TEST(BuildDeadline, BudgetSpentInTheBuildGivesTheOutputsOfTheWholeBuild) {
  const auto limits = [](std::uint64_t support, std::uint64_t pivots) {
    Limits l;
    l.max_seconds = 1e-9;  // spent before the first product is built
    l.max_support = support;
    l.max_pivot_nonzeros = pivots;
    return l;
  };
  const struct {
    std::int32_t m, t;
    Limits limits;
  } cases[] = {
      {1, 1, limits(4000000, 250000000)},   // one layer
      {4, 5, limits(4000000, 250000000)},   // the first column becomes a pivot, then the clock
      {3, 9, limits(4000000, 250000000)},   // t = 3m
      {16, 2, limits(4000000, 250000000)},  // binomials that vanish mod 5 in later layers
      {6, 1, limits(0, 250000000)},         // the support limit stops first
      {8, 8, limits(4000000, 10)},          // the pivot guard stops first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "," + std::to_string(c.t));
    WalkOptions whole;
    whole.build_to_the_end = true;
    const std::string reference = outputs_of(c.m, c.t, c.limits, whole);
    EXPECT_NE(reference.find("\"completed\": false"), std::string::npos);
    EXPECT_EQ(outputs_of(c.m, c.t, c.limits, {}), reference);
    WalkOptions plain;
    plain.path = ReductionPath::plain;
    EXPECT_EQ(outputs_of(c.m, c.t, c.limits, plain), reference);
  }
}

// The deadline is asked between products, and a build it never stops is the usual build; the
// products built one row at a time are those of the whole build.
TEST(BuildDeadline, BuildAsksBetweenProductsAndRowsMatchTheWholeTable) {
  const ChartData chart = chart_Y1();
  const std::int32_t m = 16;  // q = 5: C(5, k) vanishes mod 5 for k = 1..4
  const FactorTable whole = build_factors(chart, m);
  int asked = 0;
  const FactorTable same = build_factors(chart, m, [&] { return ++asked < 0; });
  EXPECT_EQ(same.products, whole.products);
  int products = 0;
  for (std::int32_t i = 0; i <= m / 3; ++i) {
    for (std::int32_t j = 0; j <= m - 3 * i; ++j) {
      for (std::int32_t k = 0; k <= i; ++k) products += binomial_mod5(i, k) != 0 ? 2 : 0;
    }
  }
  EXPECT_GE(asked, products / 2);  // at least once per product
  asked = 0;
  build_factors(chart, m, [&] { return ++asked > 3; });
  EXPECT_EQ(asked, 4);  // the build ended at the first yes

  FactorTable rows = empty_factor_table(m);
  for (std::int32_t i = 0; i <= m / 3; ++i) {
    for (std::int32_t j = 0; j <= m - 3 * i; ++j) fill_factor_products(chart, m, i, j, rows);
  }
  EXPECT_EQ(rows.products, whole.products);
}

// The case from the field: m = 47 builds its tables for minutes; a spent budget now ends the
// run after its first column, with the usual stop.
TEST(BuildDeadline, LargestCaseStopsInsteadOfBuilding) {
  char tmpl[] = "/tmp/conirank-deadline-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const testing::ProcessResult r = testing::run_conirank(
      {"--case", "47", "1", "--max-seconds", "1e-9", "--certificate", dir + "/c.json"});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find(" completed=no verdict=UNRESOLVED_RESOURCE_LIMIT\n"), std::string::npos);
  EXPECT_EQ(r.err.rfind("PROGRESS columns=1 rank=1 q=0 ", 0), 0u) << r.err;
  EXPECT_NE(testing::read_file(dir + "/c.json").find("\"stop_reason\": \"wall_time_limit\""),
            std::string::npos);
  std::remove((dir + "/c.json").c_str());
  rmdir(dir.c_str());
}

// Standard output is flushed after each line: the CASE line reaches a pipe while the build of
// a large case is still running, not when the run ends.
TEST(BuildDeadline, CaseLineReachesAPipeAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "conirank", arg1[] = "--case", arg2[] = "30", arg3[] = "16";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, CONIRANK_BINARY, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char c = 0;
  while (out.find('\n') == std::string::npos && read(fds[0], &c, 1) == 1) out += c;
  // (30, 16) builds its tables for many seconds: the run is still in its build.
  int wstatus = 0;
  EXPECT_EQ(waitpid(pid, &wstatus, WNOHANG), 0) << "the CASE line came only at the end";
  kill(pid, SIGKILL);
  waitpid(pid, &wstatus, 0);
  close(fds[0]);
  EXPECT_EQ(out,
            "CASE m=30 t=16 expected_columns=303930 field=F_5 full_coupled=yes "
            "symmetry_decomposition=no\n");
}

}  // namespace
}  // namespace conirank
