/*
 * Saves the elimination steps of a checkpoint's columns in a sealed file beside it, and loads them
 * back. The writer gathers the header in a SectionWriter, then streams it and the record's arrays
 * through one running Checksum, whose value goes last. The reader loads the whole file, checks the
 * magic and the seal, and takes the same fields in the same order, so a change of layout has to be
 * made on both sides. Write failures come back as text, except a lack of memory, which is thrown;
 * read failures go through refuse_checkpoint, and the code after each such call relies on its not
 * returning.
 */
#include "rank/checkpoint/step_file.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "rank/checkpoint/checkpoint_files.hpp"
#include "rank/checkpoint/section_codec.hpp"
#include "rank/outputs/certificate.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

// Exactly 16 characters with no terminating zero, so sizeof gives the length on disk.
constexpr char kStepMagic[16] = {'C', 'O', 'N', 'I', 'R', 'A', 'N',  'K',
                                 '-', 'S', 'T', 'E', 'P', 'S', '\n', '\x1a'};
constexpr std::uint32_t kStepFormat = 1;
// The longest version or commit text, in bytes, that the reader accepts.
constexpr std::size_t kMaxIdentity = 256;

}  // namespace

std::string step_file_path(const std::string& checkpoint_path) {
  return checkpoint_path + ".steps";
}

