/*
 * Reads a dependency file in one pass and checks that every combination it lists sums to zero over
 * F_5 in the columns rebuilt from the header's m and t. The header must come first, because the
 * labels, sorted factors and row numbering are built from it. check_file then parses line by line,
 * compares each label with the one its position has, and packs dependencies into groups of up to
 * 64 lanes. sum_batch sums a batch on several threads, every task writing to a slot of its own.
 * The first refusal ends the run, and check_dependencies_file turns it into InvalidDependencies.
 */
#include "rank/case/check_dependencies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "columns/case_range.hpp"
#include "columns/case_tables.hpp"
#include "columns/dense_assemble.hpp"
#include "columns/factors.hpp"
#include "columns/labels.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"
#include "columns/row_key.hpp"
#include "columns/tasks.hpp"
#include "rank/kernels/rank_result.hpp"
#include "rank/outputs/shown_name.hpp"
#include "rank/walks/usable_processors.hpp"

namespace conirank {

namespace {

// A refusal of the file, with what failed; turned into InvalidDependencies with the path.
struct Refusal {
  std::string what;
};

// Refusal does not derive from std::exception, so a handler for that type does not stop it on its
// way to check_dependencies_file, which alone knows the path.
[[noreturn]] void refuse(std::string what) { throw Refusal{std::move(what)}; }

// The lines of a regular file, read in blocks, each no longer than kMaxDependencyLine.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed, or nothing at the end of the file.
  std::optional<std::string_view> next() {
    // The view returned below points into buffer_, and the next call may move or overwrite those
    // bytes. Callers must finish with a line, and with all fields cut from it, before they ask for
    // another.
    std::size_t end = find_line_feed();
    if (end == kNone) {
      // Move the partial line to the front and read more.
      std::memmove(buffer_, buffer_ + start_, filled_ - start_);
      // filled_ has to shrink by the old start_ before start_ is reset, otherwise bytes already
      // handed out would count as unread.
      filled_ -= start_;
      start_ = 0;
      while ((end = find_line_feed()) == kNone) {
        if (filled_ >= kMaxDependencyLine) {
          refuse("line " + std::to_string(line_ + 1) + " is longer than " +
                 std::to_string(kMaxDependencyLine) + " bytes");
        }
        // kMaxDependencyLine has to stay within sizeof buffer_: a read into no room returns 0,
        // which the code below takes for the end of the file. An interrupted read is simply tried
        // again.
        const ssize_t n = ::read(fd_, buffer_ + filled_, sizeof buffer_ - filled_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category());
        if (n == 0) {
          // The end of the file is clean only when no byte is left over. Leftover bytes are a line
          // without its line feed, refused even if its text would parse.
          if (filled_ == 0) return std::nullopt;
          refuse("line " + std::to_string(line_ + 1) +
                 " does not end with a line feed (the file is cut)");
        }
        filled_ += static_cast<std::size_t>(n);
      }
    }
    const std::string_view line(buffer_ + start_, end - start_);
    start_ = end + 1;
    ++line_;
    return line;
  }

  std::uint64_t line_number() const { return line_; }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  std::size_t find_line_feed() const {
    // The line feed counts towards the limit: it must be among the first kMaxDependencyLine bytes
    // from start_. If that many bytes hold none, the line is refused here, and with fewer bytes
    // kNone asks next() to read more.
    const std::size_t scan = std::min(filled_ - start_, kMaxDependencyLine);
    const void* at = std::memchr(buffer_ + start_, '\n', scan);
    if (at == nullptr) {
      if (scan == kMaxDependencyLine) {
        refuse("line " + std::to_string(line_ + 1) + " is longer than " +
               std::to_string(kMaxDependencyLine) + " bytes");
      }
      return kNone;
    }
    return static_cast<std::size_t>(static_cast<const char*>(at) - buffer_);
  }

