#include "rank/case/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "columns/case_range.hpp"
#include "columns/monomials.hpp"
#include "columns/row_bounds.hpp"
#include "rank/case/run_case.hpp"
#include "rank/outputs/certificate.hpp"
#include "rank/outputs/certificate_layout.hpp"
#include "rank/outputs/output_file.hpp"
#include "rank/outputs/shown_name.hpp"
#include "rank/walks/case_walk.hpp"

namespace conirank {

namespace {

using Json = nlohmann::json;

[[noreturn]] void malformed_field(const std::string& name) {
  throw std::runtime_error("malformed certificate field: " + name);
}

[[noreturn]] void inconsistent_field(const std::string& name) {
  throw std::runtime_error("inconsistent certificate field: " + name);
}

// A value for one line of output: its compact JSON, cut after a few dozen characters. For an
// array, from is the first element shown (the first that differs), the ones before it elided.
std::string shown_value(const Json& v, std::size_t from) {
  constexpr std::size_t kShown = 60;
  std::string text;
  if (v.is_array() && from > 0) {
    text = "[... " + std::to_string(from) + " equal, ";
    for (std::size_t n = from; n < v.size() && text.size() <= kShown; ++n) {
      if (n > from) text += ", ";
      text += v[n].dump(-1, ' ', true, Json::error_handler_t::replace);
    }
    text += "]";
  } else {
    text = v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  if (v.is_array()) text += " (" + std::to_string(v.size()) + " entries)";
  return text;
}

bool is_integer(const Json& v) {
  if (!v.is_number_integer()) return false;
  return !v.is_number_unsigned() ||
         v.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool is_hex64(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 16) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool all_of(const Json& v, bool (*element_ok)(const Json&)) {
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    if (!element_ok(e)) return false;
  }
  return true;
}

bool has_kind(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::text:
      return v.is_string();
    case Kind::boolean:
      return v.is_boolean();
    case Kind::count:
      return v.is_number_unsigned();
    case Kind::integer:
      return is_integer(v);
    case Kind::seconds:
      return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0;
    case Kind::hex64:
      return is_hex64(v);
    case Kind::texts:
      return all_of(v, [](const Json& e) { return e.is_string(); });
    case Kind::integers:
      return all_of(v, is_integer);
    case Kind::counts:
      return all_of(v, [](const Json& e) { return e.is_number_unsigned(); });
    case Kind::limits:
      return true;  // checked field by field
  }
  return false;
}

// Checks the limits object and returns the limits it records.
Limits read_limits(const Json& v) {
  if (!v.is_object() || v.size() != 3) malformed_field("limits");
  const auto field = [&](const char* key) -> const Json& {
    const auto it = v.find(key);
    if (it == v.end()) malformed_field(std::string("limits.") + key);
    return *it;
  };
  const Json& seconds = field("seconds");
  const Json& support = field("column_support");
  const Json& pivots = field("pivot_nonzeros");
  if (!seconds.is_number() || !std::isfinite(seconds.get<double>())) {
    malformed_field("limits.seconds");
  }
  if (!support.is_number_unsigned()) malformed_field("limits.column_support");
  if (!pivots.is_number_unsigned()) malformed_field("limits.pivot_nonzeros");
  Limits limits;
  limits.max_seconds = seconds.get<double>();
  limits.max_support = support.get<std::uint64_t>();
  limits.max_pivot_nonzeros = pivots.get<std::uint64_t>();
  return limits;
}

bool one_of(const std::string& s, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// Parses text as JSON once it has been read against the certificate's layout (which refuses,
// as it reads, what no certificate holds, so that the parse has only the layout's values to
// build).
Json parse_certificate(const std::string& text, const std::string& path) {
  check_certificate_layout(text, path);
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw std::runtime_error("malformed certificate: " + shown_name(path));
  }
  return doc;
}

// The most bytes a certificate of a usable case can take: its fixed text and, for each of the
// most pivots any case can store (the columns of (47, 1)), a key of at most 20 digits with its
// separator and the indentation a reformatting may add.
std::size_t largest_certificate_bytes() {
  const auto most_pivots = static_cast<std::size_t>(expected_column_count(kMaxCaseM, 1));
  return (std::size_t{64} << 10) + 32 * most_pivots;
}

// The whole content of the file at path; fails with "cannot read certificate: " + path, and
// with "malformed certificate: " + path for a file longer than any certificate can be (read
// no further than that, so that an endless or huge file costs neither time nor memory).
std::string read_certificate_file(const std::string& path) {
  const auto fail = [&]() -> void {
    throw std::runtime_error("cannot read certificate: " + shown_name(path));
  };
  // Opened without waiting: a named pipe with no writer would wait for one. Read as usual
  // then (a pipe's reads wait for its writer); one with no writer reads as empty.
  const int fd = open_not_waiting(path, O_RDONLY);
  if (fd < 0) fail();
  const std::size_t cap = largest_certificate_bytes();
  const auto too_long = [&]() -> void {
    ::close(fd);
    throw std::runtime_error("malformed certificate: " + shown_name(path));
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > cap) {
    too_long();
  }
  std::string text;
  char block[1 << 16];
  for (;;) {
    if (text.size() > cap) too_long();
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail();
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A pipe that gave nothing had no writer: nothing was read.
  if (text.empty() && S_ISFIFO(st.st_mode)) fail();
  return text;
}

// The columns of each layer i = 0..floor(m/3) of the valid case (m, t).
std::vector<std::int64_t> layer_column_counts(std::int32_t m, std::int32_t t) {
  std::vector<std::int64_t> counts;
  for (std::int32_t i = 0; i <= m / 3; ++i) {
    const std::int64_t degree = 3 * static_cast<std::int64_t>(m - 2 * i) - t;
    const std::int64_t monomials = degree < 0 ? 0 : (degree + 1) * (degree + 2) / 2;
    counts.push_back((m + 1 - 3 * static_cast<std::int64_t>(i)) * monomials);
  }
  return counts;
}

void add_difference(VerifyOutcome& outcome, const char* name, const Json& recorded,
                    const Json& recomputed) {
  std::size_t from = 0;
  if (recorded.is_array() && recomputed.is_array()) {
    while (from < recorded.size() && from < recomputed.size() &&
           recorded[from] == recomputed[from]) {
      ++from;
    }
  }
  outcome.differing_fields.push_back(name);
  outcome.differences.push_back({name, shown_value(recorded, from), shown_value(recomputed, from)});
}

// The pivot rows against the case: each a row that a column of the layers the walk reached can
// have (its fields within the bounds m and t give, see row_bounds.hpp: the exact rows would
// need the factor tables), and no row twice, since a pivot leads a row no earlier pivot leads.
void check_pivot_rows(const Json& given, const Json& layers) {
  std::int32_t last_layer = 0;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].get<std::int64_t>() > 0) last_layer = static_cast<std::int32_t>(i);
  }
  const Json& rows = given["pivot_rows_in_column_order"];
  if (rows.empty()) return;
  const RowKeyBounds bounds =
      row_key_bounds(given["m"].get<std::int32_t>(), given["t"].get<std::int32_t>(), last_layer);
  std::vector<std::uint64_t> keys;
  keys.reserve(rows.size());
  for (const Json& row : rows) {
    keys.push_back(row.get<std::uint64_t>());
    if (!row_key_within(bounds, keys.back())) inconsistent_field("pivot_rows_in_column_order");
  }
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
    inconsistent_field("pivot_rows_in_column_order");
  }
}

