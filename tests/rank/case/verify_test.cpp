// Re-checking certificates: matches, the fields named on a mismatch, and the refusals of
// malformed, foreign and clock-stopped certificates.
#include "rank/case/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "columns/monomials.hpp"
#include "columns/row_key.hpp"
#include "rank/case/run_case.hpp"
#include "rank/outputs/certificate.hpp"
#include "rank/walks/case_walk.hpp"
#include "support/builders.hpp"

namespace conirank {
namespace {

using testing::expect_failure;

// The certificate a run of (m, t) under limits writes.
std::string certificate_of(std::int32_t m, std::int32_t t, const Limits& limits = {}) {
  const auto expected = static_cast<std::int64_t>(expected_column_count(m, t));
  const RankResult r = walk_case(m, t, expected, limits, ProgressSink{});
  return certificate_text(m, t, expected, r, decide_verdict(r, expected), limits);
}

// text with its first occurrence of from replaced by to (which must be there).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The line of the certificate that holds key, without its newline (with its comma).
std::string line_of(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("  \"" + key + "\"");
  EXPECT_NE(at, std::string::npos) << key;
  return text.substr(at, text.find('\n', at) - at);
}

// Where a member of a certificate stands: path is a top-level key, or "limits.key" for one of
// the limits. The member starts at the quote of its name; its value runs from first to end: a
// number, true or false, a string with its quotes, or a list with its brackets.
struct Member {
  std::size_t name, first, end;
};

// "key": as it stands before a value.
std::string name_of(const std::string& key) {
  std::string name = "\"";
  name += key;
  name += "\": ";
  return name;
}

Member member_at(const std::string& text, const std::string& path) {
  const std::size_t dot = path.find('.');
  const std::size_t from = dot == std::string::npos ? 0 : text.find(name_of(path.substr(0, dot)));
  const std::string name = name_of(dot == std::string::npos ? path : path.substr(dot + 1));
  const std::size_t at = from == std::string::npos ? from : text.find(name, from);
  EXPECT_NE(at, std::string::npos) << path;
  if (at == std::string::npos) return {text.size(), text.size(), text.size()};
  const std::size_t first = at + name.size();
  const std::size_t end = text[first] == '"'   ? text.find('"', first + 1) + 1
                          : text[first] == '[' ? text.find(']', first) + 1
                                               : text.find_first_of(",}\n", first);
  return {at, first, end};
}

// A certificate broken on purpose, and the field a check names when it refuses it (empty: the
// document is refused as a whole). Each change gives a copy changed once more.
struct Broken {
  std::string text;
  std::string field;