  int fd_;
  char buffer_[1 << 16];
  // The unread bytes are buffer_[start_ .. filled_).
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
  // Lines handed out so far, so a line still being read is number line_ + 1 in the messages.
  std::uint64_t line_ = 0;
};

// The values of a line "KEYWORD key=value key=value ...", with exactly the keys given, in
// their order, separated by single spaces.
template <std::size_t N>
std::array<std::string_view, N> fields_of(std::string_view line, std::uint64_t number,
                                          std::string_view keyword,
                                          const std::array<std::string_view, N>& keys) {
  const auto wrong = [&]() {
    refuse("line " + std::to_string(number) + " is not a " + std::string(keyword) +
           " line of the form " + std::string(keyword) +
           [&] {
             std::string form;
             for (const std::string_view key : keys) {
               // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict)
               // in a C string prepended to a temporary string here.
               form += ' ';
               form += key;
               form += "=...";
             }
             return form;
           }() +
           ": " + quoted_text(std::string(line)));
  };
  if (line.substr(0, keyword.size()) != keyword) wrong();
  std::array<std::string_view, N> values;
  std::size_t at = keyword.size();
  // at stands on the space before each field. In "END dependencies=3" it starts at 3, the key
  // begins at 4, the '=' is at 16 and the value is the one character at 17, which leaves at = 18,
  // the length of the line. A doubled space fails because the key does not match at once. An empty
  // value gets through here and is left to the caller to refuse.
  for (std::size_t n = 0; n < N; ++n) {
    if (at >= line.size() || line[at] != ' ') wrong();
    ++at;
    const std::string_view key = keys[n];
    if (line.substr(at, key.size()) != key || at + key.size() >= line.size() ||
        line[at + key.size()] != '=') {
      wrong();
    }
    at += key.size() + 1;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    values[n] = line.substr(at, end - at);
    at = end;
  }
  // Catches a trailing space or a further field after the last value.
  if (at != line.size()) wrong();
  return values;
}

// A plain decimal number: digits only, no leading zero but in "0", within 64 bits.
std::uint64_t number_of(std::string_view text, std::uint64_t line, std::string_view key) {
  std::uint64_t value = 0;
  // With the tests below each number has one spelling: "0" passes, while "", "007", "+7" and
  // 18446744073709551616 (2^64, out of range for from_chars) are refused.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || (text.size() > 1 && text[0] == '0') || error != std::errc() ||
      end != text.data() + text.size()) {
    refuse("line " + std::to_string(line) + ": " + std::string(key) +
           " is not a plain decimal number: " + quoted_text(std::string(text)));
  }
  return value;
}

std::string case_name(std::int32_t m, std::int32_t t) {
  // Appended piece by piece, as in fields_of, for GCC 12's false -Wrestrict at -O3.
  std::string name = "(";
  name += std::to_string(m);
  name += ',';
  name += std::to_string(t);
  name += ')';
  return name;
}

std::string label_text(std::int32_t i, std::int32_t j, const HomMon& h) {
  return "i=" + std::to_string(i) + " j=" + std::to_string(j) + " a=" + std::to_string(h.exp_t) +
         " b=" + std::to_string(h.exp_x) + " c=" + std::to_string(h.exp_y);
}

// The row of a key: its chart, the power k of D its block holds (block q - k) and the monomial
// v^velocity b0^base0 b1^base1 in the chart's coordinates.
std::string row_text(std::uint64_t key, std::int32_t m) {
  // The chart decides what the two base exponents belong to: X and Y for chart 0, T and X for
  // chart 1. The block counts down as k goes up, so with m = 12 (q = 4) block 1 is k = 3.
  const bool t1 = row_key_chart(key) == 0;
  const std::uint64_t block = row_key_block(key);
  return std::string("of chart ") + (t1 ? "T=1" : "Y=1") +
         ", k=" + std::to_string(static_cast<std::uint64_t>(m / 3) - block) + " (row block " +
         std::to_string(block) + "), v^" + std::to_string(row_key_velocity(key)) + " " +
         (t1 ? "X^" : "T^") + std::to_string(row_key_base0(key)) + " " + (t1 ? "Y^" : "X^") +
         std::to_string(row_key_base1(key)) + " (row key " + std::to_string(key) + ")";
}

