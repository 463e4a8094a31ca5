// The nonblocking sends of the walk across MPI ranks (Outbox), and the sends of a column and of
// the end of a block through it.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "rank/mpi/mpi_blocks.hpp"
#include "rank/mpi/mpi_messages.hpp"
#include "rank/mpi/mpi_walk.hpp"
#include "rank/mpi/mpi_workers.hpp"

namespace conirank::mpi_detail {

// Messages on their way out, each kept until MPI is done with its bytes, and spent buffers
// kept for the next messages.
class Outbox {
 public:
  explicit Outbox(const Workers& workers) : workers_(workers), headers_(workers.count()) {}

  std::vector<std::uint8_t> buffer() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  // Sends bytes to worker to, after the headers waiting for it, so that the two keep their
  // order.
  void send(std::vector<std::uint8_t> bytes, std::size_t to, int tag, RankReport& report) {
    flush_headers(to, report);
    post(std::move(bytes), to, tag, report, false);
  }

  // Sends a column's windows to worker to apart from its header (tag by column).
  void send_windows(std::vector<std::uint8_t> bytes, std::size_t to, int tag, RankReport& report) {
    post(std::move(bytes), to, tag, report, true);
  }

  // Queues a column header for worker to: headers go out together, a batch at a time, so that a
  // column skipping many blocks costs each a few bytes, not a message.
  void send_header(const ColumnHeader& h, std::size_t to, RankReport& report) {
    std::vector<std::uint8_t>& batch = headers_[static_cast<std::size_t>(to)];
    const PassingHeader p = passing_part(h);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&p);
    batch.insert(batch.end(), bytes, bytes + sizeof p);
    if (batch.size() >= kBatchBytes) flush_headers(to, report);
  }

  void flush_headers(std::size_t to, RankReport& report) {
    std::vector<std::uint8_t>& batch = headers_[to];
    if (batch.empty()) return;
    std::vector<std::uint8_t> bytes = buffer();
    bytes.swap(batch);
    batch.clear();
    post(std::move(bytes), to, kTagHeaders, report, false);
  }

  // Sends every queued header: before a worker waits, so that no header waits with it.
  void flush_all_headers(RankReport& report) {
    for (std::size_t to = 0; to < headers_.size(); ++to) flush_headers(to, report);
  }

  void post(std::vector<std::uint8_t> bytes, std::size_t to, int tag, RankReport& report,
            bool windows) {
    report.bytes_sent += bytes.size();
    report.messages_sent += 1;
    count_kind(bytes.size(), windows ? kTagColumn : tag, report);
    if (workers_.places[to].rank == static_cast<int>(report.rank)) {
      report.own_rank_bytes += bytes.size();
    }
    pending_.push_back(Pending{MPI_REQUEST_NULL, std::move(bytes)});
    Pending& p = pending_.back();
    MPI_Isend(p.bytes.data(), static_cast<int>(p.bytes.size()), MPI_BYTE, workers_.places[to].rank,
              tag, windows ? workers_.window_comm(to) : workers_.comm(to), &p.request);
    reclaim();
  }

  // Takes back the buffers of the messages MPI is done with, from the oldest on.
  void reclaim() {
    while (!pending_.empty()) {
      int done = 0;
      MPI_Test(&pending_.front().request, &done, MPI_STATUS_IGNORE);
      if (!done) return;
      // Kept at their size: growing one again fills only the new room.
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(pending_.front().bytes));
      pending_.pop_front();
    }
  }

  void wait_all() {
    for (Pending& p : pending_) MPI_Wait(&p.request, MPI_STATUS_IGNORE);
    pending_.clear();
  }

 private:
  static void count_kind(std::size_t bytes, int tag, RankReport& report) {
    if (tag == kTagColumn) {
      report.column_bytes += bytes;
      report.column_messages += 1;
    } else if (tag == kTagHeaders) {
      report.header_bytes += bytes;
      report.header_messages += 1;
    } else if (tag == kTagOutcome) {
      report.outcome_bytes += bytes;
      report.outcome_messages += 1;
    }
  }

  static constexpr std::size_t kSpareBuffers = 64;
  static constexpr std::size_t kBatchBytes = 64 * sizeof(PassingHeader);
  struct Pending {
    MPI_Request request;
    std::vector<std::uint8_t> bytes;
  };
  const Workers& workers_;
  std::deque<Pending> pending_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::vector<std::uint8_t>> headers_;  // by worker, waiting to go
};

// Sends a column packed by Stage::pack_column on its way: whole to the worker of its block when
// its leading row is there, else its windows straight to the worker of that row's block and its
// header to its block's.
void send_packed_column(std::vector<std::uint8_t> bytes, const Blocks& blocks, Outbox& out,
                        RankReport& report);

// Tells the worker of block b that no more columns come for it, and whether the walk stopped.
void send_end(std::size_t b, bool stopped, const Blocks& blocks, Outbox& out, RankReport& report);

}  // namespace conirank::mpi_detail
