#include "rank/checkpoint/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "columns/row_index.hpp"
#include "rank/checkpoint/checkpoint_files.hpp"
#include "rank/checkpoint/section_codec.hpp"
#include "rank/checkpoint/walk_counts.hpp"
#include "rank/outputs/output_file.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

// The first 16 bytes of every checkpoint: a name no certificate (a JSON text) or other file of
// the program starts with, a line feed and a Ctrl-Z that show a mangled transfer.
constexpr char kMagic[16] = {'C', 'O', 'N', 'I', 'R', 'A',  'N',  'K',
                             '-', 'C', 'K', 'P', 'T', '\r', '\n', '\x1a'};

// The sections of a checkpoint, in file order, each right after the one before.
enum Section : std::uint32_t { kWalk = 0, kPivotRows = 1, kSpans = 2, kWindows = 3, kSections = 4 };
constexpr const char* kSectionNames[kSections] = {"walk", "pivot rows", "spans", "windows"};

constexpr std::size_t kFixedHeader = 112;                  // the header up to the section table
constexpr std::size_t kSectionEntry = 32;                  // id, zero, offset, bytes, checksum
constexpr std::size_t kMaxIdentity = 256;                  // longest version or commit text kept
constexpr std::size_t kWalkFixed = 13 * 8;                 // the walk section before its layers
constexpr std::size_t kSpanRecord = 6 * 4;                 // a span's six 32-bit fields
constexpr std::size_t kBlock = std::size_t{8} << 20;       // bytes per write gathered
constexpr std::size_t kCheckBlock = std::size_t{1} << 20;  // bytes per read of a check: in cache

std::size_t header_bytes(std::size_t version, std::size_t commit) {
  return (kFixedHeader + kSections * kSectionEntry + version + commit + 7) / 8 * 8 + 8;
}

// Everything the header says.
struct Header {
  std::uint32_t format = 0;
  std::uint64_t header_bytes = 0;
  std::int32_t m = 0;
  std::int32_t t = 0;
  Limits limits;
  std::uint64_t rows = 0;
  std::uint64_t pivots = 0;
  std::uint64_t window_bytes = 0;
  std::uint64_t columns = 0;     // the walk position of the cut
  std::uint64_t file_bytes = 0;  // the whole file
  BinaryIdentity binary;
  std::uint64_t offset[kSections] = {};
  std::uint64_t bytes[kSections] = {};
  std::uint64_t checksum[kSections] = {};
};

std::size_t layers_of(std::int32_t m) { return static_cast<std::size_t>(m / 3) + 1; }

// The sizes of the sections of a checkpoint with these counts.
void section_sizes(std::int32_t m, std::uint64_t pivots, std::uint64_t window_bytes,
                   std::uint64_t* bytes) {
  bytes[kWalk] = kWalkFixed + 8 * layers_of(m);
  bytes[kPivotRows] = 8 * pivots;
  bytes[kSpans] = kSpanRecord * pivots;
  bytes[kWindows] = window_bytes;
}

// The pivots of the cut: the store's first rank (it may hold more, stored after the cut).
std::size_t cut_pivots(const WalkCut& cut) { return static_cast<std::size_t>(cut.result.rank); }

std::uint64_t total_window_bytes(const DensePivotStore& store, std::size_t pivots) {
  std::uint64_t total = 0;
  for (std::size_t p = 0; p < pivots; ++p) total += store.pivots[p].bytes;
  return total;
}

std::vector<std::uint8_t> encode_header(const Header& h) {
  SectionWriter w;
  w.put_bytes(kMagic, sizeof kMagic);
  w.put_u32(h.format);
  w.put_u32(static_cast<std::uint32_t>(h.header_bytes));
  put_case(w, h.m, h.t, h.limits);
  w.put_u64(h.rows);
  w.put_u64(h.pivots);
  w.put_u64(h.window_bytes);
  w.put_u64(h.columns);
  w.put_u32(static_cast<std::uint32_t>(h.binary.version.size()));
  w.put_u32(static_cast<std::uint32_t>(h.binary.commit.size()));
  w.put_u64(h.file_bytes);
  w.put_u32(kSections);
  w.put_u32(0);
  for (std::uint32_t s = 0; s < kSections; ++s) {
    w.put_u32(s);
    w.put_u32(0);
    w.put_u64(h.offset[s]);
    w.put_u64(h.bytes[s]);
    w.put_u64(h.checksum[s]);
  }
  w.put_bytes(h.binary.version.data(), h.binary.version.size());
  w.put_bytes(h.binary.commit.data(), h.binary.commit.size());
  w.pad8();
  w.seal();
  return w.bytes;
}

