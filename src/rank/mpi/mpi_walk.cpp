// The entry points of the walk across MPI ranks (see mpi_walk.hpp), and what every rank builds
// for each walk: the driver and the reducing workers themselves are in mpi_driver and
// mpi_rank_engine, their messages in mpi_messages.
#include "rank/mpi/mpi_walk.hpp"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "rank/mpi/mpi_blocks.hpp"
#include "rank/mpi/mpi_checkpoint.hpp"
#include "rank/mpi/mpi_driver.hpp"
#include "rank/mpi/mpi_failure.hpp"
#include "rank/mpi/mpi_measures.hpp"
#include "rank/mpi/mpi_messages.hpp"
#include "rank/mpi/mpi_rank_engine.hpp"
#include "rank/mpi/mpi_workers.hpp"
#include "rank/outputs/checkpoint_signals.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

using namespace mpi_detail;

namespace {

bool g_walk_open = false;
std::vector<RankReport> g_reports;

// Blocks per rank: more spread the pivots more evenly over the ranks; each costs a column one
// more message on its way.
constexpr std::size_t kBlocksPerRank = 16;

// Everything a walk's workers share on one rank, kept in one place: when the walk fails on the
// driver, the rank's other threads are left running until the job is aborted, and all of it
// must stay.
// The reserve (see hold_reserve), held from before the communicators are made: a set-up that
// fails for want of memory hands it back, so that its report has room.
struct ReserveHeld {
  ReserveHeld() { hold_reserve(); }
};

struct WalkParts {
  ReserveHeld reserve;
  WalkCommand command;
  int threads;  // this rank's reducing threads
  Workers workers;
  Blocks blocks;
  RankStore store;

  // Collective: every rank builds its parts in the same steps, from its main thread, after
  // the command has come.
  explicit WalkParts(const WalkCommand& c)
      : command(c),
        threads(rank_threads(c.threads, world_rank())),
        workers(agree_workers()),
        store(c.rows) {
    blocks.reducers = workers.reducers();
    blocks.bounds.assign(walk_block_count(world_size(), blocks.reducers) + 1, 0);
    if (world_rank() == 0) blocks.bounds = rank_row_blocks(c.rows, blocks.count());
    MPI_Bcast(blocks.bounds.data(), static_cast<int>(blocks.bounds.size()), MPI_UINT32_T, 0,
              MPI_COMM_WORLD);
  }
};

// A walk's set-up that failed on a rank other than 0, whose driver waits in a collective step
// this rank will not take: reported in one ERROR line naming the rank, and the job ended with
// status 1.
[[noreturn]] void end_job_on_set_up_failure(int rank, const char* what) {
  release_reserve();
  const std::string line = "ERROR rank " + std::to_string(rank) + ": " + what + "\n";
  std::cerr << line << std::flush;
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::_Exit(1);
}

// Rank 0's plan of a walk's checkpoints from the walk's cuts. The names are passed on as given:
// the launcher starts every rank in its own working folder. A checkpoint of one process is not
// resumed across ranks.
CheckpointPlan checkpoint_plan(const DenseCase& dense, const Limits& limits, WalkCuts* cuts,
                               const StepRecord* record) {
  CheckpointPlan plan;
  if (!cuts) return plan;
  const CheckpointSettings& settings = cuts->settings();
  // The steps reach rank 0 only at the walk's end: no cut could keep them.
  if (record) {
    throw std::runtime_error(
        "--export-dependencies takes no checkpoints across MPI ranks: run it without "
        "--checkpoint and --resume, or with conirank");
  }
  if (cuts->keeps()) plan.path = settings.path;
  if (cuts->resume() && !settings.resume_path.empty()) {
    if (!is_rank_manifest(settings.resume_path)) {
      throw CheckpointRefused("checkpoint refused: " + shown_name(settings.resume_path) +
                              ": a checkpoint of one process, resumed by conirank, not across "
                              "ranks");
    }
    plan.resume_path = settings.resume_path;
  }
  plan.binary = settings.binary;
  plan.m = dense.m;
  plan.t = dense.t;
  plan.limits = limits;
  return plan;
}

}  // namespace

