// Re-checking a certificate: its case is run again under the limits it records and every field
// but the two timings is compared with the certificate the new run would write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conirank {

struct VerifyOutcome {
  std::int32_t m = 0;  // the certificate's case
  std::int32_t t = 0;
  std::vector<std::string> differing_fields;  // in certificate order; empty on a match
};

// Checks the certificate text (read from path, which only names it in failures) and re-runs
// its case quietly. Fails, before running anything, with
//   "malformed certificate: " + path         when the text is not one JSON object,
//   "foreign certificate: " + path           when its "schema" is not ours,
//   "malformed certificate field: " + name   when a field is missing, repeated, unknown, or
//                                            of the wrong type or range,
//   "cannot re-check a run stopped by wall_time_limit: " + path
//                                            when the run it records was stopped by the clock.
// The time limit it records is not applied to the new run: a run the clock did not stop is
// the same with or without it, so the comparison does not depend on the machine's speed.
VerifyOutcome verify_certificate_text(const std::string& text, const std::string& path);

// "VERIFY m=<m> t=<t> match=yes\n", or "... match=no differing=<name>,<name>...\n".
std::string verify_line(const VerifyOutcome& outcome);

// The --verify mode: reads the certificate at path, prints the VERIFY line on standard output
// and returns 0 on a match. Fails with "cannot read certificate: " + path when the file cannot
// be read, with "certificate does not match: " + path after the VERIFY line on a mismatch, and
// as verify_certificate_text fails.
int run_verify(const std::string& path);

}  // namespace conirank
