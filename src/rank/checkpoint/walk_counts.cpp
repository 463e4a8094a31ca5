/*
 * Turns the case, limits and counts of a walk into checkpoint fields and back, and judges what was
 * read. Each get function takes its fields in the order its put function wrote them, so the two
 * change together. get_walk_counts fills neither the case nor the layers of the cut; the caller
 * has to set cut.m, cut.t and layer_columns before walk_counts_sound can judge it. resume_mismatch
 * then compares a checkpoint's build, case and limits with those of the resuming run.
 */
#include "rank/checkpoint/walk_counts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "columns/monomials.hpp"

namespace conirank {

namespace {

// The stop reasons as one byte.
std::uint8_t stop_code(const std::string& reason) {
  if (reason.empty()) return 0;
  if (reason == kStopSupport) return 1;
  if (reason == kStopPivotGuard) return 2;
  if (reason == kStopWallTime) return 3;
  // A reason without a code gets a value above 3, which walk_counts_sound rejects when it is read
  // back.
  return 255;
}

// An unknown code gives the same empty text as code 0, so the text alone cannot show a damaged
// byte.
const char* stop_name(std::uint8_t code) {
  switch (code) {
    case 1:
      return kStopSupport;
    case 2:
      return kStopPivotGuard;
    case 3:
      return kStopWallTime;
    default:
      return "";
  }
}

std::string limit_text(double seconds) {
  // Written as a negation so that NaN, like zero and negative values, counts as no limit.
  if (!(seconds > 0)) return "none";
  char text[64];
  // 17 significant digits tell any two different doubles apart, so two nearly equal limits do not
  // print alike in a message.
  std::snprintf(text, sizeof text, "%.17g", seconds);
  return text;
}

std::string identity_text(const BinaryIdentity& b) {
  return "conirank " + b.version + " (commit " + (b.commit.empty() ? "none" : b.commit) + ")";
}

}  // namespace

void put_case(SectionWriter& w, std::int32_t m, std::int32_t t, const Limits& limits) {
  w.put_i32(m);
  w.put_i32(t);
  w.put_f64(limits.max_seconds);
  w.put_u64(limits.max_support);
  w.put_u64(limits.max_pivot_nonzeros);
}

void get_case(SectionReader& r, std::int32_t& m, std::int32_t& t, Limits& limits) {
  m = r.i32();
  t = r.i32();
  limits.max_seconds = r.f64();
  limits.max_support = r.u64();
  limits.max_pivot_nonzeros = r.u64();
}

void put_walk_counts(SectionWriter& w, const WalkCut& cut) {
  const RankResult& r = cut.result;
  w.put_u64(r.processed_columns);
  w.put_u64(r.rank);
  w.put_u64(r.zero_columns);
  w.put_u64(r.peak_support);
  w.put_u64(r.pivot_nonzeros);
  w.put_u64(r.refused_pivot_entries);
  w.put_u64(r.raw_hash);
  w.put_u64(r.echelon_hash);
  w.put_u64(cut.progress_lines);
  w.put_f64(cut.seconds);
  w.put_f64(r.build_seconds);
  w.put_f64(r.elimination_seconds);
  w.put_u8(r.completed ? 1 : 0);
  w.put_u8(stop_code(r.stop_reason));
}

WalkCodes get_walk_counts(SectionReader& r, WalkCut& cut) {
  RankResult& res = cut.result;
  res.processed_columns = r.u64();
  res.rank = r.u64();
  res.zero_columns = r.u64();
  res.peak_support = r.u64();
  res.pivot_nonzeros = r.u64();
  res.refused_pivot_entries = r.u64();
  res.raw_hash = r.u64();
  res.echelon_hash = r.u64();
  cut.progress_lines = r.u64();
  cut.seconds = r.f64();
  res.build_seconds = r.f64();
  res.elimination_seconds = r.f64();
  WalkCodes codes;
  codes.completed = r.u8();
  codes.stop = r.u8();
  // Any byte other than 1 reads as not completed; the raw codes are returned so that a byte such
  // as 7 can still be rejected.
  res.completed = codes.completed == 1;
  res.stop_reason = stop_name(codes.stop);
  return codes;
}

bool walk_counts_sound(const WalkCut& cut, WalkCodes codes) {
  const RankResult& r = cut.result;
  // The wide count is capped at INT64_MAX before the cast, so that it fits the signed type of the
  // layers.
  const std::int64_t columns = static_cast<std::int64_t>(
      std::min<WideCount>(expected_column_count(cut.m, cut.t), WideCount{INT64_MAX}));
  // Completed and a stop reason exclude each other, and one of them must hold: codes (1, 0) and
  // (0, 3) pass, (1, 3) and (0, 0) fail.
  bool sound = codes.completed <= 1 && codes.stop <= 3 &&
               (codes.completed == 1) == (codes.stop == 0) &&
               (r.refused_pivot_entries == 0 || codes.stop == 2);
  std::uint64_t layer_sum = 0;
  for (const std::int64_t c : r.layer_columns) {
    sound = sound && c >= 0 && c <= columns;
    // A negative layer is added as a huge unsigned value, which wraps without undefined behaviour;
    // sound is already false by then.
    layer_sum += static_cast<std::uint64_t>(c);
  }
  // A double read from a file can hold any bit pattern, including NaN and infinity.
  const auto sound_seconds = [](double s) { return std::isfinite(s) && s >= 0; };
  return sound && layer_sum == r.processed_columns &&
         r.processed_columns <= static_cast<std::uint64_t>(columns) &&
         r.rank + r.zero_columns <= r.processed_columns && sound_seconds(cut.seconds) &&
         sound_seconds(r.build_seconds) && sound_seconds(r.elimination_seconds);
}

// Reports only the first difference found: the build, then the case, then the limits.
std::string resume_mismatch(const BinaryIdentity& binary, std::int32_t m, std::int32_t t,
                            const Limits& was, const CheckpointExpect& expect) {
  if (binary.version != expect.binary.version || binary.commit != expect.binary.commit) {
    return "written by " + identity_text(binary) + ", this is " + identity_text(expect.binary);
  }
  if (m != expect.m || t != expect.t) {
    return "of the case (m, t) = (" + std::to_string(m) + ", " + std::to_string(t) + "), not (" +
           std::to_string(expect.m) + ", " + std::to_string(expect.t) + ")";
  }
  const Limits& asked = expect.limits;
  // A limit may stay or grow but not shrink: against a checkpoint's 1000, asking for 1000 or 5000
  // fits and 999 does not.
  if (asked.max_support < was.max_support) {
    return "--max-support " + std::to_string(asked.max_support) + " is below the checkpoint's " +
           std::to_string(was.max_support);
  }
  if (asked.max_pivot_nonzeros < was.max_pivot_nonzeros) {
    return "--max-pivot-nonzeros " + std::to_string(asked.max_pivot_nonzeros) +
           " is below the checkpoint's " + std::to_string(was.max_pivot_nonzeros);
  }
  const bool was_bounded = was.max_seconds > 0;
  const bool asked_bounded = asked.max_seconds > 0;
  // No clock counts as the largest limit. A checkpoint without one refuses a resume with 60
  // seconds, while one written under 60 accepts a resume without a clock.
  if (asked_bounded && (!was_bounded || asked.max_seconds < was.max_seconds)) {
    return "--max-seconds " + limit_text(asked.max_seconds) + " is below the checkpoint's " +
           limit_text(was.max_seconds);
  }
  return "";
}

}  // namespace conirank
