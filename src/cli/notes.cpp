/*
 * Builds the explanatory lines for command-line input as strings and prints nothing itself, so an
 * empty string is the answer for input that needs no remark. Number texts are converted again here
 * with the C library conversions, and the value those give is reported beside the user's own text.
 * Text echoed as an argument goes through one quoting helper, which keeps a stray newline or
 * control byte from breaking the one-line form. The functions share no state of their own and can
 * be called in any order.
 */
#include "cli/notes.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "columns/case_range.hpp"

namespace conirank {

std::string quoted_argument(const std::string& text) {
  // Counts input bytes, not output: 40 control bytes come out as 160 characters.
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  for (std::size_t n = 0; n < text.size() && n < kShown; ++n) {
    // Without the unsigned cast, a byte such as 0xe9 could be negative where char is signed, and
    // would print as ffffffe9 rather than e9.
    const auto c = static_cast<unsigned char>(text[n]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (text.size() > kShown) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string number_note(const std::string& name, const std::string& text, NumberReading reading,
                        const std::string& zero_means) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // The conversions set errno on failure but never clear it, so an ERANGE left from earlier would
  // be reported against this text.
  errno = 0;
  std::string value;
  bool out_of_range = false;
  bool zero = false;
  switch (reading) {
    case NumberReading::atoi32: {
      const long read = std::strtol(begin, &end, 10);
      // Where long has 64 bits, 4294967298 narrows to 2 without ERANGE; only the comparison with
      // the unnarrowed value catches it.
      const auto as_int = static_cast<std::int32_t>(read);
      out_of_range = errno == ERANGE || read != as_int;
      value = std::to_string(as_int);
      zero = as_int == 0;
      break;
    }
    case NumberReading::strtoull64: {
      const unsigned long long read = std::strtoull(begin, &end, 10);
      out_of_range = errno == ERANGE;
      value = std::to_string(read);
      zero = read == 0;
      break;
    }
    case NumberReading::atof64: {
      const double read = std::strtod(begin, &end);
      out_of_range = errno == ERANGE;
      char buf[64];
      const auto printed = std::to_chars(buf, buf + sizeof buf, read);
      // to_chars writes no terminating null, so the end pointer bounds the text.
      value.assign(buf, printed.ptr);
      zero = read == 0;
      break;
    }
  }
  const bool no_number = end == begin;
  // An empty text also has its null at end, so no_number must be ruled out first. "12" is whole,
  // "12x" stops at the x.
  const bool whole = !no_number && *end == '\0';
  if (whole && !out_of_range) return "";
  std::string note = "NOTE " + name + " " + quoted_argument(text) + " is read as " + value;
  if (zero && !zero_means.empty()) note += " (" + zero_means + ")";
  if (no_number) {
    note += ": it does not begin with a number";
  } else if (!whole) {
    note += reading == NumberReading::atof64
                ? ": only its leading decimal number counts"
                : ": only its leading digits count (a whole number in decimal digits)";
  } else {
    note += ": the number is out of range";
  }
  return note + "\n";
}

std::string swallowed_option_note(const std::string& name, const std::string& value) {
  static const char* const kOptions[] = {"--case",
                                         "--verify",
                                         "--no-walk",
                                         "--self-test",
                                         "--help",
                                         "--version",
                                         "--max-seconds",
                                         "--max-support",
                                         "--max-pivot-nonzeros",
                                         "--certificate",
                                         "--export-matrix",
                                         "--export-pivot-rows",
                                         "--export-dependencies",
                                         "--threads"};
  for (const char* option : kOptions) {
    if (value == option) {
      return "NOTE " + name + " took " + quoted_argument(value) +
             " as its value (the word after an option is its value, even one that names an "
             "option): give " +
             name + " a value before " + value + "\n";
    }
  }
  return "";
}

std::string case_range_note(std::int32_t m, std::int32_t t) {
  // Widened before use in the test, since 3m overflows 32 bits once m passes 715827882.
  const std::int64_t top = 3 * static_cast<std::int64_t>(m);
  if (m < 1 || t < 1 || t > top) {
    std::string note = "NOTE a case needs m >= 1 and 1 <= t <= 3m";
    if (m >= 1)
      note += " (for m=" + std::to_string(m) + ": t from 1 to " + std::to_string(top) + ")";
    return note + "; got m=" + std::to_string(m) + " t=" + std::to_string(t) + "\n";
  }
  if (m > kMaxCaseM) {
    return "NOTE usable cases have m <= " + std::to_string(kMaxCaseM) +
           " (the row key's block field holds floor(m/3) <= 15); got m=" + std::to_string(m) + "\n";
  }
  return "";
}

}  // namespace conirank
