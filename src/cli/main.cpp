// conirank: certifies full column rank over F_5 of the three-conics matrix of a case (m, t).
#include <string>
#include <vector>

#include "cli/command_line.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return conirank::run_command_line(args);
}
