// The NOTE lines: what a number's text was read as, the range of a case, and what stopped a
// walk with the next step. Each comes before the lines it explains and leaves them unchanged.
#include "cli/notes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "cli/args.hpp"
#include "rank/case/stop_notes.hpp"
#include "rank/case/usable_memory.hpp"
#include "rank/case/whole_case.hpp"
#include "rank/kernels/pivot_footprint.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

using testing::ProcessResult;
using testing::run_conirank;

// Splits err at newlines and keeps the lines that begin with "NOTE ", in order and without their
// newline. A last line with no newline is still taken: find gives npos, substr then runs to the
// end of the text, and at is set to err.size() to end the loop. Empty input gives an empty vector.
std::vector<std::string> note_lines(const std::string& err) {
  std::vector<std::string> notes;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    if (line.rfind("NOTE ", 0) == 0) notes.push_back(line);
    at = end == std::string::npos ? err.size() : end + 1;
  }
  return notes;
}

// Returns the first value written as key=value, up to the next space or newline. The space before
// the key is part of the pattern, so "columns" does not match inside "processed_columns"; a key at
// the very start of the text is not found either. A missing key records a test failure and gives
// an empty string, on which std::stoull in a caller would throw.
std::string field(const std::string& text, const std::string& key) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(" " + key + "=([^ \n]+)"))) << text;
  return m[1];
}

