// Plain, slow versions of the polynomial and column kernels for the kernel fuzzer: ordered
// maps, term-by-term loops and dense vectors, written from the definitions and sharing no code
// with the versions they check.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "columns/assemble.hpp"
#include "columns/factors.hpp"
#include "poly/poly.hpp"
#include "rank/case/run_case.hpp"
#include "rank/kernels/eliminate.hpp"

namespace conirank::fuzz {

// A polynomial as a map from (velocity, base0, base1), the canonical order, to a coefficient
// 1..4.
using RefPoly = std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, int>;

// The remainder of a negative n is -4..0 in C++, so 5 is added before the second remainder: -7
// gives -2, then 3. The result is always 0..4, which the inverse tables below rely on as an index.
inline int residue(std::int64_t n) { return static_cast<int>(((n % 5) + 5) % 5); }

// Keeps the map free of zero coefficients, so equal polynomials have equal maps and from_ref need
// not filter.
inline void ref_add_term(RefPoly& p, std::int64_t v, std::int64_t b0, std::int64_t b1,
                         std::int64_t c) {
  const auto key = std::make_tuple(v, b0, b1);
  // p[key] creates a missing key with 0, so the erase below also removes an entry made just here.
  // For example 3 + 2 gives 0 and the key goes, while 3 + 4 stores 2.
  const int sum = residue(p[key] + c);
  if (sum == 0) {
    p.erase(key);
  } else {
    p[key] = sum;
  }
}

inline RefPoly to_ref(const Poly& p) {
  RefPoly r;
  for (const Term& t : p) ref_add_term(r, t.exp_velocity, t.exp_base0, t.exp_base1, t.coeff);
  return r;
}

// The casts narrow without a test, so callers must have checked the exponent ranges already. Map
// order puts velocity first, whereas Term takes base0, base1 and then velocity.
inline Poly from_ref(const RefPoly& r) {
  Poly p;
  for (const auto& [key, c] : r) {
    const auto [v, b0, b1] = key;
    p.push_back(Term{static_cast<std::uint16_t>(b0), static_cast<std::uint16_t>(b1),
                     static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(c)});
  }
  return p;
}

// nullopt where the operation must fail with "polynomial exponent overflow".
inline std::optional<Poly> ref_make(const std::vector<Quad>& quads) {
  RefPoly r;
  for (const Quad& q : quads) {
    // Tested before the coefficient is looked at: a quad whose coefficient is 0 mod 5, or which a
    // later quad would cancel, still fails when its exponent does not fit.
    if (q.a < 0 || q.a > 65535 || q.b < 0 || q.b > 65535 || q.c < 0 || q.c > 255) {
      return std::nullopt;
    }
    ref_add_term(r, q.c, q.a, q.b, q.coeff);
  }
  return from_ref(r);
}

inline Poly ref_add(const Poly& A, const Poly& B, int s) {
  RefPoly r = to_ref(A);
  // Exponents are copied from existing terms, so addition cannot overflow; with s = -1 a
  // coefficient 3 on an absent key becomes 2.
  for (const Term& t : B) ref_add_term(r, t.exp_velocity, t.exp_base0, t.exp_base1, s * t.coeff);
  return from_ref(r);
}

inline std::optional<Poly> ref_multiply(const Poly& A, const Poly& B) {
  RefPoly r;
  for (const Term& p : A) {
    for (const Term& q : B) {
      const std::int64_t b0 = std::int64_t{p.exp_base0} + q.exp_base0;
      const std::int64_t b1 = std::int64_t{p.exp_base1} + q.exp_base1;
      const std::int64_t v = std::int64_t{p.exp_velocity} + q.exp_velocity;
      // The first product out of range fails the whole multiplication, even if its coefficient
      // would cancel later. If either factor is empty no product is formed and the result is the
      // zero polynomial, not nullopt.
      if (b0 > 65535 || b1 > 65535 || v > 255) return std::nullopt;
      ref_add_term(r, v, b0, b1, std::int64_t{p.coeff} * q.coeff);
    }
  }
  return from_ref(r);
}

// The column of (i, j, monomial) from the definition, or the message of the first field that
// does not fit.
struct RefColumn {
  // In ascending key order. It can be empty on success too, when every term is skipped or cancels,
  // so callers must test failure rather than the column.
  SparseColumn column;
  std::string failure;  // empty when the column was built
};

// Needs products[i][j][k] in both tables for each k up to i. The loop order (chart, k, term)
// decides which failure message is returned when several terms do not fit.
inline RefColumn ref_build_column(std::int64_t m, std::int64_t i, std::int64_t j, const HomMon& mon,
                                  const FactorTable& t1, const FactorTable& y1) {
  const std::int64_t q = m / 3;
  std::map<std::uint64_t, int> sums;
  const struct {
    const FactorTable* table;
    std::int64_t sa, sb;
  } charts[2] = {{&t1, mon.exp_x, mon.exp_y}, {&y1, mon.exp_t, mon.exp_x}};
  for (std::uint64_t c = 0; c < 2; ++c) {
    for (std::int64_t k = 0; k <= i; ++k) {
      for (const Term& t : charts[c].table->products[i][j][k]) {
        const std::int64_t base0 = t.exp_base0 + charts[c].sa;
        const std::int64_t base1 = t.exp_base1 + charts[c].sb;
        // Comes before the field checks, so a skipped term cannot fail however large its exponents
        // are. With m = 6 and k = 1 the bound is 4: exponents (4, 7) are skipped, (3, 7) are kept.
        if (base0 >= m - 2 * k && base1 >= m - 2 * k) continue;
        const std::int64_t block = q - k;
        // The block must fit 4 bits: for m = 48, k = 0 gives 16 and fails, while k = 1 gives 15
        // and fits.
        if (block < 0 || base0 >= (1 << 20) || base1 >= (1 << 20) || block >= 16 ||
            t.exp_velocity >= 128) {
          return {{}, "row exponent overflow"};
        }
        const std::int64_t order = std::min(base0, base1);
        // A kept term has its smaller exponent below m - 2k, so this can fail only when m exceeds
        // 256.
        if (order >= 256) return {{}, "normal order overflow"};
        // From the top bit down: block 4 bits, order 8, chart 1, velocity 7, base0 and base1 22
        // each. The checks above keep each value within its field, so the sums never carry. Block
        // 2, order 3, chart 1, velocity 4 and exponents 3 and 5 give 0x2038400000C00005.
        const std::uint64_t key = static_cast<std::uint64_t>(block) * (1ULL << 60) +
                                  static_cast<std::uint64_t>(order) * (1ULL << 52) +
                                  c * (1ULL << 51) + std::uint64_t{t.exp_velocity} * (1ULL << 44) +
                                  static_cast<std::uint64_t>(base0) * (1ULL << 22) +
                                  static_cast<std::uint64_t>(base1);
        // A sum that cancels stays in the map as 0 and is filtered out below. Chart and k are both
        // part of the key, so terms from different products never meet.
        sums[key] = residue(sums[key] + t.coeff);
      }
    }
  }
  RefColumn out;
  for (const auto& [key, c] : sums) {
    if (c != 0) out.column.push_back(ColumnEntry{key, static_cast<std::uint8_t>(c)});
  }
  return out;
}

// The reduction of a column sequence done on dense vectors over the rows that occur, with the
// same rules: before each step the support is recorded and tested, the leading entry is
// cleared with the pivot of its row while there is one, a new pivot is made monic and stored
// unless the pivot limit refuses it.
struct DenseReduction {
  std::vector<ReduceOutcome> outcomes;
  std::uint64_t rank = 0, peak_support = 0, pivot_nonzeros = 0;
  bool completed = true;
  std::string stop_reason;
  std::uint64_t echelon_hash = 0;
  std::vector<std::uint64_t> pivot_rows;
};

// Takes the eight bytes of v from the lowest up, xor before multiply, modulo 2^64. The fold
// depends on order, so callers must feed values in a fixed sequence.
inline std::uint64_t ref_fnv(std::uint64_t h, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) {
    h = (h ^ ((v >> (8 * b)) & 0xFF)) * 0x100000001b3ULL;
  }
  return h;
}

