#include "rank/checkpoint/rank_shares.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "columns/monomials.hpp"
#include "rank/checkpoint/section_codec.hpp"
#include "rank/outputs/output_file.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

// The first 16 bytes of a manifest: not those of a checkpoint of one process, nor of any text.
constexpr char kManifestMagic[16] = {'C', 'O', 'N', 'I', 'R', 'A', 'N',  'K',
                                     '-', 'R', 'A', 'N', 'K', 'S', '\n', '\x1a'};
constexpr std::uint32_t kManifestFormat = 1;
constexpr std::size_t kMaxIdentity = 256;
constexpr std::uint64_t kMaxRanks = 1u << 20;

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool read_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    const ssize_t k = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
    offset += static_cast<std::uint64_t>(k);
  }
  return true;
}

bool write_whole(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// The whole file at path; the reason it cannot be read, or an empty string.
std::string read_whole(const std::string& path, std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_reason("cannot open");
  FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_reason("cannot read");
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  bytes.resize(static_cast<std::size_t>(st.st_size));
  if (!read_at(fd, bytes.data(), bytes.size(), 0)) return system_reason("cannot read");
  return "";
}

std::string limit_text(double seconds) {
  if (!(seconds > 0)) return "none";
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", seconds);
  return text;
}

std::string identity_text(const BinaryIdentity& b) {
  return "conirank " + b.version + " (commit " + (b.commit.empty() ? "none" : b.commit) + ")";
}

// The reason a walk of binary, (m, t) and limits was does not fit expect, as read_checkpoint
// gives it.
std::string mismatch(const BinaryIdentity& binary, std::int32_t m, std::int32_t t,
                     const Limits& was, const CheckpointExpect& expect) {
  if (binary.version != expect.binary.version || binary.commit != expect.binary.commit) {
    return "written by " + identity_text(binary) + ", this is " + identity_text(expect.binary);
  }
  if (m != expect.m || t != expect.t) {
    return "of the case (m, t) = (" + std::to_string(m) + ", " + std::to_string(t) + "), not (" +
           std::to_string(expect.m) + ", " + std::to_string(expect.t) + ")";
  }
  const Limits& asked = expect.limits;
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
  if (asked_bounded && (!was_bounded || asked.max_seconds < was.max_seconds)) {
    return "--max-seconds " + limit_text(asked.max_seconds) + " is below the checkpoint's " +
           limit_text(was.max_seconds);
  }
  return "";
}

[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
  throw CheckpointRefused("checkpoint refused: " + shown_name(path) + ": " + reason);
}

std::uint8_t stop_code(const std::string& reason) {
  if (reason.empty()) return 0;
  if (reason == kStopSupport) return 1;
  if (reason == kStopPivotGuard) return 2;
  if (reason == kStopWallTime) return 3;
  return 255;
}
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

std::vector<std::uint8_t> encode(const RankManifest& f) {
  const WalkCut& cut = f.cut;
  const RankResult& r = cut.result;
  SectionWriter w;
  w.put_bytes(kManifestMagic, sizeof kManifestMagic);
  w.put_u32(kManifestFormat);
  w.put_i32(cut.m);
  w.put_i32(cut.t);
  w.put_f64(cut.limits.max_seconds);
  w.put_u64(cut.limits.max_support);
  w.put_u64(cut.limits.max_pivot_nonzeros);
  w.put_u64(f.rows);
  w.put_u32(static_cast<std::uint32_t>(f.binary.version.size()));
  w.put_bytes(f.binary.version.data(), f.binary.version.size());
  w.put_u32(static_cast<std::uint32_t>(f.binary.commit.size()));
  w.put_bytes(f.binary.commit.data(), f.binary.commit.size());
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
  w.put_u64(r.layer_columns.size());
  for (const std::int64_t c : r.layer_columns) w.put_i64(c);
  for (const std::uint64_t key : r.pivot_rows_in_column_order) w.put_u64(key);
  w.put_u64(f.reducers);
  w.put_u64(f.bounds.size());
  for (const std::uint32_t b : f.bounds) w.put_u32(b);
  for (const std::int32_t h : f.hosts) w.put_i32(h);
  w.put_u64(f.shares.size());
  for (const ShareEntry& s : f.shares) {
    w.put_u64(s.bytes);
    w.put_u64(s.checksum);
    w.put_u64(s.pivots);
    w.put_u64(s.entries);
  }
  w.put_u64(XXH3_64bits(w.bytes.data(), w.bytes.size()));
  return w.bytes;
}

// The manifest in bytes, or the reason it is not one (the checks that need no case).
std::string decode(const std::vector<std::uint8_t>& bytes, RankManifest& f) {
  if (bytes.size() < sizeof kManifestMagic ||
      std::memcmp(bytes.data(), kManifestMagic, sizeof kManifestMagic) != 0) {
    return "not a checkpoint of ranks";
  }
  if (bytes.size() < sizeof kManifestMagic + 12) {
    return "cut short: " + std::to_string(bytes.size()) + " bytes";
  }
  SectionReader r{bytes.data(), bytes.size() - 8};
  r.at = sizeof kManifestMagic;
  const std::uint32_t format = r.u32();
  if (format != kManifestFormat) {
    return "format version " + std::to_string(format) + ", this program reads version " +
           std::to_string(kManifestFormat);
  }
  std::uint64_t stored = 0;
  std::memcpy(&stored, bytes.data() + bytes.size() - 8, 8);
  if (XXH3_64bits(bytes.data(), bytes.size() - 8) != stored) {
    return "checksum mismatch (damaged or cut short)";
  }
  WalkCut& cut = f.cut;
  RankResult& res = cut.result;
  cut.m = r.i32();
  cut.t = r.i32();
  cut.limits.max_seconds = r.f64();
  cut.limits.max_support = r.u64();
  cut.limits.max_pivot_nonzeros = r.u64();
  f.rows = r.u64();
  const std::uint32_t version_bytes = r.u32();
  if (version_bytes > kMaxIdentity) return "damaged";
  f.binary.version = r.text(version_bytes);
  const std::uint32_t commit_bytes = r.u32();
  if (commit_bytes > kMaxIdentity) return "damaged";
  f.binary.commit = r.text(commit_bytes);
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
  const std::uint8_t completed = r.u8();
  const std::uint8_t stop = r.u8();
  res.completed = completed == 1;
  res.stop_reason = stop_name(stop);
  const std::uint64_t layers = r.u64();
  const std::uint64_t left = (r.n - r.at) / 8;
  if (r.overrun || layers != static_cast<std::uint64_t>(cut.m / 3) + 1 || cut.m < 0 ||
      res.rank > f.rows || res.rank + layers > left) {
    return "counts out of step";
  }
  res.layer_columns.resize(layers);
  for (std::int64_t& c : res.layer_columns) c = r.i64();
  res.pivot_rows_in_column_order.resize(res.rank);
  for (std::uint64_t& key : res.pivot_rows_in_column_order) key = r.u64();
  f.reducers = r.u64();
  const std::uint64_t bounds = r.u64();
  if (r.overrun || f.reducers > kMaxRanks || bounds > (r.n - r.at) / 4) return "counts out of step";
  f.bounds.resize(bounds);
  for (std::uint32_t& b : f.bounds) b = r.u32();
  if (f.reducers > (r.n - r.at) / 4) return "counts out of step";
  f.hosts.resize(f.reducers);
  for (std::int32_t& h : f.hosts) h = r.i32();
  const std::uint64_t shares = r.u64();
  if (r.overrun || shares == 0 || shares > kMaxRanks || shares > (r.n - r.at) / 32) {
    return "counts out of step";
  }
  f.shares.resize(shares);
  for (ShareEntry& s : f.shares) {
    s.bytes = r.u64();
    s.checksum = r.u64();
    s.pivots = r.u64();
    s.entries = r.u64();
  }
  if (!r.whole()) return "counts out of step";
  const std::int64_t columns = static_cast<std::int64_t>(
      std::min<WideCount>(expected_column_count(cut.m, cut.t), WideCount{INT64_MAX}));
  std::uint64_t layer_sum = 0;
  bool sound = completed <= 1 && stop <= 3 && (completed == 1) == (stop == 0) &&
               (res.refused_pivot_entries == 0 || stop == 2);
  for (const std::int64_t c : res.layer_columns) {
    sound = sound && c >= 0 && c <= columns;
    layer_sum += static_cast<std::uint64_t>(c);
  }
  std::uint64_t pivots = 0;
  std::uint64_t entries = 0;
  for (const ShareEntry& s : f.shares) {
    pivots += s.pivots;
    entries += s.entries;
  }
  const auto finite = [](double s) { return std::isfinite(s) && s >= 0; };
  if (!sound || layer_sum != res.processed_columns ||
      res.processed_columns > static_cast<std::uint64_t>(columns) ||
      res.rank + res.zero_columns > res.processed_columns || pivots != res.rank ||
      entries != res.pivot_nonzeros || !finite(cut.seconds) || !finite(res.build_seconds) ||
      !finite(res.elimination_seconds)) {
    return "counts out of step";
  }
  for (const std::int32_t h : f.hosts) {
    if (h < 0 || static_cast<std::uint64_t>(h) >= shares) return "counts out of step";
  }
  return "";
}

}  // namespace

