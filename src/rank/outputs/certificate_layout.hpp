// The layout of a certificate as --verify reads it: every field, the kind of value it holds,
// and a one-pass reading of a text against that layout.
#pragma once

#include <cstddef>
#include <string>

namespace conirank {

// The value kinds a certificate field may hold.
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
  limits,    // the limits object: "seconds" (a finite number), "column_support" and
             // "pivot_nonzeros" (counts)
};

struct CertificateField {
  const char* name;
  Kind kind;
  bool compared;     // false for the timings, which differ from run to run
  bool closed_form;  // known from m and t alone, without a walk
};

// Every field of a certificate, in the order it is written.
inline constexpr CertificateField kFields[] = {
    {"schema", Kind::text, true, true},
    {"field_prime", Kind::count, true, true},
    {"symmetry_decomposition", Kind::boolean, true, true},
    {"charts", Kind::texts, true, true},
    {"fermat_conics", Kind::texts, true, true},
    {"jacobian", Kind::text, true, true},
    {"m", Kind::integer, true, false},
    {"t", Kind::integer, true, false},
    {"expected_columns", Kind::integer, true, true},
    {"processed_columns", Kind::count, true, false},
    {"rank", Kind::count, true, false},
    {"nullity_if_completed", Kind::count, true, false},
    {"completed", Kind::boolean, true, false},
    {"stop_reason", Kind::text, true, false},
    {"verdict", Kind::text, true, false},
    {"raw_matrix_fnv1a64", Kind::hex64, true, false},
    {"echelon_fnv1a64", Kind::hex64, true, false},
    {"zero_columns", Kind::count, true, false},
    {"peak_reduced_column_support", Kind::count, true, false},
    {"stored_pivot_nonzeros", Kind::count, true, false},
    {"factor_build_seconds", Kind::seconds, false, false},
    {"elimination_seconds", Kind::seconds, false, false},
    {"limits", Kind::limits, true, false},
    {"layer_columns", Kind::integers, true, true},  // for a completed walk; its length always
    {"pivot_rows_in_column_order", Kind::counts, true, false},
};

// Reads text once, front to back, against the layout, and fails at the first thing a
// certificate cannot hold, with
//   "malformed certificate: " + path         where the text stops being JSON (or is not one
//                                            object),
//   "foreign certificate: " + path           at a "schema" string other than ours,
//   "malformed certificate field: " + name   at a key the layout does not have or one seen
//                                            before (the key quoted and shortened), at a value
//                                            of the wrong kind, and at the end for a missing
//                                            field (the first in certificate order).
// Nothing nests deeper than the layout (a list of numbers or strings, the limits object), so a
// value that would is refused at its first bracket: any text costs time in proportion to the
// bytes read and memory for one string. Key order and white space are free, as in JSON.
void check_certificate_layout(const std::string& text, const std::string& path);

}  // namespace conirank