struct DependencyTerm {
  std::uint32_t column;  // 1-based walk position
  std::uint8_t coeff;    // 1..4
};

struct Dependency {
  std::uint64_t index = 0;
  std::uint64_t column = 0;
  std::uint64_t line = 0;  // of its DEPENDENCY line
  std::vector<DependencyTerm> terms;
};

// Dependencies summed side by side, one lane each.
struct Group {
  std::vector<Dependency> deps;
  unsigned lanes = 1;
  // (column << 8 | lane << 2 | coefficient - 1) of every term, ascending; the terms of one
  // column stand together.
  std::vector<std::uint64_t> entries;
  // Closed by one more element, entries.size(), so column c owns entries[column_starts[c] ..
  // column_starts[c + 1]) and the number of distinct columns is size() - 1.
  std::vector<std::size_t> column_starts;  // where each distinct column's entries start
};

// What the summing finds wrong in a group: the first lane (dependency) with a nonzero row.
struct SumFailure {
  std::size_t lane = 0;
  std::uint32_t row = 0;
  std::uint8_t value = 0;
};

constexpr unsigned kMaxLanes = 64;
// A batch (read in full before any of it is summed): at most this many groups, or terms.
constexpr std::size_t kBatchGroups = 64;
constexpr std::size_t kBatchTerms = std::size_t{1} << 24;
// The most bytes the row-by-lane sums of one batch may take together.
constexpr std::size_t kSumBytes = std::size_t{1} << 31;

void prepare(Group& g) {
  const std::size_t n = g.deps.size();
  // The width is rounded up to 1, 8 or 64, so 9 dependencies take 64 lanes. The surplus lanes get
  // no entries, add only zeros and so cannot be reported as a failure, which keeps
  // SumFailure::lane a valid index into deps.
  g.lanes = n == 1 ? 1 : n <= 8 ? 8 : kMaxLanes;
  g.entries.clear();
  for (std::size_t lane = 0; lane < n; ++lane) {
    for (const DependencyTerm& term : g.deps[lane].terms) {
      // The lane takes bits 2-7, which is why a group may not exceed 64 dependencies, and the
      // coefficient less one takes bits 0-1. Column 5, lane 3, coefficient 4 gives 1280 + 12 + 3 =
      // 1295.
      g.entries.push_back(std::uint64_t{term.column} << 8 | lane << 2 | (term.coeff - 1u));
    }
  }
  std::sort(g.entries.begin(), g.entries.end());
  g.column_starts.clear();
  for (std::size_t e = 0; e < g.entries.size(); ++e) {
    if (e == 0 || (g.entries[e] >> 8) != (g.entries[e - 1] >> 8)) g.column_starts.push_back(e);
  }
  g.column_starts.push_back(g.entries.size());
}

// The case's columns, rebuilt from (m, t): labels by position, sorted factors, row numbering.
struct CaseColumns {
  std::int32_t m = 0;
  LabelTable labels;
  SortedFactorTable t1;
  SortedFactorTable y1;
  RowIndex rows;
};

