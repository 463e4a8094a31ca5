// The checkpoints of the walk across MPI ranks: at a cut the driver takes (a commit in walk
// order), every rank writes its share of the pivot store beside rank 0's file, and rank 0 the
// manifest that names them (rank_shares.hpp); a resumed walk loads each rank's pivots from the
// shares before it starts.
//
// The ranks talk about checkpoints on a communicator of their own, apart from the walk's
// messages: rank 0's driver asks, on each other rank a thread of its own answers (it polls,
// sleeping between looks, and reads only published pivots). A cut runs in two steps: each rank
// writes its share as FILE.rankN.next, checked; once all are written rank 0 names the manifest
// FILE, then each rank names its share FILE.rankN. A rank that cannot write its share leaves
// every older file as it was; a process killed between the manifest and the shares' names
// leaves a manifest whose shares are the .next files, which the reader takes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "rank/checkpoint/checkpoint.hpp"
#include "rank/checkpoint/rank_shares.hpp"
#include "rank/mpi/mpi_blocks.hpp"
#include "rank/mpi/mpi_rank_engine.hpp"
#include "rank/mpi/mpi_workers.hpp"

namespace conirank::mpi_detail {

// What every rank needs to know of a walk's checkpoints, from rank 0.
struct CheckpointPlan {
  std::string path;         // the checkpoints' FILE; empty: none kept
  std::string resume_path;  // the checkpoint resumed from; empty: none
  BinaryIdentity binary;
  std::int32_t m = 0;
  std::int32_t t = 0;
  Limits limits;  // the walk's limits
};

// Collective, from every rank's main thread once a walk's parts are made: rank 0's plan, on
// every rank (the others pass an empty one).
CheckpointPlan agree_checkpoint_plan(const CheckpointPlan& mine);

// Collective when the plan resumes: each rank stores its pivots of the checkpoint (its own
// share when the ranks and blocks are those it was written with, else the pivots of its blocks
// from every share) and rank 0 checks that the ranks hold every pivot of the walk. keys: the
// row keys (rank 0; null elsewhere). Returns, on every rank, an empty string or the text of the
// ERROR line (a CheckpointRefused text): the walk is then not begun. Fewer ranks than the
// checkpoint's are refused.
std::string load_rank_shares(const CheckpointPlan& plan, const std::vector<std::uint64_t>* keys,
                             const Blocks& blocks, const Workers& workers, RankStore& store);

// On a rank other than 0 while a walk that keeps checkpoints runs: the thread that writes and
// names this rank's shares when rank 0 asks, until rank 0 says the walk has ended (or the walk
// is given up on this rank).
class ShareService {
 public:
  ShareService(const CheckpointPlan& plan, RankStore& store);
  ~ShareService();
  ShareService(const ShareService&) = delete;
  ShareService& operator=(const ShareService&) = delete;

 private:
  void serve();
  const CheckpointPlan& plan_;
  RankStore& store_;
  std::thread thread_;
};

// On rank 0: the checkpoints of a walk that keeps them.
class RankCutWriter {
 public:
  RankCutWriter(const CheckpointPlan& plan, const Blocks& blocks, const Workers& workers,
                RankStore& store);

  // Writes the checkpoint of cut (the pivots of its columns are published on their ranks):
  // every share, then the manifest, then the shares' names. Returns the text of a NOTE line
  // when it is not written (the older checkpoint then stays whole), else an empty string.
  std::string write(const WalkCut& cut);

  // The walk has ended: every rank's ShareService ends. Called once, after the last write.
  void end();

 private:
  const CheckpointPlan& plan_;
  RankManifest layout_;  // the blocks and their ranks, filled in for each manifest
  RankStore& store_;
  std::uint64_t generation_ = 0;
  bool ended_ = false;
};

// The pivots of store whose columns lie before cut, as a store of their spans (the windows
// stay where they are) with their dense rows and entries: what a share holds.
struct ShareView {
  DensePivotStore store;
  std::vector<std::uint64_t> rows;
  std::uint64_t entries = 0;
};
ShareView share_view(RankStore& store, std::uint64_t cut);

}  // namespace conirank::mpi_detail
