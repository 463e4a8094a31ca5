// Re-checking a certificate: its case is run again under the limits it records and every field
// but the two timings is compared with the certificate the new run would write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rank/case/run_case.hpp"

namespace conirank {

// One differing field with both values as shown to the user (shortened, one line each).
struct FieldDifference {
  std::string name;
  std::string recorded;    // as the certificate holds it
  std::string recomputed;  // as the case's closed form or its new run gives it
};

struct VerifyOutcome {
  std::int32_t m = 0;  // the certificate's case
  std::int32_t t = 0;
  std::vector<std::string> differing_fields;  // in certificate order; empty on a match
  std::vector<FieldDifference> differences;   // the same fields with their values
  bool cut_short = false;  // the re-run was stopped by the clock: neither a match nor not
  bool walked = true;      // false: only the checks that need no walk were made
};

// Checks the certificate text (read from path, which only names it in failures) and re-runs
// its case (on walker when given, see WalkOptions), calling progress (when given) as the walk's
// PROGRESS lines fall due. Fails, before
// running anything, with
//   "malformed certificate: " + path         when the text is not one JSON object,
//   "foreign certificate: " + path           when its "schema" is not ours,
//   "malformed certificate field: " + name   when a field is missing, repeated, unknown, or
//                                            of the wrong type or range (a name taken from
//                                            the file is quoted and shortened),
//   "cannot re-check a run stopped by wall_time_limit: " + path
//                                            when the run it records was stopped by the clock,
//   "inconsistent certificate field: " + name
//                                            when its fields break a rule every run keeps
//                                            (rank <= processed <= expected, the nullity and
//                                            verdict rules, one pivot row per rank, ...).
// A certificate whose fixed description, column count or layer columns differ from what m and
// t give is reported as a mismatch of those fields without running the case. The case runs
// again under every limit the certificate records, its time limit too, and under max_seconds
// as well when that is above 0: a re-run the clock stops is cut short (cut_short set, no
// field compared), since a run the clock did not stop is not known to differ. threads is the
// walk's thread count (see WalkOptions; 0: the default count).
// prepare, when given, is called just before the re-run with the recorded limits and the
// walk's options, which it may add to (WalkOptions::built).
using PrepareRun = std::function<void(const Limits& limits, WalkOptions& options)>;
VerifyOutcome verify_certificate_text(const std::string& text, const std::string& path,
                                      const ProgressSink& progress = {}, double max_seconds = 0,
                                      unsigned threads = 0, DenseWalker walker = nullptr,
                                      const PrepareRun& prepare = {});

// The checks of verify_certificate_text that need no walk, with its failures, except that a
// run stopped by the clock is checked like any other: the certificate's form, its schema, the
// type and range of each field, the fixed description, column count and layer columns that m
// and t give (a difference there is reported in the outcome, as a mismatch) and the rules
// among its fields (rank <= processed <= expected, the nullity and verdict rules, one pivot
// row per rank, the limits against the stop, the layers filled in walk order, ...).
VerifyOutcome check_certificate_text(const std::string& text, const std::string& path);

// "VERIFY m=<m> t=<t> match=yes\n" ("... consistent=yes\n" when no walk was made), or "... match=no
// differing=<name>,<name>...\n", or, for a re-run cut short, "... match=unknown
// stop_reason=wall_time_limit\n".
std::string verify_line(const VerifyOutcome& outcome);

// One line "VERIFY_FIELD name=<name> recorded=<value> recomputed=<value>\n" per difference.
std::string difference_lines(const VerifyOutcome& outcome);

// The --verify mode: reads the certificate at path (no more than the largest certificate of a
// usable case can take; a longer file is malformed), prints PROGRESS lines on standard error
// while the case runs again, then the VERIFY line on standard output (followed by the
// VERIFY_FIELD lines on a mismatch) and returns 0 on a match, 4 when the re-run was cut short
// (by the certificate's time limit or by max_seconds, when above 0). Fails with "cannot read
// certificate: " + path when the file cannot be read, with "certificate does not match: " +
// path after the VERIFY line on a mismatch, and as verify_certificate_text fails. threads is
// the re-run's thread count (0: the default count); walker as in WalkOptions. Before the walk
// (without walker) it says on standard error, as --case does, when the recorded guard allows
// more pivot entries than the memory this process may use holds.
int run_verify(const std::string& path, double max_seconds = 0, unsigned threads = 0,
               DenseWalker walker = nullptr);

// The --verify CERT --no-walk mode: reads the certificate as run_verify does and makes only
// check_certificate_text's checks; prints the VERIFY line (consistent=yes, or match=no with
// its VERIFY_FIELD lines and the failure "certificate does not match: " + path) and returns
// 0, or fails as run_verify fails before its walk.
int run_check(const std::string& path);

}  // namespace conirank
