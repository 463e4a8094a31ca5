// The checkpoints of the command line: a run stopped by a limit or ended by a signal goes on
// from its checkpoint to the outputs of one run without a stop, and a checkpoint that does not
// fit is refused with one ERROR line before anything else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

using testing::read_file;
using testing::run_conirank;
using testing::without_notes;

// A RESULT line or a certificate with every seconds field zeroed.
std::string without_seconds(const std::string& text) {
  static const std::regex line_seconds("(build|elimination)_seconds=[0-9.]+");
  static const std::regex json_seconds("\"(factor_build|elimination)_seconds\": [0-9.e+-]+");
  return std::regex_replace(std::regex_replace(text, line_seconds, "$1_seconds=0"), json_seconds,
                            "\"$1_seconds\": 0");
}

// The lines of text that start with prefix.
std::string lines_starting(const std::string& text, const std::string& prefix) {
  std::string kept;
  for (const std::string& line : testing::lines_of(text)) {
    if (line.rfind(prefix, 0) == 0) kept += line + "\n";
  }
  return kept;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class CheckpointCli : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return folder_.path(name); }
  testing::TempFolder folder_;
};

// A guard stop with a checkpoint names the resume command; the resume with a larger guard
// ends with the RESULT line, certificate and exit status of one run with that guard, and the
// certificate passes --verify.
TEST_F(CheckpointCli, AGuardStopGoesOnFromItsCheckpoint) {
  const std::string ckpt = path("c.ckpt");
  const std::vector<std::string> kase = {"--case", "12", "7", "--threads", "2"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = kase;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const auto whole = run_conirank(
      with({"--certificate", path("whole.json"), "--export-dependencies", path("whole.deps")}));
  ASSERT_EQ(whole.status, 0) << whole.err;

  const auto stopped = run_conirank(with({"--max-pivot-nonzeros", "4000000", "--checkpoint", ckpt,
                                          "--export-dependencies", path("stopped.deps")}));
  EXPECT_EQ(stopped.status, 4) << stopped.err;
  EXPECT_NE(stopped.err.find("NOTE the checkpoint " + ckpt +
                             " holds the walk at its stop: to go "
                             "on from there, run conirank --case 12 7 --resume " +
                             ckpt + " --checkpoint " + ckpt),
            std::string::npos)
      << stopped.err;
  ASSERT_TRUE(exists(ckpt));

  // The same file resumed and kept, on another thread count.
  const auto resumed = run_conirank({"--case", "12", "7", "--threads", "1", "--resume", ckpt,
                                     "--checkpoint", ckpt, "--certificate", path("resumed.json"),
                                     "--export-dependencies", path("resumed.deps")});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  // The dependencies of the columns before the cut come from the steps kept beside it.
  EXPECT_EQ(read_file(path("resumed.deps")), read_file(path("whole.deps")));
  EXPECT_EQ(without_seconds(resumed.out), without_seconds(whole.out));
  EXPECT_EQ(without_seconds(read_file(path("resumed.json"))),
            without_seconds(read_file(path("whole.json"))));
  const auto verified = run_conirank({"--verify", path("resumed.json")});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // Its PROGRESS lines go on after the stop's column.
  const std::string progress = lines_starting(resumed.err, "PROGRESS");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.find("PROGRESS columns=250 "), std::string::npos) << progress;
}