  // The value at path written as value; path is the field named.
  Broken set(const std::string& path, const std::string& value) const {
    const Member m = member_at(text, path);
    return {text.substr(0, m.first) + value + text.substr(m.end), path};
  }
  // The member at path taken out with the comma and the space after it; path is the field named.
  Broken remove(const std::string& path) const {
    const Member m = member_at(text, path);
    return {text.substr(0, m.name) + text.substr(text.find_first_not_of(", \n", m.end)), path};
  }
  // The member (its "name": value) added after the value at path.
  Broken add_after(const std::string& path, const std::string& member) const {
    const std::size_t end = member_at(text, path).end;
    return {text.substr(0, end) + ", " + member + text.substr(end), field};
  }
  // The first from replaced by to (which must be there).
  Broken replace(const std::string& from, const std::string& to) const {
    return {replaced(text, from, to), field};
  }
  // Another field is named.
  Broken naming(const std::string& other) const { return {text, other}; }
  // Refused as a whole.
  Broken unreadable() const { return {text, ""}; }
};

const std::string& proved_4_5() {
  static const std::string text = certificate_of(4, 5);
  return text;
}

TEST(Verify, GenuineCertificatesMatch) {
  Limits small_support;
  small_support.max_support = 40;  // stops the walk part way through
  Limits small_guard;
  small_guard.max_pivot_nonzeros = 500;
  Limits timed;
  timed.max_seconds = 3600;  // recorded, never reached
  for (const auto& [m, t, limits] : std::vector<std::tuple<int, int, Limits>>{{4, 5, {}},
                                                                              {3, 1, {}},
                                                                              {3, 9, {}},
                                                                              {4, 5, small_support},
                                                                              {4, 5, small_guard},
                                                                              {3, 1, timed}}) {
    const std::string text = certificate_of(m, t, limits);
    const VerifyOutcome outcome = verify_certificate_text(text, "c.json");
    EXPECT_EQ(outcome.m, m);
    EXPECT_EQ(outcome.t, t);
    EXPECT_TRUE(outcome.differing_fields.empty()) << text;
    EXPECT_EQ(verify_line(outcome),
              "VERIFY m=" + std::to_string(m) + " t=" + std::to_string(t) + " match=yes\n");
  }
}

TEST(Verify, TimingsAndLayoutAreNotCompared) {
  const std::string& text = proved_4_5();
  std::string other =
      replaced(text, line_of(text, "factor_build_seconds"), "  \"factor_build_seconds\": 1234.5,");
  other = replaced(other, line_of(other, "elimination_seconds"), "  \"elimination_seconds\": 0,");
  EXPECT_TRUE(verify_certificate_text(other, "c.json").differing_fields.empty());

  // The same document on one line, with "t" moved to the front.
  std::string compact = "{\"t\": 5, ";
  for (const char c : replaced(text, "  \"t\": 5,\n", "").substr(1)) {
    if (c != '\n') compact += c;
  }
  EXPECT_TRUE(verify_certificate_text(compact, "c.json").differing_fields.empty());

  // What JSON allows stays allowed: a byte order mark, keys and values spelled with escapes,
  // white space of every kind between the tokens.
  for (const std::string& spelled :
       {"\xEF\xBB\xBF" + text, replaced(text, "\"m\":", "\"\\u006d\":"),
        replaced(text, "\"T=1\"", "\"T\\u003d1\""),
        replaced(text, "\"rank\": 186,", "\"rank\"\t\r\n:\r\n186\t,")}) {
    SCOPED_TRACE(spelled.substr(0, 80));
    EXPECT_TRUE(verify_certificate_text(spelled, "c.json").differing_fields.empty());
  }
}

TEST(Verify, MismatchesNameEveryDifferingField) {
  const std::string& text = proved_4_5();
  const Broken good{text, ""};
  const std::size_t first_key = text.find("\n    ") + 5;
  const std::string key = text.substr(first_key, text.find(',', first_key) - first_key);
  // A row of the case that no pivot leads: (base0, base1) = (0, 0) in block 1 of chart 0.
  const std::string next_key = std::to_string(pack_row_key(1, 0, 0, 0, 0, 0));
  const Broken rows[] = {
      good.set("raw_matrix_fnv1a64", "\"0000000000000000\""),
      good.set("layer_columns", "[180, 5]"),
      good.set("layer_columns", "[180, 6, 0]"),
      good.replace("\n    " + key + ",", "\n    " + next_key + ",")
          .naming("pivot_rows_in_column_order"),
      good.set("jacobian", "\"T*X*Y\""),
      good.set("field_prime", "7"),
      good.set("peak_reduced_column_support", "151"),
      good.set("expected_columns", "187"),
  };
  for (const Broken& row : rows) {
    SCOPED_TRACE(row.field);
    const VerifyOutcome outcome = verify_certificate_text(row.text, "c");
    EXPECT_EQ(outcome.differing_fields, std::vector<std::string>{row.field});
  }
  const VerifyOutcome two = verify_certificate_text(
      replaced(replaced(text, "\"peak_reduced_column_support\": 152",
                        "\"peak_reduced_column_support\": 151"),
               "\"stored_pivot_nonzeros\": 11004", "\"stored_pivot_nonzeros\": 11005"),
      "c");
  EXPECT_EQ(
      verify_line(two),
      "VERIFY m=4 t=5 match=no differing=peak_reduced_column_support,stored_pivot_nonzeros\n");
  EXPECT_EQ(difference_lines(two),
            "VERIFY_FIELD name=peak_reduced_column_support recorded=151 recomputed=152\n"
            "VERIFY_FIELD name=stored_pivot_nonzeros recorded=11005 recomputed=11004\n");
  // A long list is shown from its first difference on, shortened.
  const VerifyOutcome keys =
      verify_certificate_text(replaced(text, "\n    " + key + ",", "\n    " + next_key + ","), "c");
  ASSERT_EQ(keys.differences.size(), 1u);
  EXPECT_EQ(keys.differences[0].recorded.rfind("[" + next_key + ",", 0), 0u);
  EXPECT_LT(keys.differences[0].recorded.size(), 100u);
  EXPECT_NE(keys.differences[0].recorded.find("(186 entries)"), std::string::npos);
}

// What m and t alone decide is checked before the case runs again: a small certificate
// claiming a large case is a mismatch at once, without a walk (the progress sink would see
// one: (22, 22) has 57972 columns).
TEST(Verify, ClosedFormMismatchNeedsNoWalk) {
  const std::string text =
      replaced(replaced(proved_4_5(), "\"m\": 4,", "\"m\": 22,"), "\"t\": 5,", "\"t\": 22,");
  int progress_calls = 0;
  const VerifyOutcome outcome = verify_certificate_text(
      text, "c", [&](const RankResult&, std::int32_t, double) { ++progress_calls; });
  EXPECT_EQ(progress_calls, 0);
  EXPECT_EQ(verify_line(outcome),
            "VERIFY m=22 t=22 match=no differing=expected_columns,layer_columns\n");
  EXPECT_EQ(difference_lines(outcome),
            "VERIFY_FIELD name=expected_columns recorded=186 recomputed=57972\n"
            "VERIFY_FIELD name=layer_columns recorded=[180,6] (2 entries) "
            "recomputed=[23805,15600,9537,5292,2541,960,225,12] (8 entries)\n");
}

// A certificate whose fields contradict each other is refused without a walk, naming the
// field the broken rule catches; the checks without a walk refuse it alike.
TEST(Verify, RefusesInconsistentCertificates) {
  const std::string& text = proved_4_5();
  Limits small_support;
  small_support.max_support = 40;
  const std::string stopped = certificate_of(4, 5, small_support);
  Limits small_guard;
  small_guard.max_pivot_nonzeros = 500;
  const std::string guarded = certificate_of(4, 5, small_guard);
  const Broken good{text, ""};
  // The pivot rows: 186 rows of key 0 (a row of the case), the first row twice, a key no row
  // of the case has.
  std::string zeros = "[0";
  for (int n = 1; n < 186; ++n) zeros += ", 0";
  zeros += "]";
  const std::size_t first_key = text.find("\n    ") + 5;
  const std::string key = text.substr(first_key, text.find(',', first_key) - first_key);
  const std::size_t second_key = first_key + key.size() + 1;
  const std::string second = text.substr(second_key, text.find(',', second_key) - second_key);
  // (2,1) claimed proved with one pivot row 63 times, peak support 1 and no fingerprints.
  std::string copies = "[0";
  for (int n = 1; n < 63; ++n) copies += ", 0";
  copies += "]";
  const Broken forged = Broken{certificate_of(2, 1), ""}
                            .set("rank", "63")
                            .set("nullity_if_completed", "0")
                            .set("verdict", "\"PROVED_FULL_COLUMN_RANK_MOD_5\"")
                            .set("pivot_rows_in_column_order", copies)
                            .set("peak_reduced_column_support", "1")
                            .set("stored_pivot_nonzeros", "63")
                            .set("raw_matrix_fnv1a64", "\"0000000000000000\"")
                            .set("echelon_fnv1a64", "\"0000000000000000\"")
                            .naming("pivot_rows_in_column_order");
  const Broken rows[] = {
      forged,
      good.set("pivot_rows_in_column_order", zeros),
      good.replace("," + second + ",", "," + key + ",").naming("pivot_rows_in_column_order"),
      good.replace("\n    " + key + ",", "\n    18446744073709551615,")
          .naming("pivot_rows_in_column_order"),
      // Rows of block 0 (k = 1, reached by layer 1 alone): base1 9, above the 1 * 4 + 1 + 1 = 6
      // that L2 D shifted by the layer's degree 1 reaches; normal order 2, not below m - 2.
      good.replace("\n    " + key + ",",
                   "\n    " + std::to_string(pack_row_key(0, 1, 0, 0, 1, 9)) + ",")
          .naming("pivot_rows_in_column_order"),
      good.replace("\n    " + key + ",",
                   "\n    " + std::to_string(pack_row_key(0, 2, 0, 0, 2, 3)) + ",")
          .naming("pivot_rows_in_column_order"),
      // The counts against each other: a peak of 0 with columns that are not empty, more
      // entries than rank times the peak.
      good.set("peak_reduced_column_support", "0"),
      good.set("peak_reduced_column_support", "1")
          .set("stored_pivot_nonzeros", "930")
          .naming("stored_pivot_nonzeros"),
      good.set("peak_reduced_column_support", "59")
          .naming("stored_pivot_nonzeros"),  // 11004 entries need a peak of 60
      good.set("processed_columns", "187"),
      good.set("rank", "187"),
      good.set("rank", "185").naming("nullity_if_completed"),
      good.set("rank", "185").set("nullity_if_completed", "1").naming("verdict"),
      good.set("zero_columns", "1"),
      good.set("completed", "false").naming("stop_reason"),
      good.set("stop_reason", "\"pivot_memory_guard\""),
      good.set("verdict", "\"NOT_PROVED_RANK_DEFICIENT_MOD_5\""),
      good.replace("\n    ", "\n    1,").naming("pivot_rows_in_column_order"),
      good.set("stored_pivot_nonzeros", "185"),
      good.set("limits.pivot_nonzeros", "11003").naming("stored_pivot_nonzeros"),
      Broken{stopped, ""}.set("layer_columns", "[0, 6]"),
      // The limits against what the run did: a complete run under a support limit below its
      // peak, a support stop under a limit the peak stays within, a guard stop with room left
      // for any pivot, a complete run under a budget its build alone outlasted.
      good.set("limits.column_support", "40"),
      Broken{stopped, ""}.set("limits.column_support", "4000000"),
      Broken{guarded, ""}.set("limits.pivot_nonzeros", "250000000"),
      good.set("limits.seconds", "1e-320"),
  };
  for (const Broken& row : rows) {
    const std::string message = "inconsistent certificate field: " + row.field;
    SCOPED_TRACE(message);
    expect_failure([&] { verify_certificate_text(row.text, "c.json"); }, message);
    expect_failure([&] { check_certificate_text(row.text, "c.json"); }, message);
  }
}

// Without a walk: the genuine certificates of every kind of run are consistent, a run the
// clock stopped among them; the layers must fill in walk order (a later layer reached only
// after every earlier one is full), and what m and t decide is a mismatch as in a re-check.
TEST(Verify, ChecksWithoutAWalk) {
  Limits small_support;
  small_support.max_support = 40;
  Limits tiny;
  tiny.max_seconds = 1e-9;
  Limits small_guard;
  small_guard.max_pivot_nonzeros = 500;
  const std::string stopped = certificate_of(4, 5, small_support);
  for (const std::string& text : {proved_4_5(), certificate_of(3, 1), stopped,
                                  certificate_of(4, 5, tiny), certificate_of(4, 5, small_guard)}) {
    const VerifyOutcome outcome = check_certificate_text(text, "c.json");
    EXPECT_FALSE(outcome.walked);
    EXPECT_EQ(verify_line(outcome), "VERIFY m=" + std::to_string(outcome.m) +
                                        " t=" + std::to_string(outcome.t) + " consistent=yes\n")
        << text;
  }
  // (6, 6) has layers of 637, 112 and 1 columns; under this guard its walk stops in the
  // second. The layers fill in walk order: none is reached before the one ahead of it is full.
  Limits guard;
  guard.max_pivot_nonzeros = 90000;
  const std::string partial = certificate_of(6, 6, guard);
  const std::string layers = line_of(partial, "layer_columns");
  ASSERT_EQ(layers, "  \"layer_columns\": [637, 43, 0],");
  EXPECT_TRUE(check_certificate_text(partial, "c.json").differing_fields.empty());
  for (const char* broken :
       {"[636, 44, 0]", "[637, 42, 1]", "[567, 113, 0]", "[637, 42, 0]", "[0, 0, 680]"}) {
    SCOPED_TRACE(broken);
    expect_failure(
        [&] {
          check_certificate_text(
              replaced(partial, layers, std::string("  \"layer_columns\": ") + broken + ","),
              "c.json");
        },
        "inconsistent certificate field: layer_columns");
  }
  const VerifyOutcome claimed = check_certificate_text(
      replaced(replaced(proved_4_5(), "\"m\": 4,", "\"m\": 22,"), "\"t\": 5,", "\"t\": 22,"), "c");
  EXPECT_EQ(verify_line(claimed),
            "VERIFY m=22 t=22 match=no differing=expected_columns,layer_columns\n");
  expect_failure([&] { check_certificate_text("{\"schema\": \"x\"}", "x.json"); },
                 "foreign certificate: x.json");
}

// The recorded limits are the ones the case is run again with: a certificate of a run the
// support limit stopped that claims a smaller limit no longer matches the run that limit
// gives. Its time limit applies too, and a shorter one of the caller's: a re-run the clock
// stops is cut short, neither a match nor a mismatch, whatever the certificate holds.
TEST(Verify, RunsAgainUnderTheRecordedLimits) {
  Limits support;
  support.max_support = 100;
  const std::string stopped = certificate_of(4, 5, support);
  const VerifyOutcome outcome = verify_certificate_text(
      replaced(stopped, "\"column_support\": 100", "\"column_support\": 40"), "c");
  EXPECT_NE(std::find(outcome.differing_fields.begin(), outcome.differing_fields.end(),
                      std::string("processed_columns")),
            outcome.differing_fields.end());

  const std::string& text = proved_4_5();
  const std::string wrong_hash = replaced(text, line_of(text, "echelon_fnv1a64"),
                                          "  \"echelon_fnv1a64\": \"0000000000000000\",");
  const std::string recorded_budget = replaced(
      replaced(text, line_of(text, "factor_build_seconds"), "  \"factor_build_seconds\": 0,"),
      "{\"seconds\": 0,", "{\"seconds\": 1e-9,");
  const struct {
    std::string text;
    double max_seconds;
  } cut[] = {{text, 1e-9}, {wrong_hash, 1e-9}, {recorded_budget, 0}, {recorded_budget, 3600}};
  for (const auto& c : cut) {
    SCOPED_TRACE(c.max_seconds);
    const VerifyOutcome o = verify_certificate_text(c.text, "c", {}, c.max_seconds);
    EXPECT_TRUE(o.cut_short);
    EXPECT_TRUE(o.differing_fields.empty());
    EXPECT_EQ(verify_line(o), "VERIFY m=4 t=5 match=unknown stop_reason=wall_time_limit\n");
  }
  // A budget the re-run stays within changes nothing.
  EXPECT_EQ(verify_line(verify_certificate_text(text, "c", {}, 3600)),
            "VERIFY m=4 t=5 match=yes\n");
}

TEST(Verify, RefusesMalformedCertificates) {
  const std::string& text = proved_4_5();
  const Broken good{text, ""};
  const Broken rows[] = {
      {"", ""},
      {"not json", ""},
      {text.substr(0, text.size() / 2), ""},
      {"[" + text + "]", ""},
      {"{}", "schema"},
      good.set("schema", "1"),
      good.remove("rank"),
      good.set("rank", "\"186\""),
      good.set("rank", "-186"),
      good.set("rank", "186.0"),
      good.set("rank", "18446744073709551616"),
      good.set("completed", "1"),
      good.replace("\"raw_matrix_fnv1a64\": \"", "\"raw_matrix_fnv1a64\": \"X")
          .naming("raw_matrix_fnv1a64"),
      good.replace("20497024e8cad6b1", "20497024E8CAD6B1").naming("raw_matrix_fnv1a64"),
      good.set("m", "0"),
      good.set("m", "48"),
      good.set("m", "4294967300"),
      good.set("t", "13"),
      good.set("stop_reason", "\"tired\""),
      good.set("verdict", "\"SURELY_PROVED_FULL_COLUMN_RANK_MOD_5\""),
      good.set("factor_build_seconds", "-0.25"),
      good.set("layer_columns", "[180, \"6\"]"),
      good.replace("\n    ", "\n    -").naming("pivot_rows_in_column_order"),
      good.remove("limits.seconds").naming("limits"),
      good.replace("{\"seconds\": 0, ", "{\"second\": 0, ").naming("limits.seconds"),
      good.set("limits.column_support", "-1"),
      good.add_after("field_prime", "\"extra\": 1").naming("\"extra\""),
      good.add_after("rank", "\"rank\": 186").naming("\"rank\""),
      good.add_after("rank", "\"r\\u0061nk\": 186").naming("\"rank\""),
      good.set("charts", "[\"T=1\\ud800\", \"Y=1\"]").unreadable(),
      good.set("charts", "[\"T=1\\udc00\\ud800\", \"Y=1\"]").unreadable(),
      good.set("charts", "[\"T=1\xC0\xAF\", \"Y=1\"]").unreadable(),
      good.set("charts", "[\"T=1\xED\xA0\x80\", \"Y=1\"]").unreadable(),
      good.set("charts", "[\"T=1\t\", \"Y=1\"]").unreadable(),
      good.set("rank", "0186").unreadable(),
      good.set("rank", "186.").unreadable(),
      {text + "x", ""},
      good.set("completed", "tru").unreadable(),
      good.set("limits.seconds", "1e999"),
      good.add_after("limits.seconds", "\"more\": 1").naming("limits"),
      good.add_after("limits.seconds", "\"seconds\": 0").naming("\"seconds\""),
      // A name from the file is quoted and cut, so that it can neither forge a line nor grow
      // the message without end.
      good.add_after("field_prime",
                     "\"\\nVERIFY m=4 t=5 match=yes" + std::string(100000, 'k') + "\": 1")
          .naming("\"\\x0aVERIFY m=4 t=5 match=yeskkkkkkkkkkkkkkk\"... (100025 bytes)"),
  };
  for (const Broken& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 200));
    expect_failure([&] { verify_certificate_text(row.text, "c.json"); },
                   row.field.empty() ? "malformed certificate: c.json"
                                     : "malformed certificate field: " + row.field);
  }
}

