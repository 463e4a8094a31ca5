/*
 * Runs the conirank program with whole argument lists and compares its exit status, standard
 * output and standard error with the expected ones. Most tests loop over a table of cases, and
 * SCOPED_TRACE puts the failing argument list in the message. The statuses they expect are 0 for a
 * proved case or the self-test, 1 for an error, 2 for a wrong argument list, 3 for a completed
 * case with a nullity above zero and 4 for a stop at a limit. Parsed values that a run would not
 * show are checked by calling parse_args directly.
 */
#include <gtest/gtest.h>

#include <regex>

#include "cli/args.hpp"
#include "support/builders.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

using testing::run_conirank;

// Compared byte for byte, so a change to the program's usage text has to be made here too. It
// stands alone for an unknown first argument and follows a NOTE when --case lacks its numbers.
const std::string kUsage =
    "usage: conirank --self-test | --case m t [--max-seconds S] [--max-support N] "
    "[--max-pivot-nonzeros N] [--certificate FILE] [--export-matrix FILE] "
    "[--export-pivot-rows FILE] [--export-dependencies FILE] [--threads N] | --verify CERT | --check-dependencies FILE\n";

// No argument at all and extra words after --self-test both give the plain self-test. For m=50 the
// CASE line is expected although the run fails, because that limit is met only after the line is
// printed: floor(50/3) = 16 is above 15, while m=47 still gives 15.
TEST(Cli, ArgumentListsGiveTheirStatusAndStreams) {
  const std::string self_test = testing::read_file(CONIRANK_GOLDEN_DIR "/self_test.out");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact; "*" for a CASE/RESULT run checked by out_regex
    std::string err;  // exact
  } cases[] = {
      {{}, 0, self_test, ""},
      {{"--self-test"}, 0, self_test, ""},
      {{"--self-test", "x", "y"}, 0, self_test, ""},
      {{"--case", "3"},
       2,
       "",
       "NOTE --case needs two numbers after it, m and t: conirank --case m t [options]\n" + kUsage},
      {{"--Case", "3", "5"}, 2, "", kUsage},
      {{"--self-test2"}, 2, "", kUsage},
      {{"--case", "3", "5", "--max-seconds"},
       1,
       "",
       "ERROR unknown or incomplete option: --max-seconds\n"},
      {{"--case", "3", "5", "--verbose", "1"},
       1,
       "",
       "ERROR unknown or incomplete option: --verbose\n"},
      {{"--case", "3", "5", "--max-seconds=5"},
       1,
       "",
       "ERROR unknown or incomplete option: --max-seconds=5\n"},
      {{"--case", "0", "1"},
       1,
       "",
       "NOTE a case needs m >= 1 and 1 <= t <= 3m; got m=0 t=1\nERROR invalid (m,t)\n"},
      {{"--case", "abc", "1"},
       1,
       "",
       "NOTE --case m \"abc\" is read as 0: it does not begin with a number\n"
       "NOTE a case needs m >= 1 and 1 <= t <= 3m; got m=0 t=1\nERROR invalid (m,t)\n"},
      {{"--case", "1", "4"},
       1,
       "",
       "NOTE a case needs m >= 1 and 1 <= t <= 3m (for m=1: t from 1 to 3); got m=1 t=4\n"
       "ERROR invalid (m,t)\n"},
      {{"--case", "-1", "1"},
       1,
       "",
       "NOTE a case needs m >= 1 and 1 <= t <= 3m; got m=-1 t=1\nERROR invalid (m,t)\n"},
      {{"--case", "50", "3"},
       1,
       "CASE m=50 t=3 expected_columns=3254310 field=F_5 full_coupled=yes "
       "symmetry_decomposition=no\n",
       "NOTE usable cases have m <= 47 (the row key's block field holds floor(m/3) <= 15); got "
       "m=50\nERROR row exponent overflow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::joined(c.args));
    const testing::ProcessResult r = run_conirank(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Numbers are read from the start of the text, so "1abc" is 1 and "abc" is 0. A support limit of 0
// stops the run, but the later -1 replaces it and wraps to the largest unsigned value, so that run
// completes. Negative and nan seconds set no limit, while 0x1p-40 is a tiny positive one that ends
// the run after one column.
TEST(Cli, CaseRunsAndTheirOptions) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string case_line_prefix;
    // The space after a number keeps "rank=2 " from matching a longer number such as rank=20.
    std::string result_fields;  // a fragment of the RESULT line
  } cases[] = {
      {{"--case", "1abc", "1"}, 0, "CASE m=1 t=1 expected_columns=12 ", "verdict=PROVED"},
      {{"--case", " +1", "3xyz"}, 0, "CASE m=1 t=3 expected_columns=2 ", "rank=2 "},
      {{"--case", "3", "1"}, 3, "CASE m=3 t=1 expected_columns=186 ", "nullity=2 "},
      {{"--case", "3", "1", "--max-support", "abc"},
       4,
       "CASE m=3 t=1 ",
       "completed=no verdict=UNRESOLVED_RESOURCE_LIMIT"},
      {{"--case", "3", "1", "--max-support", "0", "--max-support", "-1"},
       3,
       "CASE m=3 t=1 ",
       "completed=yes"},
      {{"--case", "3", "1", "--max-seconds", "-1"}, 3, "CASE m=3 t=1 ", "completed=yes"},
      {{"--case", "3", "1", "--max-seconds", "nan"}, 3, "CASE m=3 t=1 ", "completed=yes"},
      {{"--case", "3", "1", "--max-seconds", "0x1p-40"},
       4,
       "CASE m=3 t=1 ",
       "processed_columns=1 "},
      {{"--case", "3", "1", "--max-pivot-nonzeros", "0"}, 4, "CASE m=3 t=1 ", "rank=0 "},
      {{"--case", "3", "1", "--certificate", ""}, 3, "CASE m=3 t=1 ", "rank=184 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::joined(c.args));
    const testing::ProcessResult r = run_conirank(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.case_line_prefix, 0), 0u) << r.out;
    // The newline in front demands that RESULT begins a line of its own after the CASE line.
    EXPECT_NE(r.out.find("\nRESULT "), std::string::npos);
    EXPECT_NE(r.out.find(c.result_fields), std::string::npos) << r.out;
    // A stop at a limit is a result and not an error, so the runs with status 4 must pass this
    // too.
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  }
}

TEST(Cli, OptionValuesAreTakenVerbatim) {
  // The text after --certificate is a path even when it looks like an option.
  const Command cmd = parse_args({"--case", "3", "5", "--certificate", "--max-seconds"});
  EXPECT_EQ(cmd.certificate_path, "--max-seconds");
  // The option's name was used up as the path, so the time limit keeps its default of 0.
  EXPECT_EQ(cmd.limits.max_seconds, 0);
  const Command last = parse_args({"--case", "7abc", "2", "--max-seconds", "10", "--max-seconds",
                                   "20", "--max-pivot-nonzeros", "99999999999999999999999"});
  EXPECT_EQ(last.m, 7);
  EXPECT_EQ(last.t, 2);
  // When an option is repeated, the last value counts.
  EXPECT_EQ(last.limits.max_seconds, 20);
  // A number too large for 64 bits becomes the largest value instead of wrapping.
  EXPECT_EQ(last.limits.max_pivot_nonzeros, ~0ULL);
  EXPECT_EQ(last.limits.max_support, 4000000u);
  // A negative count wraps as an unsigned number: -2 becomes 2^64 - 2.
  EXPECT_EQ(parse_args({"--case", "1", "1", "--max-support", "-2"}).limits.max_support, ~0ULL - 1);
  EXPECT_EQ(parse_args({"--case", "1", "1", "--max-seconds", "0x10"}).limits.max_seconds, 16);
}

TEST(Cli, CertificateIsWrittenAfterTheResultLine) {
  const testing::TempFolder folder;
  const std::string path = folder.path("c.json");
  const testing::ProcessResult ok = run_conirank({"--case", "1", "1", "--certificate", path});
  EXPECT_EQ(ok.status, 0);
  EXPECT_NE(testing::read_file(path).find("\"verdict\": \"PROVED_FULL_COLUMN_RANK_MOD_5\""),
            std::string::npos);
  // /dev/full takes the open and refuses the write, so it fails only after the RESULT line.
  if (access("/dev/full", W_OK) == 0) {
    const testing::ProcessResult fail =
        run_conirank({"--case", "1", "1", "--certificate", "/dev/full"});
    // The same case ended with 0 above; the failed write alone turns the status into 1, with the
    // RESULT line already out.
    EXPECT_EQ(fail.status, 1);
    EXPECT_NE(fail.out.find("\nRESULT "), std::string::npos);
    EXPECT_EQ(fail.err, "ERROR cannot write certificate: /dev/full\n");
  }
}

// Lines lost to an unwritable standard output must not be reported as a verdict.
TEST(Cli, UnwritableStandardOutputIsAFailure) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--case", "1", "1"}, 1}, {{"--self-test"}, 1}, {{"--case", "0", "1"}, 1}, {{"--Case"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::joined(c.args));
    const testing::ProcessResult r = run_conirank(c.args, {"", "/dev/full"});
    EXPECT_EQ(r.status, c.status);
    // The case (0, 1) is left out because its status 1 comes from the invalid numbers, with their
    // own message. The row with status 2 prints its usage on standard error, so the full device
    // does not change its status.
    if (c.status == 1 && c.args != std::vector<std::string>{"--case", "0", "1"}) {
      EXPECT_EQ(r.err, "ERROR cannot write standard output\n");
    }
  }
}

}  // namespace
}  // namespace conirank
