// The files a case writes, seen from outside: a closed standard output, paths that cannot be
// written, two outputs on one file, links that dangle, and signals in the middle of a write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rank/outputs/certificate.hpp"
#include "rank/outputs/output_file.hpp"
#include "support/process.hpp"

namespace conirank {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_conirank;

class OutputPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/conirank-outputs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Every name in the folder, hidden ones included, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

std::string case_line_4_5() {
  return "CASE m=4 t=5 expected_columns=186 field=F_5 full_coupled=yes "
         "symmetry_decomposition=no\n";
}

// Runs conirank with its standard output on a pipe nobody reads (the reader is closed before
// the start) and SIGPIPE at its default action; returns the wait status and standard error.
std::pair<int, std::string> run_with_closed_stdout(const std::vector<std::string>& args,
                                                   const std::string& err_path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  close(pipe_fds[0]);
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(CONIRANK_BINARY)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int wstatus = -1;
  if (posix_spawn(&pid, CONIRANK_BINARY, &actions, &attr, argv.data(), environ) == 0) {
    waitpid(pid, &wstatus, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipe_fds[1]);
  close(err_fd);
  return {wstatus, read_file(err_path)};
}

// A reader that went away (`| head -c 10`) costs the standard output, not the certificate.
TEST_F(OutputPaths, ClosedStandardOutputStillGetsTheCertificate) {
  const auto [wstatus, err] =
      run_with_closed_stdout({"--case", "4", "5", "--certificate", path("c.json")}, path("err"));
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_EQ(err, "ERROR cannot write standard output\n");
  const std::string cert = read_file(path("c.json"));
  EXPECT_NE(cert.find("\"verdict\": \"PROVED_FULL_COLUMN_RANK_MOD_5\""), std::string::npos);
  ASSERT_GE(cert.size(), 6u);
  EXPECT_EQ(cert.substr(cert.size() - 6), "  ]\n}\n");
}

// A path that cannot take the file fails right after the CASE line, before any column, with
// the message the write itself would give.
TEST_F(OutputPaths, UnwritablePathFailsBeforeTheWalk) {
  fs::create_directory(path("folder"));
  const struct {
    const char* option;
    std::string value;
    const char* message;
  } cases[] = {
      {"--certificate", path("missing/c.json"), "cannot write certificate: "},
      {"--certificate", path("folder"), "cannot write certificate: "},
      {"--export-matrix", path("missing/m.sms"), "cannot write matrix: "},
      {"--export-pivot-rows", path("folder"), "cannot write pivot rows: "},
      {"--export-dependencies", path("missing/d.txt"), "cannot write dependencies: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    const testing::ProcessResult r = run_conirank({"--case", "4", "5", c.option, c.value});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, case_line_4_5());
    EXPECT_EQ(r.err, "ERROR " + std::string(c.message) + c.value + "\n");
  }
  // A folder without write permission (root may write anywhere, so only when not root).
  if (geteuid() != 0) {
    fs::create_directory(path("locked"));
    chmod(path("locked").c_str(), 0555);
    const testing::ProcessResult r =
        run_conirank({"--case", "4", "5", "--certificate", path("locked/c.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, case_line_4_5());
  }
  for (const std::string& n : names()) EXPECT_EQ(n.rfind(".conirank-", 0), std::string::npos);
}

// Two outputs that would end in one file are refused before anything runs; names of a device
// are written in turn and stay allowed.
TEST_F(OutputPaths, TwoOutputsOnOneFileAreRefused) {
  std::ofstream(path("old.json")) << "old\n";
  fs::create_symlink("x.json", path("link"));
  fs::create_symlink("old.json", path("link_old"));
  fs::create_hard_link(path("old.json"), path("hard"));
  fs::create_directory(path("sub"));
  const struct {
    std::vector<std::string> outputs;  // option, value pairs
  } cases[] = {
      {{"--certificate", path("x.json"), "--export-matrix", path("x.json")}},
      {{"--certificate", path("x.json"), "--export-pivot-rows", path("sub/../x.json")}},
      {{"--export-matrix", path("link"), "--export-pivot-rows", path("x.json")}},
      {{"--certificate", path("link_old"), "--export-matrix", path("old.json")}},
      {{"--certificate", path("hard"), "--export-pivot-rows", path("old.json")}},
      {{"--export-matrix", path("x.json"), "--export-dependencies", path("link")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs[1] + " / " + c.outputs[3]);
    std::vector<std::string> args = {"--case", "4", "5"};
    args.insert(args.end(), c.outputs.begin(), c.outputs.end());
    const testing::ProcessResult r = run_conirank(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR two outputs name the same file: " + c.outputs[0] + " " + c.outputs[1] +
                         " and " + c.outputs[2] + " " + c.outputs[3] + "\n");
  }
  EXPECT_EQ(read_file(path("old.json")), "old\n");
  EXPECT_FALSE(fs::exists(path("x.json")));
  const testing::ProcessResult ok = run_conirank(
      {"--case", "1", "1", "--certificate", "/dev/null", "--export-matrix", "/dev/null"});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

// A log that standard output or error is appended to keeps its earlier lines when an output
// names it (/dev/stdout, /dev/stderr, its own name): the text is written after them through the
// stream, never in a new file in its place. Two outputs on it both land there in turn.
TEST_F(OutputPaths, OutputOnTheFileOfAStandardStreamIsAppended) {
  const struct {
    std::string outputs;  // the output options, as the shell reads them
    std::string log;      // where they land: out.log or err.log
  } cases[] = {
      {"--certificate /dev/stdout", "out.log"},
      {"--certificate /dev/stderr", "err.log"},
      {"--certificate out.log", "out.log"},
      {"--certificate /dev/stdout --export-matrix /dev/stdout", "out.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs);
    const std::string script = "cd '" + dir_ +
                               "' && echo PREVIOUS > out.log && echo PREVIOUS > err.log && "
                               "exec '" CONIRANK_BINARY "' --case 4 5 " +
                               c.outputs + " >> out.log 2>> err.log";
    const testing::ProcessResult r = testing::run_process("/bin/sh", {"-c", script});
    EXPECT_EQ(r.status, 0);
    const std::string out = read_file(path("out.log"));
    const std::string err = read_file(path("err.log"));
    EXPECT_EQ(out.rfind("PREVIOUS\n" + case_line_4_5() + "RESULT ", 0), 0u) << out;
    EXPECT_EQ(err.rfind("PREVIOUS\n", 0), 0u) << err;
    const std::string& log = c.log == "out.log" ? out : err;
    std::size_t at = log.find("{\n  \"schema\"");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("\n  ]\n}\n", at), std::string::npos);
    if (c.outputs.find("--export-matrix") != std::string::npos) {
      EXPECT_NE(log.find("\n0 0 0\n", at), std::string::npos);
    }
  }
}

// A link that dangles is written as a plain open writes it: its target is created and the
// link stays a link, also at the end of a chain of relative links across folders.
TEST_F(OutputPaths, DanglingLinkCreatesItsTarget) {
  fs::create_directory(path("sub"));
  fs::create_symlink("target.json", path("direct"));
  fs::create_symlink("sub/hop", path("chain"));
  fs::create_symlink("../chained.sms", path("sub/hop"));
  const testing::ProcessResult r = run_conirank(
      {"--case", "1", "1", "--certificate", path("direct"), "--export-matrix", path("chain")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(path("direct")));
  EXPECT_TRUE(fs::is_symlink(path("chain")));
  EXPECT_TRUE(fs::is_symlink(path("sub/hop")));
  EXPECT_NE(read_file(path("target.json")).find("\"m\": 1,"), std::string::npos);
  EXPECT_NE(read_file(path("chained.sms")).find(" 12 M\n"), std::string::npos);
}

// In a child process: starts writing path, 3 MiB (some blocks are on disk already), then
// sends signal_number to the whole process in the middle of the write, with another thread
// running; ends the child if the signal does not end it within ten seconds.
[[noreturn]] void write_then_signal(const std::string& path, int signal_number) {
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int n = 0; n < 1000 && !stop.load(); ++n) usleep(10000);
  });
  try {
    write_file_atomically_streamed(
        path,
        [&](const TextSink& sink) {
          sink(std::string(3 << 20, 'x'));
          kill(getpid(), signal_number);
          for (int n = 0; n < 1000; ++n) usleep(10000);
        },
        "cannot write matrix: ");
  } catch (...) {
  }
  _exit(0);
}

// The wait status of a child that takes the signals as conirank does and then runs body.
template <typename Body>
int in_child_taking_signals(bool unnamed, Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // SIGXCPU dumps core by default
    remove_temporary_files_on_signals();
    allow_unnamed_temporary_files(unnamed);
    body();
    _exit(0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return wstatus;
}

// A signal that ends a run, sent to the process in the middle of a write (by the producer
// itself, in a child process with a second thread), leaves neither the new file nor any
// temporary file, on both ways of writing: the unnamed file and the named temporary file that
// serves where there is none. The process ends as the signal would end it.
TEST_F(OutputPaths, SignalDuringAWriteLeavesNoFile) {
  const struct {
    int signal_number;
    bool unnamed;
  } cases[] = {{SIGTERM, true},  {SIGTERM, false}, {SIGINT, false},  {SIGHUP, false},
               {SIGUSR1, false}, {SIGALRM, false}, {SIGXCPU, false}, {SIGVTALRM, false},
               {SIGPWR, false},  {SIGUSR1, true},  {SIGVTALRM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal_number)) + (c.unnamed ? " unnamed" : " named"));
    const int wstatus = in_child_taking_signals(
        c.unnamed, [&] { write_then_signal(path("big.sms"), c.signal_number); });
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
    EXPECT_EQ(WTERMSIG(wstatus), c.signal_number);  // a shell shows 128 + the signal
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

// A signal that comes while a batch names its outputs waits until all are named: the run ends
// by it with every output complete and no temporary file.
TEST_F(OutputPaths, SignalDuringTheCommitWaitsForEveryName) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    const int wstatus = in_child_taking_signals(unnamed, [&] {
      std::thread other([] { usleep(2000000); });
      other.detach();
      OutputBatch batch;
      write_file_atomically(path("a.json"), "new a\n", "cannot write certificate: ");
      write_file_atomically(path("b.sms"), "new b\n", "cannot write matrix: ");
      // The guard runs inside the commit, before the first name is given.
      set_output_guard([] {
        kill(getpid(), SIGTERM);
        usleep(200000);
        return true;
      });
      batch.commit();
      usleep(5000000);
    });
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
    EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.json", "b.sms"}));
    EXPECT_EQ(read_file(path("a.json")) + read_file(path("b.sms")), "new a\nnew b\n");
    fs::remove(path("a.json"));
    fs::remove(path("b.sms"));
  }
}

// SIGKILL cannot be caught: only an unnamed file leaves nothing then. Skipped where the file
// system has no unnamed files.
TEST_F(OutputPaths, KillDuringAWriteLeavesNoFileWhereUnnamedFilesExist) {
  const int probe = open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no O_TMPFILE on " << dir_;
  close(probe);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) write_then_signal(path("big.sms"), SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(WIFSIGNALED(wstatus));
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// Without /proc (here an empty file system over it, in a private mount namespace of a child)
// the unnamed file is still used where the process may link a descriptor (root may): a whole
// write gets its name, and SIGKILL in the middle of one leaves nothing.
TEST_F(OutputPaths, UnnamedFilesNeedNoProc) {
  const int probe = open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no O_TMPFILE on " << dir_;
  close(probe);
  if (geteuid() != 0) GTEST_SKIP() << "hiding /proc takes root";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      _exit(77);
    }
    if (access("/proc/self/fd/0", F_OK) == 0) _exit(78);
    try {
      write_file_atomically(path("whole.txt"), "text\n", "cannot write certificate: ");
    } catch (...) {
      _exit(79);
    }
    write_then_signal(path("big.sms"), SIGKILL);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 77) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << WEXITSTATUS(wstatus);
  EXPECT_EQ(names(), std::vector<std::string>{"whole.txt"});
  EXPECT_EQ(read_file(path("whole.txt")), "text\n");
}

// A writer removes the temporary files that killed runs of this machine left in its folder,
// those whose lock nobody holds, and only those: not a file another process is writing (its
// name may carry a process id of another PID namespace, gone here), not another machine's
// (node1 is not node-1), not files that merely look alike. Its own temporary file carries the
// host name whole. In a child with a UTS namespace of its own, named node-1.
TEST_F(OutputPaths, LeftoverTemporaryFilesAreRemoved) {
  const std::string stale = ".conirank-node%2D1-999999-abc123";
  const std::string live = ".conirank-node%2D1-4242-def456";
  const std::string other_host = ".conirank-node1-4243-ghi789";
  for (const std::string& n : {stale, live, other_host, std::string(".conirank-XXXXXX")}) {
    std::ofstream(path(n)) << "partial\n";
  }
  // The writer of live: holds its lock until told to end.
  int locked[2], done[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = open(path(live).c_str(), O_WRONLY);
    char byte = 0;
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(locked[1], &byte, 1) != 1) _exit(1);
    if (read(done[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("node-1", 6) != 0) _exit(77);
    allow_unnamed_temporary_files(false);
    const std::string own = ".conirank-node%2D1-" + std::to_string(getpid()) + "-";
    bool named_whole = false;
    try {
      write_file_atomically_streamed(
          path("c.json"),
          [&](const TextSink& sink) {
            for (const auto& e : fs::directory_iterator(dir_)) {
              const std::string name = e.path().filename();
              if (name.size() == own.size() + 6 && name.compare(0, own.size(), own) == 0) {
                named_whole = true;
              }
            }
            sink("text\n");
          },
          "cannot write certificate: ");
    } catch (...) {
      _exit(2);
    }
    _exit(named_whole ? 0 : 3);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ASSERT_EQ(write(done[1], &byte, 1), 1);
  waitpid(writer, nullptr, 0);
  for (const int fd : {locked[0], locked[1], done[0], done[1]}) close(fd);
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 77) {
    GTEST_SKIP() << "no UTS namespace of its own here";
  }
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  std::vector<std::string> expected = {".conirank-XXXXXX", other_host, live, "c.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

// Two writers of one folder on a file system without unnamed files, each with its temporary
// file under its name for the whole write: neither removes the other's, in any order.
TEST_F(OutputPaths, ConcurrentWritersKeepEachOthersTemporaryFiles) {
  allow_unnamed_temporary_files(false);
  for (int round = 0; round < 20; ++round) {
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      try {
        write_file_atomically_streamed(
            path("b.sms"),
            [&](const TextSink& sink) {
              for (int n = 0; n < 40; ++n) sink(std::string(1 << 16, 'b'));
            },
            "cannot write matrix: ");
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    write_file_atomically_streamed(
        path("a.json"),
        [&](const TextSink& sink) {
          for (int n = 0; n < 40; ++n) sink(std::string(1 << 16, 'a'));
        },
        "cannot write certificate: ");
    int wstatus = 0;
    waitpid(other, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    ASSERT_EQ(WEXITSTATUS(wstatus), 0) << "round " << round;
    ASSERT_EQ(names(), (std::vector<std::string>{"a.json", "b.sms"}));
  }
  allow_unnamed_temporary_files(true);
}

// A named pipe nobody reads takes no output and gives no certificate to read: the run fails
// with its ERROR line instead of waiting for a reader (or a writer) that never comes. A pipe
// that has its reader gets the whole certificate.
TEST_F(OutputPaths, PipesWithNobodyAtTheOtherEndDoNotWait) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const std::string timeout = "/usr/bin/timeout";
  if (access(timeout.c_str(), X_OK) != 0) GTEST_SKIP() << "no timeout";
  testing::ProcessResult r = testing::run_process(
      timeout, {"60", CONIRANK_BINARY, "--case", "4", "5", "--certificate", path("fifo")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("RESULT "), std::string::npos);
  EXPECT_EQ(r.err, "ERROR cannot write certificate: " + path("fifo") + "\n");
  for (const char* walk : {"--no-walk", "--max-seconds"}) {
    std::vector<std::string> args = {"60", CONIRANK_BINARY, "--verify", path("fifo"), walk};
    if (std::string(walk) == "--max-seconds") args.push_back("60");
    r = testing::run_process(timeout, args);
    EXPECT_EQ(r.status, 1) << walk;
    EXPECT_EQ(r.err, "ERROR cannot read certificate: " + path("fifo") + "\n");
  }
  // With a reader, the whole certificate goes through the pipe.
  std::string got;
  std::thread reader([&] { got = read_file(path("fifo")); });
  r = testing::run_process(
      timeout, {"60", CONIRANK_BINARY, "--case", "4", "5", "--certificate", path("fifo")});
  reader.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(got.find("\"rank\": 186,"), std::string::npos);
  EXPECT_EQ(names(), std::vector<std::string>{"fifo"});
}

// A write beyond the file size limit (ulimit -f) fails as a full disk does: the export fails
// the run with its ERROR line and the certificate, which fits, is kept; no temporary file.
TEST_F(OutputPaths, FileSizeLimitFailsTheWriteAndKeepsWhatFits) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no prlimit";
  // (4,5): a certificate of about 5 kB, a matrix of about 85 kB.
  const testing::ProcessResult r = testing::run_process(
      prlimit, {"--fsize=20000", CONIRANK_BINARY, "--case", "4", "5", "--certificate",
                path("c.json"), "--export-matrix", path("m.sms")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR cannot write matrix: " + path("m.sms") + "\n");
  EXPECT_NE(read_file(path("c.json")).find("\"rank\": 186,"), std::string::npos);
  EXPECT_EQ(names(), std::vector<std::string>{"c.json"});
}

// Two new names in one folder reached two ways, here through a bind mount of it (in a private
// mount namespace of a child), are one output: refused before the walk, nothing written.
TEST_F(OutputPaths, OneFolderThroughABindMountIsOneOutput) {
  fs::create_directory(path("a"));
  fs::create_directory(path("b"));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path("a").c_str(), path("b").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    if (!same_output_file(path("a/c.json"), path("b/c.json"))) _exit(2);
    if (same_output_file(path("a/c.json"), path("b/d.json"))) _exit(3);
    const testing::ProcessResult r =
        run_conirank({"--case", "4", "5", "--certificate", path("a/c.json"), "--export-matrix",
                      path("b/c.json")});
    if (r.status != 1) _exit(4);
    if (r.err != "ERROR two outputs name the same file: --certificate " + path("a/c.json") +
                     " and --export-matrix " + path("b/c.json") + "\n") {
      _exit(5);
    }
    _exit(fs::is_empty(path("a")) ? 0 : 6);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 77) GTEST_SKIP() << "no bind mount in a private namespace here";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// A link in a loop (to itself, or two to each other) fails as a plain open would, and stays.
TEST_F(OutputPaths, LinkLoopFailsLikeAnOpen) {
  fs::create_symlink("self.json", path("self.json"));
  fs::create_symlink("b.json", path("a.json"));
  fs::create_symlink("a.json", path("b.json"));
  for (const std::string name : {"self.json", "a.json"}) {
    SCOPED_TRACE(name);
    const testing::ProcessResult r =
        run_conirank({"--case", "1", "1", "--certificate", path(name)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR cannot write certificate: " + path(name) + "\n");
    EXPECT_THROW(write_file_atomically(path(name), "x\n", "cannot write matrix: "),
                 std::runtime_error);
    EXPECT_TRUE(fs::is_symlink(path(name)));
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"a.json", "b.json", "self.json"}));
}

bool g_wanted = true;
bool outputs_wanted() { return g_wanted; }

// The outputs of a run are named together at the end or not at all: a failure before the
// commit (here the batch just ends), or a guard that no longer wants them (a launcher that is
// gone), leaves every old file as it was and no temporary file, on both ways of writing.
TEST_F(OutputPaths, OutputsOfARunAreNamedTogetherOrNotAtAll) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    allow_unnamed_temporary_files(unnamed);
    std::ofstream(path("a.json")) << "old a\n";
    {
      OutputBatch batch;
      write_file_atomically(path("a.json"), "new a\n", "cannot write certificate: ");
      write_file_atomically(path("b.sms"), "new b\n", "cannot write matrix: ");
      EXPECT_EQ(read_file(path("a.json")), "old a\n");
    }
    EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
    g_wanted = false;
    set_output_guard(outputs_wanted);
    {
      OutputBatch batch;
      write_file_atomically(path("a.json"), "new a\n", "cannot write certificate: ");
      EXPECT_THROW(batch.commit(), std::runtime_error);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
    EXPECT_EQ(read_file(path("a.json")), "old a\n");
    g_wanted = true;
    {
      OutputBatch batch;
      write_file_atomically(path("a.json"), "new a\n", "cannot write certificate: ");
      write_file_atomically(path("b.sms"), "new b\n", "cannot write matrix: ");
      batch.commit();
    }
    set_output_guard(nullptr);
    allow_unnamed_temporary_files(true);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.json", "b.sms"}));
    EXPECT_EQ(read_file(path("a.json")) + read_file(path("b.sms")), "new a\nnew b\n");
    fs::remove(path("b.sms"));
  }
}

// Both ways of writing give the same file, with the mode a plain create gives.
TEST_F(OutputPaths, NamedAndUnnamedWritesGiveTheSameFile) {
  for (const bool unnamed : {true, false}) {
    allow_unnamed_temporary_files(unnamed);
    write_file_atomically(path("f.txt"), "text\n", "cannot write certificate: ");
    allow_unnamed_temporary_files(true);
    EXPECT_EQ(read_file(path("f.txt")), "text\n");
    struct stat st;
    ASSERT_EQ(stat(path("f.txt").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
    fs::remove(path("f.txt"));
  }
}

}  // namespace
}  // namespace conirank