// Text that is not read whole is said, with the value the unchanged conversion gives it.
TEST(Notes, NumbersNotReadWholeAreSaid) {
  // Each row goes to parse_args directly, so no process starts and no case is run. Out of range
  // differs by type: 99999999999999999999 saturates at 2^64 - 1, while the thread count 4294967298
  // = 2^32 + 2 wraps to 2.
  const struct {
    std::vector<std::string> options;
    std::string notes;  // exact
  } cases[] = {
      {{"--max-pivot-nonzeros", "1e9"},
       "NOTE --max-pivot-nonzeros \"1e9\" is read as 1: only its leading digits count (a whole "
       "number in decimal digits)\n"},
      {{"--max-pivot-nonzeros", "2.5e8"},
       "NOTE --max-pivot-nonzeros \"2.5e8\" is read as 2: only its leading digits count (a "
       "whole number in decimal digits)\n"},
      {{"--max-support", "1k"},
       "NOTE --max-support \"1k\" is read as 1: only its leading digits count (a whole number "
       "in decimal digits)\n"},
      {{"--threads", "four"},
       "NOTE --threads \"four\" is read as 0 (the default thread count): it does not begin "
       "with a number\n"},
      {{"--max-support", "abc"},
       "NOTE --max-support \"abc\" is read as 0 (every nonempty column stops the walk): it "
       "does not begin with a number\n"},
      {{"--max-seconds", "10min"},
       "NOTE --max-seconds \"10min\" is read as 10: only its leading decimal number counts\n"},
      {{"--max-seconds", ""},
       "NOTE --max-seconds \"\" is read as 0 (no time limit): it does not begin with a "
       "number\n"},
      {{"--max-support", "99999999999999999999"},
       "NOTE --max-support \"99999999999999999999\" is read as 18446744073709551615: the "
       "number is out of range\n"},
      {{"--threads", "4294967298"},
       "NOTE --threads \"4294967298\" is read as 2: the number is out of range\n"},
      {{"--max-support", "5\n\"x\""},
       "NOTE --max-support \"5\\x0a\\\"x\\\"\" is read as 5: only its leading digits count (a "
       "whole number in decimal digits)\n"},
      // Whole numbers, in every form the conversions take, say nothing.
      {{"--max-pivot-nonzeros", "250000000", "--max-support", "-1", "--max-seconds", "0x1p-3",
        "--max-seconds", "nan", "--max-seconds", " 1.5e3", "--threads", "+3"},
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--case", "3", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Names the first value of the row; the last row holds several options but shows only
    // 250000000 here.
    SCOPED_TRACE(c.options[1]);
    EXPECT_EQ(parse_args(args).notes, c.notes);
  }
  // The values are read exactly as without the notes.
  const Command cmd = parse_args({"--case", "7abc", "2", "--max-pivot-nonzeros", "1e9", "--threads",
                                  "four", "--max-seconds", "2.5s"});
  // Command keeps the converted value and the note side by side: "7abc" still gives m = 7, and the
  // note does not turn it into an error.
  EXPECT_EQ(cmd.m, 7);
  EXPECT_EQ(cmd.limits.max_pivot_nonzeros, 1u);
  EXPECT_EQ(cmd.threads, 0u);
  EXPECT_EQ(cmd.limits.max_seconds, 2.5);
  // One note for each number not read whole, joined in the order of the arguments; "2" for t is
  // whole and adds nothing.
  EXPECT_EQ(cmd.notes,
            "NOTE --case m \"7abc\" is read as 7: only its leading digits count (a whole number "
            "in decimal digits)\n"
            "NOTE --max-pivot-nonzeros \"1e9\" is read as 1: only its leading digits count (a "
            "whole number in decimal digits)\n"
            "NOTE --threads \"four\" is read as 0 (the default thread count): it does not begin "
            "with a number\n"
            "NOTE --max-seconds \"2.5s\" is read as 2.5: only its leading decimal number counts\n");
  // A long argument is cut inside the quotes to its first 40 bytes, and the full length follows:
  // 50 letters show as 40 and "(50 bytes)".
  EXPECT_EQ(quoted_argument(std::string(50, 'a')),
            "\"" + std::string(40, 'a') + "\"... (50 bytes)");
}

// The notes go to standard error before everything else; the run's own lines do not change.
TEST(Notes, ANoteLeavesTheRunAsItIs) {
  // "1k" converts to 1, so both runs work under the same limit and differ only in the note.
  const ProcessResult noted = run_conirank({"--case", "3", "1", "--max-support", "1k"});
  const ProcessResult plain = run_conirank({"--case", "3", "1", "--max-support", "1"});
  EXPECT_EQ(noted.status, plain.status);
  EXPECT_EQ(noted.err.rfind("NOTE --max-support \"1k\" is read as 1", 0), 0u) << noted.err;
  EXPECT_EQ(field(noted.out, "raw_hash"), field(plain.out, "raw_hash"));
  // With the notes removed, just the first 40 characters are compared, so whatever stands later in
  // the text may differ between the two runs.
  EXPECT_EQ(testing::without_notes(noted.err).substr(0, 40),
            testing::without_notes(plain.err).substr(0, 40));
}

TEST(Notes, CaseRanges) {
  // The bounds on t are checked on both sides of 1 to 3m: with m = 5, 3m is 15, so 16 is one too
  // many and 0 one too few.
  EXPECT_EQ(case_range_note(5, 16),
            "NOTE a case needs m >= 1 and 1 <= t <= 3m (for m=5: t from 1 to 15); got m=5 t=16\n");
  EXPECT_EQ(case_range_note(5, 0),
            "NOTE a case needs m >= 1 and 1 <= t <= 3m (for m=5: t from 1 to 15); got m=5 t=0\n");
  // A valid case can still be unusable: floor(48/3) = 16 is over the 15 that the block field
  // holds, while floor(47/3) = 15 just fits.
  EXPECT_EQ(case_range_note(48, 1),
            "NOTE usable cases have m <= 47 (the row key's block field holds floor(m/3) <= 15); "
            "got m=48\n");
  // 3m is 6442450941 here, which does not fit in 32 bits; the case must still count as valid and
  // get the note on m <= 47, not the one on the range of t.
  EXPECT_EQ(case_range_note(2147483647, 1).rfind("NOTE usable cases have m <= 47", 0), 0u);
  // Usable cases get an empty note, including both ends of t for m = 47, where 3m = 141, and for m
  // = 1.
  for (const auto& [m, t] : {std::pair{47, 141}, {47, 1}, {1, 3}, {1, 1}}) {
    EXPECT_EQ(case_range_note(m, t), "") << m << " " << t;
  }
}

// A stopped walk says which limit stopped it, where, and a value of the limit that lets the
// case go on: run again with that value, the walk gets past the column it stopped at.
TEST(Notes, AStopNamesTheLimitAndAValueThatGoesOn) {
  const struct {
    std::string option, value;
    std::regex stop, next;
  } cases[] = {
      {"--max-support", "10",
       std::regex("NOTE stopped by the support limit \\(--max-support 10\\) at column 1 of 186 "
                  "\\(0\\.5% of the columns\\), [0-9.]+ s into the case, with 0 stored pivot "
                  "entries: the reduction of this column reached 43 entries"),
       std::regex("NOTE to go on, give --max-support 43 or more: this column needs at least "
                  "that, more if its reduction grows further; --max-support ([0-9]+), the "
                  "case's rows, goes past every column")},
      {"--max-pivot-nonzeros", "3000",
       std::regex("NOTE stopped by the pivot memory guard \\(--max-pivot-nonzeros 3000\\) at "
                  "column 135 of 186 \\(72\\.6% of the columns\\), [0-9.]+ s into the case, with "
                  "2958 stored pivot entries: the pivot of this column has 95 more"),
       std::regex("NOTE to go on, give --max-pivot-nonzeros ([0-9]+) or more \\(a larger guard "
                  "goes further\\): at 0\\.8 bytes an entry that is [0-9.]+ KiB; this process "
                  "may use [0-9.]+ [KMGTP]iB \\((cgroup memory limit|address-space "
                  "limit|physical memory)\\), room for at most [0-9]+ entries")},
      {"--max-seconds", "1e-9",
       std::regex("NOTE stopped by the time limit \\(--max-seconds 1e-09\\) at column 1 of 186 "
                  "\\(0\\.5% of the columns\\), [0-9.]+ s into the case, with 43 stored pivot "
                  "entries"),
       std::regex("NOTE to go on, give a larger --max-seconds \\(0: no time limit\\)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const ProcessResult r = run_conirank({"--case", "3", "1", c.option, c.value});
    ASSERT_EQ(r.status, 4);
    const std::vector<std::string> notes = note_lines(r.err);
    // The guard's stop also says what the whole case stores, from the atlas.
    const bool guard = c.option == "--max-pivot-nonzeros";
    ASSERT_EQ(notes.size(), guard ? 3u : 2u) << r.err;
    EXPECT_TRUE(std::regex_match(notes[0], c.stop)) << notes[0];
    std::smatch next;
    ASSERT_TRUE(std::regex_match(notes[1], next, c.next)) << notes[1];
    std::string closing = notes[0] + "\n" + notes[1] + "\n";
    if (guard) {
      EXPECT_EQ(notes[2],
                "NOTE the whole case stores 4005 pivot entries (results/atlas.csv): "
                "--max-pivot-nonzeros 4005 lets it finish, at 0.8 bytes an entry that is 3.13 KiB");
      closing += notes[2] + "\n";
      const ProcessResult whole = run_conirank({"--case", "3", "1", c.option, "4005"});
      EXPECT_EQ(field(whole.out, "completed"), "yes") << whole.err;
    }
    // The notes close standard error, after the PROGRESS line of the stop.
    EXPECT_EQ(r.err.substr(r.err.size() - closing.size()), closing);
    if (next.size() < 2) continue;
    const std::string stopped_at = field(r.out, "processed_columns");
    const ProcessResult again = run_conirank({"--case", "3", "1", c.option, next[1]});
    EXPECT_GT(std::stoull(field(again.out, "processed_columns")), std::stoull(stopped_at))
        << again.out;
  }
}

TEST(Notes, TheGuardsMemoryAgainstWhatTheProcessMayUse) {
  // The result is filled in by hand, so a stop near 250 million entries is tested without running
  // such a case. The suggested guard is stored plus refused entries: 249999248 + 5196 = 250004444.
  RankResult r;
  r.completed = false;
  r.stop_reason = kStopPivotGuard;
  r.processed_columns = 48724;
  r.pivot_nonzeros = 249999248;
  r.refused_pivot_entries = 5196;
  Limits limits;
  const std::vector<std::string> notes =
      note_lines(stop_notes(r, limits, 66780, {std::uint64_t{1} << 30, kBoundAddressSpace}));
  ASSERT_EQ(notes.size(), 2u);
  // At 0.8 bytes an entry, 250004444 entries take about 200 million bytes, or 191 MiB, and 1 GiB
  // has room for 1073741824 / 0.8 = 1342177280 entries.
  EXPECT_EQ(notes[1],
            "NOTE to go on, give --max-pivot-nonzeros 250004444 or more (a larger guard goes "
            "further): at 0.8 bytes an entry that is 191 MiB; this process may use 1.00 GiB "
            "(address-space limit), room for at most 1342177280 entries");
  // The same stop with 150 MiB, less than the 191 MiB needed: the note gives other ways to run the
  // case in place of the room for entries.
  const std::vector<std::string> short_of =
      note_lines(stop_notes(r, limits, 66780, {std::uint64_t{150} << 20, kBoundCgroup}));
  EXPECT_EQ(short_of[1].substr(short_of[1].find("; this")),
            "; this process may use 150 MiB (cgroup memory limit), less than that: run the case "
            "where more memory is free, or across machines with conirank-mpi");
  // With no known memory bound the note ends after the size. The offset comes from the first note,
  // whose text is the same up to there, and steps back the 10 characters of "is 191 MiB".
  EXPECT_EQ(note_lines(stop_notes(r, limits, 66780, {}))[1].substr(notes[1].find("; this") - 10),
            "is 191 MiB");
  // Once completed is set there are no notes, even though the stop reason and the refused entries
  // are still filled in.
  r.completed = true;
  EXPECT_EQ(stop_notes(r, limits, 66780, {}), "");
}

// The pivot entries of a whole case: the atlas's count where it holds the case, the boundary
// fit beyond it (close to the cases it was fit on), and the profile over t of the largest m the
// atlas holds whole elsewhere.
TEST(Notes, WholeCasePivotsFromTheAtlasOrItsFit) {
  const auto known = whole_case_pivots(24, 1);
  ASSERT_TRUE(known.has_value());
  EXPECT_FALSE(known->estimated);
  EXPECT_EQ(known->entries, 1763728257.0);
  const auto last = whole_case_pivots(37, 19);
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->estimated);
  EXPECT_EQ(last->entries, 32196544054.0);
  // The fit beyond the atlas agrees with the one conirank-atlas prints for the next cases.
  for (const auto& [m, t, entries] : {std::tuple{38, 19, 39.1e9}, {38, 20, 38.6e9}}) {
    const auto fit = whole_case_pivots(m, t);
    ASSERT_TRUE(fit.has_value());
    EXPECT_TRUE(fit->estimated);
    EXPECT_NEAR(fit->entries / entries, 1.0, 0.05) << m << " " << t;
  }
  // t = 1 stores more than the boundary at every m of the atlas; the estimate follows.
  const auto low_t = whole_case_pivots(40, 1);
  const auto boundary = whole_case_pivots(40, 20);
  ASSERT_TRUE(low_t.has_value() && boundary.has_value());
  EXPECT_GT(low_t->entries, boundary->entries);
  RankResult r;
  r.completed = false;
  r.stop_reason = kStopSupport;
  EXPECT_EQ(whole_case_note(r, 24, 1), "");
  r.stop_reason = kStopPivotGuard;
  r.pivot_nonzeros = 1000;
  EXPECT_EQ(whole_case_note(r, 40, 20).rfind("NOTE the whole case stores about 5.", 0), 0u)
      << whole_case_note(r, 40, 20);
}

// A value that names an option says so, before the failure it leads to or the run it changes.
TEST(Notes, AValueThatNamesAnOption) {
  const ProcessResult swallowed =
      run_conirank({"--case", "3", "1", "--certificate", "--threads", "2"});
  EXPECT_EQ(swallowed.status, 1);
  EXPECT_EQ(swallowed.err,
            "NOTE --certificate took \"--threads\" as its value (the word after an option is its "
            "value, even one that names an option): give --certificate a value before --threads\n"
            "ERROR unknown or incomplete option: 2\n");
  EXPECT_EQ(swallowed_option_note("--threads", "2"), "");
  EXPECT_EQ(swallowed_option_note("--certificate", "--export-dependencies"),
            "NOTE --certificate took \"--export-dependencies\" as its value (the word after an "
            "option is its value, even one that names an option): give --certificate a value "
            "before --export-dependencies\n");
  EXPECT_EQ(swallowed_option_note("--certificate", "--certificate.json"), "");
  const ProcessResult verify = run_conirank({"--verify", "x.json", "--max-seconds", "--threads"});
  EXPECT_EQ(note_lines(verify.err).at(0).rfind("NOTE --max-seconds took \"--threads\"", 0), 0u)
      << verify.err;
}

// Under an address-space cap the memory the process may use is the cap.
TEST(Notes, UsableMemoryFollowsTheAddressSpaceCap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space cap and the sanitizers do not mix";
#else
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  // The low pivot guard makes the walk stop, since the note on that stop is where the usable
  // memory is printed. The shift is done in 64 bits because 3 << 30 does not fit in an int.
  const ProcessResult r = testing::run_process(
      "/usr/bin/prlimit", {"--as=" + std::to_string(std::int64_t{3} << 30), CONIRANK_BINARY,
                           "--case", "3", "1", "--max-pivot-nonzeros", "3000"});
  EXPECT_EQ(r.status, 4);
  // The smaller bound is the one named, so a machine whose cgroup allows less than 3 GiB reports
  // that limit in place of the cap.
  const bool capped = r.err.find("may use 3.00 GiB (address-space limit)") != std::string::npos;
  const bool below = r.err.find("(cgroup memory limit)") != std::string::npos;  // a smaller cap
  EXPECT_TRUE(capped || below) << r.err;
#endif
}

// Under an address-space cap the guard the note names, after the case is built, is one the walk
// then really runs with: it stops at the guard or completes, with no allocation failing. Both
// times a guard too large for the cap is asked, the note is printed.
TEST(Notes, TheGuardThatWouldFitRunsUnderTheCap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space cap and the sanitizers do not mix";
#else
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  const std::regex fits(
      "NOTE --max-pivot-nonzeros 1000000000000 allows more pivot entries than "
      "the memory this process may use \\(([0-9]+) bytes\\) holds beside the "
      "case's tables and the walk's room \\([0-9]+ bytes\\) at about 0\\.80 "
      "bytes per entry; --max-pivot-nonzeros ([0-9]+) would fit");
  for (const auto& [cap, threads] : {std::pair<const char*, const char*>{"300000000", "1"},
                                     {"300000000", "2"},
                                     {"600000000", "4"}}) {
    SCOPED_TRACE(std::string(cap) + " bytes, " + threads + " threads");
    const auto capped = [&](const std::string& guard, const std::string& support) {
      return testing::run_process(
          "/usr/bin/prlimit",
          {std::string("--as=") + cap, CONIRANK_BINARY, "--case", "20", "11", "--threads", threads,
           "--max-pivot-nonzeros", guard, "--max-support", support});
    };
    // The support limit 0 stops the walk at its first column, after the note.
    const ProcessResult asked = capped("1000000000000", "0");
    // Said before the build, then with what fits beside the built case.
    std::smatch note;
    const std::vector<std::string> notes = note_lines(asked.err);
    ASSERT_GE(notes.size(), 2u) << asked.err;
    EXPECT_NE(notes[0].find(" bytes per entry, even without the case's tables"), std::string::npos)
        << notes[0];
    ASSERT_TRUE(std::regex_match(notes[1], note, fits)) << asked.err;
    if (note[1] != cap) continue;  // a smaller cgroup limit than the cap: not this test's bound
    const ProcessResult run = capped(note[2], "4000000");
    EXPECT_TRUE(run.status == 0 || run.status == 4) << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
  }
#endif
}

// The cgroup limit is the least of the process's cgroup and the cgroups above it, in either
// hierarchy; "max" and version 1's "no limit" value are no limit.
TEST(Notes, CgroupMemoryLimitIsTheLeastUpTheTree) {
  const testing::TempFolder folder;
  namespace fs = std::filesystem;
  // Creates the folders above the file first, as ofstream does not. The stream is a temporary, so
  // the file is flushed and closed before write returns.
  const auto write = [&](const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(folder.path(name)).parent_path());
    std::ofstream(folder.path(name)) << text;
  };
  const std::string root = folder.path("sys");
  // Version 2 form: the path /a/b is followed up to the root. The levels hold "max", 2 GiB and 4
  // GiB, so the middle one decides.
  write("v2", "0::/a/b\n");
  write("sys/a/b/memory.max", "max\n");
  write("sys/a/memory.max", "2147483648\n");
  write("sys/memory.max", "4294967296\n");
  EXPECT_EQ(cgroup_memory_limit(folder.path("v2"), root), std::uint64_t{2147483648});
  // Version 1 form: the memory controller shares its line with cpu, and its path /job is looked up
  // under the memory folder. The job itself has no limit, so the 1 GiB of the folder above it
  // counts.
  write("v1", "5:cpu,memory:/job\n1:cpu:/other\n");
  write("sys/memory/job/memory.limit_in_bytes", "9223372036854771712\n");
  write("sys/memory/memory.limit_in_bytes", "1073741824\n");
  EXPECT_EQ(cgroup_memory_limit(folder.path("v1"), root), std::uint64_t{1073741824});
  write("none", "0::/\n");
  // Zero stands for no limit found, both when no limit file exists and when the process's cgroup
  // file cannot be read.
  EXPECT_EQ(cgroup_memory_limit(folder.path("none"), folder.path("empty")), 0u);
  EXPECT_EQ(cgroup_memory_limit(folder.path("missing"), root), 0u);
  // On the real machine the amount is unknown, so the test asks only for a nonzero size and a
  // named bound.
  const UsableMemory here = usable_memory();
  EXPECT_GT(here.bytes, 0u);
  EXPECT_NE(std::string(here.bound), "");
}

// --verify takes --threads after the certificate path; the check is the same on every count.
TEST(Notes, VerifyTakesAThreadCount) {
  const testing::TempFolder folder;
  const std::string cert = folder.path("c.json");
  // The certificate must exist before the checks below, so a failure here ends the test.
  ASSERT_EQ(run_conirank({"--case", "4", "5", "--certificate", cert}).status, 0);
  EXPECT_EQ(parse_args({"--verify", cert, "--threads", "3"}).threads, 3u);
  EXPECT_EQ(parse_args({"--verify", cert}).threads, 0u);  // the default count
  const ProcessResult one = run_conirank({"--verify", cert});
  // Both an explicit count and 0, the default, must print exactly what the run without the option
  // prints.
  for (const char* threads : {"3", "0"}) {
    const ProcessResult r = run_conirank({"--verify", cert, "--threads", threads});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, one.out);
  }
  // A negative count is an error with status 1, unlike the malformed command lines below, which
  // get status 2 and a note.
  const ProcessResult negative = run_conirank({"--verify", cert, "--threads", "-2"});
  EXPECT_EQ(negative.status, 1);
  EXPECT_EQ(negative.err, "ERROR invalid thread count: -2\n");
  // Two ways to misuse --verify: an option without its value, and a limit that belongs to --case.
  // Both must put the note first on standard error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verify", cert, "--threads"},
        {"--verify", cert, "--max-support", "3"}}) {
    const ProcessResult r = run_conirank(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("NOTE --verify takes one certificate path, then --max-seconds S or "
                          "--threads N",
                          0),
              0u)
        << r.err;
  }
}

// A certificate whose recorded guard allows more than the memory holds is re-run under that
// guard: --verify says so before the walk, as --case does, and the outcome is unchanged.
TEST(Notes, VerifyNotesARecordedGuardAboveTheMemory) {
  const testing::TempFolder folder;
  const std::string cert = folder.path("c.json");
  ASSERT_EQ(run_conirank({"--case", "4", "5", "--max-pivot-nonzeros", "18446744073709551615",
                          "--certificate", cert})
                .status,
            0);
  const ProcessResult r = run_conirank({"--verify", cert});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "VERIFY m=4 t=5 match=yes\n");
  const std::vector<std::string> notes = note_lines(r.err);
  ASSERT_EQ(notes.size(), 2u) << r.err;
  for (const std::string& note : notes) {
    EXPECT_EQ(note.rfind("NOTE --max-pivot-nonzeros 18446744073709551615 allows more pivot "
                         "entries than the memory this process may use (",
                         0),
              0u)
        << note;
  }
  EXPECT_NE(notes[1].find(" would fit"), std::string::npos) << notes[1];
  // No note without a walk.
  EXPECT_EQ(run_conirank({"--verify", cert, "--no-walk"}).err, "");
}

}  // namespace
}  // namespace conirank
