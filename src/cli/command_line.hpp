// The whole program behind main: argument vector in, exit status out.
#pragma once

#include <string>
#include <vector>

#include "rank/walks/case_walk.hpp"

namespace conirank {

// Runs the mode the arguments (after the program name) choose, inside the single failure
// handler: a failure prints "ERROR <message>" on standard error and gives status 1. walker,
// when given, is the program's own dense walk of every case it runs (see WalkOptions).
int run_command_line(const std::vector<std::string>& args, DenseWalker walker = nullptr);

}  // namespace conirank
