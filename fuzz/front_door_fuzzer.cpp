// Fuzzes the whole program through its front door: the input is an argument vector, the
// outputs are the exit status and the two streams, checked against each other.
//
// Input: the bytes split at every zero byte into at most 12 argument strings (the program
// name excluded). Two kinds of input are refused (return -1, not kept in the corpus), so that
// every run is cheap and harmless:
// - a case whose m, read as atoi reads it, is from 5 to 47: those build factor tables and run
//   elimination for far longer than a fuzzing step may take. Invalid cases, m <= 4 and
//   m >= 48 (which fail at once) are all run.
// - any argument holding '/': a certificate path then names a file in the fuzzer's private
//   working directory, a fresh temporary directory that each run works in and that is emptied after
//   it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/command_line.hpp"

namespace {

using conirank::kUsageText;

[[noreturn]] void fail(const std::string& what, const std::vector<std::string>& args, int status,
                       const std::string& out, const std::string& err) {
  std::fprintf(stderr, "front door check failed: %s\nstatus %d\nargs:", what.c_str(), status);
  for (const std::string& a : args) std::fprintf(stderr, " [%s]", a.c_str());
  std::fprintf(stderr, "\n--- stdout\n%s--- stderr\n%s---\n", out.c_str(), err.c_str());
  std::abort();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void empty_work_dir();

std::string work_dir;

void remove_work_dir() {
  empty_work_dir();
  rmdir(work_dir.c_str());
}

void empty_work_dir() {
  DIR* d = opendir(work_dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const std::string& n : names) unlink((work_dir + "/" + n).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under $TMPDIR (else /tmp); libFuzzer may end without running atexit handlers, which
  // can leave the empty directory behind.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/conirank-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("front door fuzzer: private working directory");
    std::abort();
  }
  work_dir = tmpl;
  std::atexit(remove_work_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (std::size_t n = 0; n < size; ++n) {
      if (data[n] == 0) {
        if (args.size() == 12) break;
        args.emplace_back();
      } else {
        args.back().push_back(static_cast<char>(data[n]));
      }
    }
  }
  for (const std::string& a : args) {
    if (a.find('/') != std::string::npos) return -1;
  }
  if (args.size() >= 3 && args[0] == "--case") {
    const std::int32_t m = conirank::parse_atoi(args[1]);
    if (m >= 5 && m <= 47) return -1;
  }

  // Run inside the private directory (the fuzzer's own paths stay relative to where it was
  // started).
  const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0 || chdir(work_dir.c_str()) != 0) std::abort();
  std::ostringstream out, err;
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  const int status = conirank::run_command_line(args);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  if (fchdir(home) != 0) std::abort();
  close(home);
  empty_work_dir();

  const std::string o = out.str(), e = err.str();
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) fail(what, args, status, o, e);
  };
  check(status >= 0 && status <= 4, "status outside 0..4");
  check(o.empty() || o.back() == '\n', "standard output ends inside a line");
  check(e.empty() || e.back() == '\n', "standard error ends inside a line");
  if (!args.empty() && (args[0] == "--help" || args[0] == "--version")) {
    const std::string text = args[0] == "--help" ? conirank::help_text() : conirank::version_line();
    check(status == 0 && e.empty() && o == text, "--help or --version without its text");
    return 0;
  }
  const std::vector<std::string> out_lines = split_lines(o), err_lines = split_lines(e);

  std::size_t case_lines = 0, result_lines = 0, self_test_lines = 0, verify_lines = 0,
              check_lines = 0;
  for (const std::string& l : out_lines) {
    if (starts_with(l, "CASE m=")) {
      ++case_lines;
    } else if (starts_with(l, "RESULT processed_columns=")) {
      ++result_lines;
    } else if (starts_with(l, "CHART name=") || starts_with(l, "DIRECT_IDENTITY_TEST chart=") ||
               starts_with(l, "SELF_TEST PASS ")) {
      ++self_test_lines;
    } else if (starts_with(l, "VERIFY m=")) {
      ++verify_lines;
    } else if (starts_with(l, "CHECK_DEPENDENCIES m=")) {
      ++check_lines;
    } else if (starts_with(l, "VERIFY_FIELD name=")) {
      check(verify_lines == 1, "VERIFY_FIELD line without its VERIFY line");
    } else {
      check(false, "unknown standard output line: " + l);
    }
  }
  // The ERROR line comes last, and is one line: a name in it that could break the line is
  // quoted and escaped.
  std::size_t error_lines = 0, usage_lines = 0;
  for (const std::string& l : err_lines) {
    if (starts_with(l, "ERROR ")) {
      ++error_lines;
      break;
    } else if (l + "\n" == kUsageText) {
      ++usage_lines;
    } else {
      check(starts_with(l, "PROGRESS columns=") || starts_with(l, "NOTE "),
            "unknown standard error line: " + l);
    }
  }
  check(case_lines <= 1 && result_lines <= 1 && verify_lines <= 1 && check_lines <= 1 &&
            error_lines <= 1 && usage_lines <= 1,
        "a line kind repeated");
  check((error_lines == 1) == (status == 1), "ERROR line iff status 1");
  std::string error;  // from "ERROR " to the end of standard error
  if (error_lines == 1) {
    // The ERROR line is the one that starts with "ERROR " (a NOTE line may quote such text).
    const std::size_t at = starts_with(e, "ERROR ") ? 0 : e.find("\nERROR ") + 1;
    check(at != 0 || starts_with(e, "ERROR "), "ERROR does not start a line");
    error = e.substr(at);
    check(error.find('\n') + 1 == error.size(), "ERROR message on more than one line");
  }
  check((usage_lines == 1) == (status == 2), "usage line iff status 2");
  // NOTE lines say what was read or what is missing; every other line keeps its place.
  std::vector<std::string> tool_lines;
  for (const std::string& l : err_lines) {
    if (!starts_with(l, "NOTE ")) tool_lines.push_back(l);
  }
  if (status == 2) check(o.empty() && tool_lines.size() == 1, "usage with other output");
  if (self_test_lines > 0) {
    check(case_lines == 0 && result_lines == 0, "self-test and case lines mixed");
  }
  if (result_lines == 1) {
    check(case_lines == 1 && starts_with(out_lines.front(), "CASE ") &&
              starts_with(out_lines.back(), "RESULT "),
          "RESULT without its CASE line, or out of place");
  }
  const std::string result = result_lines == 1 ? out_lines.back() : "";
  const auto ends_with = [&](const char* tail) {
    const std::string t = tail;
    return result.size() >= t.size() && result.compare(result.size() - t.size(), t.size(), t) == 0;
  };
  switch (status) {
    case 0:
      check((self_test_lines == 5 && starts_with(out_lines.back(), "SELF_TEST PASS ")) ||
                ends_with(" completed=yes verdict=PROVED_FULL_COLUMN_RANK_MOD_5") ||
                (verify_lines == 1 && out_lines.size() == 1 && out_lines[0].size() > 10 &&
                 out_lines[0].compare(out_lines[0].size() - 10, 10, " match=yes") == 0) ||
                (verify_lines == 1 && out_lines.size() == 1 && out_lines[0].size() > 15 &&
                 out_lines[0].compare(out_lines[0].size() - 15, 15, " consistent=yes") == 0),
            "status 0 without a passed self-test, a proved case or a matching or consistent "
            "certificate");
      check(error_lines == 0, "status 0 with an ERROR");
      break;
    case 1:
      // A failure after the RESULT line can only be one of the files it writes.
      if (result_lines == 1) {
        check(starts_with(error, "ERROR cannot write certificate: ") ||
                  starts_with(error, "ERROR cannot write matrix: ") ||
                  starts_with(error, "ERROR cannot write pivot rows: "),
              "failure after RESULT other than writing the certificate or an export");
      }
      break;
    case 3:
      check(ends_with(" completed=yes verdict=NOT_PROVED_RANK_DEFICIENT_MOD_5") ||
                ends_with(" completed=yes verdict=INTERNAL_ENUMERATION_ERROR"),
            "status 3 without a completed unproved case");
      break;
    case 4:
      if (verify_lines == 1) {
        const std::string cut = " match=unknown stop_reason=wall_time_limit";
        check(out_lines.size() == 1 && out_lines[0].size() > cut.size() &&
                  out_lines[0].compare(out_lines[0].size() - cut.size(), cut.size(), cut) == 0,
              "status 4 of a re-check not cut short");
        break;
      }
      check(ends_with(" completed=no verdict=UNRESOLVED_RESOURCE_LIMIT"),
            "status 4 without a stopped case");
      check(!tool_lines.empty() && starts_with(tool_lines.back(), "PROGRESS "),
            "stopped case without its last PROGRESS line");
      break;
    default:
      break;
  }
  // What parse_args decides must be what happened.
  const bool self_test = args.empty() || args[0] == "--self-test";
  if (self_test) check(status == 0 && self_test_lines == 5, "self-test not run");
  bool verify = !self_test && args[0] == "--verify" && args.size() >= 2 && args.size() % 2 == 0;
  for (std::size_t i = 2; verify && i < args.size(); i += 2) {
    verify = args[i] == "--max-seconds" || args[i] == "--threads";
  }
  // "--verify CERT --no-walk": the checks without a walk.
  verify =
      verify || (!self_test && args.size() == 3 && args[0] == "--verify" && args[2] == "--no-walk");
  // "--check-dependencies FILE": a dependency file checked, its line (and status 0) or a
  // failure.
  const bool check_deps = !self_test && args.size() == 2 && args[0] == "--check-dependencies";
  if (check_deps) {
    check((check_lines == 1) == (status == 0) && case_lines == 0 && self_test_lines == 0,
          "--check-dependencies with other lines");
  }
  if (!self_test && !verify && !check_deps && (args[0] != "--case" || args.size() < 3)) {
    check(status == 2, "no usage");
  }
  if (verify) check(case_lines == 0 && self_test_lines == 0, "verify with other lines");
  return 0;
}
