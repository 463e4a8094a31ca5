// Captures what a piece of code writes to std::cout and std::cerr.
#pragma once

#include <functional>
#include <iostream>
#include <sstream>
#include <string>

namespace conirank::testing {

struct Captured {
  std::string out;
  std::string err;
};

// Runs fn with std::cout and std::cerr redirected; restores them even when fn throws.
inline Captured capture_streams(const std::function<void()>& fn) {
  std::ostringstream out, err;
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  struct Restore {
    std::streambuf* o;
    std::streambuf* e;
    ~Restore() {
      std::cout.rdbuf(o);
      std::cerr.rdbuf(e);
    }
  } restore{old_out, old_err};
  fn();
  return {out.str(), err.str()};
}

}  // namespace conirank::testing
