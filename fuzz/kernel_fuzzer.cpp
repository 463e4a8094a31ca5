// Fuzzes the polynomial and column kernels against their plain versions (reference.hpp):
// make_poly, add_poly and multiply term by term, including the exponent-overflow checks near
// the limits, and ring identities on small polynomials; build_column and normalise_entries
// against ordered-map sums; and every registered reduction (reducers.hpp) on random sparse
// columns, with random limits, against a dense elimination mod 5 and an ordinary dense rank;
// the walk of small cases on several threads against the plain walk on one; and the
// fingerprint fold of runs of entries by the widest kernel against the byte-by-byte fold; and
// the pivot windows: packed from an accumulator and read back by the letter of their layout,
// and subtracted by every window kernel, and by every batch kernel into several accumulators,
// against the plain entry-by-entry subtraction; and the rows of an accumulator collected by
// every kernel against the plain loop.
//
// The first byte chooses the kernel; the rest is read with FuzzedDataProvider. Sizes are
// capped (a few terms, at most 16 rows and 24 columns), so one input takes microseconds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "columns/assemble.hpp"
#include "columns/factors.hpp"
#include "columns/monomials.hpp"
#include "poly/poly.hpp"
#include "rank/kernels/batch_reduce.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/fold_kernel.hpp"
#include "rank/kernels/window_kernels.hpp"
#include "rank/walks/case_walk.hpp"
#include "reducers.hpp"
#include "reference.hpp"