std::vector<std::uint8_t> encode_walk(const WalkCut& cut) {
  SectionWriter w;
  put_walk_counts(w, cut);
  w.pad8();
  for (std::int64_t c : cut.result.layer_columns) w.put_i64(c);
  return w.bytes;
}

// The file's sequential writes: small pieces gathered in a buffer, large ones written as they
// are; each section's checksum taken on the way.
class BlockWriter {
 public:
  BlockWriter() : buffer_(new std::uint8_t[kBlock]) {}

  void attach(int fd) { fd_ = fd; }
  void begin_section() { sum_.reset(); }
  std::uint64_t end_section() const { return sum_.value(); }

  // Adds n bytes at p to the file and to the section's checksum; false on a failed write.
  bool put(const std::uint8_t* p, std::size_t n, bool hashed = true) {
    if (n == 0) return true;
    if (hashed) sum_.add(p, n);
    if (n >= kBlock / 2) return flush() && write_whole(fd_, p, n);
    if (n > kBlock - filled_ && !flush()) return false;
    std::memcpy(buffer_.get() + filled_, p, n);
    filled_ += n;
    return true;
  }
  bool flush() {
    const bool ok = write_whole(fd_, buffer_.get(), filled_);
    filled_ = 0;
    return ok;
  }

 private:
  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t filled_ = 0;
  Checksum sum_;
};

// Reads and checks the header at fd (a file of file_size bytes): its magic, format, size,
// checksum and section table. Returns the reason it fails, or an empty string.
std::string read_header(int fd, std::uint64_t file_size, Header& h) {
  std::uint8_t fixed[kFixedHeader];
  const std::size_t head =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, sizeof kMagic));
  if (!read_whole_at(fd, fixed, head, 0)) return system_reason("cannot read");
  if (head == 0 || std::memcmp(fixed, kMagic, head) != 0) return "not a checkpoint";
  if (file_size < kFixedHeader) {
    return "cut short: " + std::to_string(file_size) + " bytes, shorter than its header";
  }
  if (!read_whole_at(fd, fixed, kFixedHeader, 0)) return system_reason("cannot read");
  SectionReader r{fixed, kFixedHeader};
  r.at = sizeof kMagic;
  h.format = r.u32();
  if (h.format != kCheckpointFormat) {
    return "format version " + std::to_string(h.format) + ", this program reads version " +
           std::to_string(kCheckpointFormat);
  }
  h.header_bytes = r.u32();
  get_case(r, h.m, h.t, h.limits);
  h.rows = r.u64();
  h.pivots = r.u64();
  h.window_bytes = r.u64();
  h.columns = r.u64();
  const std::uint32_t version_bytes = r.u32();
  const std::uint32_t commit_bytes = r.u32();
  h.file_bytes = r.u64();
  const std::uint32_t sections = r.u32();
  r.u32();
  if (version_bytes > kMaxIdentity || commit_bytes > kMaxIdentity || sections != kSections ||
      h.header_bytes != header_bytes(version_bytes, commit_bytes)) {
    return "header damaged";
  }
  if (file_size < h.header_bytes) {
    return "cut short: " + std::to_string(file_size) + " bytes, shorter than its header";
  }
  std::vector<std::uint8_t> whole(h.header_bytes);
  if (!read_whole_at(fd, whole.data(), whole.size(), 0)) return system_reason("cannot read");
  if (!is_sealed(whole.data(), whole.size())) return "header checksum mismatch";
  SectionReader t{whole.data(), whole.size() - 8};
  t.at = kFixedHeader;
  for (std::uint32_t s = 0; s < kSections; ++s) {
    if (t.u32() != s || t.u32() != 0) return "header damaged";
    h.offset[s] = t.u64();
    h.bytes[s] = t.u64();
    h.checksum[s] = t.u64();
  }
  h.binary.version = t.text(version_bytes);
  h.binary.commit = t.text(commit_bytes);
  // The sections follow one another from the end of the header, sized as the counts say.
  if (h.pivots > h.rows || h.rows > kMaxDenseRows || h.window_bytes > h.file_bytes) {
    return "header damaged";
  }
  std::uint64_t sizes[kSections];
  section_sizes(h.m, h.pivots, h.window_bytes, sizes);
  std::uint64_t at = h.header_bytes;
  for (std::uint32_t s = 0; s < kSections; ++s) {
    if (h.offset[s] != at || h.bytes[s] != sizes[s]) return "header damaged";
    at += sizes[s];
  }
  if (at != h.file_bytes) return "header damaged";
  if (file_size < h.file_bytes) {
    return "cut short: " + std::to_string(file_size) + " bytes of " + std::to_string(h.file_bytes);
  }
  if (file_size > h.file_bytes) {
    return std::to_string(file_size) + " bytes, longer than the " + std::to_string(h.file_bytes) +
           " its header says";
  }
  return "";
}

