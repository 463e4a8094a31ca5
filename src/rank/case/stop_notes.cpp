/*
 * Turns the outcome of a walk that ended early into NOTE lines saying where it stopped and which
 * larger limit would let it go on. stop_notes picks the text by the stop reason; the pivot guard
 * case goes to guard_notes, which also weighs the needed entries against the usable memory. The
 * helpers only format: where gives the position shared by the notes, printed and bytes_text the
 * numbers. Nothing is kept between calls, and only write_each_line touches a stream.
 */
#include "rank/case/stop_notes.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "rank/kernels/pivot_footprint.hpp"

namespace conirank {

namespace {

// The format must take exactly one double. Text beyond 63 characters would be cut, not overrun the
// buffer.
std::string printed(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// The limit's value as the command line would give it.
std::string seconds_text(double seconds) { return printed("%.10g", seconds); }

// An unsigned sum that wraps is smaller than either operand: 2^64 - 1 plus 1 gives 0, so the
// maximum is returned instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// "column 48724 of 66780 (73.0% of the columns), 15.20 s into the case, with 249999248 stored
// pivot entries"
std::string where(const RankResult& r, std::int64_t expected_columns) {
  // An expected count of zero or less gives 0%, which avoids the division.
  const double done = expected_columns > 0 ? 100.0 * static_cast<double>(r.processed_columns) /
                                                 static_cast<double>(expected_columns)
                                           : 0.0;
  return "column " + std::to_string(r.processed_columns) + " of " +
         std::to_string(expected_columns) + " (" + printed("%.1f", done) + "% of the columns), " +
         printed("%.2f", r.build_seconds + r.elimination_seconds) + " s into the case, with " +
         std::to_string(r.pivot_nonzeros) + " stored pivot entries";
}

std::string guard_notes(const RankResult& r, const Limits& limits, std::int64_t expected_columns,
                        const UsableMemory& memory) {
  // The total with the refused pivot included: 249999248 stored and 1000 refused ask for a guard
  // of 250000248.
  const std::uint64_t needed = saturating_add(r.pivot_nonzeros, r.refused_pivot_entries);
  std::string notes = "NOTE stopped by the pivot memory guard (--max-pivot-nonzeros " +
                      std::to_string(limits.max_pivot_nonzeros) + ") at " +
                      where(r, expected_columns) + ": the pivot of this column has " +
                      std::to_string(r.refused_pivot_entries) + " more\n";
  // Computed in floating point, since even a saturated count times the bytes per entry cannot wrap
  // there.
  const double needed_bytes = static_cast<double>(needed) * kPivotStoreBytesPerEntry;
  notes += "NOTE to go on, give --max-pivot-nonzeros " + std::to_string(needed) +
           " or more (a larger guard goes further): at " +
           printed("%.2g", kPivotStoreBytesPerEntry) + " bytes an entry that is " +
           bytes_text(needed_bytes);
  // Zero bytes means the bound is unknown, so the open second line ends without a comparison.
  if (memory.bytes == 0) return notes + "\n";
  notes += "; this process may use " + bytes_text(static_cast<double>(memory.bytes)) + " (" +
           memory.bound + ")";
  if (needed_bytes > static_cast<double>(memory.bytes)) {
    return notes +
           ", less than that: run the case where more memory is free, or across "
           "machines with conirank-mpi\n";
  }
  // Rounded down first because "%.0f" rounds to nearest: 10.7 entries would otherwise print as 11,
  // more than fit.
  const double holds = std::floor(static_cast<double>(memory.bytes) / kPivotStoreBytesPerEntry);
  return notes + ", room for at most " + printed("%.0f", holds) + " entries\n";
}

}  // namespace

// Each line goes out as one insertion with its line feed; a last line without one is still
// written, and empty text writes nothing.
void write_each_line(std::ostream& out, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    out << text.substr(at, next - at);
    at = next;
  }
}

std::string bytes_text(double bytes) {
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return printed("%.0f", bytes) + " bytes";
  double value = bytes / 1024;
  std::size_t unit = 0;
  // The second condition stops at the last unit, so 2048 PiB stays in PiB rather than indexing
  // past the array.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  // Fewer decimals as the value grows keep about three digits: 1536 bytes give "1.50 KiB", 15360
  // give "15.0 KiB".
  const char* format = value >= 100 ? "%.0f " : value >= 10 ? "%.1f " : "%.2f ";
  return printed(format, value) + units[unit];
}

std::string stop_notes(const RankResult& r, const Limits& limits, std::int64_t expected_columns,
                       const UsableMemory& memory) {
  if (r.completed) return "";
  if (r.stop_reason == kStopPivotGuard) return guard_notes(r, limits, expected_columns, memory);
  if (r.stop_reason == kStopSupport) {
    // The column stopped at the first step whose support outgrew the limit: a smaller limit
    // stops it there again, a larger one lets it go on, and its support may grow further. No
    // column has more entries than the case has rows, so that limit goes past every column.
    const std::string peak = std::to_string(r.peak_support);
    std::string notes = "NOTE stopped by the support limit (--max-support " +
                        std::to_string(limits.max_support) + ") at " + where(r, expected_columns) +
                        ": the reduction of this column reached " + peak +
                        " entries\nNOTE to go on, give --max-support " + peak +
                        " or more: this column needs at least that, more if its reduction grows "
                        "further";
    // Without a row count there is no figure that bounds every column, so only the general advice
    // is given.
    if (r.case_rows == 0) return notes + " (a larger limit goes further)\n";
    return notes + "; --max-support " + std::to_string(r.case_rows) +
           ", the case's rows, goes past every column\n";
  }
  if (r.stop_reason == kStopWallTime) {
    return "NOTE stopped by the time limit (--max-seconds " + seconds_text(limits.max_seconds) +
           ") at " + where(r, expected_columns) +
           "\nNOTE to go on, give a larger --max-seconds (0: no time limit)\n";
  }
  // A stop reason other than these three yields no note.
  return "";
}

}  // namespace conirank