namespace {

using namespace conirank;
using namespace conirank::fuzz;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "kernel check failed: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

void check_canonical(const Poly& p) {
  for (std::size_t n = 0; n < p.size(); ++n) {
    check(p[n].coeff >= 1 && p[n].coeff <= 4, "coefficient outside 1..4");
    if (n > 0) {
      const Term& a = p[n - 1];
      const Term& b = p[n];
      check(std::tie(a.exp_velocity, a.exp_base0, a.exp_base1) <
                std::tie(b.exp_velocity, b.exp_base0, b.exp_base1),
            "terms out of canonical order");
    }
  }
}

// An exponent: small, or near the top of its range (sometimes just beyond it, or negative).
std::int32_t exponent(FuzzedDataProvider& in, bool near_limit, std::int32_t top) {
  if (!near_limit) return in.ConsumeIntegralInRange<std::int32_t>(0, 4);
  const std::int32_t offset = in.ConsumeIntegralInRange<std::int32_t>(-2, 5);
  if (offset == 5) return -in.ConsumeIntegralInRange<std::int32_t>(1, 3);
  return top - offset;
}

std::vector<Quad> quads(FuzzedDataProvider& in, bool near_limit) {
  std::vector<Quad> q(in.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (Quad& x : q) {
    x.a = exponent(in, near_limit,
                   65535 / 2 + in.ConsumeIntegralInRange<std::int32_t>(0, 1) * (65535 - 65535 / 2));
    x.b = exponent(in, near_limit,
                   65535 / 2 + in.ConsumeIntegralInRange<std::int32_t>(0, 1) * (65535 - 65535 / 2));
    x.c = exponent(in, near_limit, 127 + in.ConsumeIntegralInRange<std::int32_t>(0, 1) * 128);
    x.coeff = in.ConsumeIntegral<std::int32_t>();
  }
  return q;
}

// make_poly, or nullopt after "polynomial exponent overflow"; any other failure is a fault.
template <typename F>
std::optional<Poly> guarded(F&& f) {
  try {
    return f();
  } catch (const std::runtime_error& e) {
    check(std::string(e.what()) == "polynomial exponent overflow", "unexpected failure");
    return std::nullopt;
  }
}

void fuzz_polynomials(FuzzedDataProvider& in) {
  const bool near_limit = in.ConsumeBool();
  Poly p[3];
  for (Poly& x : p) {
    const std::vector<Quad> q = quads(in, near_limit);
    const std::optional<Poly> got = guarded([&] { return make_poly(q); });
    const std::optional<Poly> want = ref_make(q);
    check(got.has_value() == want.has_value(), "make_poly overflow check");
    if (!got) return;
    check_canonical(*got);
    check(*got == *want, "make_poly");
    x = *got;
  }
  const Poly &A = p[0], &B = p[1], &C = p[2];
  for (int s : {1, -1}) {
    const Poly sum = add_poly(A, B, s);
    check_canonical(sum);
    check(sum == ref_add(A, B, s), "add_poly");
  }
  const std::optional<Poly> ab = guarded([&] { return multiply(A, B); });
  const std::optional<Poly> ab_ref = ref_multiply(A, B);
  check(ab.has_value() == ab_ref.has_value(), "multiply overflow check");
  if (ab) {
    check_canonical(*ab);
    check(*ab == *ab_ref, "multiply");
  }
  if (near_limit) return;

  // Ring identities; with exponents below 5 nothing can overflow.
  const Poly one = make_poly({Quad{0, 0, 0, 1}});
  check(multiply(A, B) == multiply(B, A), "commutativity");
  check(multiply(multiply(A, B), C) == multiply(A, multiply(B, C)), "associativity");
  check(multiply(A, add_poly(B, C, 1)) == add_poly(multiply(A, B), multiply(A, C), 1),
        "distributivity");
  check(add_poly(add_poly(A, B, 1), B, -1) == A, "A + B - B");
  check(add_poly(A, A, -1).empty(), "A - A");
  check(multiply(A, one) == A && multiply(one, A) == A, "unit");
  check(multiply(A, Poly{}).empty(), "zero");
  const std::vector<Poly> pw = powers(A, 4);
  check(pw.size() == 5 && pw[0] == one, "powers size and P^0");
  Poly power = one;
  for (std::size_t k = 1; k < pw.size(); ++k) {
    power = *ref_multiply(power, A);
    check(pw[k] == power, "powers");
  }
  // Frobenius: (A + B)^5 = A^5 + B^5 over F_5 when the exponents are multiplied by 5.
  const Poly apb = add_poly(A, B, 1);
  check(powers(apb, 5)[5] == add_poly(powers(A, 5)[5], powers(B, 5)[5], 1), "Frobenius");
}

FactorTable empty_table(std::int32_t m) {
  FactorTable t;
  t.products.resize(static_cast<std::size_t>(m / 3) + 1);
  for (std::int32_t i = 0; i <= m / 3; ++i) {
    t.products[i].resize(static_cast<std::size_t>(m - 3 * i) + 1);
    for (auto& row : t.products[i]) row.resize(static_cast<std::size_t>(i) + 1);
  }
  return t;
}

void fuzz_column_assembly(FuzzedDataProvider& in) {
  const std::int32_t m = in.ConsumeIntegralInRange<std::int32_t>(1, 60);
  const std::int32_t i = in.ConsumeIntegralInRange<std::int32_t>(0, m / 3);
  const std::int32_t j = in.ConsumeIntegralInRange<std::int32_t>(0, m - 3 * i);
  FactorTable tables[2] = {empty_table(m), empty_table(m)};
  for (FactorTable& t : tables) {
    for (std::int32_t k = 0; k <= i; ++k) {
      std::vector<Quad> q(in.ConsumeIntegralInRange<std::size_t>(0, 5));
      const bool wide = in.ConsumeBool();
      for (Quad& x : q) {
        x.a = wide ? in.ConsumeIntegralInRange<std::int32_t>(0, 65535)
                   : in.ConsumeIntegralInRange<std::int32_t>(0, m + 2);
        x.b = wide ? in.ConsumeIntegralInRange<std::int32_t>(0, 65535)
                   : in.ConsumeIntegralInRange<std::int32_t>(0, m + 2);
        x.c = wide ? in.ConsumeIntegralInRange<std::int32_t>(0, 255)
                   : in.ConsumeIntegralInRange<std::int32_t>(0, 3);
        x.coeff = in.ConsumeIntegralInRange<std::int32_t>(1, 4);
      }
      t.products[i][j][k] = make_poly(q);
    }
  }
  const auto shift = [&] {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(0, 3 * m)
                            : in.ConsumeIntegral<std::int32_t>() & 0x7FFFFFFF;
  };
  const HomMon mon{shift(), shift(), shift()};
  const RefColumn want = ref_build_column(m, i, j, mon, tables[0], tables[1]);
  try {
    const SparseColumn got = build_column(m, i, j, mon, tables[0], tables[1]);
    check(want.failure.empty(), "build_column missed a field overflow");
    check(got == want.column, "build_column");
  } catch (const std::runtime_error& e) {
    check(want.failure == e.what(), "build_column failure message");
  }

  // normalise_entries on lists with repeated keys and zero coefficients.
  std::vector<ColumnEntry> entries(in.ConsumeIntegralInRange<std::size_t>(0, 24));
  std::map<std::uint64_t, int> sums;
  for (ColumnEntry& e : entries) {
    e.key = in.ConsumeIntegralInRange<std::uint64_t>(0, 6) << in.ConsumeIntegralInRange(0, 60);
    e.coeff = in.ConsumeIntegralInRange<std::uint8_t>(0, 4);
    sums[e.key] = (sums[e.key] + e.coeff) % 5;
  }
  SparseColumn want_sum;
  for (const auto& [key, c] : sums) {
    if (c != 0) want_sum.push_back(ColumnEntry{key, static_cast<std::uint8_t>(c)});
  }
  check(normalise_entries(entries) == want_sum, "normalise_entries");
}

void fuzz_reduction(FuzzedDataProvider& in) {
  std::vector<std::uint64_t> rows(in.ConsumeIntegralInRange<std::size_t>(1, 16));
  const bool wide_keys = in.ConsumeBool();
  for (std::uint64_t& r : rows) {
    r = wide_keys ? in.ConsumeIntegral<std::uint64_t>()
                  : in.ConsumeIntegralInRange<std::uint64_t>(0, 40);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<SparseColumn> columns;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 24);
  for (std::size_t c = 0; c < count && in.remaining_bytes() > 0; ++c) {
    SparseColumn col;
    for (std::uint64_t r : rows) {
      const auto x = static_cast<std::uint8_t>(in.ConsumeIntegralInRange<int>(0, 7));
      if (x >= 1 && x <= 4) col.push_back(ColumnEntry{r, x});
    }
    if (!col.empty()) columns.push_back(col);
  }
  if (columns.empty()) return;
  Limits limits;
  if (in.ConsumeBool()) limits.max_support = in.ConsumeIntegralInRange<std::uint64_t>(0, 17);
  if (in.ConsumeBool()) {
    limits.max_pivot_nonzeros = in.ConsumeIntegralInRange<std::uint64_t>(0, 16 * 24);
  }

  const DenseReduction want = dense_reduction(columns, limits);
  if (want.completed) check(want.rank == dense_rank(columns), "dense reference rank");
  for (const NamedReducer& reducer : kReducers) {
    const ReductionRun got = reducer.run(columns, limits);
    const RankResult& r = got.result;
    const auto same = [&](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "reducer %s: ", reducer.name);
        fail(what);
      }
    };
    same(got.outcomes == want.outcomes, "outcome of each column");
    same(r.rank == want.rank, "rank");
    same(r.peak_support == want.peak_support, "peak support");
    same(r.pivot_nonzeros == want.pivot_nonzeros, "pivot nonzeros");
    same(r.completed == want.completed && r.stop_reason == want.stop_reason, "stop");
    same(r.echelon_hash == want.echelon_hash, "echelon fingerprint");
    same(r.pivot_rows_in_column_order == want.pivot_rows, "pivot rows");
  }
}

