/*
 * Writes the manifest of a walk across ranks and reads it back with its shares, as the cut alone
 * or merged into one store. Reading goes in layers: decode tests the bytes against themselves,
 * read_rank_manifest against the case, read_rank_share ties a share's file to its entry by size
 * and checksum, and read_rank_checkpoint puts the pivots back in column order. The manifest names
 * pivot rows by key and the shares by dense row number, so the merge translates between them
 * through the ascending keys.
 */
#include "rank/checkpoint/rank_shares.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "rank/checkpoint/checkpoint_files.hpp"
#include "rank/checkpoint/section_codec.hpp"
#include "rank/checkpoint/walk_counts.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

// The first 16 bytes of a manifest: not those of a checkpoint of one process, nor of any text.
constexpr char kManifestMagic[16] = {'C', 'O', 'N', 'I', 'R', 'A', 'N',  'K',
                                     '-', 'R', 'A', 'N', 'K', 'S', '\n', '\x1a'};
constexpr std::uint32_t kManifestFormat = 1;
constexpr std::size_t kMaxIdentity = 256;
// Caps the reducers and the shares a manifest may claim, at 1048576 each.
constexpr std::uint64_t kMaxRanks = 1u << 20;

// The order of the puts is the format, and decode reads in the same order. Two arrays go out
// without a length of their own: the pivot rows must number r.rank and the hosts f.reducers, or
// every later field would be read from the wrong place.
std::vector<std::uint8_t> encode(const RankManifest& f) {
  const WalkCut& cut = f.cut;
  const RankResult& r = cut.result;
  SectionWriter w;
  w.put_bytes(kManifestMagic, sizeof kManifestMagic);
  w.put_u32(kManifestFormat);
  put_case(w, cut.m, cut.t, cut.limits);
  w.put_u64(f.rows);
  w.put_u32(static_cast<std::uint32_t>(f.binary.version.size()));
  w.put_bytes(f.binary.version.data(), f.binary.version.size());
  w.put_u32(static_cast<std::uint32_t>(f.binary.commit.size()));
  w.put_bytes(f.binary.commit.data(), f.binary.commit.size());
  put_walk_counts(w, cut);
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
  // Comes last, as the checksum covers just the bytes put before it.
  w.seal();
  return w.bytes;
}