// The rules every certificate a run writes keeps among its own fields (the walk's counts, the
// verdict rule, one leading row per pivot, the columns of each layer as a prefix of the walk);
// fails with "inconsistent certificate field: " + the name of the field a rule catches.
void check_consistency(const Json& given, std::int64_t expected,
                       const std::vector<std::int64_t>& layer_counts) {
  const auto count = [&](const char* name) { return given[name].get<std::uint64_t>(); };
  const std::uint64_t processed = count("processed_columns");
  const std::uint64_t rank = count("rank");
  const bool completed = given["completed"].get<bool>();
  if (processed > static_cast<std::uint64_t>(expected)) inconsistent_field("processed_columns");
  if (rank > processed) inconsistent_field("rank");
  if (count("zero_columns") > processed - rank) inconsistent_field("zero_columns");
  if (completed != given["stop_reason"].get_ref<const std::string&>().empty()) {
    inconsistent_field("stop_reason");
  }
  if (count("nullity_if_completed") != (completed ? processed - rank : 0)) {
    inconsistent_field("nullity_if_completed");
  }
  RankResult recorded;
  recorded.processed_columns = processed;
  recorded.rank = rank;
  recorded.completed = completed;
  if (given["verdict"] != decide_verdict(recorded, expected)) inconsistent_field("verdict");
  if (given["pivot_rows_in_column_order"].size() != rank) {
    inconsistent_field("pivot_rows_in_column_order");
  }
  // A column that is not empty has a support of at least 1 before its first step, and only
  // such columns raise the peak.
  const std::uint64_t peak = count("peak_reduced_column_support");
  if ((peak == 0) != (processed == count("zero_columns"))) {
    inconsistent_field("peak_reduced_column_support");
  }
  // Every stored pivot has at least one entry and at most the peak: its support is that of its
  // column at the start of its last step.
  const std::uint64_t stored = count("stored_pivot_nonzeros");
  const Json& limits = given["limits"];
  const std::uint64_t guard = limits["pivot_nonzeros"].get<std::uint64_t>();
  if (stored < rank || stored > guard || (rank == 0 ? stored != 0 : (stored - 1) / rank >= peak)) {
    inconsistent_field("stored_pivot_nonzeros");
  }
  // The limits against the outcome: the support limit stops the walk exactly when a column
  // outgrows it, which the peak then shows; the guard stops it at a pivot (no larger than the
  // peak) that the stored entries leave no room for; a budget the walk finished within was
  // not spent before its first column (the clock is read at the end of every one).
  const std::string& stop = given["stop_reason"].get_ref<const std::string&>();
  if ((peak > limits["column_support"].get<std::uint64_t>()) != (stop == kStopSupport)) {
    inconsistent_field("limits.column_support");
  }
  if (stop == kStopPivotGuard && peak <= guard - stored)
    inconsistent_field("limits.pivot_nonzeros");
  const double budget = limits["seconds"].get<double>();
  if (completed && processed > 0 && budget > 0 &&
      given["factor_build_seconds"].get<double>() > budget) {
    inconsistent_field("limits.seconds");
  }
  // The walk visits the layers in order: every layer before the last one it reached is full.
  const Json& layers = given["layer_columns"];
  std::uint64_t visited = 0;
  bool reached_later = false;
  for (std::size_t i = layers.size(); i-- > 0;) {
    const std::int64_t n = layers[i].get<std::int64_t>();
    if (n < 0 || n > layer_counts[i] || (reached_later && n != layer_counts[i])) {
      inconsistent_field("layer_columns");
    }
    reached_later = reached_later || n > 0;
    visited += static_cast<std::uint64_t>(n);
  }
  if (visited != processed) inconsistent_field("layer_columns");
  check_pivot_rows(given, layers);
}