// A small case walked on several threads under random limits against the plain walk on one:
// every count, the stop, both fingerprints, the pivot rows and the PROGRESS calls agree.
void fuzz_parallel_walk(FuzzedDataProvider& in) {
  const std::int32_t m = in.ConsumeIntegralInRange<std::int32_t>(1, 5);
  const std::int32_t t = in.ConsumeIntegralInRange<std::int32_t>(1, 3 * m);
  Limits limits;
  if (in.ConsumeBool()) limits.max_support = in.ConsumeIntegralInRange<std::uint64_t>(0, 400);
  if (in.ConsumeBool()) {
    limits.max_pivot_nonzeros = in.ConsumeIntegralInRange<std::uint64_t>(0, 40000);
  }
  const auto expected = static_cast<std::int64_t>(expected_column_count(m, t));
  const auto walk = [&](ReductionPath path, unsigned threads,
                        std::vector<std::uint64_t>& progress) {
    WalkOptions options;
    options.path = path;
    options.threads = threads;
    return walk_case(
        m, t, expected, limits,
        [&](const RankResult& r, std::int32_t i, double) {
          progress.push_back(r.processed_columns * 64 + static_cast<std::uint64_t>(i));
          progress.push_back(r.rank);
          progress.push_back(r.peak_support);
        },
        options);
  };
  std::vector<std::uint64_t> want_progress, got_progress;
  const RankResult want = walk(ReductionPath::plain, 1, want_progress);
  const RankResult got =
      walk(ReductionPath::dense, in.ConsumeIntegralInRange<unsigned>(2, 4), got_progress);
  check(got.processed_columns == want.processed_columns && got.rank == want.rank &&
            got.zero_columns == want.zero_columns && got.peak_support == want.peak_support &&
            got.pivot_nonzeros == want.pivot_nonzeros,
        "parallel walk counts");
  check(got.completed == want.completed && got.stop_reason == want.stop_reason,
        "parallel walk stop");
  check(got.raw_hash == want.raw_hash && got.echelon_hash == want.echelon_hash,
        "parallel walk fingerprints");
  check(got.pivot_rows_in_column_order == want.pivot_rows_in_column_order &&
            got.layer_columns == want.layer_columns,
        "parallel walk pivot rows and layers");
  check(got_progress == want_progress, "parallel walk PROGRESS calls");
}

