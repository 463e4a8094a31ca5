/*
 * Re-checks a certificate by running its case again and comparing the two JSON documents field by
 * field. The text is parsed, its schema and field types are checked against one table, then the
 * ranges, and only a certificate that passes all of this reaches the walk. The new result is
 * written as certificate text and parsed back, so both sides are compared in the same form.
 * Failures are exceptions, while differing values are collected by name in the outcome, which
 * run_verify prints before it turns a mismatch into an exception too.
 */
#include "rank/verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "columns/case_range.hpp"
#include "columns/monomials.hpp"
#include "rank/case_walk.hpp"
#include "rank/certificate.hpp"
#include "rank/run_case.hpp"

namespace conirank {

namespace {

using Json = nlohmann::json;

// The value types a certificate field may hold.
enum class Kind {
  text,      // a string
  boolean,   // true or false
  count,     // an unsigned 64-bit integer
  integer,   // a signed 64-bit integer
  seconds,   // a finite number of seconds, not negative
  hex64,     // 16 lower-case hexadecimal digits
  texts,     // an array of strings
  integers,  // an array of signed 64-bit integers
  counts,    // an array of unsigned 64-bit integers
  limits,    // the limits object
};

// One row of the table that drives the type check, the search for unknown keys and the comparison.
// A new certificate field needs a row here, or certificates that carry it are refused as
// malformed.
struct CertificateField {
  const char* name;  // the key, as written
  Kind kind;         // how its value is read
  bool compared;     // false for the timings, which differ from run to run
};

// Every field of a certificate, in the order it is written.
constexpr CertificateField kFields[] = {
    {"schema", Kind::text, true},
    {"field_prime", Kind::count, true},
    {"symmetry_decomposition", Kind::boolean, true},
    {"charts", Kind::texts, true},
    {"fermat_conics", Kind::texts, true},
    {"jacobian", Kind::text, true},
    {"m", Kind::integer, true},
    {"t", Kind::integer, true},
    {"expected_columns", Kind::integer, true},
    {"processed_columns", Kind::count, true},
    {"rank", Kind::count, true},
    {"nullity_if_completed", Kind::count, true},
    {"completed", Kind::boolean, true},
    {"stop_reason", Kind::text, true},
    {"verdict", Kind::text, true},
    {"raw_matrix_fnv1a64", Kind::hex64, true},
    {"echelon_fnv1a64", Kind::hex64, true},
    {"zero_columns", Kind::count, true},
    {"peak_reduced_column_support", Kind::count, true},
    {"stored_pivot_nonzeros", Kind::count, true},
    {"factor_build_seconds", Kind::seconds, false},
    {"elimination_seconds", Kind::seconds, false},
    {"limits", Kind::limits, true},
    {"layer_columns", Kind::integers, true},
    {"pivot_rows_in_column_order", Kind::counts, true},
};

[[noreturn]] void malformed_field(const std::string& name) {
  throw std::runtime_error("malformed certificate field: " + name);
}

// The parser stores a literal without a minus sign as unsigned, so both signs have to be accepted
// here. An unsigned value above 2^63 - 1, such as 9223372036854775808, is refused because reading
// it as a signed integer would change it.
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

// An empty array passes, whatever its element type. The test is a plain function pointer, so a
// lambda given here cannot capture anything.
bool all_of(const Json& v, bool (*element_ok)(const Json&)) {
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    if (!element_ok(e)) return false;
  }
  return true;
}

// The test is on the type the parser gave the value, so 3 is a count but -3 and 3.0 are not.
// Ranges that depend on the case are left to verify_certificate_text.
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
  // Keys are unique in a parsed object, so a size of three together with the three lookups below
  // also rules out an unknown key.
  if (!v.is_object() || v.size() != 3) malformed_field("limits");
  const auto field = [&](const char* key) -> const Json& {
    const auto it = v.find(key);
    if (it == v.end()) malformed_field(std::string("limits.") + key);
    return *it;
  };
  const Json& seconds = field("seconds");
  const Json& support = field("column_support");
  const Json& pivots = field("pivot_nonzeros");
  // A negative number passes, unlike for the timing fields: a budget of zero or less is a
  // legitimate way to say that there is no time limit.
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

// Parses text as JSON, refusing an object that holds the same key twice (the parser would
// otherwise keep one of them silently).
Json parse_certificate(const std::string& text, const std::string& path) {
  // One set of keys for each object still open, innermost last, so the same key may appear in an
  // outer and an inner object but not twice in one.
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  const Json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                            Json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty() && repeated.empty()) {
      // At a key event the parsed value is the key itself, as a string.
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second) repeated = key;
    }
    // Returning false would make the parser drop the value; this callback only watches.
    return true;
  };
  // Without exceptions a syntax error gives a discarded value, which the next test turns into the
  // failure that names the path.
  Json doc = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw std::runtime_error("malformed certificate: " + path);
  }
  // Reported only once the whole text has proved to be a JSON object, so a syntax error takes
  // precedence over a repeated key.
  if (!repeated.empty()) malformed_field(repeated);
  return doc;
}

