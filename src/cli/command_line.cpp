#include "cli/command_line.hpp"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "charts/self_test.hpp"
#include "cli/args.hpp"
#include "rank/run_case.hpp"
#include "rank/verify.hpp"

namespace conirank {

namespace {

int run_mode(const Command& cmd) {
  switch (cmd.mode) {
    case Mode::self_test:
      run_self_test();
      return 0;
    case Mode::usage:
      std::cerr << kUsageText;
      return 2;
    case Mode::run_case:
      return run_case(cmd.m, cmd.t, cmd.limits, cmd.certificate_path, cmd.exports, cmd.threads);
    case Mode::verify:
      return run_verify(cmd.verify_path);
  }
  return 1;
}

}  // namespace

int run_command_line(const std::vector<std::string>& args) {
  // Every failure of the program, allocation failures and length errors included, ends here
  // as one "ERROR <message>" line and status 1; output already written stays written.
  try {
    const int status = run_mode(parse_args(args));
    // Standard output that could not be written (a full disk, say) has lost the CASE and
    // RESULT lines a run is judged by: that is a failure, not the verdict's status.
    std::cout.flush();
    if (std::cout.fail()) throw std::runtime_error("cannot write standard output");
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << std::string("ERROR ") + e.what() + "\n";
    return 1;
  } catch (...) {
    std::cout.flush();
    std::cerr << "ERROR unknown failure\n";
    return 1;
  }
}

}  // namespace conirank
