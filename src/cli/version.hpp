// The program's version and the commit it was built from.
#pragma once

namespace conirank {

// The project version, for example "1.0.0".
extern const char* const kVersion;

// The abbreviated git commit of the checkout the program was built from; empty when it was
// built outside a git checkout.
extern const char* const kGitCommit;

}  // namespace conirank
