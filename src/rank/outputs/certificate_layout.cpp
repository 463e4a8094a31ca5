/*
 * Walks a certificate's JSON text with one forward cursor and throws std::runtime_error at the
 * first departure from kFields, without handing any value back. The top-level loop matches a key
 * to its entry and passes the value on by kind to the scalar, array or limits reading, which all
 * rest on the same string and number readers. They share the cursor, and a value that is accepted
 * leaves it just past its last byte, so the callers skip white space between items. The two
 * failure helpers end the walk by throwing, so no error codes travel back up.
 */
#include "rank/outputs/certificate_layout.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "rank/outputs/certificate.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

// A number as JSON writes it, classified the way the comparison reads it back: an integer
// that fits 64 bits unsigned, one that fits them signed (negative), or anything else.
struct Number {
  bool integral = false;  // no fraction, no exponent
  bool negative = false;
  bool fits_unsigned = false;  // integral, not negative, at most 2^64 - 1
  bool fits_signed = false;    // integral, from -2^63 to 2^63 - 1
  // Filled for every number, integral or not. It is infinite for a literal beyond double range
  // such as 1e999, so users must test it with std::isfinite.
  double value = 0;
};

// Good for a single read(): the cursor is never rewound. It keeps references to both strings, so
// they must outlive the reader.
class LayoutReader {
 public:
  LayoutReader(const std::string& text, const std::string& path) : text_(text), path_(path) {}