// The reason the header does not fit expect: another program, case or larger limits.
std::string header_mismatch(const Header& h, const CheckpointExpect& expect) {
  return resume_mismatch(h.binary, h.m, h.t, h.limits, expect);
}

// Opens path for reading and reads its header; the reason on a failure.
std::string open_checkpoint(const std::string& path, int& fd, Header& h) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_reason("cannot open");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_reason("cannot read");
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return read_header(fd, static_cast<std::uint64_t>(st.st_size), h);
}

// Reads section s of h whole into out (already sized) and checks its checksum.
std::string read_section(int fd, const Header& h, std::uint32_t s, std::uint8_t* out) {
  if (!read_whole_at(fd, out, h.bytes[s], h.offset[s])) return system_reason("cannot read");
  if (checksum_of(out, h.bytes[s]) != h.checksum[s]) {
    return std::string("section ") + kSectionNames[s] + ": checksum mismatch";
  }
  return "";
}

std::uint32_t le32(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// Whether the windows of P, read by the layout of window_kernels.hpp, stay inside the bytes of
// P and inside the rows and halves of an accumulator of the given half and rows, and agree with
// P's entry count, leading, second and last rows, with the coefficient 1 on the leading row:
// what the reductions rely on when they subtract it (a leading coefficient other than 1 would
// never clear the leading row, a wrong second row would skip a nonzero one).
bool span_is_sound(const PivotSpan& P, std::uint32_t half, std::uint64_t rows) {
  const std::uint64_t W = P.windows;
  if (W == 0 || P.size == 0 || W > P.size || P.bytes < 5 * W) return false;
  if (P.first_row >= rows || P.last_row >= rows) return false;
  const std::uint64_t codes_end = P.bytes - 5 * W;
  const std::uint8_t* const masks = P.data + codes_end;
  const std::uint8_t* const gaps = masks + 4 * W;
  const AccumulatorLayout layout{half};
  const std::uint64_t lead_position = acc_position(layout, P.first_row);
  std::uint64_t codes = 0;  // the place in the codes
  std::uint64_t end = 0;    // the end of the window before
  std::uint64_t entries = 0;
  std::uint64_t lowest = kNoRow, second = kNoRow, high = 0;  // over every entry
  bool lead_is_one = false;
  for (std::uint64_t w = 0; w < W; w += 2) {
    const std::uint64_t group = W - w < 2 ? 1 : 2;
    std::uint64_t gap[2] = {};
    for (std::uint64_t i = 0; i < group; ++i) {
      gap[i] = gaps[w + i];
      if (gap[i] == kLongGap) {
        if (codes + 4 > codes_end) return false;
        gap[i] = le32(P.data + codes);
        codes += 4;
      }
    }
    std::uint64_t n = 0;  // codes of the pair so far
    for (std::uint64_t i = 0; i < group; ++i) {
      const std::uint32_t mask = le32(masks + 4 * (w + i));
      if ((mask & 1) == 0) return false;
      const std::uint64_t start = end + gap[i];
      const std::uint64_t last = start + 31 - static_cast<std::uint64_t>(std::countl_zero(mask));
      // The window's 32 positions lie in one half, its entries on rows of the case.
      const std::uint64_t half_end = start < half ? half : 2 * std::uint64_t{half};
      if (start + kWindowSlots > half_end) return false;
      const std::uint32_t last_row = acc_row(layout, static_cast<std::uint32_t>(last));
      if (last_row >= rows) return false;
      // The window's two smallest rows are its first two slots.
      const std::uint32_t rest = mask & (mask - 1);
      const std::uint64_t first_two[2] = {
          acc_row(layout, static_cast<std::uint32_t>(start)),
          rest ? acc_row(layout, static_cast<std::uint32_t>(start + std::countr_zero(rest)))
               : std::uint64_t{kNoRow}};
      for (std::uint64_t r : first_two) {
        if (r < lowest) {
          second = lowest;
          lowest = r;
        } else if (r < second) {
          second = r;
        }
      }
      high = std::max<std::uint64_t>(high, last_row);
      if (start == lead_position) {
        const std::uint64_t bit = 2 * n;  // the leading row's code: 0 for the coefficient 1
        if (codes + bit / 8 >= codes_end) return false;
        lead_is_one = (P.data[codes + bit / 8] >> (bit % 8) & 3) == 0;
      }
      n += static_cast<std::uint64_t>(std::popcount(mask));
      end = start + kWindowSlots;
    }
    entries += n;
    codes += group_code_bytes(static_cast<std::uint32_t>(n));
    if (codes > codes_end) return false;
  }
  return codes == codes_end && entries == P.size && lowest == P.first_row &&
         second == P.second_row && high == P.last_row && lead_is_one;
}

}  // namespace