std::string share_path(const std::string& path, std::size_t rank) {
  return path + ".rank" + std::to_string(rank);
}

std::string share_next_path(const std::string& path, std::size_t rank) {
  return share_path(path, rank) + ".next";
}

WalkCut share_cut(const WalkCut& cut, std::vector<std::uint64_t> rows, std::uint64_t entries) {
  WalkCut share;
  share.m = cut.m;
  share.t = cut.t;
  share.limits = cut.limits;
  share.progress_lines = cut.progress_lines;
  share.seconds = cut.seconds;
  RankResult& r = share.result;
  const RankResult& c = cut.result;
  r.processed_columns = c.processed_columns;
  r.zero_columns = c.zero_columns;
  r.peak_support = c.peak_support;
  r.completed = c.completed;
  r.stop_reason = c.stop_reason;
  r.refused_pivot_entries = c.refused_pivot_entries;
  r.build_seconds = c.build_seconds;
  r.elimination_seconds = c.elimination_seconds;
  r.raw_hash = c.raw_hash;
  r.echelon_hash = c.echelon_hash;
  r.layer_columns = c.layer_columns;
  r.rank = rows.size();
  r.pivot_nonzeros = entries;
  r.pivot_rows_in_column_order = std::move(rows);
  return share;
}

bool read_share_entry(const std::string& path, ShareEntry& entry) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The header's size at byte 20, its checksum in its last 8 bytes (checkpoint.cpp's layout).
  std::uint32_t header = 0;
  if (!read_at(fd, &header, 4, 20)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (header < 16 || header > size) return false;
  std::uint64_t pivots = 0;
  if (!read_at(fd, &pivots, 8, 64) || !read_at(fd, &entry.checksum, 8, header - 8)) return false;
  entry.bytes = size;
  entry.pivots = pivots;
  return true;
}

