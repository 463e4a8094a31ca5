// The program seen from outside under stress: real cases end to end (in the sanitizer build
// these run instrumented), the range limits of m and t and of the option values, output that
// stays in whole lines, and certificates on a full or read-only file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <regex>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "columns/monomials.hpp"
#include "support/failing_new.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

using testing::lines_of;
using testing::ProcessResult;
using testing::read_file;
using testing::run_conirank;

std::string case_line(std::int32_t m, std::int32_t t) {
  return "CASE m=" + std::to_string(m) + " t=" + std::to_string(t) +
         " expected_columns=" + to_decimal(expected_column_count(m, t)) +
         " field=F_5 full_coupled=yes symmetry_decomposition=no\n";
}

// Whatever a sanitizer reports goes to standard error; a report also changes the status.
void expect_no_sanitizer_report(const ProcessResult& r) {
  for (const char* marker : {"Sanitizer", "runtime error:", "LeakSanitizer"}) {
    EXPECT_EQ(r.err.find(marker), std::string::npos) << r.err;
  }
}

// Cases of moderate size, run to the end. Everything but the seconds is fixed.
TEST(Hardening, ModerateCasesEndToEnd) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string result;  // the RESULT line with both seconds fields cut out
    int progress_lines;
  } cases[] = {
      {{"--case", "6", "1"},
       3,
       "RESULT processed_columns=1530 rank=1471 nullity=59 zero_columns=0 peak_support=571 "
       "pivot_nonzeros=155190 raw_hash=12af9320edc770e8 echelon_hash=00c4e4996cb8df1f "
       "completed=yes verdict=NOT_PROVED_RANK_DEFICIENT_MOD_5",
       6},
      {{"--case", "8", "8"},
       0,
       "RESULT processed_columns=1818 rank=1818 nullity=0 zero_columns=0 peak_support=1301 "
       "pivot_nonzeros=634863 raw_hash=909db1de592dc20d echelon_hash=ac73d17c8cdcdac3 "
       "completed=yes verdict=PROVED_FULL_COLUMN_RANK_MOD_5",
       7},
  };
  const std::regex seconds(" (build|elimination)_seconds=[0-9]+\\.[0-9]{6}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + "," + c.args[2]);
    const ProcessResult r = run_conirank(c.args);
    expect_no_sanitizer_report(r);
    EXPECT_EQ(r.status, c.status);
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0] + "\n", case_line(std::stoi(c.args[1]), std::stoi(c.args[2])));
    EXPECT_EQ(std::regex_replace(out[1], seconds, ""), c.result);
    const std::vector<std::string> err = lines_of(r.err);
    EXPECT_EQ(static_cast<int>(err.size()), c.progress_lines) << r.err;
    for (const std::string& line : err) EXPECT_EQ(line.rfind("PROGRESS columns=", 0), 0u);
  }
}

// Cases beyond the usable range end right after the CASE line, whatever the options, and
// write no certificate; values around the 32-bit limits are read as atoi reads them.
TEST(Hardening, RangeLimitsOfMAndT) {
  const std::string row = "ERROR row exponent overflow\n";
  const std::string poly = "ERROR polynomial exponent overflow\n";
  const std::string invalid = "ERROR invalid (m,t)\n";
  const testing::TempFolder folder;
  const std::string cert = folder.path("c.json");
  const struct {
    std::string m, t;
    std::vector<std::string> options;
    std::int32_t read_m, read_t;  // as atoi reads them; 0, 0 when the case is invalid
    std::string err;
  } cases[] = {
      {"48", "1", {}, 48, 1, row},
      {"48", "144", {"--certificate", cert, "--max-seconds", "1e-9"}, 48, 144, row},
      {"100", "7", {"--max-support", "0"}, 100, 7, row},
      {"255", "1", {}, 255, 1, row},
      {"255", "765", {}, 255, 765, row},
      {"256", "1", {}, 256, 1, poly},
      {"256", "768", {"--certificate", cert}, 256, 768, poly},
      {"65536", "3", {}, 65536, 3, poly},
      {"715827882", "2146483646", {}, 715827882, 2146483646, poly},  // t = 3m - 10^6
      {"715827882", "2147483646", {}, 715827882, 2147483646, poly},  // t = 3m
      {"2147483647", "1", {}, 2147483647, 1, poly},
      {"2147483647", "2147483647", {}, 2147483647, 2147483647, poly},
      {" +2147483647xyz", "\t5", {}, 2147483647, 5, poly},
      {"715827882", "2147483647", {}, 0, 0, invalid},  // t = 3m + 1
      {"47", "142", {}, 0, 0, invalid},                // t = 3m + 1
      {"2147483648", "1", {}, 0, 0, invalid},          // wraps to -2^31
      {"-2147483648", "1", {}, 0, 0, invalid},
      {"99999999999999999999", "1", {}, 0, 0, invalid},  // strtol saturates, wraps to -1
      {"3", "-1", {}, 0, 0, invalid},
      {"3", "0", {}, 0, 0, invalid},
      {"3", "-2147483648", {}, 0, 0, invalid},
      {"-0", "1", {}, 0, 0, invalid},
      {"", "", {}, 0, 0, invalid},
      {"x3", "1", {}, 0, 0, invalid},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--case", c.m, c.t};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE("m='" + c.m + "' t='" + c.t + "'");
    const ProcessResult r = run_conirank(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.err == invalid ? "" : case_line(c.read_m, c.read_t));
    EXPECT_EQ(testing::without_notes(r.err), c.err);
    EXPECT_NE(access(cert.c_str(), F_OK), 0) << "certificate written";
  }
  // Values that wrap into range run as the small case they read as.
  const ProcessResult wrapped = run_conirank({"--case", "4294967297", "4294967299"});
  EXPECT_EQ(wrapped.status, 0);
  EXPECT_EQ(wrapped.out.rfind(case_line(1, 3), 0), 0u) << wrapped.out;
  // t = 3m is valid for small m too.
  const ProcessResult top = run_conirank({"--case", "2", "6"});
  EXPECT_EQ(top.out.rfind(case_line(2, 6), 0), 0u) << top.out;
}