// What no certificate holds is refused where it is read: a key the layout does not have (the
// first of a hundred thousand), a list nested past the layout (a million deep), objects where
// numbers belong. The rest of the file is never looked at, so the cost stays in proportion to
// what was read.
TEST(Verify, RefusesWhatTheLayoutCannotHoldWhileReading) {
  const Broken good{proved_4_5(), ""};
  std::string many_keys = "\"k0\": 1";
  for (int n = 1; n < 100000; ++n) many_keys += ", \"k" + std::to_string(n) + "\": 1";
  std::string objects;
  for (int n = 0; n < 100000; ++n) objects += "{\"a\": 1}, ";
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const Broken rows[] = {
      good.add_after("field_prime", many_keys).naming("\"k0\""),
      good.add_after("field_prime", "\"x\": " + deep).naming("\"x\""),
      good.set("charts", "[" + deep + ", \"T=1\", \"Y=1\"]"),
      good.set("limits.seconds", deep),
      good.replace("\"pivot_rows_in_column_order\": [",
                   "\"pivot_rows_in_column_order\": [" + objects)
          .naming("pivot_rows_in_column_order"),
      // A syntax error after the refusal is not reached.
      {good.set("m", "\"4\"").text + std::string(1000000, '{'), "m"},
  };
  for (const Broken& row : rows) {
    SCOPED_TRACE(row.field);
    expect_failure([&] { verify_certificate_text(row.text, "c.json"); },
                   "malformed certificate field: " + row.field);
  }
}

