// Checking a file of column dependencies (the text --export-dependencies writes) against the
// case's own columns, rebuilt from (m, t) by the column assembly alone: nothing of the
// elimination that found the dependencies is trusted.
//
// The file, line by line ("\n" ends every line):
//   CONIRANK_DEPENDENCIES format=1 m= t= expected_columns= processed_columns= completed=yes|no
//       stop_reason=none|<stop reason> dependencies=N
//   DEPENDENCY index= column= i= j= a= b= c= terms=K     (N blocks, dependent columns ascending)
//   TERM column= i= j= a= b= c= coefficient=             (K lines, columns ascending, the last the
//                                                         dependent column with coefficient 1)
//   END dependencies=N
// A column is its 1-based position in walk order; (i, j, a, b, c) its label (layer index, L1
// exponent, exponents of T, X, Y); a coefficient an element 1..4 of F_5.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace conirank {

// What a file that passed every check says.
struct DependencyCheck {
  std::int32_t m = 0;
  std::int32_t t = 0;
  std::uint64_t dependencies = 0;  // independent dependencies: the nullity is at least this
};

// A check that failed: what() is "invalid dependencies: " + path, note the "NOTE ...\n" line
// that says what failed and where.
struct InvalidDependencies : std::runtime_error {
  InvalidDependencies(const std::string& message, std::string what_failed)
      : std::runtime_error(message), note(std::move(what_failed)) {}
  std::string note;
};

// The most bytes a line of a dependency file may take, its line feed included.
inline constexpr std::size_t kMaxDependencyLine = 512;

// Reads the dependency file at path and checks it: the header names a usable case (1 <= m <=
// 47, 1 <= t <= 3m) with its own column count and a walk's consistent counts; every
// DEPENDENCY and TERM names the label its column has in that case; the terms of a dependency
// ascend, carry coefficients 1..4 and end with the dependent column itself with coefficient 1;
// the dependent columns ascend (so they are distinct) and lie within the processed columns;
// the counts agree with the END line, which ends the file; and the coefficients times the
// case's columns, rebuilt by the column assembly, sum to zero on every row of both charts.
// threads: how many threads sum the columns (0: the processors this process may use); every
// count gives the same outcome, its note included. Fails with "cannot read dependencies: " +
// path when the path is not a regular file that can be read (a pipe is not read: it could
// block), and with InvalidDependencies when a check fails. Memory: the labels and rows of the
// case, a bounded batch of dependencies and one row-by-lane sum per thread; a line longer
// than kMaxDependencyLine is refused where it starts.
DependencyCheck check_dependencies_file(const std::string& path, unsigned threads = 0);

// "CHECK_DEPENDENCIES m=<m> t=<t> dependencies=<N> valid=yes\n".
std::string check_dependencies_line(const DependencyCheck& check);

// The --check-dependencies mode: check_dependencies_file on the processors the process may use,
// then its line on standard output and status 0; a failed check writes its NOTE line on
// standard error and passes the failure on.
int run_check_dependencies(const std::string& path);

}  // namespace conirank