// Limit values at and beyond the ends of their types: the run completes or stops as the
// converted value says, and never fails.
TEST(Hardening, ExtremeLimitValues) {
  const struct {
    std::string option, value;
    int status;  // (3, 1) completes with status 3; a limit that bites gives 4
  } cases[] = {
      {"--max-seconds", "inf", 3},
      {"--max-seconds", "-inf", 3},
      {"--max-seconds", "INFINITY", 3},
      {"--max-seconds", "1e999", 3},
      {"--max-seconds", "-nan", 3},
      {"--max-seconds", "nan(123)", 3},
      {"--max-seconds", "-0x10", 3},
      {"--max-seconds", "0x10", 3},
      {"--max-seconds", "1e-999", 3},  // underflows to 0: no limit
      {"--max-seconds", "4.9e-324", 4},
      {"--max-seconds", " 0x1p-1074", 4},
      {"--max-support", "18446744073709551615", 3},
      {"--max-support", "18446744073709551616", 3},
      {"--max-support", "99999999999999999999999999", 3},
      {"--max-support", "-18446744073709551615", 4},  // -(2^64 - 1) mod 2^64 = 1
      {"--max-pivot-nonzeros", "18446744073709551615", 3},
      {"--max-pivot-nonzeros", "-1", 3},
      {"--max-pivot-nonzeros", "-18446744073709551615", 4},
      {"--max-pivot-nonzeros", "0x100", 4},  // base 10: reads 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.value);
    const ProcessResult r = run_conirank({"--case", "3", "1", c.option, c.value});
    EXPECT_EQ(r.status, c.status);
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out << r.err;
    EXPECT_NE(out[1].find(c.status == 3 ? "completed=yes" : "completed=no"), std::string::npos)
        << out[1];
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  }
}

// Records every write that reaches a stream buffer, so that a line written in pieces shows.
class WriteRecorder : public std::streambuf {
 public:
  std::vector<std::string> writes;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writes.emplace_back(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) writes.emplace_back(1, traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
};

struct Recorded {
  int status;
  std::vector<std::string> out, err;
};

Recorded record(const std::vector<std::string>& args) {
  WriteRecorder out, err;
  std::streambuf* old_out = std::cout.rdbuf(&out);
  std::streambuf* old_err = std::cerr.rdbuf(&err);
  const int status = run_command_line(args);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {status, out.writes, err.writes};
}

// Every line reaches its stream in one write of the complete line, so that an interrupted or
// failing run can only leave whole lines, on every path: self-test, usage, progress and a stop,
// failures after the CASE line (a case out of range, an unwritable certificate path), and a
// certificate that fails to write after the RESULT line.
TEST(Hardening, EveryLineIsOneWrite) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::size_t out_lines, err_lines;
  } cases[] = {
      {{}, 0, 5, 0},
      {{"--case", "3"}, 2, 0, 2},
      {{"--case", "5", "2", "--max-pivot-nonzeros", "40000"}, 4, 2, 6},
      {{"--case", "60", "2"}, 1, 1, 2},
      {{"--case", "1", "1", "--certificate", "/nonexistent-dir/c.json"}, 1, 1, 1},
      {{"--case", "1", "1", "--certificate", "/dev/full"}, 1, 2, 1},
      {{"--case", "1", "1", "--bogus"}, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::joined(c.args));
    const Recorded r = record(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.size(), c.out_lines);
    EXPECT_EQ(r.err.size(), c.err_lines);
    for (const auto* writes : {&r.out, &r.err}) {
      for (const std::string& w : *writes) {
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.find('\n'), w.size() - 1) << "not one whole line: '" << w << "'";
      }
    }
    if (c.status == 1) {
      EXPECT_EQ(r.err.back().rfind("ERROR ", 0), 0u);
    }
  }
}