std::string checkpoint_temporary(const std::string& path) { return path + ".partial"; }

std::uint64_t checkpoint_bytes(const WalkCut& cut, const DensePivotStore& store,
                               const BinaryIdentity& binary) {
  std::uint64_t sizes[kSections];
  section_sizes(cut.m, cut_pivots(cut), total_window_bytes(store, cut_pivots(cut)), sizes);
  std::uint64_t total = header_bytes(binary.version.size(), binary.commit.size());
  for (std::uint64_t s : sizes) total += s;
  return total;
}

CheckpointWrite write_checkpoint(const std::string& path, const WalkCut& cut,
                                 const DensePivotStore& store, const BinaryIdentity& binary,
                                 const CheckpointWriteOptions& options) {
  CheckpointWrite out;
  const std::string shown = shown_name(path);
  const auto fail = [&](const std::string& reason) {
    out.written = false;
    out.note = "checkpoint not written: " + shown + ": " + reason;
    return out;
  };
  if (binary.version.size() > kMaxIdentity || binary.commit.size() > kMaxIdentity) {
    return fail("the program's version text is too long");
  }
  const std::size_t pivots = cut_pivots(cut);
  if (cut.result.pivot_rows_in_column_order.size() != pivots || pivots > store.pivots.capacity() ||
      cut.result.layer_columns.size() != layers_of(cut.m)) {
    return fail("the walk's counts are out of step with its store");
  }
  Header h;
  h.format = kCheckpointFormat;
  h.header_bytes = header_bytes(binary.version.size(), binary.commit.size());
  h.m = cut.m;
  h.t = cut.t;
  h.limits = cut.limits;
  h.rows = store.pivot_of.size();
  h.pivots = pivots;
  h.window_bytes = total_window_bytes(store, pivots);
  h.columns = cut.result.processed_columns;
  h.binary = binary;
  section_sizes(cut.m, h.pivots, h.window_bytes, h.bytes);
  std::uint64_t at = h.header_bytes;
  for (std::uint32_t s = 0; s < kSections; ++s) {
    h.offset[s] = at;
    at += h.bytes[s];
  }
  h.file_bytes = at;
  out.bytes = at;

  // What the writing needs in memory, had before the file is begun.
  BlockWriter w;
  const std::vector<std::uint8_t> blank(h.header_bytes, 0);
  const std::vector<std::uint8_t> walk = encode_walk(cut);

  // The free room first (a temporary a killed writer left is removed, so that its room counts):
  // a checkpoint that cannot fit is not begun.
  PartialFile file(path);
  ::unlink(file.temporary().c_str());
  std::uint64_t free_bytes = options.assumed_free_bytes;
  if (free_bytes == 0) {
    struct statvfs fs {};
    if (::statvfs(directory_of(path).c_str(), &fs) != 0) {
      return fail(system_reason("cannot read the folder"));
    }
    free_bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  }
  if (free_bytes < h.file_bytes) {
    return fail("needs " + std::to_string(h.file_bytes) + " bytes, the disk has " +
                std::to_string(free_bytes) + " free");
  }

  // From here on a failure, or a failed allocation (the read-back's), removes the temporary.
  if (std::string reason = file.create(); !reason.empty()) return fail(reason);
  const std::string cannot_write = "cannot write " + shown_name(file.temporary());
  {
    w.attach(file.fd());
    // The header last, once the checksums are known: its place first holds zeros.
    bool ok = w.put(blank.data(), blank.size(), false);
    w.begin_section();
    ok = ok && w.put(walk.data(), walk.size());
    h.checksum[kWalk] = w.end_section();
    const std::vector<std::uint64_t>& rows = cut.result.pivot_rows_in_column_order;
    w.begin_section();
    ok = ok && w.put(reinterpret_cast<const std::uint8_t*>(rows.data()), 8 * rows.size());
    h.checksum[kPivotRows] = w.end_section();
    w.begin_section();
    for (std::size_t p = 0; ok && p < pivots; ++p) {
      const PivotSpan& P = store.pivots[p];
      const std::uint32_t fields[6] = {P.windows,  P.size,       P.first_row,
                                       P.last_row, P.second_row, P.bytes};
      ok = w.put(reinterpret_cast<const std::uint8_t*>(fields), sizeof fields);
    }
    h.checksum[kSpans] = w.end_section();
    // The windows as runs of consecutive spans: the pivots of an arena lie one after another.
    w.begin_section();
    const std::uint8_t* run = nullptr;
    std::size_t run_bytes = 0;
    for (std::size_t p = 0; ok && p < pivots; ++p) {
      const PivotSpan& P = store.pivots[p];
      if (run && run + run_bytes == P.data) {
        run_bytes += P.bytes;
        continue;
      }
      if (run) ok = w.put(run, run_bytes);
      run = P.data;
      run_bytes = P.bytes;
    }
    if (ok && run) ok = w.put(run, run_bytes);
    h.checksum[kWindows] = w.end_section();
    ok = ok && w.flush();
    if (!ok) return fail(system_reason(cannot_write));
  }
  const std::vector<std::uint8_t> header = encode_header(h);
  if (::pwrite(file.fd(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return fail(system_reason(cannot_write));
  }
  if (std::string reason = file.flush(); !reason.empty()) return fail(reason);
  // Read back and checked before it takes the older checkpoint's name.
  const std::string damaged = check_checkpoint_file(file.temporary());
  if (!damaged.empty()) return fail("read back: " + damaged);
  if (std::string reason = file.name(); !reason.empty()) return fail(reason);
  out.written = true;
  return out;
}

std::string check_checkpoint_file(const std::string& path) {
  int fd = -1;
  Header h;
  std::string reason = open_checkpoint(path, fd, h);
  FileCloser closer{fd};
  if (!reason.empty()) return reason;
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kCheckBlock]);
  Checksum sum;
  for (std::uint32_t s = 0; s < kSections && reason.empty(); ++s) {
    sum.reset();
    for (std::uint64_t done = 0; done < h.bytes[s];) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kCheckBlock, h.bytes[s] - done));
      if (!read_whole_at(fd, block.get(), n, h.offset[s] + done)) {
        reason = system_reason("cannot read");
        break;
      }
      sum.add(block.get(), n);
      done += n;
    }
    if (reason.empty() && sum.value() != h.checksum[s]) {
      reason = std::string("section ") + kSectionNames[s] + ": checksum mismatch";
    }
  }
  return reason;
}