// What the checks that need no walk leave for a re-run: the parsed certificate, its limits and
// the case's column count, with the outcome so far (the closed-form differences, if any).
struct CheckedCertificate {
  Json given;
  Limits limits;
  std::int64_t expected = 0;
  VerifyOutcome outcome;
};

// Reads the certificate and makes every check that needs no walk: its form, its schema, the
// type and range of every field, the closed form of the case (reported as differences) and,
// when that agrees, the rules among its fields. A run the clock stopped cannot be run again:
// for a re-run (will_walk) it is refused before the closed form is compared.
CheckedCertificate check_certificate(const std::string& text, const std::string& path,
                                     bool will_walk) {
  CheckedCertificate checked;
  checked.given = parse_certificate(text, path);
  const Json& given = checked.given;

  const auto schema = given.find("schema");
  if (schema == given.end() || !schema->is_string()) malformed_field("schema");
  if (*schema != kCertificateSchema)
    throw std::runtime_error("foreign certificate: " + shown_name(path));

  for (const CertificateField& f : kFields) {
    const auto it = given.find(f.name);
    if (it == given.end() || !has_kind(*it, f.kind)) malformed_field(f.name);
  }
  if (given.size() != std::size(kFields)) {
    for (const auto& item : given.items()) {
      bool known = false;
      for (const CertificateField& f : kFields) known = known || item.key() == f.name;
      if (!known) malformed_field(quoted_text(item.key()));
    }
  }

  const std::int64_t m = given["m"].get<std::int64_t>();
  const std::int64_t t = given["t"].get<std::int64_t>();
  // The cases a run can complete: m >= 1, 1 <= t <= 3m, and floor(m/3) within the row key's
  // block field.
  if (m < 1 || m > kMaxCaseM) malformed_field("m");
  if (t < 1 || t > 3 * m) malformed_field("t");
  const std::string& stop_reason = given["stop_reason"].get_ref<const std::string&>();
  if (!one_of(stop_reason, {"", kStopSupport, kStopPivotGuard, kStopWallTime})) {
    malformed_field("stop_reason");
  }
  if (!one_of(given["verdict"].get_ref<const std::string&>(),
              {kVerdictProved, kVerdictDeficient, kVerdictEnumeration, kVerdictUnresolved})) {
    malformed_field("verdict");
  }
  checked.limits = read_limits(given["limits"]);
  if (will_walk && stop_reason == kStopWallTime) {
    throw std::runtime_error("cannot re-check a run stopped by wall_time_limit: " +
                             shown_name(path));
  }

  VerifyOutcome& outcome = checked.outcome;
  outcome.m = static_cast<std::int32_t>(m);
  outcome.t = static_cast<std::int32_t>(t);
  outcome.walked = will_walk;
  checked.expected = static_cast<std::int64_t>(expected_column_count(outcome.m, outcome.t));
  const bool completed = given["completed"].get<bool>();

  // The fixed description, the column count and the columns of each layer that the case's
  // closed form gives. A certificate that differs there is reported as such, and no rule
  // among its fields is applied.
  RankResult whole;
  whole.layer_columns = layer_column_counts(outcome.m, outcome.t);
  const Json closed_form = Json::parse(certificate_text(outcome.m, outcome.t, checked.expected,
                                                        whole, kVerdictProved, checked.limits));
  const Json& given_layers = given["layer_columns"];
  for (const CertificateField& f : kFields) {
    if (!f.closed_form) continue;
    const bool differs = std::string_view(f.name) == "layer_columns"
                             ? given_layers.size() != whole.layer_columns.size() ||
                                   (completed && given_layers != closed_form["layer_columns"])
                             : given[f.name] != closed_form[f.name];
    if (differs) add_difference(outcome, f.name, given[f.name], closed_form[f.name]);
  }
  if (outcome.differing_fields.empty()) {
    check_consistency(given, checked.expected, whole.layer_columns);
  }
  return checked;
}

}  // namespace

