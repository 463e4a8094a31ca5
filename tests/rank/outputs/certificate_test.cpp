#include "rank/outputs/certificate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "rank/walks/case_walk.hpp"
#include "support/builders.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

std::string pivot_tail(std::size_t pivots) {
  RankResult r;
  for (std::size_t n = 1; n <= pivots; ++n) r.pivot_rows_in_column_order.push_back(n);
  const std::string text = certificate_text(1, 1, 12, r, kVerdictUnresolved, Limits{});
  return text.substr(text.find("\"pivot_rows_in_column_order\""));
}

TEST(Certificate, GoldenDocumentOfASmallCase) {
  RankResult r = walk_case(1, 1, 12, Limits{}, {});
  r.build_seconds = 0.000012;
  r.elimination_seconds = 42.123456789012;
  const std::string text = certificate_text(1, 1, 12, r, decide_verdict(r, 12), Limits{});
  EXPECT_EQ(text, testing::read_file(CONIRANK_GOLDEN_DIR "/certificate_1_1.json"));
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["rank"], 12);
  EXPECT_EQ(j["pivot_rows_in_column_order"].size(), 12u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Certificate, PivotRowsStandEightToALine) {
  EXPECT_EQ(pivot_tail(0), "\"pivot_rows_in_column_order\": [\n  ]\n}\n");
  EXPECT_EQ(pivot_tail(1), "\"pivot_rows_in_column_order\": [\n    1\n  ]\n}\n");
  EXPECT_EQ(pivot_tail(8), "\"pivot_rows_in_column_order\": [\n    1,2,3,4,5,6,7,8\n  ]\n}\n");
  EXPECT_EQ(pivot_tail(9),
            "\"pivot_rows_in_column_order\": [\n    1,2,3,4,5,6,7,8,\n    9\n  ]\n}\n");
  EXPECT_EQ(pivot_tail(17),
            "\"pivot_rows_in_column_order\": [\n    1,2,3,4,5,6,7,8,\n"
            "    9,10,11,12,13,14,15,16,\n    17\n  ]\n}\n");
  for (std::size_t n : {0, 1, 8, 9, 17, 100}) {
    EXPECT_NO_THROW(nlohmann::json::parse(pivot_tail(n).insert(0, "{")));
  }
}

TEST(Certificate, NumbersAndStoppedRuns) {
  RankResult r;
  r.processed_columns = 7;
  r.rank = 3;
  r.completed = false;
  r.stop_reason = "pivot_memory_guard";
  r.layer_columns = {7, 0};
  Limits limits;
  limits.max_seconds = 3600;
  limits.max_support = ~0ULL;
  const std::string text = certificate_text(3, 9, 4, r, kVerdictUnresolved, limits);
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["nullity_if_completed"], 0);  // a stopped run reports nullity 0
  EXPECT_EQ(j["completed"], false);
  EXPECT_EQ(j["stop_reason"], "pivot_memory_guard");
  EXPECT_NE(text.find("\"limits\": {\"seconds\": 3600, \"column_support\": "
                      "18446744073709551615, \"pivot_nonzeros\": 250000000},\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"layer_columns\": [7, 0],\n"), std::string::npos);
  // A time limit of inf or nan means no limit; it is written as 0 so the file stays JSON.
  for (double s : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    limits.max_seconds = s;
    const std::string t2 = certificate_text(3, 9, 4, r, kVerdictUnresolved, limits);
    EXPECT_NE(t2.find("{\"seconds\": 0, "), std::string::npos);
    EXPECT_NO_THROW(nlohmann::json::parse(t2));
  }
}

class CertificateFile : public testing::TempFolderTest {};

TEST_F(CertificateFile, ReplacesAnExistingFileAndLeavesNothingElse) {
  const std::string path = this->path("c.json");
  std::ofstream(path) << "old content that is longer than nothing";
  RankResult r;
  write_certificate(path, 1, 1, 12, r, kVerdictDeficient, Limits{});
  EXPECT_EQ(testing::read_file(path), certificate_text(1, 1, 12, r, kVerdictDeficient, Limits{}));
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{"c.json"});
}

TEST_F(CertificateFile, EmptyPathWritesNothing) {
  write_certificate("", 1, 1, 12, RankResult{}, kVerdictDeficient, Limits{});
  EXPECT_TRUE(folder_.entries().empty());
}

TEST_F(CertificateFile, UnwritablePathsFailWithThePath) {
  for (const std::string& path :
       {path("missing/c.json"), folder_.path(), std::string("/proc/c.json")}) {
    testing::expect_failure(
        [&] { write_certificate(path, 1, 1, 12, RankResult{}, kVerdictDeficient, Limits{}); },
        "cannot write certificate: " + path);
  }
  EXPECT_TRUE(folder_.entries().empty());
}

// Anything but a regular file is written in place: a reader of a FIFO receives the whole
// certificate, one larger than the pipe holds too (the writer waits for the reader), and the
// FIFO is still there afterwards. Replacing the path instead would leave the reader with
// nothing.
TEST_F(CertificateFile, DevicesAreWrittenDirectly) {
  const std::string fifo = path("c.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The read end opens first without waiting for a writer; the test's own write end keeps the
  // FIFO open, so the reader sees the end of the text only after both writers have closed.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int keep_open = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(keep_open, 0);
  ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);  // blocking reads from here on
  std::string received;
  std::thread drain([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  RankResult r;
  for (std::uint64_t n = 0; n < 20000; ++n) r.pivot_rows_in_column_order.push_back(n * 977);
  EXPECT_NO_THROW(write_certificate(fifo, 1, 1, 12, r, kVerdictDeficient, Limits{}));
  close(keep_open);
  drain.join();
  close(reader);
  const std::string text = certificate_text(1, 1, 12, r, kVerdictDeficient, Limits{});
  ASSERT_GT(text.size(), std::size_t{1} << 17);
  EXPECT_EQ(received, text);
  struct stat st {};
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{"c.fifo"});
}

}  // namespace
}  // namespace conirank
