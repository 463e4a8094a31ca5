// conirank: certifies full column rank over F_5 of the three-conics matrix of a case (m, t).
#include <csignal>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "rank/outputs/output_file.hpp"

int main(int argc, char** argv) {
  // A closed standard output must not kill the run before its certificate is written: the
  // failed write is reported as "cannot write standard output" instead.
  std::signal(SIGPIPE, SIG_IGN);
  conirank::remove_temporary_files_on_signals();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return conirank::run_command_line(args);
}