inline DenseReduction dense_reduction(const std::vector<SparseColumn>& columns,
                                      const Limits& limits) {
  std::vector<std::uint64_t> rows;
  for (const SparseColumn& c : columns) {
    for (const ColumnEntry& e : c) rows.push_back(e.key);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const std::size_t n = rows.size();
  const auto row_of = [&](std::uint64_t key) {
    return static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), key) - rows.begin());
  };
  // Inverses mod 5, as 2 * 3 = 6 and 4 * 4 = 16 both leave 1; index 0 is only a filler.
  const int inverse[5] = {0, 1, 3, 2, 4};

  DenseReduction out;
  out.echelon_hash = 0x14650fb0739d0383ULL;
  std::map<std::size_t, std::vector<int>> pivots;  // leading row -> monic dense pivot
  for (const SparseColumn& c : columns) {
    std::vector<int> v(n, 0);
    // Assigns rather than adds, so a key may occur only once in a column.
    for (const ColumnEntry& e : c) v[row_of(e.key)] = e.coeff;
    const auto support = [&] {
      return static_cast<std::uint64_t>(
          std::count_if(v.begin(), v.end(), [](int x) { return x != 0; }));
    };
    ReduceOutcome outcome = ReduceOutcome::new_pivot;
    while (true) {
      const std::uint64_t s = support();
      if (s == 0) {
        outcome = ReduceOutcome::reduced_to_zero;
        break;
      }
      // Recorded before the limit test, so the peak includes the support that causes the stop.
      // With max_support 3, a support of 3 continues and 4 stops with peak 4.
      out.peak_support = std::max(out.peak_support, s);
      if (s > limits.max_support) {
        outcome = ReduceOutcome::support_limit;
        out.completed = false;
        out.stop_reason = "column_support_limit";
        break;
      }
      const std::size_t lead = static_cast<std::size_t>(
          std::find_if(v.begin(), v.end(), [](int x) { return x; }) - v.begin());
      const auto p = pivots.find(lead);
      if (p == pivots.end()) break;
      // Copied because v[lead] becomes 0 during the loop below. The pivot has 1 at lead and zeros
      // before it, so each step moves the leading row strictly later and the while loop ends.
      const int f = v[lead];
      for (std::size_t r = 0; r < n; ++r) v[r] = residue(v[r] - f * p->second[r]);
    }
    if (outcome == ReduceOutcome::new_pivot) {
      // The loop was left with nonzero support, so a leading entry in 1..4 exists. A leading 3 is
      // multiplied by 2 and becomes 1.
      const std::size_t lead = static_cast<std::size_t>(
          std::find_if(v.begin(), v.end(), [](int x) { return x; }) - v.begin());
      const int f = inverse[v[lead]];
      for (int& x : v) x = residue(x * f);
      const std::uint64_t s = support();
      // A total equal to the limit is accepted. A refused pivot leaves rank, pivot rows,
      // fingerprint and the nonzero count as they were.
      if (out.pivot_nonzeros + s > limits.max_pivot_nonzeros) {
        outcome = ReduceOutcome::pivot_memory_guard;
        out.completed = false;
        out.stop_reason = "pivot_memory_guard";
      } else {
        out.pivot_nonzeros += s;
        out.rank += 1;
        out.pivot_rows.push_back(rows[lead]);
        // The leading key and the support come first, then each nonzero row key with its value in
        // ascending order, all taken after scaling to monic.
        out.echelon_hash = ref_fnv(ref_fnv(out.echelon_hash, rows[lead]), s);
        for (std::size_t r = 0; r < n; ++r) {
          if (v[r] != 0) {
            out.echelon_hash =
                ref_fnv(ref_fnv(out.echelon_hash, rows[r]), static_cast<std::uint64_t>(v[r]));
          }
        }
        pivots.emplace(lead, v);
      }
    }
    // Pushed before the break, so the column that hit a limit has its outcome as the last entry.
    out.outcomes.push_back(outcome);
    if (!out.completed) break;
  }
  return out;
}