// Memory that runs out in the middle of a case: the lines written so far stay whole, the
// failure is one ERROR line and the status is 1. (Not under AddressSanitizer, whose shadow
// memory needs far more address space than the cap.)
TEST(Hardening, AllocationFailureMidwayLeavesWholeLines) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space cap and AddressSanitizer do not mix";
#else
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  const ProcessResult r = testing::run_process(
      "/usr/bin/prlimit",
      {"--as=" + std::to_string(40 << 20), CONIRANK_BINARY, "--case", "12", "12"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, case_line(12, 12));
  const std::vector<std::string> err = lines_of(r.err);
  ASSERT_GE(err.size(), 2u);
  ASSERT_EQ(r.err.back(), '\n');
  // Out of memory, or out of room for a thread's stack.
  EXPECT_TRUE(err.back() == "ERROR std::bad_alloc" || err.back() == "ERROR cannot start a thread")
      << err.back();
  // The default guard allows more pivot entries than 40 MiB hold: said before the walk.
  EXPECT_EQ(err[0].rfind("NOTE --max-pivot-nonzeros 250000000 allows more pivot entries than "
                         "the memory this process may use (41943040 bytes)",
                         0),
            0u)
      << err[0];
  for (std::size_t n = 1; n + 1 < err.size(); ++n) {
    EXPECT_EQ(err[n].rfind("PROGRESS columns=", 0), 0u) << err[n];
  }
#endif
}

// Names from the command line reach an ERROR line quoted and escaped when they hold a byte
// that would end the line or pass for another one (a newline, U+2028, a quote), so that a name
// cannot forge a RESULT or VERIFY line: one write, one line, status 1, nothing on standard
// output but the CASE line of a case that had started. (The front-door fuzzer found the
// newline in an option name.)
TEST(Hardening, NamesFromTheCommandLineStayOnOneLine) {
  const struct {
    std::vector<std::string> args;
    std::size_t out_lines;
    std::string error;
  } cases[] = {
      {{"--case", "3", "1", "--max-seconds\xff\xff\n", "1e-9"},
       0,
       "ERROR unknown or incomplete option: \"--max-seconds\\xff\\xff\\x0a\"\n"},
      {{"--case", "1", "1", "--certificate", "/nonexistent/x\nRESULT processed_columns=12"},
       1,
       "ERROR cannot write certificate: \"/nonexistent/x\\x0aRESULT processed_columns=\"... "
       "(42 bytes)\n"},
      {{"--case", "1", "1", "--export-matrix", "/nonexistent/\xe2\x80\xa8x\"y"},
       1,
       "ERROR cannot write matrix: \"/nonexistent/\\xe2\\x80\\xa8x\\\"y\"\n"},
      {{"--verify", "nofile\nVERIFY m=4 t=5 match=yes"},
       0,
       "ERROR cannot read certificate: \"nofile\\x0aVERIFY m=4 t=5 match=yes\"\n"},
      {{"--case", "1", "1", "--threads", "-1\rRESULT"},
       0,
       "ERROR invalid thread count: \"-1\\x0dRESULT\"\n"},
      {{"--case", "1", "1", "--certificate", "/nonexistent/plain name"},
       1,
       "ERROR cannot write certificate: /nonexistent/plain name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Recorded r = record(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), c.out_lines);
    ASSERT_EQ(r.err.size(), 1u);
    EXPECT_EQ(r.err[0], c.error);
  }
}

// Keeps what reaches a stream in a fixed buffer, allocating nothing.
class FixedRecorder : public std::streambuf {
 public:
  std::string text() const { return std::string(buffer_, size_); }
  std::size_t writes = 0;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writes += 1;
    const std::size_t room = sizeof buffer_ - size_;
    const std::size_t taken = std::min(room, static_cast<std::size_t>(n));
    std::memcpy(buffer_ + size_, s, taken);
    size_ += taken;
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  char buffer_[1 << 16];
  std::size_t size_ = 0;
};

// An allocation failure that lasts (every allocation fails from the n-th on, for every n across
// a small case): the failure handler allocates nothing, so the run still ends in its one ERROR
// line and status 1, never in an exception thrown out of the handler.
TEST(Hardening, FailureHandlerWorksWhenNoAllocationSucceeds) {
  const std::vector<std::string> args = {"--case", "2", "2", "--threads", "1"};
  const auto run = [&](long allowed, FixedRecorder& out, FixedRecorder& err) {
    std::streambuf* old_out = std::cout.rdbuf(&out);
    std::streambuf* old_err = std::cerr.rdbuf(&err);
    int status = -1;
    testing::limit_allocations(allowed);
    try {
      status = run_command_line(args);
    } catch (...) {
      status = -2;  // thrown out of the handler
    }
    const long left = testing::end_allocation_limit();
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    return std::make_pair(status, allowed - left);
  };
  constexpr long kPlenty = 1L << 40;
  const auto whole = std::make_unique<FixedRecorder[]>(2);
  const auto [status, needed] = run(kPlenty, whole[0], whole[1]);
  ASSERT_EQ(status, 0);
  const long step = std::max(1L, needed / 200);
  for (long allowed = 0; allowed < needed; allowed += allowed < 40 ? 1 : step) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    const auto streams = std::make_unique<FixedRecorder[]>(2);
    EXPECT_EQ(run(allowed, streams[0], streams[1]).first, 1);
    const std::string out = streams[0].text();
    const std::string err = streams[1].text();
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), "ERROR std::bad_alloc\n") << err;
  }
}

