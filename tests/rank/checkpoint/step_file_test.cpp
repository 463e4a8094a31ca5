// The steps beside a checkpoint: written whole, read back as far as a cut, refused when
// damaged, foreign or short.
#include "rank/checkpoint/step_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "rank/kernels/step_record.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

const BinaryIdentity kBinary{"1.0.0", "abc1234"};

// A record of four columns: a pivot, a dependent column, one over a limit, a pivot.
StepRecord four_columns() {
  StepRecord record;
  ColumnSteps steps;
  steps.scale = 2;
  steps.lead = 7;
  record_column(record, false, ReduceOutcome::new_pivot, steps);
  steps.clear();
  steps.steps = {step_word(7, 3), step_word(300, 1)};
  record_column(record, false, ReduceOutcome::reduced_to_zero, steps);
  steps.steps = {step_word(7, 4)};
  record_column(record, false, ReduceOutcome::support_limit, steps);
  steps.steps = {step_word(7, 2), step_word(200000, 4)};
  steps.scale = 3;
  steps.lead = 9;
  record_column(record, false, ReduceOutcome::new_pivot, steps);
  return record;
}

void expect_same_prefix(const StepRecord& read, const StepRecord& all, std::size_t n) {
  ASSERT_EQ(read.ends.size(), n);
  EXPECT_TRUE(read.rows);
  for (std::size_t p = 0; p < n; ++p) {
    EXPECT_EQ(read.ends[p], all.ends[p]);
    EXPECT_EQ(read.kinds[p], all.kinds[p]);
    EXPECT_EQ(read.leads[p], all.leads[p]);
  }
  EXPECT_EQ(read.steps,
            std::vector<std::uint8_t>(
                all.steps.begin(),
                all.steps.begin() + static_cast<std::ptrdiff_t>(n == 0 ? 0 : all.ends[n - 1])));
}

TEST(StepFile, AFileOfFormatOneReadsAndIsWrittenAgainByteForByte) {
  // The steps of four columns as the program has written them since format 1.
  const testing::TempFolder folder;
  const std::string golden = CONIRANK_GOLDEN_DIR "/steps_9_4.ckpt";
  const std::string expected = testing::read_file(step_file_path(golden));
  ASSERT_EQ(write_step_file(folder.path("c.ckpt"), 9, 4, four_columns(), 4, kBinary), "");
  EXPECT_TRUE(testing::read_file(folder.path("c.ckpt.steps")) == expected) << "the bytes differ";
  const StepRecord read = read_step_file(golden, 9, 4, 4, kBinary);
  expect_same_prefix(read, four_columns(), 4);
  ASSERT_EQ(write_step_file(folder.path("again.ckpt"), 9, 4, read, 4, kBinary), "");
  EXPECT_TRUE(testing::read_file(folder.path("again.ckpt.steps")) == expected);
}

TEST(StepFile, ReadsBackAsFarAsTheCutAndRefusesWhatDoesNotFit) {
  const testing::TempFolder folder;
  const std::string ckpt = folder.path("c.ckpt");
  const StepRecord all = four_columns();
  ASSERT_EQ(write_step_file(ckpt, 9, 4, all, 3, kBinary), "");
  // A steps file holds a prefix of the walk's record: read as far as any cut up to its own.
  for (std::size_t n = 0; n <= 3; ++n) {
    SCOPED_TRACE(n);
    expect_same_prefix(read_step_file(ckpt, 9, 4, n, kBinary), all, n);
  }
  const std::string shown = "checkpoint refused: " + ckpt + ".steps: ";
  const auto refused = [&](std::int32_t m, std::uint64_t columns, const BinaryIdentity& binary) {
    try {
      read_step_file(ckpt, m, 4, columns, binary);
    } catch (const CheckpointRefused& e) {
      return std::string(e.what());
    }
    return std::string("read");
  };
  EXPECT_EQ(refused(9, 4, kBinary), shown + "holds fewer columns than the checkpoint's cut");
  EXPECT_EQ(refused(8, 3, kBinary), shown + "of another case");
  EXPECT_EQ(refused(9, 3, BinaryIdentity{"1.0.0", "def5678"}),
            shown + "written by another build of the program");

  const std::string whole = testing::read_file(ckpt + ".steps");
  for (const std::size_t at :
       {std::size_t{3}, std::size_t{40}, whole.size() - 20, whole.size() - 1}) {
    SCOPED_TRACE(at);
    std::string damaged = whole;
    damaged[at] ^= 0x04;
    std::ofstream(ckpt + ".steps", std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_NE(refused(9, 3, kBinary), "read");
  }
  std::ofstream(ckpt + ".steps", std::ios::binary | std::ios::trunc) << whole.substr(0, 50);
  EXPECT_EQ(refused(9, 3, kBinary), shown + "checksum mismatch");

  // A record that does not reach the cut is not written; the file there stays.
  std::ofstream(ckpt + ".steps", std::ios::binary | std::ios::trunc) << whole;
  EXPECT_NE(write_step_file(ckpt, 9, 4, all, 5, kBinary), "");
  EXPECT_EQ(testing::read_file(ckpt + ".steps"), whole);
}

}  // namespace
}  // namespace conirank
