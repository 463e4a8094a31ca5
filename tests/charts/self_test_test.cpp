/*
 * Runs the self-test in process and compares its captured standard output with the golden file;
 * standard error must stay empty.
 */
#include "charts/self_test.hpp"

#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/process.hpp"

namespace conirank {
namespace {

TEST(SelfTest, PrintsTheFiveGoldenLinesAndNothingElse) {
  const testing::Captured c = testing::capture_streams([] { run_self_test(); });
  EXPECT_EQ(c.out, testing::read_file(CONIRANK_GOLDEN_DIR "/self_test.out"));
  EXPECT_EQ(c.err, "");
}

}  // namespace
}  // namespace conirank