// The whole content of the file at path; fails with "cannot read certificate: " + path.
std::string read_certificate_file(const std::string& path) {
  const auto fail = [&]() -> void { throw std::runtime_error("cannot read certificate: " + path); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail();
  std::string text;
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // A signal that interrupts the read before any byte arrives is no failure; the read is simply
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail();
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// The order of the checks decides which failure is reported when several apply, and the later
// steps rely on the earlier ones: values are read without further tests once their kind is known.
VerifyOutcome verify_certificate_text(const std::string& text, const std::string& path) {
  const Json given = parse_certificate(text, path);

  const auto schema = given.find("schema");
  if (schema == given.end() || !schema->is_string()) malformed_field("schema");
  // Tested ahead of the field table, so a certificate with another schema is called foreign even
  // when its fields differ from ours.
  if (*schema != kCertificateSchema) throw std::runtime_error("foreign certificate: " + path);

  for (const CertificateField& f : kFields) {
    const auto it = given.find(f.name);
    if (it == given.end() || !has_kind(*it, f.kind)) malformed_field(f.name);
  }
  // Every table name has been found by now and keys are unique, so a different size can only mean
  // extra keys; the loop is there to name the first of them.
  if (given.size() != std::size(kFields)) {
    for (const auto& item : given.items()) {
      bool known = false;
      for (const CertificateField& f : kFields) known = known || item.key() == f.name;
      if (!known) malformed_field(item.key());
    }
  }

  const std::int64_t m = given["m"].get<std::int64_t>();
  const std::int64_t t = given["t"].get<std::int64_t>();
  // The cases a run can complete: m >= 1, 1 <= t <= 3m, and floor(m/3) within the row key's
  // block field.
  if (m < 1 || m > kMaxCaseM) malformed_field("m");
  // m has been bounded before it is multiplied, and both values are checked as 64-bit integers
  // before they are narrowed below. For m = 2, t may run from 1 to 6.
  if (t < 1 || t > 3 * m) malformed_field("t");
  const std::string& stop_reason = given["stop_reason"].get_ref<const std::string&>();
  if (!one_of(stop_reason, {"", kStopSupport, kStopPivotGuard, kStopWallTime})) {
    malformed_field("stop_reason");
  }
  if (!one_of(given["verdict"].get_ref<const std::string&>(),
              {kVerdictProved, kVerdictDeficient, kVerdictEnumeration, kVerdictUnresolved})) {
    malformed_field("verdict");
  }
  const Limits limits = read_limits(given["limits"]);
  // Where the clock stopped a run depends on the machine, so there is no fixed column at which a
  // new run should stop. The support and pivot limits stop at the same column each time.
  if (stop_reason == kStopWallTime) {
    throw std::runtime_error("cannot re-check a run stopped by wall_time_limit: " + path);
  }

  VerifyOutcome outcome;
  outcome.m = static_cast<std::int32_t>(m);
  outcome.t = static_cast<std::int32_t>(t);
  const auto expected = static_cast<std::int64_t>(expected_column_count(outcome.m, outcome.t));
  Limits run_limits = limits;
  // Zero switches the clock off for the walk only. The recorded limits, time included, go into the
  // new certificate text below; otherwise the limits field would differ whenever a time budget was
  // recorded.
  run_limits.max_seconds = 0;
  const RankResult r = walk_case(outcome.m, outcome.t, expected, run_limits, ProgressSink{});
  const Json rerun = Json::parse(
      certificate_text(outcome.m, outcome.t, expected, r, decide_verdict(r, expected), limits));

  for (const CertificateField& f : kFields) {
    // Looking up a missing key in a constant JSON object is undefined, so this relies on the field
    // check above for the given side. Numbers compare by value: a recorded limit of 10 equals
    // 10.0.
    if (f.compared && given[f.name] != rerun[f.name]) outcome.differing_fields.push_back(f.name);
  }
  return outcome;
}

// With rank and verdict differing, the line ends in "match=no differing=rank,verdict"; the order
// is that of the field table.
std::string verify_line(const VerifyOutcome& outcome) {
  std::string line = "VERIFY m=" + std::to_string(outcome.m) + " t=" + std::to_string(outcome.t);
  if (outcome.differing_fields.empty()) return line + " match=yes\n";
  line += " match=no differing=";
  for (std::size_t n = 0; n < outcome.differing_fields.size(); ++n) {
    if (n > 0) line += ',';
    line += outcome.differing_fields[n];
  }
  return line + "\n";
}

int run_verify(const std::string& path) {
  const VerifyOutcome outcome = verify_certificate_text(read_certificate_file(path), path);
  std::cout << verify_line(outcome);
  if (!outcome.differing_fields.empty()) {
    // The line must be out before the exception leaves, so that it precedes whatever the caller
    // reports about the failure.
    std::cout.flush();
    throw std::runtime_error("certificate does not match: " + path);
  }
  return 0;
}

}  // namespace conirank