// Adds the group's columns numbered column_starts[from..to) into sums (rows x lanes bytes).
void sum_columns(const CaseColumns& cc, const Group& g, std::size_t from, std::size_t to,
                 std::uint8_t* sums) {
  // A small multiplication table for one column: scaled[v * lanes + lane] is what a column entry
  // of value v adds to that lane. With 8 lanes, coefficient 3 in lane 2 puts 4 * 3 % 5 = 2 at
  // index 34 for v = 4. Row v = 0 and the lanes that do not use the column stay zero, so the table
  // must be cleared for each column.
  std::uint8_t scaled[5 * kMaxLanes];
  for (std::size_t c = from; c < to; ++c) {
    std::memset(scaled, 0, 5 * g.lanes);
    const std::size_t first = g.column_starts[c], last = g.column_starts[c + 1];
    for (std::size_t e = first; e < last; ++e) {
      const std::size_t lane = (g.entries[e] >> 2) & 63;
      const unsigned coeff = static_cast<unsigned>(g.entries[e] & 3) + 1;
      for (unsigned v = 1; v < 5; ++v) {
        // Plain assignment is enough, because the terms of a dependency ascend strictly and a lane
        // therefore names a column at most once.
        scaled[v * g.lanes + lane] = static_cast<std::uint8_t>(v * coeff % 5);
      }
    }
    const std::uint64_t column = g.entries[first] >> 8;
    std::int32_t i = 0, j = 0;
    HomMon monomial{};
    // Columns are numbered from 1 in the file and from 0 in the label table.
    label_at(cc.labels, column - 1, i, j, monomial);
    add_column_lanes(cc.m, i, j, monomial, cc.t1, cc.y1, cc.rows, g.lanes, scaled, sums);
  }
}

std::optional<SumFailure> first_nonzero(const std::vector<std::uint8_t>& sums, unsigned lanes) {
  const auto nonzero = std::find_if(sums.begin(), sums.end(), [](std::uint8_t b) { return b; });
  if (nonzero == sums.end()) return std::nullopt;
  // Lanes form the outer loop so that the earliest dependency of the group is reported, on its
  // lowest failing row. The single pass above spares this strided search when all sums are zero.
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    for (std::size_t r = 0; r * lanes < sums.size(); ++r) {
      if (sums[r * lanes + lane] != 0) {
        return SumFailure{lane, static_cast<std::uint32_t>(r), sums[r * lanes + lane]};
      }
    }
  }
  return std::nullopt;
}

