// The checkpoint of a walk across MPI ranks: every rank's share of the pivot store as a
// checkpoint file of its own (FILE.rankN, the format of checkpoint.hpp), and rank 0's FILE, a
// manifest that holds the walk at the cut and names every share with its size and checksum.
// docs/checkpoint.md ("Across MPI ranks") gives the format.
//
// A share holds the pivots of one rank whose columns lie before the cut. The ranks other than
// 0 do not number the rows by their keys, so a share's pivot rows section holds each pivot's
// dense row instead of its key (read back with the row numbers as the keys); its walk section
// is the cut's, with the share's own pivot count and entries. Nothing here calls MPI: the
// one-process conirank reads the same files to resume a walk of ranks in one store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rank/checkpoint/checkpoint.hpp"

namespace conirank {

// One share as the manifest names it.
struct ShareEntry {
  std::uint64_t bytes = 0;     // the size of the share's file
  std::uint64_t checksum = 0;  // its header's checksum, which covers every section's
  std::uint64_t pivots = 0;
  std::uint64_t entries = 0;
};

// What rank 0's file holds: the walk at the cut, the row blocks the pivots were dealt by, and
// the shares, by rank.
struct RankManifest {
  WalkCut cut;
  std::uint64_t rows = 0;  // the case's dense rows
  BinaryIdentity binary;
  std::uint64_t reducers = 0;         // the reducing workers the blocks were dealt to
  std::vector<std::uint32_t> bounds;  // the row blocks' bounds
  std::vector<std::int32_t> hosts;    // the rank that kept each reducing worker's blocks
  std::vector<ShareEntry> shares;     // by rank
};

// The name of rank's share beside the manifest at path: path.rankN.
std::string share_path(const std::string& path, std::size_t rank);
// Where a share is written before the manifest that names it is: path.rankN.next.
std::string share_next_path(const std::string& path, std::size_t rank);

// The WalkCut of a share: cut with only the share's pivots (their dense rows as their keys).
WalkCut share_cut(const WalkCut& cut, std::vector<std::uint64_t> rows, std::uint64_t entries);

// The size and checksum of the checkpoint file at path as a manifest names it; false when it
// cannot be read or is not a checkpoint.
bool read_share_entry(const std::string& path, ShareEntry& entry);

// Whether the file at path starts as a manifest of ranks does.
bool is_rank_manifest(const std::string& path);

// Writes manifest as the file path: a temporary path.partial, flushed, read back and checked,
// then named path. Returns the text of a NOTE line when it cannot ("checkpoint not written:
// FILE: REASON"), path then untouched; an empty string when written.
std::string write_rank_manifest(const std::string& path, const RankManifest& manifest);

// Reads the manifest at path, refusing it (CheckpointRefused, "checkpoint refused: FILE:
// REASON") when it is not one, is damaged or cut short, or does not fit expect (program, case,
// limits, rows: the checks of read_checkpoint). expect.keys may be null: the rows are then
// not checked.
RankManifest read_rank_manifest(const std::string& path, const CheckpointExpect& expect);

// The share of the rank at path as the manifest names it, checked and read: share_path, or
// share_next_path where a writer stopped between naming the manifest and its shares. rows are
// the case's rows. Refuses a share that is not the one named, or fails read_checkpoint.
LoadedCheckpoint read_rank_share(const std::string& path, std::size_t rank,
                                 const RankManifest& manifest, const CheckpointExpect& expect);

// The whole checkpoint of ranks at path read into one store, as read_checkpoint reads the
// checkpoint of one process: the pivots of every share, in column order.
LoadedCheckpoint read_rank_checkpoint(const std::string& path, const CheckpointExpect& expect);

// The checks before a resume spends the build, for either kind of checkpoint: a checkpoint of
// one process (check_checkpoint_header, then check_checkpoint_file) or a manifest of ranks
// (read_rank_manifest; expect.keys is not read). Refuses as they do.
void check_resume_file(const std::string& path, const CheckpointExpect& expect);

// The checkpoint at path read for a resume: read_checkpoint for a checkpoint of one process; for
// a manifest of ranks, read_rank_checkpoint, or with across_ranks (the walk across ranks, whose
// ranks read their shares themselves) the manifest's cut alone, with an empty store.
LoadedCheckpoint read_resume_file(const std::string& path, const CheckpointExpect& expect,
                                  bool across_ranks);

}  // namespace conirank
