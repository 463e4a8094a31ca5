#include "cli/command_line.hpp"

#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "charts/self_test.hpp"
#include "cli/args.hpp"
#include "cli/version.hpp"
#include "rank/case/check_dependencies.hpp"
#include "rank/case/run_case.hpp"
#include "rank/case/stop_notes.hpp"
#include "rank/case/verify.hpp"
#include "rank/outputs/matrix_export.hpp"
#include "rank/outputs/output_file.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

// Two outputs written to one file would leave only the last of them: refused before the case.
void refuse_shared_outputs(const Command& cmd) {
  const std::string matrix_names = names_path(cmd.exports.matrix_path);
  const std::string pivot_names = names_path(cmd.exports.pivot_rows_path);
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--certificate", &cmd.certificate_path},
      {"--export-matrix", &cmd.exports.matrix_path},
      {"--export-pivot-rows", &cmd.exports.pivot_rows_path},
      {"--export-dependencies", &cmd.dependencies_path},
      {"the names of --export-matrix", &matrix_names},
      {"the names of --export-pivot-rows", &pivot_names},
      {"--checkpoint", &cmd.checkpoints.path},
  };
  for (std::size_t a = 0; a < std::size(outputs); ++a) {
    for (std::size_t b = a + 1; b < std::size(outputs); ++b) {
      if (same_output_file(*outputs[a].second, *outputs[b].second)) {
        throw std::runtime_error(std::string("two outputs name the same file: ") +
                                 outputs[a].first + " " + shown_name(*outputs[a].second) + " and " +
                                 outputs[b].first + " " + shown_name(*outputs[b].second));
      }
    }
  }
  // The checkpoint a run resumes from is replaced by no other output but the next checkpoint.
  for (std::size_t a = 0; a + 1 < std::size(outputs); ++a) {
    if (same_output_file(cmd.checkpoints.resume_path, *outputs[a].second)) {
      throw std::runtime_error(std::string("an output would replace the checkpoint to resume: ") +
                               outputs[a].first + " " + shown_name(*outputs[a].second) +
                               " and --resume " + shown_name(cmd.checkpoints.resume_path));
    }
  }
}

int run_mode(const Command& cmd, DenseWalker walker) {
  // What the arguments were read as, where that is not what they say, comes first.
  write_each_line(std::cerr, cmd.notes);
  switch (cmd.mode) {
    case Mode::self_test:
      run_self_test();
      return 0;
    case Mode::usage:
      std::cerr << kUsageText;
      return 2;
    case Mode::run_case: {
      refuse_shared_outputs(cmd);
      CheckpointSettings checkpoints = cmd.checkpoints;
      checkpoints.binary = BinaryIdentity{kVersion, kGitCommit};
      return run_case(cmd.m, cmd.t, cmd.limits, cmd.certificate_path, cmd.exports, cmd.threads,
                      walker, cmd.dependencies_path, &checkpoints);
    }
    case Mode::verify:
      return run_verify(cmd.verify_path, cmd.limits.max_seconds, cmd.threads, walker);
    case Mode::check:
      return run_check(cmd.verify_path);
    case Mode::check_dependencies:
      return run_check_dependencies(cmd.check_dependencies_path);
    case Mode::help:
      std::cout << help_text();
      return 0;
    case Mode::version:
      std::cout << version_line();
      return 0;
  }
  return 1;
}

// The failure line, put together in a fixed buffer and handed to the error stream in one
// write: the handler runs when memory may have run out for good, so it allocates nothing. A
// message too long for the buffer is cut; the line still ends with its line feed.
void write_failure_line(const char* message) noexcept {
  static char line[16384];
  constexpr char kPrefix[] = "ERROR ";
  std::size_t n = sizeof kPrefix - 1;
  std::memcpy(line, kPrefix, n);
  const std::size_t length = ::strnlen(message, sizeof line - n - 1);
  std::memcpy(line + n, message, length);
  n += length;
  line[n++] = '\n';
  std::cout.flush();
  std::cerr.write(line, static_cast<std::streamsize>(n));
  std::cerr.flush();
}

}  // namespace

int run_command_line(const std::vector<std::string>& args, DenseWalker walker) {
  // Every failure of the program, allocation failures and length errors included, ends here
  // as one "ERROR <message>" line and status 1; output already written stays written.
  try {
    const int status = run_mode(parse_args(args), walker);
    // Standard output that could not be written (a full disk, say) has lost the CASE and
    // RESULT lines a run is judged by: that is a failure, not the verdict's status.
    std::cout.flush();
    if (std::cout.fail()) throw std::runtime_error("cannot write standard output");
    return status;
  } catch (const ArgumentError& e) {
    write_each_line(std::cerr, e.notes);
    write_failure_line(e.what());
    return 1;
  } catch (const std::exception& e) {
    write_failure_line(e.what());
    return 1;
  } catch (...) {
    write_failure_line("unknown failure");
    return 1;
  }
}

}  // namespace conirank