std::size_t walk_block_count(int ranks, std::size_t reducers) {
  const std::size_t wanted = kBlocksPerRank * static_cast<std::size_t>(std::max(ranks, 1));
  const std::size_t per = std::max<std::size_t>(reducers, 1);
  return (wanted + per - 1) / per * per;
}

std::vector<std::uint32_t> rank_row_blocks(std::uint64_t rows, std::size_t count) {
  // The pivot entries led by the rows fall off about linearly from the first row to the last
  // (a pivot led by row r spans rows r and after): blocks of equal shares of that line are
  // short at the front and long at the back, bound b ending at the fraction
  // 1 - sqrt(1 - b / count) of the rows.
  count = std::max<std::size_t>(count, 1);
  std::vector<std::uint32_t> bounds(count + 1);
  for (std::size_t b = 0; b <= count; ++b) {
    const double share = static_cast<double>(b) / static_cast<double>(count);
    const double x = 1.0 - std::sqrt(1.0 - share);
    bounds[b] = static_cast<std::uint32_t>(
        std::min<double>(static_cast<double>(rows), std::floor(x * static_cast<double>(rows))));
  }
  bounds[0] = 0;
  bounds[count] = static_cast<std::uint32_t>(rows);
  for (std::size_t b = 1; b <= count; ++b) bounds[b] = std::max(bounds[b], bounds[b - 1]);
  return bounds;
}