// Sums every group of the batch (its columns split into parts when the groups are fewer than
// the threads) and refuses the first dependency, in file order, that does not sum to zero.
void sum_batch(const CaseColumns& cc, std::vector<Group>& batch, unsigned threads) {
  const std::size_t rows = cc.rows.keys.size();
  run_tasks(batch.size(), threads, [&](std::size_t n) {
    prepare(batch[n]);
    return true;
  });
  struct Part {
    std::size_t group, from, to;
  };
  std::vector<Part> parts;
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < batch.size(); ++n) {
    const std::size_t columns = batch[n].column_starts.size() - 1;
    // Spare threads are shared out evenly, but a part gets at least 16 columns unless the group is
    // left whole. With 16 threads and 3 groups the share is 5, and a group of 40 columns is cut to
    // 40 / 16 = 2 parts. The limit on bytes may lower the count further, though never below one
    // part.
    std::size_t count = std::max<std::size_t>(1, threads / batch.size());
    count = std::min(count, std::max<std::size_t>(1, columns / 16));
    while (count > 1 && (bytes + count * rows * batch[n].lanes) > kSumBytes) --count;
    bytes += count * rows * batch[n].lanes;
    for (std::size_t p = 0; p < count; ++p) {
      // The bounds are computed from p so that neighbouring parts meet exactly: 50 columns in 3
      // parts give 0..16, 16..33 and 33..50, with no column lost or summed twice.
      parts.push_back({n, columns * p / count, columns * (p + 1) / count});
    }
  }
  // With one part per group a part is checked where it was summed and its sums let go; the
  // parts of a split group are kept and added together afterwards.
  std::vector<std::vector<std::uint8_t>> sums(parts.size());
  std::vector<std::optional<SumFailure>> failures(batch.size());
  std::vector<std::size_t> part_count(batch.size(), 0);
  for (const Part& p : parts) ++part_count[p.group];
  // Limits how many sum arrays are being filled at once, reckoning each at the full 64 lanes. A
  // million rows make 64,000,000 bytes per array, hence at most 33 workers. One worker is allowed
  // however large the array is.
  const std::size_t by_memory =
      std::max<std::size_t>(1, kSumBytes / std::max<std::size_t>(1, rows * kMaxLanes));
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads, by_memory));
  run_tasks(parts.size(), std::max(1u, workers), [&](std::size_t n) {
    const Part& p = parts[n];
    const Group& g = batch[p.group];
    std::vector<std::uint8_t> s(rows * g.lanes, 0);
    sum_columns(cc, g, p.from, p.to, s.data());
    // The sums of a part of a split group may well be nonzero in a valid file, so only a group
    // summed whole can be judged here.
    if (part_count[p.group] == 1) {
      failures[p.group] = first_nonzero(s, g.lanes);
    } else {
      sums[n] = std::move(s);
    }
    return true;
  });
  std::size_t at = 0;
  for (std::size_t n = 0; n < batch.size(); ++n) {
    if (part_count[n] > 1) {
      // The parts of a group were appended one after the other, so group n owns sums[at .. at +
      // part_count[n]), and the first of them collects the total.
      std::vector<std::uint8_t>& total = sums[at];
      for (std::size_t p = at + 1; p < at + part_count[n]; ++p) {
        for (std::size_t b = 0; b < total.size(); ++b) {
          // Both bytes must be residues 0..4. Their sum is then at most 8 and one subtraction
          // reduces it: 4 + 3 = 7 becomes 2.
          const unsigned s = total[b] + sums[p][b];
          total[b] = static_cast<std::uint8_t>(s >= 5 ? s - 5 : s);
        }
        // Swapping with an empty vector gives the memory back at once, where clear() would keep
        // the capacity.
        std::vector<std::uint8_t>().swap(sums[p]);
      }
      failures[n] = first_nonzero(total, batch[n].lanes);
      std::vector<std::uint8_t>().swap(total);
    }
    at += part_count[n];
  }
  // Failures are looked at only after all threads are done, in group order, so the dependency
  // reported does not depend on which task finished first.
  for (std::size_t n = 0; n < batch.size(); ++n) {
    if (!failures[n]) continue;
    const SumFailure& f = *failures[n];
    const Dependency& d = batch[n].deps[f.lane];
    refuse("dependency " + std::to_string(d.index) + " (column " + std::to_string(d.column) +
           ", line " + std::to_string(d.line) + ") does not sum to zero: the sum is " +
           std::to_string(f.value) + " on the row " + row_text(cc.rows.keys[f.row], cc.m));
  }
  batch.clear();
}

// The header's case and counts, checked.
struct Header {
  std::int32_t m = 0, t = 0;
  std::uint64_t processed = 0, dependencies = 0;
};