// The manifest in bytes, or the reason it is not one (the checks that need no case).
std::string decode(const std::vector<std::uint8_t>& bytes, RankManifest& f) {
  if (bytes.size() < sizeof kManifestMagic ||
      std::memcmp(bytes.data(), kManifestMagic, sizeof kManifestMagic) != 0) {
    return "not a checkpoint of ranks";
  }
  // Behind the magic there must be room for the format (4 bytes) and the checksum (8), so 28 bytes
  // is the least. This also keeps the size less 8 below from wrapping.
  if (bytes.size() < sizeof kManifestMagic + 12) {
    return "cut short: " + std::to_string(bytes.size()) + " bytes";
  }
  // The reader stops short of the checksum, so no field can be taken from it.
  SectionReader r{bytes.data(), bytes.size() - 8};
  r.at = sizeof kManifestMagic;
  // Read ahead of the checksum test, so a manifest of another format is reported as that and not
  // as damaged.
  const std::uint32_t format = r.u32();
  if (format != kManifestFormat) {
    return "format version " + std::to_string(format) + ", this program reads version " +
           std::to_string(kManifestFormat);
  }
  if (!is_sealed(bytes.data(), bytes.size())) return "checksum mismatch (damaged or cut short)";
  WalkCut& cut = f.cut;
  RankResult& res = cut.result;
  get_case(r, cut.m, cut.t, cut.limits);
  f.rows = r.u64();
  const std::uint32_t version_bytes = r.u32();
  if (version_bytes > kMaxIdentity) return "damaged";
  f.binary.version = r.text(version_bytes);
  const std::uint32_t commit_bytes = r.u32();
  if (commit_bytes > kMaxIdentity) return "damaged";
  f.binary.commit = r.text(commit_bytes);
  const WalkCodes codes = get_walk_counts(r, cut);
  const std::uint64_t layers = r.u64();
  // Layer counts and pivot keys take 8 bytes each, so the room left is counted in such words. For
  // m = 7 there must be 7 / 3 + 1 = 3 layers, and with rank 5 at least 8 words, or 64 bytes, must
  // follow. The sign of m needs its own test, since -1 / 3 + 1 gives 1 as well.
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
  // Dividing the bytes left, instead of multiplying the count read, keeps a huge count from
  // wrapping past the test.
  if (r.overrun || f.reducers > kMaxRanks || bounds > (r.n - r.at) / 4) return "counts out of step";
  f.bounds.resize(bounds);
  for (std::uint32_t& b : f.bounds) b = r.u32();
  // The hosts follow the bounds, so their room can be measured only now that the bounds are read.
  if (f.reducers > (r.n - r.at) / 4) return "counts out of step";
  f.hosts.resize(f.reducers);
  for (std::int32_t& h : f.hosts) h = r.i32();
  const std::uint64_t shares = r.u64();
  // An entry is four 8-byte numbers, so 100 bytes left allow at most 3 shares.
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
  // Each pivot belongs to one share, so the shares must add up to the walk: with 3 and 4 pivots in
  // two shares, the rank must be 7. The stored entries add up to pivot_nonzeros in the same way.
  std::uint64_t pivots = 0;
  std::uint64_t entries = 0;
  for (const ShareEntry& s : f.shares) {
    pivots += s.pivots;
    entries += s.entries;
  }
  if (!walk_counts_sound(cut, codes) || pivots != res.rank || entries != res.pivot_nonzeros) {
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

// Takes the walk-wide fields from the cut and the pivot count, entries and rows from the share.
// Fields are copied one by one, so a field added to RankResult keeps its default in a share until
// it is copied here too.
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
  // Counted before the move below empties rows.
  r.rank = rows.size();
  r.pivot_nonzeros = entries;
  r.pivot_rows_in_column_order = std::move(rows);
  return share;
}

// Reads three numbers at their places in the file and computes no checksum, so a match shows which
// checkpoint this is, not that its sections are whole; read_checkpoint tests that. The entries
// field is left as it was.
bool read_share_entry(const std::string& path, ShareEntry& entry) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The header's size at byte 20, its checksum in its last 8 bytes (checkpoint.cpp's layout).
  std::uint32_t header = 0;
  if (!read_whole_at(fd, &header, 4, 20)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The checksum is read at header - 8, which must lie inside the file: a header of 100 bytes has
  // it in bytes 92 to 99.
  if (header < 16 || header > size) return false;
  std::uint64_t pivots = 0;
  if (!read_whole_at(fd, &pivots, 8, 64) || !read_whole_at(fd, &entry.checksum, 8, header - 8))
    return false;
  entry.bytes = size;
  entry.pivots = pivots;
  return true;
}

// A file that cannot be opened or is shorter than the magic gives false, so the resume functions
// below hand it to the reader for one process, which reports what is wrong.
bool is_rank_manifest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FileCloser closer{fd};
  char head[sizeof kManifestMagic];
  return read_whole_at(fd, head, sizeof head, 0) &&
         std::memcmp(head, kManifestMagic, sizeof head) == 0;
}

std::string write_rank_manifest(const std::string& path, const RankManifest& manifest) {
  const std::string shown = shown_name(path);
  const auto fail = [&](const std::string& reason) {
    return "checkpoint not written: " + shown + ": " + reason;
  };
  // The whole manifest is kept in memory, so the copy read back can be compared byte for byte. On
  // each early return below, the destructor of file removes the temporary.
  const std::vector<std::uint8_t> bytes = encode(manifest);
  PartialFile file(path);
  if (std::string reason = file.create(); !reason.empty()) return fail(reason);
  if (!write_whole(file.fd(), bytes.data(), bytes.size())) {
    return fail(system_reason("cannot write " + shown_name(file.temporary())));
  }
  if (std::string reason = file.flush(); !reason.empty()) return fail(reason);
  std::vector<std::uint8_t> back;
  const std::string unread = read_whole_file(file.temporary(), back);
  if (!unread.empty()) return fail("read back: " + unread);
  if (back != bytes) return fail("read back: not as written");
  if (std::string reason = file.name(); !reason.empty()) return fail(reason);
  return "";
}