VerifyOutcome check_certificate_text(const std::string& text, const std::string& path) {
  return check_certificate(text, path, /*will_walk=*/false).outcome;
}

VerifyOutcome verify_certificate_text(const std::string& text, const std::string& path,
                                      const ProgressSink& progress, double max_seconds,
                                      unsigned threads, DenseWalker walker,
                                      const PrepareRun& prepare) {
  CheckedCertificate checked = check_certificate(text, path, /*will_walk=*/true);
  VerifyOutcome& outcome = checked.outcome;
  if (!outcome.differing_fields.empty()) return outcome;
  const Json& given = checked.given;
  const Limits& limits = checked.limits;
  const std::int64_t expected = checked.expected;

  // The clock of the re-run: the recorded budget, and the caller's when that is shorter.
  Limits run_limits = limits;
  if (max_seconds > 0 && !(run_limits.max_seconds > 0 && run_limits.max_seconds <= max_seconds)) {
    run_limits.max_seconds = max_seconds;
  }
  WalkOptions options;
  options.threads = threads;  // every count gives the same result
  options.walker = walker;
  if (prepare) prepare(limits, options);
  const RankResult r = walk_case(outcome.m, outcome.t, expected, run_limits, progress, options);
  if (r.stop_reason == kStopWallTime) {
    outcome.cut_short = true;
    return outcome;
  }
  const Json rerun = Json::parse(
      certificate_text(outcome.m, outcome.t, expected, r, decide_verdict(r, expected), limits));

  for (const CertificateField& f : kFields) {
    if (f.compared && given[f.name] != rerun[f.name]) {
      add_difference(outcome, f.name, given[f.name], rerun[f.name]);
    }
  }
  return outcome;
}

std::string verify_line(const VerifyOutcome& outcome) {
  std::string line = "VERIFY m=" + std::to_string(outcome.m) + " t=" + std::to_string(outcome.t);
  if (outcome.cut_short) return line + " match=unknown stop_reason=" + kStopWallTime + "\n";
  if (outcome.differing_fields.empty()) {
    return line + (outcome.walked ? " match=yes\n" : " consistent=yes\n");
  }
  line += " match=no differing=";
  for (std::size_t n = 0; n < outcome.differing_fields.size(); ++n) {
    if (n > 0) line += ',';
    line += outcome.differing_fields[n];
  }
  return line + "\n";
}

std::string difference_lines(const VerifyOutcome& outcome) {
  std::string lines;
  for (const FieldDifference& d : outcome.differences) {
    lines += "VERIFY_FIELD name=" + d.name + " recorded=" + d.recorded +
             " recomputed=" + d.recomputed + "\n";
  }
  return lines;
}

namespace {

// The VERIFY line, and on a difference its VERIFY_FIELD lines and the failure.
int report(const VerifyOutcome& outcome, const std::string& path) {
  std::cout << verify_line(outcome);
  if (outcome.cut_short) return 4;
  if (!outcome.differing_fields.empty()) {
    std::cout << difference_lines(outcome);
    std::cout.flush();
    throw std::runtime_error("certificate does not match: " + shown_name(path));
  }
  return 0;
}

}  // namespace

int run_verify(const std::string& path, double max_seconds, unsigned threads, DenseWalker walker) {
  const VerifyOutcome outcome = verify_certificate_text(
      read_certificate_file(path), path,
      [](const RankResult& so_far, std::int32_t i, double s) {
        std::cerr << progress_line(so_far, i, s);
      },
      max_seconds, threads, walker,
      // As --case does: across processes each holds its share, so only a walk here is noted.
      walker ? PrepareRun{}
             : [](const Limits& limits,
                  WalkOptions& options) { note_pivot_guard(limits.max_pivot_nonzeros, options); });
  return report(outcome, path);
}

int run_check(const std::string& path) {
  return report(check_certificate_text(read_certificate_file(path), path), path);
}

}  // namespace conirank
