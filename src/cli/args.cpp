#include "cli/args.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace conirank {

const char* const kUsageText =
    "usage: conirank --self-test | --case m t"
    " [--max-seconds S] [--max-support N]"
    " [--max-pivot-nonzeros N] [--certificate FILE]"
    " [--export-matrix FILE] [--export-pivot-rows FILE] [--threads N] | --verify CERT\n";

std::int32_t parse_atoi(const std::string& text) {
  // glibc's atoi is (int) strtol(text, NULL, 10); the conversion to 32 bits is modular.
  return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

double parse_atof(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

std::uint64_t parse_strtoull(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

Command parse_args(const std::vector<std::string>& args) {
  Command cmd;
  if (args.empty() || args[0] == "--self-test") {
    cmd.mode = Mode::self_test;
    return cmd;
  }
  if (args[0] == "--verify" && args.size() == 2) {
    cmd.mode = Mode::verify;
    cmd.verify_path = args[1];
    return cmd;
  }
  if (args[0] != "--case" || args.size() < 3) {
    cmd.mode = Mode::usage;
    return cmd;
  }
  cmd.mode = Mode::run_case;
  cmd.m = parse_atoi(args[1]);
  cmd.t = parse_atoi(args[2]);
  for (std::size_t i = 3; i < args.size(); i += 2) {
    const std::string& name = args[i];
    const bool has_value = i + 1 < args.size();
    if (has_value && name == "--max-seconds") {
      cmd.limits.max_seconds = parse_atof(args[i + 1]);
    } else if (has_value && name == "--max-support") {
      cmd.limits.max_support = parse_strtoull(args[i + 1]);
    } else if (has_value && name == "--max-pivot-nonzeros") {
      cmd.limits.max_pivot_nonzeros = parse_strtoull(args[i + 1]);
    } else if (has_value && name == "--certificate") {
      cmd.certificate_path = args[i + 1];
    } else if (has_value && name == "--export-matrix") {
      cmd.exports.matrix_path = args[i + 1];
    } else if (has_value && name == "--export-pivot-rows") {
      cmd.exports.pivot_rows_path = args[i + 1];
    } else if (has_value && name == "--threads") {
      const std::int32_t threads = parse_atoi(args[i + 1]);
      if (threads < 0) throw std::runtime_error("invalid thread count: " + args[i + 1]);
      cmd.threads = static_cast<unsigned>(std::min(threads, kMaxThreads));
    } else {
      throw std::runtime_error("unknown or incomplete option: " + name);
    }
  }
  return cmd;
}

}  // namespace conirank