// Values from the file reach VERIFY_FIELD lines escaped: U+2028, U+2029 and U+0085, which
// Unicode-aware readers take for line ends, too, wherever the value stands in a list.
TEST(Verify, DifferingValuesStayOnOneLine) {
  const std::string& text = proved_4_5();
  for (const char* end : {"\\u2028", "\\u2029", "\\u0085", "\\n"}) {
    SCOPED_TRACE(end);
    const VerifyOutcome outcome = verify_certificate_text(
        replaced(text, "[\"T=1\", \"Y=1\"]",
                 std::string("[\"T=1\", \"Y=1") + end + "VERIFY m=4 t=5 match=yes\"]"),
        "c");
    const std::string lines = difference_lines(outcome);
    EXPECT_EQ(lines.find("\xe2\x80"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("\xc2\x85"), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find(std::string("recorded=[... 1 equal, \"Y=1") + end), std::string::npos)
        << lines;
  }
}

TEST(Verify, RefusesForeignAndClockStoppedCertificates) {
  const std::string& text = proved_4_5();
  expect_failure(
      [&] {
        verify_certificate_text(replaced(text, "full-rank-v1", "full-rank-v2"), "other.json");
      },
      "foreign certificate: other.json");
  expect_failure([&] { verify_certificate_text("{\"schema\": \"something-else\"}", "x"); },
                 "foreign certificate: x");

  Limits tiny;
  tiny.max_seconds = 1e-9;
  const std::string stopped = certificate_of(4, 5, tiny);
  ASSERT_NE(stopped.find("\"stop_reason\": \"wall_time_limit\""), std::string::npos);
  expect_failure([&] { verify_certificate_text(stopped, "s.json"); },
                 "cannot re-check a run stopped by wall_time_limit: s.json");
}

}  // namespace
}  // namespace conirank
