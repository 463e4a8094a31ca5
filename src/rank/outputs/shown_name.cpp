/*
 * Turns outside text into printable ASCII one byte at a time; names that are already plain, the
 * empty name included, pass through unchanged.
 */
#include "rank/outputs/shown_name.hpp"

#include <algorithm>

namespace conirank {

std::string quoted_text(const std::string& text) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  const std::size_t shown = std::min(text.size(), kShown);
  for (std::size_t n = 0; n < shown; ++n) {
    const auto c = static_cast<unsigned char>(text[n]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High half first: a newline becomes \x0a, and a character of several bytes gets one escape
      // per byte.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  // The count is of bytes in the input, not of characters in the escaped text.
  if (shown < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string shown_name(const std::string& name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  return plain ? name : quoted_text(name);
}

}  // namespace conirank
