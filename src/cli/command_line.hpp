// The whole program behind main: argument vector in, exit status out.
#pragma once

#include <string>
#include <vector>

namespace conirank {

// Runs the mode the arguments (after the program name) choose, inside the single failure
// handler: a failure prints "ERROR <message>" on standard error and gives status 1.
int run_command_line(const std::vector<std::string>& args);

}  // namespace conirank