bool is_rank_manifest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FileCloser closer{fd};
  char head[sizeof kManifestMagic];
  return read_at(fd, head, sizeof head, 0) && std::memcmp(head, kManifestMagic, sizeof head) == 0;
}

std::string write_rank_manifest(const std::string& path, const RankManifest& manifest) {
  const std::string shown = shown_name(path);
  const auto fail = [&](const std::string& reason) {
    return "checkpoint not written: " + shown + ": " + reason;
  };
  const std::vector<std::uint8_t> bytes = encode(manifest);
  const std::string temporary = checkpoint_temporary(path);
  int fd = -1;
  int slot = -1;
  {
    const HoldSignals held;
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(system_reason("cannot create " + shown_name(temporary)));
    slot = remember_temporary_file(temporary);
  }
  const auto drop = [&](const std::string& reason) {
    if (fd >= 0) ::close(fd);
    const HoldSignals held;
    ::unlink(temporary.c_str());
    forget_temporary_file(slot);
    return fail(reason);
  };
  if (!write_whole(fd, bytes.data(), bytes.size())) {
    return drop(system_reason("cannot write " + shown_name(temporary)));
  }
  if (::fsync(fd) != 0) return drop(system_reason("cannot flush " + shown_name(temporary)));
  ::close(fd);
  fd = -1;
  std::vector<std::uint8_t> back;
  const std::string unread = read_whole(temporary, back);
  if (!unread.empty()) return drop("read back: " + unread);
  if (back != bytes) return drop("read back: not as written");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return drop(system_reason("cannot name it"));
  forget_temporary_file(slot);
  const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return "";
}

