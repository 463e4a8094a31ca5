// The --check-dependencies mode through the program itself: its line and status, a refused
// file's NOTE and ERROR lines, and the usage line for a wrong argument list.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

using testing::read_file;
using testing::run_conirank;

// It adds nothing to its base; it gives the tests below their own suite name and the path() they
// use for files of their own.
class CheckDependenciesCli : public testing::TempFolderTest {};

// The dependency of (2,1), the one column that depends on those before it.
const std::string kGolden = CONIRANK_GOLDEN_DIR "/dependencies_2_1.txt";

TEST_F(CheckDependenciesCli, AValidFileGivesItsLineAndStatusZero) {
  const testing::ProcessResult r = run_conirank({"--check-dependencies", kGolden});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "CHECK_DEPENDENCIES m=2 t=1 dependencies=1 valid=yes\n");
  EXPECT_EQ(r.err, "");
}

// Only the last character of the term is changed, so the file still parses and fails on its sum
// alone. With the coefficient lowered from 3 to 2, a row that summed to 0 mod 5 now sums to -1,
// which is the 4 in the NOTE.
TEST_F(CheckDependenciesCli, ARefusedFileGivesANoteAndOneErrorLine) {
  std::string text = read_file(kGolden);
  const std::string term = "TERM column=8 i=0 j=0 a=1 b=1 c=3 coefficient=3";
  // This has to hold before the next line: npos plus the term's length would wrap round to a small
  // index and change an unrelated byte.
  ASSERT_NE(text.find(term), std::string::npos);
  text[text.find(term) + term.size() - 1] = '2';
  const std::string file = path("changed.txt");
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // the program reads it.
  std::ofstream(file) << text;
  const testing::ProcessResult r = run_conirank({"--check-dependencies", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "NOTE dependency 1 (column 59, line 2) does not sum to zero: the sum is 4 on the row "
            "of chart T=1, k=0 (row block 0), v^0 X^1 Y^5 (row key 4503599631564805)\n"
            "ERROR invalid dependencies: " +
                file + "\n");
  // An unreadable file has the same status as a refused one, but no NOTE.
  const testing::ProcessResult missing = run_conirank({"--check-dependencies", path("none")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ERROR cannot read dependencies: " + path("none") + "\n");
}

TEST_F(CheckDependenciesCli, AnotherArgumentListGivesTheUsageLine) {
  // The elements name their type because the loop's braced list can only be deduced from elements
  // of one type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check-dependencies"},
        std::vector<std::string>{"--check-dependencies", kGolden, "--threads", "2"}}) {
    const testing::ProcessResult r = run_conirank(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("NOTE --check-dependencies takes one dependency file", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace conirank