Header read_header(LineReader& reader) {
  const std::optional<std::string_view> line = reader.next();
  if (!line) refuse("the file is empty");
  constexpr std::array<std::string_view, 8> keys = {
      "format",    "m",           "t",           "expected_columns", "processed_columns",
      "completed", "stop_reason", "dependencies"};
  const auto v = fields_of(*line, 1, "CONIRANK_DEPENDENCIES", keys);
  if (v[0] != "1") refuse("line 1: format " + quoted_text(std::string(v[0])) + " is not 1");
  const std::uint64_t m = number_of(v[1], 1, "m"), t = number_of(v[2], 1, "t");
  // m is checked before anything is derived from it: the bound keeps 3 * m from overflowing, and
  // both casts and the column count below rely on m and t being in range.
  if (m < 1 || m > static_cast<std::uint64_t>(kMaxCaseM)) {
    refuse("line 1: m=" + std::to_string(m) +
           " is not a usable case (1 <= m <= " + std::to_string(kMaxCaseM) + ")");
  }
  if (t < 1 || t > 3 * m) {
    refuse("line 1: t=" + std::to_string(t) + " is not a valid case with m=" + std::to_string(m) +
           " (1 <= t <= 3m)");
  }
  Header h;
  h.m = static_cast<std::int32_t>(m);
  h.t = static_cast<std::int32_t>(t);
  const auto expected = static_cast<std::uint64_t>(expected_column_count(h.m, h.t));
  if (number_of(v[3], 1, "expected_columns") != expected) {
    refuse("line 1: expected_columns=" + std::string(v[3]) + ", but " + case_name(h.m, h.t) +
           " has " + std::to_string(expected) + " columns");
  }
  h.processed = number_of(v[4], 1, "processed_columns");
  if (h.processed > expected) {
    refuse("line 1: processed_columns=" + std::to_string(h.processed) + " exceeds the " +
           std::to_string(expected) + " columns of the case");
  }
  if (v[5] == "yes") {
    if (h.processed != expected) {
      refuse("line 1: a completed walk processes every column, not processed_columns=" +
             std::to_string(h.processed));
    }
    if (v[6] != "none") refuse("line 1: a completed walk has stop_reason=none");
  } else if (v[5] == "no") {
    if (v[6] != kStopSupport && v[6] != kStopPivotGuard && v[6] != kStopWallTime) {
      refuse("line 1: a stopped walk names its stop reason (" + std::string(kStopSupport) + ", " +
             kStopPivotGuard + " or " + kStopWallTime + "), not " + quoted_text(std::string(v[6])));
    }
  } else {
    refuse("line 1: completed is yes or no, not " + quoted_text(std::string(v[5])));
  }
  h.dependencies = number_of(v[7], 1, "dependencies");
  // A processed column is the dependent column of at most one dependency, so there cannot be more
  // dependencies than processed columns.
  if (h.dependencies > h.processed) {
    refuse("line 1: dependencies=" + std::to_string(h.dependencies) + " exceeds the " +
           std::to_string(h.processed) + " processed columns");
  }
  return h;
}

// Refuses a column whose label in the file is not the one its position has in the case.
void check_label(const LabelTable& labels, const Header& h, std::uint64_t line,
                 std::uint64_t column, const std::array<std::string_view, 5>& given) {
  std::int32_t i = 0, j = 0;
  HomMon monomial{};
  label_at(labels, column - 1, i, j, monomial);
  const std::int64_t label[5] = {i, j, monomial.exp_t, monomial.exp_x, monomial.exp_y};
  constexpr std::string_view names[5] = {"i", "j", "a", "b", "c"};
  std::uint64_t read[5];
  bool same = true;
  // All five numbers are read before the verdict, because the message shows the whole label. A
  // malformed number is refused by number_of first.
  for (std::size_t n = 0; n < 5; ++n) {
    read[n] = number_of(given[n], line, names[n]);
    same = same && read[n] == static_cast<std::uint64_t>(label[n]);
  }
  if (!same) {
    refuse("line " + std::to_string(line) + ": column " + std::to_string(column) + " of " +
           case_name(h.m, h.t) + " has the label " + label_text(i, j, monomial) +
           ", not i=" + std::to_string(read[0]) + " j=" + std::to_string(read[1]) +
           " a=" + std::to_string(read[2]) + " b=" + std::to_string(read[3]) +
           " c=" + std::to_string(read[4]));
  }
}