// SIGUSR1 writes a checkpoint and the run goes on; SIGTERM writes one and ends the run as the
// signal ends it. The resume from the last gives the outputs of one run.
TEST_F(CheckpointCli, SignalsWriteCheckpoints) {
  const std::string ckpt = path("s.ckpt"), err = path("err");
  const auto whole = run_conirank({"--case", "16", "9", "--certificate", path("whole.json")});
  ASSERT_EQ(whole.status, 0) << whole.err;

  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 2);
    ::dup2(null, 1);
    ::execl(CONIRANK_BINARY, CONIRANK_BINARY, "--case", "16", "9", "--threads", "1", "--checkpoint",
            ckpt.c_str(), "--checkpoint-every", "0", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Up to a minute: a sanitizer's build on a busy machine takes seconds to its first line.
  const auto wait_for = [](const auto& ready) {
    for (int k = 0; k < 12000 && !ready(); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ready();
  };
  ASSERT_TRUE(wait_for([&] { return read_file(err).find("PROGRESS") != std::string::npos; }));
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(wait_for([&] { return exists(ckpt); }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus << "\n" << read_file(err);
  EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
  EXPECT_NE(read_file(err).find("NOTE ended by a signal with the checkpoint " + ckpt),
            std::string::npos)
      << read_file(err);

  const auto resumed = run_conirank({"--case", "16", "9", "--threads", "3", "--resume", ckpt,
                                     "--certificate", path("resumed.json")});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(without_seconds(resumed.out), without_seconds(whole.out));
  EXPECT_EQ(without_seconds(read_file(path("resumed.json"))),
            without_seconds(read_file(path("whole.json"))));
}

// A checkpoint of another case, limits below the checkpoint's, a damaged or missing file: one
// ERROR line and the status of a failure, before the CASE line; the checkpoint stays as it was.
// A checkpoint that cannot be written is a NOTE, and the run ends as without it.
TEST_F(CheckpointCli, ACheckpointThatDoesNotFitIsRefused) {
  const std::string ckpt = path("c.ckpt");
  const auto stopped =
      run_conirank({"--case", "11", "6", "--max-pivot-nonzeros", "3000000", "--checkpoint", ckpt});
  ASSERT_EQ(stopped.status, 4) << stopped.err;
  const std::string kept = read_file(ckpt);
  std::string damaged = kept;
  damaged[damaged.size() / 2] ^= 0x10;
  std::ofstream(path("damaged.ckpt"), std::ios::binary) << damaged;

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // how the ERROR line starts
  } refusals[] = {
      {"another case",
       {"--case", "11", "5", "--resume", ckpt},
       "checkpoint refused: " + ckpt + ": of the case (m, t) = (11, 6), not (11, 5)"},
      {"a smaller guard",
       {"--case", "11", "6", "--max-pivot-nonzeros", "2000000", "--resume", ckpt},
       "checkpoint refused: " + ckpt +
           ": --max-pivot-nonzeros 2000000 is below the checkpoint's 3000000"},
      {"a damaged file",
       {"--case", "11", "6", "--resume", path("damaged.ckpt")},
       "checkpoint refused: " + path("damaged.ckpt") + ": "},
      {"no file",
       {"--case", "11", "6", "--resume", path("none.ckpt")},
       "checkpoint refused: " + path("none.ckpt") + ": "},
      {"a certificate over it",
       {"--case", "11", "6", "--resume", ckpt, "--certificate", ckpt},
       "an output would replace the checkpoint to resume: --certificate " + ckpt},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const auto r = run_conirank(refusal.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(testing::lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("ERROR ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.rfind("ERROR " + refusal.error, 0), 0u) << r.err;
    EXPECT_EQ(read_file(ckpt), kept);
  }

  // Dependencies need the steps of the columns before the cut, which only a run that exported
  // dependencies kept.
  const auto no_steps =
      run_conirank({"--case", "11", "6", "--resume", ckpt, "--export-dependencies", path("d")});
  EXPECT_EQ(no_steps.status, 1);
  EXPECT_EQ(testing::lines_of(without_notes(no_steps.err)).back(),
            "ERROR checkpoint refused: " + ckpt + ".steps: cannot open: No such file or directory");

  const auto unwritable = run_conirank({"--case", "11", "6", "--max-pivot-nonzeros", "3000000",
                                        "--checkpoint", path("no/such/folder/c.ckpt")});
  EXPECT_EQ(unwritable.status, 4);
  EXPECT_EQ(without_seconds(unwritable.out), without_seconds(stopped.out));
  EXPECT_NE(unwritable.err.find("NOTE checkpoint not written: " + path("no/such/folder/c.ckpt")),
            std::string::npos)
      << unwritable.err;

  // A budget spent during the build leaves a walk that takes no checkpoint, and says so.
  const auto out_of_time = run_conirank(
      {"--case", "11", "6", "--max-seconds", "0.000001", "--checkpoint", path("late.ckpt")});
  EXPECT_EQ(out_of_time.status, 4);
  EXPECT_NE(out_of_time.err.find("NOTE checkpoint not written: " + path("late.ckpt") +
                                 ": the time limit ran out before the walk\n"),
            std::string::npos)
      << out_of_time.err;
  EXPECT_FALSE(exists(path("late.ckpt")));
}

}  // namespace
}  // namespace conirank
