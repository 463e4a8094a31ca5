/*
 * Tells a user whose walk was stopped by the pivot guard how large a guard would let it finish.
 * The note takes its total from a chain of sources: an exact table count, then a curve over m for
 * the two boundary offsets, then that curve scaled by the table's shape over t. Where the data
 * runs out, or contradicts what the walk already reached, the result is empty and no advice is
 * printed.
 */
#include "rank/case/whole_case.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "rank/case/stop_notes.hpp"
#include "rank/kernels/pivot_footprint.hpp"

namespace conirank {

namespace {

struct AtlasPivots {
  std::int32_t m, t;
  std::uint64_t entries;
};

struct PivotFit {
  std::int32_t offset;  // t - floor(m/2)
  double a, b;          // entries = exp(a + b ln m)
};

#include "rank/case/atlas_pivots.inc"

// An estimate is given as a guard with this room above it, rounded up to three digits.
constexpr double kEstimateMargin = 1.1;

std::optional<std::uint64_t> atlas_count(std::int32_t m, std::int32_t t) {
  const auto* end = std::end(kAtlasPivots);
  // The binary search needs the table sorted by m, then t; the key's 0 entries take no part in the
  // comparison.
  const auto* at = std::lower_bound(std::begin(kAtlasPivots), end, AtlasPivots{m, t, 0},
                                    [](const AtlasPivots& x, const AtlasPivots& y) {
                                      return x.m != y.m ? x.m < y.m : x.t < y.t;
                                    });
  // The search stops at the first case not below the key, which may be a later one, so both
  // numbers are compared again.
  if (at == end || at->m != m || at->t != t) return std::nullopt;
  return at->entries;
}

std::optional<double> boundary_fit(std::int32_t m, std::int32_t offset) {
  for (const PivotFit& fit : kBoundaryFits) {
    if (fit.offset == offset) return std::exp(fit.a + fit.b * std::log(static_cast<double>(m)));
  }
  return std::nullopt;
}

// The largest m of which the atlas holds every t = 1..3m.
std::int32_t largest_whole_m() {
  std::int32_t best = 0;
  for (std::size_t n = 0; n < std::size(kAtlasPivots);) {
    std::size_t next = n;
    while (next < std::size(kAtlasPivots) && kAtlasPivots[next].m == kAtlasPivots[n].m) ++next;
    // Only rows are counted, so equal m must be adjacent and no t repeated: m = 4 needs 12 rows.
    // With m ascending, the last match is the largest.
    if (next - n == static_cast<std::size_t>(3 * kAtlasPivots[n].m)) best = kAtlasPivots[n].m;
    n = next;
  }
  return best;
}

std::string printed(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// value rounded up to its three leading digits.
std::uint64_t round_up_3_digits(double value) {
  // For 123456 the unit grows to 1000, and 123.456 rounds up to 124, giving 124000.
  double unit = 1;
  while (value / unit >= 1000) unit *= 10;
  return static_cast<std::uint64_t>(std::ceil(value / unit) * unit);
}

}  // namespace

std::optional<CasePivots> whole_case_pivots(std::int32_t m, std::int32_t t) {
  if (const auto count = atlas_count(m, t)) return CasePivots{static_cast<double>(*count), false};
  const std::int32_t offset = t - m / 2;
  if (offset == 0 || offset == 1) {
    if (const auto fit = boundary_fit(m, offset)) return CasePivots{*fit, true};
    return std::nullopt;
  }
  const std::int32_t whole = largest_whole_m();
  const auto fit = boundary_fit(m, 0);
  // A whole of at least 2 keeps whole / 2 at 1 or more, and the profile is only carried upward to
  // a larger m.
  if (whole < 2 || m <= whole || !fit) return std::nullopt;
  // With whole = 20, m = 40 and t = 30 this gives 15; the clamp below keeps the lookup within 1..3
  // * whole.
  const auto like = static_cast<std::int32_t>(
      std::lround(static_cast<double>(t) * whole / static_cast<double>(m)));
  const auto profile = atlas_count(whole, std::clamp(like, 1, 3 * whole));
  const auto boundary = atlas_count(whole, whole / 2);
  if (!profile || !boundary) return std::nullopt;
  return CasePivots{*fit * static_cast<double>(*profile) / static_cast<double>(*boundary), true};
}

std::string whole_case_note(const RankResult& r, std::int32_t m, std::int32_t t) {
  if (r.completed || r.stop_reason != kStopPivotGuard) return "";
  const auto whole = whole_case_pivots(m, t);
  const double reached = static_cast<double>(r.pivot_nonzeros + r.refused_pivot_entries);
  // A total below what the walk stored plus what it was refused cannot be right, so it gives no
  // advice.
  if (!whole || whole->entries < reached) return "";
  // An estimate of 123456 becomes 135801.6 with the margin, then 136000; an exact count needs no
  // room.
  const std::uint64_t guard = whole->estimated ? round_up_3_digits(whole->entries * kEstimateMargin)
                                               : static_cast<std::uint64_t>(whole->entries);
  const std::string memory = "at " + printed("%.2g", kPivotStoreBytesPerEntry) +
                             " bytes an entry that is " +
                             bytes_text(static_cast<double>(guard) * kPivotStoreBytesPerEntry);
  if (!whole->estimated) {
    return "NOTE the whole case stores " + std::to_string(guard) +
           " pivot entries (results/atlas.csv): --max-pivot-nonzeros " + std::to_string(guard) +
           " lets it finish, " + memory + "\n";
  }
  return "NOTE the whole case stores about " + printed("%.3g", whole->entries) +
         " pivot entries (an estimate, from the atlas's boundary cases fit over m): "
         "--max-pivot-nonzeros " +
         std::to_string(guard) + " should let it finish, " + memory + "\n";
}

}  // namespace conirank
