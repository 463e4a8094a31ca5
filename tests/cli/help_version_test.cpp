// --help and --version: their texts on standard output with status 0; near misses still get
// the usage line and status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "cli/args.hpp"
#include "support/process.hpp"

namespace conirank {
namespace {

using testing::run_conirank;

// The text as a user reads it, kept in a golden file: an edit of the help shows here and is
// made to the file on purpose.
TEST(HelpVersion, HelpDescribesModesOptionsAndStatuses) {
  const std::string golden = testing::read_file(CONIRANK_GOLDEN_DIR "/help.out");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--help", "--case", "1", "1"}}) {
    const testing::ProcessResult r = run_conirank(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, golden);
  }
  // The help begins with the usage line that a near miss gets.
  EXPECT_EQ(golden.rfind(kUsageText, 0), 0u);
}

TEST(HelpVersion, VersionNamesTheProjectVersionAndTheCommit) {
  const testing::ProcessResult r = run_conirank({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, version_line());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      r.out, match, std::regex("conirank [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [0-9a-f]{7,40}\\))?\n")))
      << r.out;
  // Built from a git checkout (this source tree has a .git entry), the commit is named.
  struct stat st;
  const std::string git = std::string(CONIRANK_GOLDEN_DIR) + "/../../.git";
  if (stat(git.c_str(), &st) == 0) {
    EXPECT_TRUE(match[1].matched) << r.out;
  }
}

TEST(HelpVersion, NearMissesStillGetTheUsageLine) {
  for (const char* word : {"-h", "--Help", "--helps", "help", "--version=1", "-V"}) {
    SCOPED_TRACE(word);
    const testing::ProcessResult r = run_conirank({word});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsageText);
  }
}

}  // namespace
}  // namespace conirank
