// NOTE lines of the command line: what a number's text was read as when it was not read whole,
// and the range a case must lie in. Each is one "NOTE ..." line with its newline, written on
// standard error before the lines it explains (and so before a final ERROR line).
#pragma once

#include <cstdint>
#include <string>

namespace conirank {

// How an option's text becomes its number (the standard conversions of args.hpp).
enum class NumberReading { atoi32, strtoull64, atof64 };

// The NOTE line for name's text when the conversion does not read it whole (it stops early or
// finds no number) or the number is out of the conversion's range; empty otherwise. zero_means,
// when not empty, says what the value 0 does and is shown when the text is read as 0.
std::string number_note(const std::string& name, const std::string& text, NumberReading reading,
                        const std::string& zero_means = "");

// The NOTE line for a case outside m >= 1, 1 <= t <= 3m, or beyond the usable m <= 47; empty
// for a usable case.
std::string case_range_note(std::int32_t m, std::int32_t t);

// The NOTE line for an option whose value is the name of an option (`--certificate --threads
// 2`: a value is taken verbatim, so --certificate took "--threads" and "2" is read as the next
// option's name); empty for any other value.
std::string swallowed_option_note(const std::string& name, const std::string& value);

// Text from the command line fit for one line of output: in double quotes, with quotes,
// backslashes, control and non-ASCII bytes escaped, and cut after 40 bytes (the length of the
// whole then follows the closing quote).
std::string quoted_argument(const std::string& text);

}  // namespace conirank