RankManifest read_rank_manifest(const std::string& path, const CheckpointExpect& expect) {
  std::vector<std::uint8_t> bytes;
  std::string reason = read_whole_file(path, bytes);
  RankManifest f;
  if (reason.empty()) reason = decode(bytes, f);
  // Each check runs only while reason is empty, so the refusal names the first thing wrong, and f
  // is compared with the case only once it decoded in full.
  if (reason.empty()) reason = resume_mismatch(f.binary, f.cut.m, f.cut.t, f.cut.limits, expect);
  if (reason.empty() && expect.keys && f.rows != expect.keys->size()) {
    reason = "numbers " + std::to_string(f.rows) + " rows, the case numbers " +
             std::to_string(expect.keys->size());
  }
  if (!reason.empty()) refuse_checkpoint(path, reason);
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
  // The manifest is named before its shares are, so a writer stopped in between leaves the new
  // share under its .next name and perhaps an older one under the final name. Size and checksum
  // decide which of the two belongs to this manifest.
  if (!same(file)) {
    const std::string next = share_next_path(path, rank);
    if (!same(next)) {
      refuse_checkpoint(path,
                        "its share " + shown_name(file) + " is missing or not the one it names");
    }
    file = next;
  }
  // The share's rows stand for their keys (see share_cut).
  std::vector<std::uint64_t> rows(manifest.rows);
  // With the keys 0, 1, 2 and so on, each key equals its position, so a share's row 17 is found as
  // dense row 17.
  std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  CheckpointExpect share = expect;
  share.keys = &rows;
  LoadedCheckpoint loaded = read_checkpoint(file, share);
  if (loaded.cut.result.rank != named.pivots || loaded.cut.result.pivot_nonzeros != named.entries ||
      loaded.cut.result.processed_columns != manifest.cut.result.processed_columns) {
    refuse_checkpoint(path, "its share " + shown_name(file) + " is out of step with it");
  }
  return loaded;
}

LoadedCheckpoint read_rank_checkpoint(const std::string& path, const CheckpointExpect& expect) {
  const RankManifest manifest = read_rank_manifest(path, expect);
  // The keys must be given here, although read_rank_manifest takes a null pointer for them.
  const std::vector<std::uint64_t>& keys = *expect.keys;
  LoadedCheckpoint merged;
  merged.cut = manifest.cut;
  merged.store = make_dense_pivot_store(manifest.rows);
  // Every share's pivots by their leading row, then copied into one store in column order.
  std::vector<LoadedCheckpoint> shares;
  for (std::size_t r = 0; r < manifest.shares.size(); ++r) {
    shares.push_back(read_rank_share(path, r, manifest, expect));
  }
  // For each dense row, the share whose pivot leads there, with kNoPivot for none. Were two shares
  // to lead with one row, they would cover fewer rows than the rank, and the loop below would
  // refuse the pivot left without a share.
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
    // The order of the tests matters: a key beyond the last gives a row past the end of share_of.
    // The last test refuses a key listed twice, whose row already has its pivot in the merged
    // store.
    if (at == keys.end() || *at != order[p] || share_of[row] == kNoPivot ||
        merged.store.pivot_of[row] != kNoPivot) {
      refuse_checkpoint(path, "pivot " + std::to_string(p) + " is in none of its shares");
    }
    const DensePivotStore& s = shares[share_of[row]].store;
    // Copied into the merged store's arena, as the shares end with this function. Publishing in
    // the order of p gives the pivots their column order again.
    publish_pivot(merged.store, copy_pivot(merged.store.arena, s.pivots[s.pivot_of[row]]));
  }
  return merged;
}

void check_resume_file(const std::string& path, const CheckpointExpect& expect) {
  if (is_rank_manifest(path)) {
    CheckpointExpect header = expect;
    // Without keys the row count is not compared, so this can run before the rows are numbered.
    // The shares are not opened here.
    header.keys = nullptr;
    (void)read_rank_manifest(path, header);
    return;
  }
  check_checkpoint_header(path, expect);
  const std::string damaged = check_checkpoint_file(path);
  if (!damaged.empty()) refuse_checkpoint(path, damaged);
}

LoadedCheckpoint read_resume_file(const std::string& path, const CheckpointExpect& expect,
                                  bool across_ranks) {
  if (!is_rank_manifest(path)) return read_checkpoint(path, expect);
  if (!across_ranks) return read_rank_checkpoint(path, expect);
  // The store stays empty and no share is opened: each rank reads its own through read_rank_share.
  LoadedCheckpoint loaded;
  loaded.cut = read_rank_manifest(path, expect).cut;
  return loaded;
}

}  // namespace conirank