// Runs script under sh in a private mount namespace, so that what it mounts is seen by nothing
// else and disappears with it. Returns false when this machine does not allow that.
bool run_in_mount_namespace(const std::string& script) {
  const ProcessResult r = testing::run_process("/usr/bin/unshare", {"-m", "sh", "-c", script});
  return r.status == 0;
}

// A certificate on a full file system or in a read-only directory: the documented ERROR line
// and status 1 (after the RESULT line on the full one; right after the CASE line in the
// read-only one, whose folder takes no new file), and the path keeps its old file (or stays
// absent) with no temporary file left beside it.
TEST(Hardening, CertificateOnFullOrReadOnlyFileSystem) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  const testing::TempFolder folder;
  const std::string& dir = folder.path();
  const std::string mnt = dir + "/mnt";
  mkdir(mnt.c_str(), 0755);
  const std::string old_text = "{\"old\": true}\n";
  const struct {
    const char* name;
    std::string prepare;  // run after the mount, before the case
    bool old_file;
    std::size_t out_lines;  // CASE and RESULT, or CASE alone
  } setups[] = {
      {"full", "mount -t tmpfs -o size=16k tmpfs M", false, 2},
      {"full with old file",
       "mount -t tmpfs -o size=16k tmpfs M && printf '%s' '" + old_text + "' > M/c.json", true, 2},
      {"read-only", "mount --bind M M && mount -o remount,bind,ro M", false, 1},
      {"read-only with old file",
       "printf '%s' '" + old_text +
           "' > M/c.json && mount --bind M M && "
           "mount -o remount,bind,ro M",
       true, 1},
  };
  bool any = false;
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    std::system(("rm -f '" + mnt + "'/* '" + mnt + "'/.conirank-* '" + dir + "'/r.*").c_str());
    std::string prepare = std::regex_replace(s.prepare, std::regex("\\bM\\b"), "'" + mnt + "'");
    const std::string script = "set -e; " + prepare + "; dd if=/dev/zero of='" + mnt +
                               "/fill' bs=1024 2>/dev/null || true; " + CONIRANK_BINARY +
                               " --case 1 1 --certificate '" + mnt + "/c.json' > '" + dir +
                               "/r.out' 2> '" + dir + "/r.err' || echo $? > '" + dir +
                               "/r.status'; ls -A '" + mnt + "' > '" + dir + "/r.ls'; cat '" + mnt +
                               "/c.json' > '" + dir + "/r.cert' 2>/dev/null || true";
    if (!run_in_mount_namespace(script)) continue;
    any = true;
    EXPECT_EQ(read_file(dir + "/r.status"), "1\n");
    EXPECT_EQ(read_file(dir + "/r.err"), "ERROR cannot write certificate: " + mnt + "/c.json\n");
    const std::vector<std::string> out = lines_of(read_file(dir + "/r.out"));
    ASSERT_EQ(out.size(), s.out_lines);
    EXPECT_EQ(out.back().rfind(s.out_lines == 2 ? "RESULT " : "CASE ", 0), 0u);
    EXPECT_EQ(read_file(dir + "/r.cert"), s.old_file ? old_text : "");
    const std::string listing = read_file(dir + "/r.ls");
    EXPECT_EQ(listing.find(".conirank-"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("c.json") != std::string::npos, s.old_file) << listing;
  }
  if (!any) GTEST_SKIP() << "mounting in a private namespace is not allowed here";
}

// /dev/full refuses every write: the certificate fails the same way without any mount.
TEST(Hardening, CertificateToAFullDevice) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const ProcessResult r = run_conirank({"--case", "1", "1", "--certificate", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR cannot write certificate: /dev/full\n");
  EXPECT_EQ(lines_of(r.out).size(), 2u);
}

}  // namespace
}  // namespace conirank
