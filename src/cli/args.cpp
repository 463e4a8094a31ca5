/*
 * Turns the words of the command line into a Command and holds the usage, help and version texts.
 * parse_args tests the first word for each mode in turn and returns from the first form that fits,
 * so a list that fits none ends as usage mode with, where one applies, a NOTE on the right form.
 * Numbers go through conversions that never fail, and number_note is given the same text so that a
 * misread value can be reported. Notes gather in the Command for the caller to write before the
 * run; only a negative thread count and an unknown or incomplete case option throw.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "cli/notes.hpp"
#include "cli/version.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

// Ends with its own line feed, so usage mode can write it as it stands and help_text needs only
// one more to leave a blank line after it.
const char* const kUsageText =
    "usage: conirank --self-test | --case m t"
    " [--max-seconds S] [--max-support N]"
    " [--max-pivot-nonzeros N] [--certificate FILE]"
    " [--export-matrix FILE] [--export-pivot-rows FILE]"
    " [--export-dependencies FILE] [--threads N] | --verify CERT | --check-dependencies FILE\n";

// The adjacent literals join into one string at compile time; only the checkpoint default is put
// in at run time, so the text follows the constant. The cast to int keeps std::to_string from
// printing six decimals and would drop a fraction of a second.
std::string help_text() {
  return std::string(kUsageText) +
         "\n"
         "Certifies, by exact sparse Gaussian elimination over F_5, whether the matrix of a case\n"
         "(m, t) built from the conics 2T^2+X^2+Y^2, T^2+2X^2+Y^2, T^2+X^2+2Y^2 in the charts T=1\n"
         "and Y=1 has full column rank.\n"
         "\n"
         "Modes:\n"
         "  conirank [--self-test]     build both charts and check their identities; ends with\n"
         "                             a SELF_TEST PASS line\n"
         "  conirank --case m t ...    run one case (m >= 1, 1 <= t <= 3m; usable up to m = 47):\n"
         "                             a CASE line, PROGRESS lines on standard error, a RESULT "
         "line\n"
         "                             with the verdict and two fingerprints\n"
         "  conirank --verify CERT     re-check a certificate by running its case again\n"
         "    [--max-seconds S]        (under its recorded limits; S: give up after S seconds)\n"
         "    [--threads N]            (the re-run's walk threads, as for --case)\n"
         "  conirank --verify CERT --no-walk\n"
         "                             only the checks that need no run: the certificate's\n"
         "                             form, its case's closed form and the rules among its\n"
         "                             fields; a VERIFY ... consistent=yes line\n"
         "  conirank --check-dependencies FILE\n"
         "                             check a file of column dependencies against the case's\n"
         "                             columns, rebuilt from (m, t); a CHECK_DEPENDENCIES ...\n"
         "                             valid=yes line\n"
         "  conirank --help            this text\n"
         "  conirank --version         the version and the git commit it was built from\n"
         "\n"
         "Options of --case (name and value as two words; the last occurrence wins):\n"
         "  --max-seconds S            wall-clock budget of the case, build included\n"
         "                             (default 0: no limit)\n"
         "  --max-support N            most entries a column may have at any reduction step\n"
         "                             (default 4000000)\n"
         "  --max-pivot-nonzeros N     most entries all stored pivots may hold together\n"
         "                             (default 250000000)\n"
         "  --certificate FILE         write the JSON certificate to FILE\n"
         "  --export-matrix FILE       write the case matrix to FILE as SMS text\n"
         "  --export-pivot-rows FILE   write its submatrix of the pivot rows to FILE as SMS text\n"
         "  --export-dependencies FILE write to FILE, for every column the walk finds\n"
         "                             dependent, the earlier columns it is a combination of\n"
         "                             (docs/dependencies.md)\n"
         "  --threads N                walk threads (default 0: fit to the processors this\n"
         "                             process may use; 1: one thread); the same result for\n"
         "                             every N\n"
         "  --checkpoint FILE          keep a checkpoint of the walk in FILE: every\n"
         "                             --checkpoint-every seconds, at a stop by a limit, on\n"
         "                             SIGUSR1 (the walk goes on) and on SIGTERM or SIGINT (the\n"
         "                             run then ends as the signal ends it)\n"
         "  --checkpoint-every S       seconds of walk between checkpoints (default " +
         std::to_string(static_cast<int>(kDefaultCheckpointSeconds)) +
         ";\n"
         "                             0: only at stops and signals)\n"
         "  --resume FILE              go on from the checkpoint FILE of the same case (limits\n"
         "                             as large or larger; FILE may also be --checkpoint's): the\n"
         "                             outputs of one run without a stop\n"
         "\n"
         "Exit statuses:\n"
         "  0  self-test passed, case proved, certificate matched (or consistent)\n"
         "  1  failure: one ERROR line on standard error\n"
         "  2  usage line written\n"
         "  3  case completed without proof (rank deficient, or the column count\n"
         "     check failed)\n"
         "  4  case stopped by a resource limit, or its re-check cut short by the clock\n"
         "\n"
         "More: README.md at the top of the conirank source tree.\n";
}

// An empty commit string leaves out the whole parenthesis, so the line is then just the name and
// version.
std::string version_line() {
  std::string line = std::string("conirank ") + kVersion;
  if (kGitCommit[0] != '\0') line += std::string(" (git ") + kGitCommit + ")";
  return line + "\n";
}

// Text that does not start with a number gives 0 and trailing text is ignored: "12abc" reads as
// 12. With a 64-bit long, "4294967297" (2^32 + 1) wraps to 1 and "2147483648" to -2147483648.
std::int32_t parse_atoi(const std::string& text) {
  // glibc's atoi is (int) strtol(text, NULL, 10); the conversion to 32 bits is modular.
  return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Gives 0 for text that does not start with a number, which for a time limit means no limit; forms
// such as "1e3" (1000) and "inf" are read too.
double parse_atof(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// A value too large is held at 18446744073709551615. A minus sign is accepted and negates modulo
// 2^64, so "-1" gives that same number.
std::uint64_t parse_strtoull(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

namespace {

// Shared by the verify and case modes. 0 passes through as the request for the default, "1000"
// comes back as 256 and "-1" throws. The sign is tested before the cast, since std::min keeps -1
// and the cast would make it 4294967295 threads.
unsigned thread_count(const std::string& text, std::string& notes) {
  notes += number_note("--threads", text, NumberReading::atoi32, "the default thread count");
  const std::int32_t threads = parse_atoi(text);
  if (threads < 0) throw std::runtime_error("invalid thread count: " + shown_name(text));
  return static_cast<unsigned>(std::min(threads, kMaxThreads));
}

}  // namespace

// Each mode test below returns at once, so a later test sees only the lists that the earlier ones
// left.
Command parse_args(const std::vector<std::string>& args) {
  Command cmd;
  // The empty list must be tested first: every later test reads args[0].
  if (args.empty() || args[0] == "--self-test") {
    cmd.mode = Mode::self_test;
    return cmd;
  }
  if (args[0] == "--help" || args[0] == "--version") {
    cmd.mode = args[0] == "--help" ? Mode::help : Mode::version;
    return cmd;
  }
  // With any other number of words this falls through to the usage block, which adds the NOTE for
  // this mode.
  if (args[0] == "--check-dependencies" && args.size() == 2) {
    cmd.mode = Mode::check_dependencies;
    cmd.check_dependencies_path = args[1];
    return cmd;
  }
  if (args[0] == "--verify" && args.size() == 3 && args[2] == "--no-walk") {
    cmd.mode = Mode::check;
    cmd.verify_path = args[1];
    return cmd;
  }
  // An even count means the mode, the path and then whole pairs (2, 4, 6 words), so args[i + 1] in
  // the loops below stays in range.
  if (args[0] == "--verify" && args.size() >= 2 && args.size() % 2 == 0) {
    // "--verify CERT", then "--max-seconds S" and "--threads N" pairs (the last of each wins);
    // anything else there is the usage line.
    bool pairs_known = true;
    // All names are checked before any value is read, so a list that turns out to be wrong reaches
    // the usage block with cmd still untouched and without a thread count having thrown.
    for (std::size_t i = 2; i < args.size(); i += 2) {
      pairs_known = pairs_known && (args[i] == "--max-seconds" || args[i] == "--threads");
    }
    if (pairs_known) {
      cmd.mode = Mode::verify;
      cmd.verify_path = args[1];
      for (std::size_t i = 2; i < args.size(); i += 2) {
        cmd.notes += swallowed_option_note(args[i], args[i + 1]);
        if (args[i] == "--max-seconds") {
          cmd.limits.max_seconds = parse_atof(args[i + 1]);
          cmd.notes += number_note(args[i], args[i + 1], NumberReading::atof64, "no time limit");
        } else {
          cmd.threads = thread_count(args[i + 1], cmd.notes);
        }
      }
      return cmd;
    }
  }
  // Returned as a mode, not thrown, so the caller ends with the usage status 2 instead of the
  // failure status 1. An unknown first word gets the usage line without a NOTE.
  if (args[0] != "--case" || args.size() < 3) {
    cmd.mode = Mode::usage;
    if (args[0] == "--case") {
      cmd.notes =
          "NOTE --case needs two numbers after it, m and t: conirank --case m t [options]\n";
    } else if (args[0] == "--check-dependencies") {
      cmd.notes =
          "NOTE --check-dependencies takes one dependency file and nothing after it: "
          "conirank --check-dependencies FILE\n";
    } else if (args[0] == "--verify") {
      cmd.notes =
          "NOTE --verify takes one certificate path, then --max-seconds S or --threads N "
          "or nothing, or --no-walk alone: conirank --verify CERT [--max-seconds S] "
          "[--threads N] | --verify CERT --no-walk\n";
    }
    return cmd;
  }
  // At least three words are certain here, so both case numbers exist. A case out of range is only
  // noted, not refused, at this point.
  cmd.mode = Mode::run_case;
  cmd.m = parse_atoi(args[1]);
  cmd.t = parse_atoi(args[2]);
  cmd.notes += number_note("--case m", args[1], NumberReading::atoi32);
  cmd.notes += number_note("--case t", args[2], NumberReading::atoi32);
  cmd.notes += case_range_note(cmd.m, cmd.t);
  // The NOTE of a value that names an option, kept for the failure it may lead to.
  std::string swallowed;
  // Options are read as name and value pairs from the fourth word on. A repeated option overwrites
  // the earlier value, which makes the last one win.
  for (std::size_t i = 3; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // False only for a last name with nothing after it. Every branch below requires it, so such a
    // name drops to the final else even when it is a known option.
    const bool has_value = i + 1 < args.size();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    if (has_value && name.rfind("--", 0) == 0) {
      const std::string note = swallowed_option_note(name, args[i + 1]);
      swallowed += note;
      cmd.notes += note;
    }
    if (has_value && name == "--max-seconds") {
      cmd.limits.max_seconds = parse_atof(args[i + 1]);
      cmd.notes += number_note(name, args[i + 1], NumberReading::atof64, "no time limit");
    } else if (has_value && name == "--max-support") {
      cmd.limits.max_support = parse_strtoull(args[i + 1]);
      cmd.notes += number_note(name, args[i + 1], NumberReading::strtoull64,
                               "every nonempty column stops the walk");
    } else if (has_value && name == "--max-pivot-nonzeros") {
      cmd.limits.max_pivot_nonzeros = parse_strtoull(args[i + 1]);
      cmd.notes += number_note(name, args[i + 1], NumberReading::strtoull64,
                               "the first pivot stops the walk");
    } else if (has_value && name == "--certificate") {
      cmd.certificate_path = args[i + 1];
    } else if (has_value && name == "--export-matrix") {
      cmd.exports.matrix_path = args[i + 1];
    } else if (has_value && name == "--export-pivot-rows") {
      cmd.exports.pivot_rows_path = args[i + 1];
    } else if (has_value && name == "--export-dependencies") {
      cmd.dependencies_path = args[i + 1];
    } else if (has_value && name == "--threads") {
      cmd.threads = thread_count(args[i + 1], cmd.notes);
    } else if (has_value && name == "--checkpoint") {
      cmd.checkpoints.path = args[i + 1];
    } else if (has_value && name == "--checkpoint-every") {
      cmd.checkpoints.every_seconds = parse_atof(args[i + 1]);
      cmd.notes += number_note(name, args[i + 1], NumberReading::atof64,
                               "checkpoints only at stops and signals");
    } else if (has_value && name == "--resume") {
      cmd.checkpoints.resume_path = args[i + 1];
    } else {
      // The throw discards cmd and its notes, so the swallowed ones travel in the exception. With
      // "--case 4 5 --certificate --threads 8", the certificate path becomes "--threads" and the
      // error names "8"; only the NOTE shows where the pairs slipped.
      throw ArgumentError("unknown or incomplete option: " + shown_name(name), swallowed);
    }
  }
  return cmd;
}

}  // namespace conirank