// Up to 700 entries (past two groups of four blocks) on up to 16 row keys, each key either of the
// usual shape (bytes 1 and 4 zero) or any 64 bits, from any accumulator.
void fuzz_fold(FuzzedDataProvider& in) {
  std::vector<std::uint64_t> keys(in.ConsumeIntegralInRange<std::size_t>(1, 16));
  for (std::uint64_t& k : keys) {
    k = in.ConsumeIntegral<std::uint64_t>();
    if (in.ConsumeBool()) k &= ~0x000000FF0000FF00ULL;
  }
  const std::uint64_t start = in.ConsumeIntegral<std::uint64_t>();
  std::vector<std::uint32_t> words(in.ConsumeIntegralInRange<std::size_t>(0, 700));
  for (std::uint32_t& w : words) {
    w = entry_word(
        in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(keys.size() - 1)),
        in.ConsumeIntegralInRange<std::uint8_t>(1, 4));
  }
  std::uint64_t want = start;
  for (const std::uint32_t w : words) want = fold_u64(fold_u64(want, keys[w >> 2]), (w & 3) + 1);
  check(fold_entry_words(start, keys.data(), words.data(), words.size()) == want,
        "fold of a run of entries");
}

// Up to 3000 rows of an accumulator, their nonzero rows in runs of either parity or throughout,
// some far apart (long gaps), packed times v and read back; then a random accumulator minus c
// times the packed pivot by each kernel.
void fuzz_windows(FuzzedDataProvider& in) {
  const std::uint32_t rows = in.ConsumeIntegralInRange<std::uint32_t>(1, 3000);
  const AccumulatorLayout layout = make_accumulator_layout(rows);
  std::vector<std::uint8_t> acc(accumulator_bytes(layout), 0);
  std::vector<std::uint8_t> want(acc.size(), 0);
  const auto v = in.ConsumeIntegralInRange<std::uint8_t>(1, 4);
  std::uint64_t s = 0;
  std::uint32_t lead = rows, hi = 0;
  for (std::uint32_t row = in.ConsumeIntegralInRange<std::uint32_t>(0, rows - 1); row < rows;) {
    const auto c = in.ConsumeIntegralInRange<std::uint8_t>(1, 4);
    acc[acc_position(layout, row)] = c;
    want[acc_position(layout, row)] = static_cast<std::uint8_t>(c * v % 5);
    s += 1;
    lead = std::min(lead, row);
    hi = row;
    const std::uint32_t step = in.ConsumeIntegralInRange<std::uint32_t>(0, 9);
    row += step < 6 ? 1 + step % 2 : step < 9 ? 3 + step : 300 + step * 37;
    if (in.remaining_bytes() == 0) break;
  }
  if (s == 0) return;
  {
    // The rows collected by every kernel against the plain loop, into arrays of s entries (a
    // write past them shows under the address sanitizer).
    std::vector<std::uint32_t> want_rows(s), got_rows(s);
    std::vector<std::uint8_t> want_coeffs(s), got_coeffs(s);
    for (const WindowKernel kernel : {WindowKernel::avx2, WindowKernel::avx512}) {
      const bool clear = (s + static_cast<std::uint64_t>(kernel)) % 2 == 0;
      std::vector<std::uint8_t> plain = acc, got = acc;
      collect_rows(plain.data(), layout, lead, s, v, clear, want_rows.data(), want_coeffs.data(),
                   WindowKernel::scalar);
      collect_rows(got.data(), layout, lead, s, v, clear, got_rows.data(), got_coeffs.data(),
                   kernel);
      check(got == plain && got_rows == want_rows && got_coeffs == want_coeffs,
            "collected rows against the plain loop");
    }
  }
  std::vector<std::uint8_t> data(window_pack_room(s) + kSpanSlack);
  PivotSpan P;
  P.first_row = lead;
  P.size = static_cast<std::uint32_t>(s);
  P.windows =
      pack_windows(acc.data(), layout.half, lead, hi, s, v, data.data(), P.bytes, P.last_row);
  // The span alone in a buffer of its own size: a kernel reading outside it shows under the
  // address sanitizer.
  const std::vector<std::uint8_t> span(data.begin(), data.begin() + P.bytes);
  P.data = span.data();
  check(P.last_row == hi, "packed windows: last row");
  check(P.bytes <= 5 * P.windows + 4 * s + 2 * s && P.windows <= s, "packed windows: bytes");
  check(std::all_of(acc.begin(), acc.end(), [](std::uint8_t b) { return b == 0; }),
        "packed windows: accumulator cleared");
  std::vector<std::uint8_t> back(acc.size(), 0);
  std::uint64_t entries = 0;
  for_each_window_entry(P, [&](std::uint32_t at, std::uint8_t c) {
    check(at < back.size() && back[at] == 0, "packed windows: entry twice or outside");
    back[at] = c;
    entries += 1;
  });
  check(entries == s && back == want, "packed windows read back");
  std::vector<std::uint8_t> before(acc.size());
  for (std::uint8_t& b : before) b = in.ConsumeIntegralInRange<std::uint8_t>(0, 4);
  const auto c = in.ConsumeIntegralInRange<std::uint32_t>(1, 4);
  std::vector<std::uint8_t> plain = before;
  const std::int64_t delta = subtract_pivot_windows(plain.data(), P, c, WindowKernel::scalar);
  std::int64_t expect = 0;
  for (std::size_t at = 0; at < plain.size(); ++at) {
    check(plain[at] == (before[at] + 5 * 4 - c * want[at]) % 5, "window subtraction by the letter");
    expect += (plain[at] != 0) - (before[at] != 0);
  }
  check(delta == expect, "window subtraction count");
  for (const WindowKernel kernel : {WindowKernel::avx2, WindowKernel::avx512}) {
    std::vector<std::uint8_t> got = before;
    check(subtract_pivot_windows(got.data(), P, c, kernel) == delta && got == plain,
          "window kernel against the plain subtraction");
  }
  // The batch subtraction: up to six accumulators (a chunk of four and the rest), each with its
  // own bytes and multiplier, against the one-column plain kernel on each.
  const auto n = in.ConsumeIntegralInRange<std::uint32_t>(1, 6);
  std::vector<std::vector<std::uint8_t>> olds(n), wants(n);
  std::vector<std::uint32_t> cs(n);
  std::vector<std::int64_t> deltas(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    olds[t] = before;
    for (std::size_t at = 0; at < olds[t].size(); ++at) {
      olds[t][at] = static_cast<std::uint8_t>((before[at] + t * (at % 7)) % 5);
    }
    cs[t] = 1 + (c + t) % 4;
    wants[t] = olds[t];
    deltas[t] = subtract_pivot_windows(wants[t].data(), P, cs[t], WindowKernel::scalar);
  }
  for (const WindowKernel kernel :
       {WindowKernel::scalar, WindowKernel::avx2, WindowKernel::avx512}) {
    std::vector<std::vector<std::uint8_t>> got = olds;
    std::vector<BatchTarget> targets(n);
    for (std::uint32_t t = 0; t < n; ++t) targets[t] = {got[t].data(), cs[t], 0};
    subtract_pivot_batch(P, targets.data(), n, kernel);
    for (std::uint32_t t = 0; t < n; ++t) {
      check(targets[t].delta == deltas[t] && got[t] == wants[t],
            "batch subtraction against the plain one-column subtraction");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      fuzz_polynomials(in);
      break;
    case 1:
      fuzz_column_assembly(in);
      break;
    case 2:
      fuzz_reduction(in);
      break;
    case 3:
      fuzz_parallel_walk(in);
      break;
    case 4:
      fuzz_fold(in);
      break;
    default:
      fuzz_windows(in);
      break;
  }
  return 0;
}
