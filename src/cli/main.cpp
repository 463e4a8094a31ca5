// conirank: certifies full column rank over F_5 of the three-conics matrix of a case (m, t).
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "charts/self_test.hpp"
#include "cli/args.hpp"
#include "rank/run_case.hpp"

int main(int argc, char** argv) {
  // Every failure of the program, allocation failures and length errors included, ends here
  // as one "ERROR <message>" line and status 1; output already written stays written.
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const conirank::Command cmd = conirank::parse_args(args);
    switch (cmd.mode) {
      case conirank::Mode::self_test:
        conirank::run_self_test();
        return 0;
      case conirank::Mode::usage:
        std::cerr << conirank::kUsageText;
        return 2;
      case conirank::Mode::run_case:
        return conirank::run_case(cmd.m, cmd.t, cmd.limits, cmd.certificate_path);
    }
    return 1;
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
