// Names and texts that reach an output line from outside (the command line, a file), shown so
// that they cannot end the line or pass for another one.
#pragma once

#include <string>

namespace conirank {

// text in double quotes, with quotes and backslashes escaped and every control and non-ASCII
// byte written as \xHH (so U+2028, U+2029 and U+0085 too), cut after 40 bytes: the length of
// the whole then follows the closing quote, "\"abc...\"... (100025 bytes)".
std::string quoted_text(const std::string& text);

// name itself when it is printable ASCII without double quotes or backslashes (as a path or an
// option name usually is), else quoted_text(name): one line, never mistaken for another.
std::string shown_name(const std::string& name);

}  // namespace conirank