// The rank of the columns over F_5 by ordinary Gaussian elimination of the whole matrix.
inline std::uint64_t dense_rank(const std::vector<SparseColumn>& columns) {
  std::vector<std::uint64_t> rows;
  for (const SparseColumn& c : columns) {
    for (const ColumnEntry& e : c) rows.push_back(e.key);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // Each sparse column becomes a row of this matrix; transposing does not change the rank.
  std::vector<std::vector<int>> a(columns.size(), std::vector<int>(rows.size(), 0));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (const ColumnEntry& e : columns[c]) {
      a[c][static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), e.key) -
                                    rows.begin())] = e.coeff;
    }
  }
  const int inverse[5] = {0, 1, 3, 2, 4};
  std::uint64_t rank = 0;
  for (std::size_t col = 0; col < rows.size() && rank < a.size(); ++col) {
    std::size_t p = rank;
    while (p < a.size() && a[p][col] == 0) ++p;
    // No remaining row has an entry here, so the next key is tried with the same rank.
    if (p == a.size()) continue;
    std::swap(a[p], a[rank]);
    const int f = inverse[a[rank][col]];
    for (int& x : a[rank]) x = residue(x * f);
    for (std::size_t r = 0; r < a.size(); ++r) {
      if (r != rank && a[r][col] != 0) {
        // Saved first, since a[r][col] is itself cleared when k reaches col. Rows above the pivot
        // are cleared too, which leaves the rank unchanged.
        const int g = a[r][col];
        for (std::size_t k = 0; k < rows.size(); ++k) a[r][k] = residue(a[r][k] - g * a[rank][k]);
      }
    }
    ++rank;
  }
  return rank;
}

}  // namespace conirank::fuzz