// The file: the magic, format (u32), m, t (i32), columns, step bytes (u64), the lengths of the
// version and the commit (u32) and their texts; then per column the end of its steps (u64), its
// kind (u8) and its pivot's leading row (u32), each list whole; the steps; and the XXH3 64-bit
// hash of every byte before it (u64).
std::string write_step_file(const std::string& checkpoint_path, std::int32_t m, std::int32_t t,
                            const StepRecord& record, std::uint64_t columns,
                            const BinaryIdentity& binary) {
  const std::string path = step_file_path(checkpoint_path);
  // Only ends is measured here; kinds and leads must hold at least columns entries too, since n of
  // each are read below.
  if (!record.rows || record.ends.size() < columns) {
    return "checkpoint not written: " + shown_name(path) +
           ": the steps of the cut are not recorded";
  }
  const std::size_t n = static_cast<std::size_t>(columns);
  // Each end is the offset just past its column's steps, so the last kept end is the byte count:
  // ends 5, 5, 12 with columns = 2 give 5 bytes.
  const std::uint64_t step_bytes = n == 0 ? 0 : record.ends[n - 1];
  SectionWriter head;
  head.put_bytes(kStepMagic, sizeof kStepMagic);
  head.put_u32(kStepFormat);
  head.put_i32(m);
  head.put_i32(t);
  head.put_u64(columns);
  head.put_u64(step_bytes);
  head.put_u32(static_cast<std::uint32_t>(binary.version.size()));
  head.put_u32(static_cast<std::uint32_t>(binary.commit.size()));
  head.put_bytes(binary.version.data(), binary.version.size());
  head.put_bytes(binary.commit.data(), binary.commit.size());
  try {
    write_file_atomically_streamed(
        path,
        [&](const TextSink& sink) {
          Checksum sum;
          // The header and the lists go through put, so the hash covers just what the file
          // receives; the hash itself goes straight to sink.
          const auto put = [&](const void* p, std::size_t bytes) {
            sum.add(p, bytes);
            sink(std::string_view(static_cast<const char*>(p), bytes));
          };
          put(head.bytes.data(), head.bytes.size());
          put(record.ends.data(), n * sizeof(std::uint64_t));
          put(record.kinds.data(), n);
          put(record.leads.data(), n * sizeof(std::uint32_t));
          put(record.steps.data(), static_cast<std::size_t>(step_bytes));
          const std::uint64_t value = sum.value();
          sink(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
        },
        "cannot write ");
  } catch (const std::bad_alloc&) {
    // bad_alloc is a std::exception too, so this handler has to come first to keep it from
    // becoming a note.
    throw;
  } catch (const std::exception& e) {
    return "checkpoint not written: " + shown_name(path) + ": " + e.what();
  }
  return "";
}

StepRecord read_step_file(const std::string& checkpoint_path, std::int32_t m, std::int32_t t,
                          std::uint64_t columns, const BinaryIdentity& binary) {
  const std::string path = step_file_path(checkpoint_path);
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse_checkpoint(path, system_reason("cannot open"));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  if (in.bad()) refuse_checkpoint(path, "cannot read");
  // At least 24 bytes, the magic and the seal, which also keeps the size minus 8 below from
  // wrapping.
  if (bytes.size() < sizeof kStepMagic + 8 ||
      std::memcmp(bytes.data(), kStepMagic, sizeof kStepMagic) != 0) {
    refuse_checkpoint(path, "not a steps file");
  }
  if (!is_sealed(bytes.data(), bytes.size())) refuse_checkpoint(path, "checksum mismatch");
  // Starts after the magic and stops before the seal, so r.n - r.at counts only the bytes of the
  // fields still to come.
  SectionReader r{bytes.data(), bytes.size() - 8, sizeof kStepMagic};
  if (r.u32() != kStepFormat) refuse_checkpoint(path, "of another format");
  const std::int32_t fm = r.i32(), ft = r.i32();
  const std::uint64_t have = r.u64(), step_bytes = r.u64();
  const std::uint32_t version_bytes = r.u32(), commit_bytes = r.u32();
  // Bounded before text() allocates strings of these lengths.
  if (version_bytes > kMaxIdentity || commit_bytes > kMaxIdentity) {
    refuse_checkpoint(path, "damaged");
  }
  const BinaryIdentity wrote{r.text(version_bytes), r.text(commit_bytes)};
  if (wrote.version != binary.version || wrote.commit != binary.commit) {
    refuse_checkpoint(path, "written by another build of the program");
  }
  if (fm != m || ft != t) refuse_checkpoint(path, "of another case");
  const std::uint64_t rest = r.n - r.at;
  // Each column takes 13 bytes in the lists: 8 for its end, 1 for its kind, 4 for its lead.
  // Dividing first keeps 13 * have from overflowing. With rest = 100, have = 7 leaves 9 bytes of
  // steps, and have = 8 is refused.
  if (have > rest / 13 || step_bytes != rest - 13 * have) refuse_checkpoint(path, "damaged");
  if (have < columns) refuse_checkpoint(path, "holds fewer columns than the checkpoint's cut");
  const std::size_t all = static_cast<std::size_t>(have);
  const std::size_t n = static_cast<std::size_t>(columns);
  // The test above proved that the lists fit in the file, so these sizes are bounded and the takes
  // cannot overrun.
  std::vector<std::uint64_t> ends(all);
  std::vector<std::uint8_t> kinds(all);
  std::vector<std::uint32_t> leads(all);
  r.take(ends.data(), all * sizeof(std::uint64_t));
  r.take(kinds.data(), all);
  r.take(leads.data(), all * sizeof(std::uint32_t));
  std::uint64_t last = 0;
  for (const std::uint64_t end : ends) {
    // Ends may repeat, for a column without steps, but not fall: 5, 5, 12 passes and 5, 3 does
    // not. This keeps the slice of steps below within the file.
    if (end < last || end > step_bytes) refuse_checkpoint(path, "damaged");
    last = end;
  }
  StepRecord record;
  record.rows = true;
  record.ends.assign(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(n));
  record.kinds.assign(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(n));
  record.leads.assign(leads.begin(), leads.begin() + static_cast<std::ptrdiff_t>(n));
  const std::size_t kept = n == 0 ? 0 : static_cast<std::size_t>(record.ends[n - 1]);
  // After the three lists r.at is the offset of the first step byte; the steps of columns past the
  // cut are dropped.
  record.steps.assign(bytes.data() + r.at, bytes.data() + r.at + kept);
  return record;
}

}  // namespace conirank