  void read() {
    // A byte order mark may open the text, as JSON readers allow.
    if (std::string_view(text_).substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    skip_space();
    if (!consume('{')) malformed();
    // One flag per kFields entry, at the same index. It catches a repeated key at once and a
    // missing one after the closing brace.
    bool seen[std::size(kFields)] = {};
    skip_space();
    if (!consume('}')) {
      do {
        skip_space();
        const std::string key = read_string();
        std::size_t f = 0;
        while (f < std::size(kFields) && key != kFields[f].name) ++f;
        // The key comes from the text, so it is quoted before it enters the message. The check
        // comes before the value is read, so a repeated field is refused whatever its second value
        // is.
        if (f == std::size(kFields) || seen[f]) field_fails(quoted_text(key));
        seen[f] = true;
        skip_space();
        if (!consume(':')) malformed();
        skip_space();
        read_field(kFields[f]);
        skip_space();
      } while (consume(','));
      if (!consume('}')) malformed();
    }
    skip_space();
    // Anything but white space after the closing brace fails, such as a second object. This comes
    // before the search for missing fields, so a syntax error is reported in preference to an
    // absent field.
    if (at_ != text_.size()) malformed();
    for (std::size_t f = 0; f < std::size(kFields); ++f) {
      if (!seen[f]) field_fails(kFields[f].name);
    }
  }

 private:
  [[noreturn]] void malformed() {
    throw std::runtime_error("malformed certificate: " + shown_name(path_));
  }
  [[noreturn]] static void field_fails(const std::string& name) {
    throw std::runtime_error("malformed certificate field: " + name);
  }

  // The cast keeps a byte of 0xFF at 255, so -1 can only mean the end of the text.
  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
  bool consume(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  void read_field(const CertificateField& field) {
    const char* name = field.name;
    switch (field.kind) {
      case Kind::text:
        if (peek() == '"') {
          const std::string value = read_string();
          // Checked as soon as the value is read, so a foreign schema is reported before problems
          // in the fields that follow it.
          if (std::string_view(name) == "schema" && value != kCertificateSchema) {
            throw std::runtime_error("foreign certificate: " + shown_name(path_));
          }
          return;
        }
        break;
      case Kind::boolean:
      case Kind::count:
      case Kind::integer:
      case Kind::seconds:
      case Kind::hex64:
        if (read_scalar(field.kind)) return;
        field_fails(name);
      case Kind::texts:
      case Kind::integers:
      case Kind::counts: {
        const Kind element = field.kind == Kind::texts      ? Kind::text
                             : field.kind == Kind::integers ? Kind::integer
                                                            : Kind::count;
        // Without an opening bracket the break leads to the shared wrong-kind handling below the
        // switch.
        if (!consume('[')) break;
        skip_space();
        if (consume(']')) return;
        do {
          skip_space();
          // After a comma an element must follow: in "[1,]" the read meets ']', which starts no
          // value, and the text is malformed.
          if (!read_scalar(element)) field_fails(name);
          skip_space();
        } while (consume(','));
        if (!consume(']')) malformed();
        return;
      }
      case Kind::limits:
        if (peek() == '{') {
          read_limits();
          return;
        }
        break;
    }
    // The result is dropped on purpose. The call matters because it throws the malformed error
    // when the value is not JSON at all, so the field error below is only reached for a readable
    // scalar or an opening bracket.
    read_scalar(Kind::text);  // a value of the wrong kind: read when it is not a bracket
    field_fails(name);
  }

  // Reads a value where a scalar of kind belongs (a string, a hash, a number or a boolean) and
  // returns whether it is one. A scalar of another kind is read whole; an array or an object is
  // refused at its bracket, without reading into it.
  bool read_scalar(Kind kind) {
    const int c = peek();
    if (c == '"') {
      const std::string value = read_string();
      if (kind == Kind::text) return true;
      if (kind != Kind::hex64 || value.size() != 16) return false;
      for (const char d : value) {
        if (!((d >= '0' && d <= '9') || (d >= 'a' && d <= 'f'))) return false;
      }
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const Number n = read_number();
      switch (kind) {
        case Kind::count:
          return n.fits_unsigned;
        case Kind::integer:
          return n.fits_signed;
        case Kind::seconds:
          return std::isfinite(n.value) && n.value >= 0;
        default:
          return false;
      }
    }
    if (c == '[' || c == '{') return false;
    // No check of the byte after the word is needed: "trueX" moves past "true", and the caller
    // then finds X where a comma or closing bracket must stand. At the end of the text the substr
    // is empty, no word matches and the text is malformed.
    for (const std::string_view word : {"true", "false", "null"}) {
      if (std::string_view(text_).substr(at_, word.size()) == word) {
        at_ += word.size();
        return kind == Kind::boolean && word != "null";
      }
    }
    malformed();
  }

  // Unlike the top level, an unknown key does not fail at once; it is counted and its value read.
  // So {"seconds":1,"column_support":2,"x":3} reaches three keys and fails as
  // "limits.pivot_nonzeros", while a fourth key or too few keys fail as plain "limits".
  void read_limits() {
    const char* const names[] = {"seconds", "column_support", "pivot_nonzeros"};
    bool seen[3] = {};
    int keys = 0;
    consume('{');
    skip_space();
    if (!consume('}')) {
      do {
        skip_space();
        const std::string key = read_string();
        std::size_t k = 0;
        while (k < 3 && key != names[k]) ++k;
        if (k < 3 && seen[k]) field_fails(quoted_text(key));
        if (++keys > 3) field_fails("limits");
        skip_space();
        if (!consume(':')) malformed();
        skip_space();
        const int c = peek();
        if (k == 3) {
          // A key the limits do not have: with three keys in all, one of theirs is missing.
          if (c == '[' || c == '{') field_fails("limits");
          read_scalar(Kind::text);
          skip_space();
          // In a do-while, continue jumps to the condition, so the comma is still consumed here.
          continue;
        }
        seen[k] = true;
        const bool number = c == '-' || (c >= '0' && c <= '9');
        // The time limit may be negative (no limit), never infinite.
        bool ok;
        if (k == 0) {
          // For a non-number the comma operator first reads the value, so broken JSON is still
          // reported as malformed, and then yields false.
          ok = number ? std::isfinite(read_number().value) : (read_scalar(Kind::text), false);
        } else {
          ok = read_scalar(Kind::count);
        }
        if (!ok) field_fails(std::string("limits.") + names[k]);
        skip_space();
      } while (consume(','));
      if (!consume('}')) malformed();
    }
    if (keys != 3) field_fails("limits");
    for (std::size_t k = 0; k < 3; ++k) {
      if (!seen[k]) field_fails(std::string("limits.") + names[k]);
    }
  }

  Number read_number() {
    const std::size_t start = at_;
    Number n;
    n.negative = consume('-');
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    const std::size_t first = at_;
    const std::size_t integer_digits = digits();
    // JSON allows a leading zero only when it stands alone: "0" and "0.5" pass, "007" does not.
    if (integer_digits == 0 || (integer_digits > 1 && text_[first] == '0')) malformed();
    n.integral = true;
    if (consume('.')) {
      n.integral = false;
      if (digits() == 0) malformed();
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      n.integral = false;
      // At most one sign is taken, so "1e+-5" finds no digits next and is malformed.
      if (!consume('+')) consume('-');
      if (digits() == 0) malformed();
    }
    // The copy ends where the scan ended, so strtod cannot read further by its own wider grammar:
    // of "0x1F" it sees only "0".
    const std::string token = text_.substr(start, at_ - start);
    n.value = std::strtod(token.c_str(), nullptr);
    if (n.integral) {
      // The magnitude, saturated one past the largest value either kind can hold.
      std::uint64_t magnitude = 0;
      bool over = false;
      for (std::size_t d = first; d < first + integer_digits; ++d) {
        const auto digit = static_cast<std::uint64_t>(text_[d] - '0');
        // Tests before multiplying, so the arithmetic never wraps. With 1844674407370955161
        // gathered, a next digit 5 gives exactly 2^64 - 1 and passes, while 6 lowers the bound to
        // 1844674407370955160 and sets over.
        if (magnitude > (UINT64_MAX - digit) / 10) {
          over = true;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(INT64_MAX);
      n.fits_unsigned = !n.negative && !over;
      // The negative side reaches one further: -9223372036854775808 fits, while the same magnitude
      // without the sign fits only unsigned. "-0" fits signed but not unsigned.
      n.fits_signed = !over && (n.negative ? magnitude <= kSignedMax + 1 : magnitude <= kSignedMax);
    }
    return n;
  }

  // A string, its escapes decoded; fails on a control byte, a bad escape, a lone surrogate or
  // bytes that are not UTF-8.
  std::string read_string() {
    if (!consume('"')) malformed();
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) malformed();
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return out;
      if (c < 0x20) malformed();
      if (c == '\\') {
        read_escape(out);
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        read_utf8(c, out);
      }
    }
  }

  void read_escape(std::string& out) {
    if (at_ >= text_.size()) malformed();
    const char e = text_[at_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        malformed();
    }
    std::uint32_t code = read_hex4();
    // A low surrogate is valid only as the second half of a pair, which is consumed below.
    if (code >= 0xDC00 && code <= 0xDFFF) malformed();
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!consume('\\') || !consume('u')) malformed();
      const std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) malformed();
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    // Encodes the code point as UTF-8, so an escaped and a directly written character compare
    // equal. 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::uint32_t read_hex4() {
    std::uint32_t code = 0;
    for (int n = 0; n < 4; ++n) {
      if (at_ >= text_.size()) malformed();
      const char h = text_[at_++];
      std::uint32_t v;
      if (h >= '0' && h <= '9') {
        v = static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v = static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        malformed();
      }
      code = code * 16 + v;
    }
    return code;
  }

  // One UTF-8 sequence that starts with lead (already read): shortest form, no surrogates,
  // nothing past U+10FFFF.
  void read_utf8(unsigned char lead, std::string& out) {
    int follow;
    // Narrowed for four leads: E0 and F0 raise low to shut out overlong forms, ED lowers high to
    // shut out surrogates, and F4 lowers it to stop at U+10FFFF. Leads C0 and C1 could only start
    // overlong forms, so they match no branch.
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      malformed();
    }
    out += static_cast<char>(lead);
    for (int n = 0; n < follow; ++n) {
      if (at_ >= text_.size()) malformed();
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c < (n == 0 ? low : 0x80) || c > (n == 0 ? high : 0xBF)) malformed();
      out += static_cast<char>(c);
    }
  }

  const std::string& text_;
  const std::string& path_;
  // Never passes text_.size(), since each step forward follows a bounds check or a match; the
  // substr calls at this position would throw otherwise.
  std::size_t at_ = 0;
};

}  // namespace

void check_certificate_layout(const std::string& text, const std::string& path) {
  LayoutReader(text, path).read();
}

}  // namespace conirank