DependencyCheck check_file(int fd, unsigned threads) {
  LineReader reader(fd);
  const Header h = read_header(reader);

  CaseColumns cc;
  cc.m = h.m;
  cc.labels = make_label_table(h.m, h.t);
  {
    // The unsorted factor tables are needed by both the sorting and the row numbering, and the
    // inner scope releases them before any summing starts.
    const CaseTables tables{build_factors(chart_T1(), h.m, {}, threads),
                            build_factors(chart_Y1(), h.m, {}, threads)};
    cc.t1 = sort_factors(tables.t1_table, threads);
    cc.y1 = sort_factors(tables.y1_table, threads);
    std::optional<RowIndex> rows =
        build_row_index(h.m, h.t, tables.t1_table, tables.y1_table, threads);
    // Every row of a usable case fits the numbering.
    if (!rows) throw std::logic_error("the rows of the case do not fit the dense numbering");
    cc.rows = std::move(*rows);
  }

  std::vector<Group> batch;
  std::size_t batch_terms = 0;
  std::uint64_t previous = 0;  // the last dependent column
  std::uint64_t count = 0;
  for (;;) {
    const std::optional<std::string_view> line = reader.next();
    // Kept in a variable because reading the TERM lines moves the reader's count on, while later
    // messages still speak of the DEPENDENCY line.
    const std::uint64_t number = reader.line_number();
    if (!line) refuse("the file ends without its END line (it is cut)");
    if (line->substr(0, 4) == "END ") {
      const auto v =
          fields_of(*line, number, "END", std::array<std::string_view, 1>{"dependencies"});
      // Three counts have to agree: the END line's, the dependencies actually read and the
      // header's.
      if (number_of(v[0], number, "dependencies") != count || count != h.dependencies) {
        refuse("line " + std::to_string(number) + ": END dependencies=" + std::string(v[0]) +
               " after " + std::to_string(count) + " dependencies, of " +
               std::to_string(h.dependencies) + " announced on line 1");
      }
      // Even an empty line after END is refused. This call may also overwrite the buffer that v
      // points into, so v is not used after it.
      if (reader.next()) refuse("line " + std::to_string(number + 1) + " follows the END line");
      break;
    }
    constexpr std::array<std::string_view, 8> dep_keys = {"index", "column", "i", "j",
                                                          "a",     "b",      "c", "terms"};
    // The views in v last only until the next read, so all eight fields, terms included, are
    // turned into numbers before the first TERM line is fetched.
    const auto v = fields_of(*line, number, "DEPENDENCY", dep_keys);
    Dependency d;
    d.line = number;
    d.index = number_of(v[0], number, "index");
    if (d.index != count + 1 || count == h.dependencies) {
      refuse("line " + std::to_string(number) + ": DEPENDENCY index=" + std::to_string(d.index) +
             " where dependency " + std::to_string(count + 1) + " of " +
             std::to_string(h.dependencies) + " was due");
    }
    d.column = number_of(v[1], number, "column");
    // Since previous starts at 0, this also refuses column 0, for which column - 1 in check_label
    // would wrap around. The upper bound keeps the position inside the label table.
    if (d.column <= previous || d.column > h.processed) {
      refuse("line " + std::to_string(number) + ": dependent column " + std::to_string(d.column) +
             (d.column <= previous
                  ? " does not follow the previous one, " + std::to_string(previous)
                  : " is beyond the " + std::to_string(h.processed) + " processed columns"));
    }
    check_label(cc.labels, h, number, d.column, {v[2], v[3], v[4], v[5], v[6]});
    const std::uint64_t terms = number_of(v[7], number, "terms");
    // Strictly ascending columns from 1 to d.column allow no more than d.column terms. The check
    // also bounds the reserve below, whatever number the file claims.
    if (terms < 1 || terms > d.column) {
      refuse("line " + std::to_string(number) + ": terms=" + std::to_string(terms) +
             " where a dependency of column " + std::to_string(d.column) + " has 1 to " +
             std::to_string(d.column) + " terms");
    }
    d.terms.reserve(terms);
    for (std::uint64_t n = 0; n < terms; ++n) {
      const std::optional<std::string_view> term_line = reader.next();
      const std::uint64_t at = reader.line_number();
      if (!term_line) refuse("the file ends inside dependency " + std::to_string(d.index));
      constexpr std::array<std::string_view, 7> term_keys = {"column", "i", "j",          "a",
                                                             "b",      "c", "coefficient"};
      const auto tv = fields_of(*term_line, at, "TERM", term_keys);
      const std::uint64_t column = number_of(tv[0], at, "column");
      const std::uint64_t last = d.terms.empty() ? 0 : d.terms.back().column;
      // The last test ties the dependent column to the last place and to no other. For column 7
      // with 3 terms, 2, 5, 7 passes, while 2, 7 fails at the second term and 2, 5, 6 at the
      // third.
      if (column <= last || column > d.column || (column == d.column) != (n + 1 == terms)) {
        refuse("line " + std::to_string(at) + ": TERM column=" + std::to_string(column) +
               " in dependency " + std::to_string(d.index) + " of column " +
               std::to_string(d.column) +
               ": the terms ascend, each before the dependent column, which is the last");
      }
      check_label(cc.labels, h, at, column, {tv[1], tv[2], tv[3], tv[4], tv[5]});
      const std::uint64_t coeff = number_of(tv[6], at, "coefficient");
      // The fixed coefficient 1 on the last term means that the dependency is never the trivial
      // combination and gives its column in terms of earlier ones.
      if (coeff < 1 || coeff > 4 || (column == d.column && coeff != 1)) {
        refuse("line " + std::to_string(at) + ": coefficient=" + std::to_string(coeff) +
               (column == d.column ? " of the dependent column, which has coefficient 1"
                                   : " is not an element 1..4 of F_5"));
      }
      d.terms.push_back({static_cast<std::uint32_t>(column), static_cast<std::uint8_t>(coeff)});
    }
    previous = d.column;
    ++count;
    // The size has to be taken before d is moved into the group below.
    batch_terms += d.terms.size();
    if (batch.empty() || batch.back().deps.size() == kMaxLanes) batch.emplace_back();
    batch.back().deps.push_back(std::move(d));
    // A batch is summed at 64 full groups, that is 4096 dependencies, or once it holds 2^24 terms,
    // which the last dependency added may overshoot. Because summing waits for this point, a
    // malformed line later in the same batch is reported ahead of an earlier dependency with a
    // nonzero sum.
    if ((batch.size() == kBatchGroups && batch.back().deps.size() == kMaxLanes) ||
        batch_terms >= kBatchTerms) {
      sum_batch(cc, batch, threads);
      batch_terms = 0;
    }
  }
  // The rest is summed only after the END line and the end of the file have been checked.
  if (!batch.empty()) sum_batch(cc, batch, threads);
  return DependencyCheck{h.m, h.t, count};
}

}  // namespace

