/*
 * Tests the higher bound first, because m >= 256 would also satisfy the second test.
 */
#include "columns/case_range.hpp"

#include <stdexcept>

namespace conirank {

void check_case_range(std::int32_t m) {
  if (m >= kFirstUnbuildableM) throw std::runtime_error("polynomial exponent overflow");
  if (m > kMaxCaseM) throw std::runtime_error("row exponent overflow");
}

}  // namespace conirank