void check_checkpoint_header(const std::string& path, const CheckpointExpect& expect) {
  int fd = -1;
  Header h;
  std::string reason = open_checkpoint(path, fd, h);
  FileCloser closer{fd};
  if (reason.empty()) reason = header_mismatch(h, expect);
  if (!reason.empty()) refuse_checkpoint(path, reason);
}

LoadedCheckpoint read_checkpoint(const std::string& path, const CheckpointExpect& expect) {
  int fd = -1;
  Header h;
  std::string reason = open_checkpoint(path, fd, h);
  FileCloser closer{fd};
  if (reason.empty()) reason = header_mismatch(h, expect);
  if (reason.empty() && (!expect.keys || h.rows != expect.keys->size())) {
    reason = "numbers " + std::to_string(h.rows) + " rows, the case numbers " +
             std::to_string(expect.keys ? expect.keys->size() : 0);
  }
  if (!reason.empty()) refuse_checkpoint(path, reason);
  const std::vector<std::uint64_t>& keys = *expect.keys;

  // The walk section.
  LoadedCheckpoint loaded;
  WalkCut& cut = loaded.cut;
  RankResult& r = cut.result;
  cut.m = h.m;
  cut.t = h.t;
  cut.limits = h.limits;
  std::vector<std::uint8_t> walk(h.bytes[kWalk]);
  reason = read_section(fd, h, kWalk, walk.data());
  if (!reason.empty()) refuse_checkpoint(path, reason);
  SectionReader w{walk.data(), walk.size()};
  const WalkCodes codes = get_walk_counts(w, cut);
  w.at = kWalkFixed;
  r.layer_columns.resize(layers_of(h.m));
  for (std::int64_t& c : r.layer_columns) c = w.i64();
  if (!w.whole() || !walk_counts_sound(cut, codes) || r.processed_columns != h.columns ||
      r.rank != h.pivots || r.peak_support > h.rows) {
    refuse_checkpoint(path, "section walk: counts out of step");
  }

  // The pivot rows in column order.
  r.pivot_rows_in_column_order.resize(h.pivots);
  reason = read_section(fd, h, kPivotRows,
                        reinterpret_cast<std::uint8_t*>(r.pivot_rows_in_column_order.data()));
  if (!reason.empty()) refuse_checkpoint(path, reason);

  // The spans, then the windows in one arena, then each span checked against its windows and
  // the rows, and published.
  std::vector<std::uint8_t> spans(h.bytes[kSpans]);
  reason = read_section(fd, h, kSpans, spans.data());
  if (!reason.empty()) refuse_checkpoint(path, reason);
  std::uint64_t window_sum = 0;
  std::uint64_t entry_sum = 0;
  for (std::uint64_t p = 0; p < h.pivots; ++p) {
    window_sum += le32(spans.data() + kSpanRecord * p + 20);
    entry_sum += le32(spans.data() + kSpanRecord * p + 4);
  }
  if (window_sum != h.window_bytes || entry_sum != r.pivot_nonzeros) {
    refuse_checkpoint(path, "section spans: out of step with the walk");
  }
  loaded.store = make_dense_pivot_store(h.rows);
  DensePivotStore& store = loaded.store;
  std::uint8_t* base = nullptr;
  if (h.window_bytes > 0) {
    std::size_t size = 0;
    store.arena.arenas.push_back(make_window_arena(h.window_bytes, size));
    base = store.arena.arenas.back().get();
    std::memset(base + h.window_bytes, 0, kSpanSlack);
    store.arena.next = base + h.window_bytes;
    store.arena.room = size - kSpanSlack - h.window_bytes;
    reason = read_section(fd, h, kWindows, base);
    if (!reason.empty()) refuse_checkpoint(path, reason);
  }
  std::uint64_t offset = 0;
  for (std::uint64_t p = 0; p < h.pivots; ++p) {
    const std::uint8_t* at = spans.data() + kSpanRecord * p;
    PivotSpan P;
    P.windows = le32(at);
    P.size = le32(at + 4);
    P.first_row = le32(at + 8);
    P.last_row = le32(at + 12);
    P.second_row = le32(at + 16);
    P.bytes = le32(at + 20);
    P.data = base + offset;
    offset += P.bytes;
    if (!span_is_sound(P, store.layout.half, h.rows)) {
      refuse_checkpoint(
          path, "section windows: pivot " + std::to_string(p) + " is not a pivot of the rows");
    }
    if (store.pivot_of[P.first_row] != kNoPivot) {
      refuse_checkpoint(path, "section spans: two pivots lead row " + std::to_string(P.first_row));
    }
    if (keys[P.first_row] != r.pivot_rows_in_column_order[p]) {
      refuse_checkpoint(path,
                        "section pivot rows: pivot " + std::to_string(p) + " leads another row");
    }
    publish_pivot(store, P);
  }
  return loaded;
}

}  // namespace conirank