RankManifest read_rank_manifest(const std::string& path, const CheckpointExpect& expect) {
  std::vector<std::uint8_t> bytes;
  std::string reason = read_whole(path, bytes);
  RankManifest f;
  if (reason.empty()) reason = decode(bytes, f);
  if (reason.empty()) reason = mismatch(f.binary, f.cut.m, f.cut.t, f.cut.limits, expect);
  if (reason.empty() && expect.keys && f.rows != expect.keys->size()) {
    reason = "numbers " + std::to_string(f.rows) + " rows, the case numbers " +
             std::to_string(expect.keys->size());
  }
  if (!reason.empty()) refuse(path, reason);
  return f;
}

LoadedCheckpoint read_rank_share(const std::string& path, std::size_t rank,
                                 const RankManifest& manifest, const CheckpointExpect& expect) {
  const ShareEntry& named = manifest.shares.at(rank);
  std::string file = share_path(path, rank);
  ShareEntry found;
  const auto same = [&](const std::string& p) {
    return read_share_entry(p, found) && found.bytes == named.bytes &&
           found.checksum == named.checksum;
  };
  if (!same(file)) {
    const std::string next = share_next_path(path, rank);
    if (!same(next)) {
      refuse(path, "its share " + shown_name(file) + " is missing or not the one it names");
    }
    file = next;
  }
  // The share's rows stand for their keys (see share_cut).
  std::vector<std::uint64_t> rows(manifest.rows);
  std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  CheckpointExpect share = expect;
  share.keys = &rows;
  LoadedCheckpoint loaded = read_checkpoint(file, share);
  if (loaded.cut.result.rank != named.pivots || loaded.cut.result.pivot_nonzeros != named.entries ||
      loaded.cut.result.processed_columns != manifest.cut.result.processed_columns) {
    refuse(path, "its share " + shown_name(file) + " is out of step with it");
  }
  return loaded;
}

LoadedCheckpoint read_rank_checkpoint(const std::string& path, const CheckpointExpect& expect) {
  const RankManifest manifest = read_rank_manifest(path, expect);
  const std::vector<std::uint64_t>& keys = *expect.keys;
  LoadedCheckpoint merged;
  merged.cut = manifest.cut;
  merged.store = make_dense_pivot_store(manifest.rows);
  // Every share's pivots by their leading row, then copied into one store in column order.
  std::vector<LoadedCheckpoint> shares;
  for (std::size_t r = 0; r < manifest.shares.size(); ++r) {
    shares.push_back(read_rank_share(path, r, manifest, expect));
  }
  std::vector<std::uint32_t> share_of(manifest.rows, kNoPivot);
  for (std::size_t r = 0; r < shares.size(); ++r) {
    const DensePivotStore& s = shares[r].store;
    for (std::size_t p = 0; p < s.pivots.size(); ++p) {
      share_of[s.pivots[p].first_row] = static_cast<std::uint32_t>(r);
    }
  }
  const std::vector<std::uint64_t>& order = manifest.cut.result.pivot_rows_in_column_order;
  for (std::size_t p = 0; p < order.size(); ++p) {
    const auto at = std::lower_bound(keys.begin(), keys.end(), order[p]);
    const auto row = static_cast<std::uint32_t>(at - keys.begin());
    if (at == keys.end() || *at != order[p] || share_of[row] == kNoPivot ||
        merged.store.pivot_of[row] != kNoPivot) {
      refuse(path, "pivot " + std::to_string(p) + " is in none of its shares");
    }
    const DensePivotStore& s = shares[share_of[row]].store;
    publish_pivot(merged.store, copy_pivot(merged.store.arena, s.pivots[s.pivot_of[row]]));
  }
  return merged;
}

void check_resume_file(const std::string& path, const CheckpointExpect& expect) {
  if (is_rank_manifest(path)) {
    CheckpointExpect header = expect;
    header.keys = nullptr;
    (void)read_rank_manifest(path, header);
    return;
  }
  check_checkpoint_header(path, expect);
  const std::string damaged = check_checkpoint_file(path);
  if (!damaged.empty()) refuse(path, damaged);
}

LoadedCheckpoint read_resume_file(const std::string& path, const CheckpointExpect& expect,
                                  bool across_ranks) {
  if (!is_rank_manifest(path)) return read_checkpoint(path, expect);
  if (!across_ranks) return read_rank_checkpoint(path, expect);
  LoadedCheckpoint loaded;
  loaded.cut = read_rank_manifest(path, expect).cut;
  return loaded;
}

}  // namespace conirank