DependencyCheck check_dependencies_file(const std::string& path, unsigned threads) {
  if (threads == 0) threads = usable_processors();
  const auto cannot_read = [&]() -> void {
    throw std::runtime_error("cannot read dependencies: " + shown_name(path));
  };
  // O_NONBLOCK: opening a pipe must not wait for a writer; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) cannot_read();
  struct stat st;
  // Directories, pipes and devices open without error but are turned away here with the same
  // message as a file that cannot be opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    cannot_read();
  }
  // Every way out closes fd exactly once: what a handler throws is not caught by the handlers next
  // to it. std::system_error, which LineReader throws when a read fails, needs its handler ahead
  // of the general one to be reported as an unreadable file.
  try {
    const DependencyCheck check = check_file(fd, threads);
    ::close(fd);
    return check;
  } catch (const Refusal& r) {
    ::close(fd);
    throw InvalidDependencies("invalid dependencies: " + shown_name(path), "NOTE " + r.what + "\n");
  } catch (const std::system_error&) {
    ::close(fd);
    cannot_read();
  } catch (...) {
    ::close(fd);
    throw;
  }
  return {};
}

std::string check_dependencies_line(const DependencyCheck& check) {
  // The text valid=yes can be fixed because a check that fails leaves by an exception and produces
  // no DependencyCheck.
  return "CHECK_DEPENDENCIES m=" + std::to_string(check.m) + " t=" + std::to_string(check.t) +
         " dependencies=" + std::to_string(check.dependencies) + " valid=yes\n";
}

int run_check_dependencies(const std::string& path) {
  try {
    std::cout << check_dependencies_line(check_dependencies_file(path));
  } catch (const InvalidDependencies& e) {
    // The note with the exact reason goes to the error stream here, and the exception travels on
    // to the caller. Other failures pass through without a note.
    std::cerr << e.note;
    throw;
  }
  return 0;
}

}  // namespace conirank