bool mpi_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                    Clock::time_point case_start, unsigned threads, RankResult& result,
                    ReductionStats* stats, StepRecord* record, WalkCuts* cuts) {
  if (world_size() < 2) {
    // One process walks on its own, from a store it holds: not from the shares of ranks.
    if (cuts && cuts->resume() && is_rank_manifest(cuts->settings().resume_path)) {
      throw CheckpointRefused("checkpoint refused: " + shown_name(cuts->settings().resume_path) +
                              ": written by ranks, this job has one: resume it with as many "
                              "ranks as wrote it, or with conirank");
    }
    return false;
  }
  const CheckpointPlan mine = checkpoint_plan(dense, limits, cuts, record);
  WalkCommand command{1, dense.index->keys.size(), limits.max_support, threads,
                      record ? std::uint64_t{1} : std::uint64_t{0}};
  g_walk_open = true;
  MPI_Bcast(&command, sizeof command, MPI_BYTE, 0, MPI_COMM_WORLD);
  std::unique_ptr<WalkParts> parts;
  try {
    parts = std::make_unique<WalkParts>(command);
  } catch (...) {
    release_reserve();
    throw;
  }
  const CheckpointPlan plan = agree_checkpoint_plan(mine);
  if (!plan.resume_path.empty()) {
    const std::string refused =
        load_rank_shares(plan, &dense.index->keys, parts->blocks, parts->workers, parts->store);
    if (!refused.empty()) {
      // Every rank has left the walk before it began.
      g_walk_open = false;
      throw CheckpointRefused(refused);
    }
  }
  std::unique_ptr<RankCutWriter> writer;
  if (!plan.path.empty()) {
    writer = std::make_unique<RankCutWriter>(plan, parts->blocks, parts->workers, parts->store);
    cuts->cut_writer = [w = writer.get()](const WalkCut& cut) { return w->write(cut); };
  }
  std::unique_ptr<Driver> driver;
  std::thread reducer;
  // Set by the reducing worker's thread as it ends (which, left behind, may be after this walk).
  const auto reducer_done = std::make_shared<std::atomic<bool>>(false);
  try {
    // Rank 0's reducing worker, on a thread of its own beside the driver.
    if (const std::size_t self = parts->workers.of_rank(0); self != 0) {
      try {
        reducer = std::thread([&p = *parts, self, reducer_done] {
          reduce_or_report(p.command, p.blocks, p.workers, self, p.store, p.threads);
          reducer_done->store(true);
        });
      } catch (const std::system_error&) {
        throw std::runtime_error("cannot start a thread");
      }
    }
    driver = std::make_unique<Driver>(dense, limits, progress, case_start, result, parts->blocks,
                                      parts->workers, parts->store, cuts);
    if (record) driver->record_steps();
    driver->run();
    if (writer) {
      cuts->cut_writer = nullptr;
      writer->end();
    }
    if (reducer.joinable()) reducer.join();
    if (record) driver->fill_record(*record);
  } catch (...) {
    if (cuts) cuts->cut_writer = nullptr;
    // Room for what MPI still has to do on this rank, rank 0's reducing worker's sends too.
    release_reserve();
    // The threads that read the case's tables end before the tables do. The job will be
    // aborted: rank 0's reducing worker, still in the walk (on memory of its own), and MPI's
    // sends keep what they use.
    if (driver) driver->stop_threads();
    // Rank 0's reducing worker leaves the walk too, so that no thread but the one that aborts
    // the job calls MPI (whose own allocations may be what fails); one held up in MPI is left.
    abandon_walk();
    for (int ms = 0; reducer.joinable() && !reducer_done->load() && ms < 10000; ++ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (reducer.joinable()) {
      if (reducer_done->load()) {
        reducer.join();
      } else {
        reducer.detach();
      }
    }
    (void)parts.release();
    (void)driver.release();
    throw;
  }
  if (stats) stats->add(driver->stats());
  g_reports = driver->reports();
  g_walk_open = false;
  return true;
}

void mpi_serve_walks() {
  const int rank = world_rank();
  while (true) {
    WalkCommand command;
    MPI_Bcast(&command, sizeof command, MPI_BYTE, 0, MPI_COMM_WORLD);
    if (command.walk == 0) return;
    std::unique_ptr<WalkParts> parts;
    try {
      parts = std::make_unique<WalkParts>(command);
    } catch (const std::exception& e) {
      end_job_on_set_up_failure(rank, e.what());
    }
    const CheckpointPlan plan = agree_checkpoint_plan(CheckpointPlan{});
    if (!plan.resume_path.empty() &&
        !load_rank_shares(plan, nullptr, parts->blocks, parts->workers, parts->store).empty()) {
      continue;  // refused: rank 0 reports it, and no walk begins
    }
    // While the walk keeps checkpoints, the launcher's SIGTERM waits for rank 0's cut.
    if (!plan.path.empty()) arm_checkpoint_cuts();
    {
      ShareService service(plan, parts->store);
      reduce_or_report(parts->command, parts->blocks, parts->workers, parts->workers.of_rank(rank),
                       parts->store, parts->threads);
    }
    // A SIGTERM held for the cut ends this rank once the walk's last cut is written.
    if (!plan.path.empty() && disarm_checkpoint_cuts() == CheckpointRequest::end) {
      end_by_requested_signal();
    }
  }
}

void mpi_end_walks() {
  WalkCommand command;
  MPI_Bcast(&command, sizeof command, MPI_BYTE, 0, MPI_COMM_WORLD);
}

bool mpi_walk_unfinished() { return g_walk_open; }

const std::vector<RankReport>& mpi_last_walk_reports() { return g_reports; }

std::string rank_report_table(const std::vector<RankReport>& reports) {
  std::ostringstream out;
  out << "worker rank thread blocks rows pivots pivot_entries pivot_bytes columns steps bytes_sent "
         "messages_sent peak_resident_kib busy_ms waiting_ms assembly_ms\n";
  for (std::size_t r = 0; r < reports.size(); ++r) {
    const RankReport& p = reports[r];
    out << r << ' ' << p.rank << ' ' << p.thread << ' ' << p.blocks << ' ' << p.rows << ' '
        << p.pivots << ' ' << p.pivot_entries << ' ' << p.pivot_bytes << ' ' << p.columns << ' '
        << p.steps << ' ' << p.bytes_sent << ' ' << p.messages_sent << ' ' << p.peak_resident_kib
        << ' ' << p.busy_ns / 1000000 << ' ' << p.waiting_ns / 1000000 << ' '
        << p.assembly_ns / 1000000 << '\n';
  }
  return out.str();
}

}  // namespace conirank
