// The self-test: monomial count, both charts, determinant constants, direct identity test.
#pragma once

namespace conirank {

// Prints two CHART lines, two DIRECT_IDENTITY_TEST lines and the SELF_TEST PASS line on
// standard output, or fails with the message of the first check that does not hold.
void run_self_test();

}  // namespace conirank
