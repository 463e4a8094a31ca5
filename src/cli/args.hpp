// The command line: which mode to run, the case numbers, the limits and the certificate path.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rank/case/run_case.hpp"

namespace conirank {

enum class Mode { self_test, usage, run_case, verify, check, check_dependencies, help, version };

struct Command {
  Mode mode = Mode::self_test;
  std::int32_t m = 0;             // case parameter m, as atoi reads it
  std::int32_t t = 0;             // case parameter t, as atoi reads it
  Limits limits;                  // defaults overridden by the option pairs (verify mode: only
                                  // max_seconds, the re-run's own time limit)
  std::string certificate_path;   // empty: no certificate
  MatrixExport exports;           // empty paths: no export
  std::string dependencies_path;  // empty: no export of the dependencies
  std::string verify_path;        // the certificate to re-check (verify and check modes)
  std::string check_dependencies_path;  // the dependency file to check (check_dependencies mode)
  // Threads of the walk; 0: the walk's own default (default_walk_threads, or each rank's
  // share in a walk across MPI ranks).
  unsigned threads = 0;
  // --checkpoint FILE, --checkpoint-every S and --resume FILE of a case (the binary identity is
  // set by run_mode).
  CheckpointSettings checkpoints;
  std::string notes;  // "NOTE ..." lines to write on standard error before the run
};

// "usage: conirank --self-test | --case m t [--max-seconds S] [--max-support N]
// [--max-pivot-nonzeros N] [--certificate FILE] [--export-matrix FILE]
// [--export-pivot-rows FILE] [--export-dependencies FILE] [--threads N] | --verify CERT |
// --check-dependencies FILE\n"
extern const char* const kUsageText;

// The most threads a walk takes; a larger --threads value is taken as this many.
inline constexpr std::int32_t kMaxThreads = 256;

// The --help text: the usage line, then what the modes and options do, the exit statuses and
// where the README is.
std::string help_text();

// The --version line: "conirank <version>", then " (git <commit>)" when built from a checkout.
std::string version_line();

// A failure of the arguments, with the NOTE lines that explain it (to be written before its
// ERROR line).
struct ArgumentError : std::runtime_error {
  ArgumentError(const std::string& message, std::string explained)
      : std::runtime_error(message), notes(std::move(explained)) {}
  std::string notes;
};

// Reads the arguments after the program name. "--help" and "--version" first (later words
// ignored) ask for those texts. "--verify CERT" may be followed only by
// "--max-seconds S" and "--threads N" pairs (the time limit of the re-run, in
// limits.max_seconds, and its thread count), or by "--no-walk" alone (check mode: the checks
// that need no run). "--check-dependencies FILE" takes nothing after the path. Fails with
// "unknown or incomplete option: " + name for an option name that is not known or has no value
// after it, and with "invalid thread count: " + value for a negative --threads value. A number
// whose text is not read whole, a case outside its range and a short --case or --verify list
// leave their NOTE lines in notes.
Command parse_args(const std::vector<std::string>& args);

// The standard conversions, reproduced without undefined behaviour on out-of-range input:
// atoi (glibc: strtol truncated to 32 bits), atof and strtoull in base 10.
std::int32_t parse_atoi(const std::string& text);
double parse_atof(const std::string& text);
std::uint64_t parse_strtoull(const std::string& text);

}  // namespace conirank
