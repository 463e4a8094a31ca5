// The checkpoint of a dense walk: the state the rest of the walk needs at a cut in walk order
// (every column before the cut committed, none after), as a file of its own, written whole or
// not at all, and read back only when every check passes. docs/checkpoint.md gives the format.
//
// What a checkpoint holds: the case and its limits, the walk's result after the committed
// columns (every count of the RESULT line and the certificate, both fingerprint folds, the
// pivot rows in column order, the layer counts), the PROGRESS lines so far, the seconds so far,
// and the pivot store: the spans of the stored pivots with their windows (the row-to-pivot
// table is the leading row of each span, rebuilt on reading). The factor tables and the row
// numbering are not in it: they follow from (m, t) and are built again on resume.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "rank/kernels/dense_store.hpp"
#include "rank/kernels/rank_result.hpp"

namespace conirank {

// The version of the checkpoint format this program writes and reads.
inline constexpr std::uint32_t kCheckpointFormat = 1;

// The program that wrote a checkpoint, or that reads one: a checkpoint resumes only in the
// build it came from, since another build may walk to other results. The cli passes its
// kVersion and kGitCommit.
struct BinaryIdentity {
  std::string version;  // the project version, "1.0.0"
  std::string commit;   // the abbreviated git commit; empty outside a git checkout
};

// The walk at a cut: everything but the pivot store and what (m, t) rebuilds.
struct WalkCut {
  std::int32_t m = 0;  // the case
  std::int32_t t = 0;
  Limits limits;                     // the limits the walk ran under
  std::uint64_t progress_lines = 0;  // PROGRESS lines the walk printed up to the cut
  double seconds = 0;                // seconds since the case start, at the cut
  // The result after the committed columns, processed_columns the walk position of the next
  // column; both fingerprint folds as they stand after the last committed column. completed,
  // stop_reason and refused_pivot_entries say whether a limit stopped the walk there: after
  // the pivot guard or the support limit the counts and folds stop before the column that went
  // over (a resume under larger limits walks it again); after the clock they include the
  // column that spent the budget. completed and an empty stop_reason for a cut the walk went
  // on from.
  RankResult result;
};

// Where a checkpoint must fit to be resumed: the case, the dense row keys that the build of
// (m, t) numbered, the limits of the run that resumes (none smaller than the checkpoint's) and
// the program.
struct CheckpointExpect {
  std::int32_t m = 0;
  std::int32_t t = 0;
  const std::vector<std::uint64_t>* keys = nullptr;  // the row keys, ascending; must be given
  Limits limits;
  BinaryIdentity binary;
};

// A refused checkpoint: what() is the text of the one ERROR line, "checkpoint refused: FILE:
// REASON" (FILE shown as shown_name shows it). The reasons are listed in docs/checkpoint.md.
struct CheckpointRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What write_checkpoint did: written, with the bytes of the file, or not, with the text of the
// NOTE line ("checkpoint not written: FILE: REASON"); a checkpoint already at the path then
// stays as it was.
struct CheckpointWrite {
  bool written = false;
  std::uint64_t bytes = 0;  // the size of the checkpoint (written or meant)
  std::string note;         // empty when written
};

// Knobs of the writer, for the tests of a full disk.
struct CheckpointWriteOptions {
  // The free bytes the writer takes the disk to have; 0 asks the file system (statvfs).
  std::uint64_t assumed_free_bytes = 0;
};

// The bytes a checkpoint of cut and store takes (see write_checkpoint).
std::uint64_t checkpoint_bytes(const WalkCut& cut, const DensePivotStore& store,
                               const BinaryIdentity& binary);

// The pivots of the cut are the store's first cut.result.rank, published before the call; only
// they and their windows are read, never the store's count or its row-to-pivot table, so the
// thread that publishes pivots may store more meanwhile (as the walk on several threads does
// once the cut is committed).
//
// Writes cut and store as the checkpoint path: checks the free room of path's folder, writes a
// temporary file beside it in large sequential blocks, flushes it to disk, reads it back and
// checks every checksum, and only then names it path (replacing the older checkpoint) and
// flushes the folder. A process killed at any moment leaves path as the older checkpoint or
// the new one, each whole; a failure leaves path untouched and no temporary behind. The store
// is only read. Throws nothing for a write that fails (see CheckpointWrite); a failed
// allocation propagates.
CheckpointWrite write_checkpoint(const std::string& path, const WalkCut& cut,
                                 const DensePivotStore& store, const BinaryIdentity& binary,
                                 const CheckpointWriteOptions& options = {});

// Reads the file at path as far as its header and section checksums and returns the reason it
// is not a whole checkpoint, or an empty string. Reads the file once, in blocks, allocating
// only a block.
std::string check_checkpoint_file(const std::string& path);

// The cut and the pivot store of a checkpoint, as read.
struct LoadedCheckpoint {
  WalkCut cut;
  DensePivotStore store;  // with room for a pivot on every row, as make_dense_pivot_store
};

// Reads the checkpoint at path for a resume as expect describes, refusing it (CheckpointRefused)
// when it is not a checkpoint, is cut short or longer than its header says, fails a checksum,
// is of another format, program or case, numbers other rows, was written under larger limits
// than expect's, or holds a state no walk could reach (a count out of step with another, a
// window outside the rows). Nothing is allocated before the sizes it needs are checked against
// the file's size and the case's rows; nothing but the file is touched.
LoadedCheckpoint read_checkpoint(const std::string& path, const CheckpointExpect& expect);

// Reads only the header of the checkpoint at path and refuses it as read_checkpoint does for
// its magic, format, header checksum, program, case and limits (expect.keys is not read): the
// quick check before the build of the case's tables.
void check_checkpoint_header(const std::string& path, const CheckpointExpect& expect);

// The name of the temporary file write_checkpoint writes before it names it path.
std::string checkpoint_temporary(const std::string& path);

}  // namespace conirank
