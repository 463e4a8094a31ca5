// The messages of the walk across MPI ranks: their tags and headers, and how they are received
// and read.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace conirank::mpi_detail {

// Message tags. Between two workers messages arrive in the order they were sent, whatever the
// tag, since every receive here takes any tag (MPI keeps the order of one thread's messages to
// one receiver on one communicator, and each worker receives on a communicator of its own).
enum Tag : int {
  kTagColumn = 1,  // a column on its way: ColumnHeader, then its windows unless sent apart
  kTagEnd,         // no more columns come for the block: EndMessage
  kTagOutcome,     // to the driver: OutcomeHeader, then a new pivot's windows
  kTagReport,      // to the driver: the sender's RankReport, its last message of the walk
  kTagFailure,     // to the driver: the sender failed; the text of its failure
  kTagHeaders,     // PassingHeader of columns whose windows go apart, one after the other
  kTagSteps,       // to the driver, before the report of a walk that records its steps: step
                   // keys (step_key), in chunks of at most kStepsPerMessage
};

// The steps a worker of a walk that records them sends the driver in one message, at most.
inline constexpr std::size_t kStepsPerMessage = std::size_t{1} << 16;

// A step of the column at walk position column (below 2^32), its step word (step_record.hpp)
// below: ascending keys are in walk order, and within a column by row.
inline constexpr std::uint64_t step_key(std::uint64_t column, std::uint32_t word) {
  return column << 32 | word;
}

// What rank 0 broadcasts before each walk (and once at the end, with walk = 0).
struct WalkCommand {
  std::uint64_t walk = 0;
  std::uint64_t rows = 0;
  std::uint64_t max_support = 0;
  std::uint64_t threads = 0;  // reducing threads per rank, 0: each rank its share of its machine
  std::uint64_t record = 0;   // 1: every worker keeps the steps it takes and sends them at the end
};

// A column's header. When the column skips blocks (its leading row is past the next one), its
// windows go straight to the rank of its leading row's block, on the windows communicator, and
// the header alone goes through the blocks in between, so that every block still sees the
// columns that pass it in walk order.
struct ColumnHeader {
  std::uint64_t column = 0;  // walk position
  std::uint64_t count = 0;   // nonzero rows
  std::uint64_t peak = 0;    // largest support at the start of a step so far
  std::uint32_t lead = 0;
  std::uint32_t last_row = 0;
  std::uint32_t windows = 0;
  std::uint32_t bytes = 0;   // bytes of its windows (the message has kSpanSlack more)
  std::uint32_t block = 0;   // the block it is at
  std::uint32_t target = 0;  // the block of its leading row
  // The rank its windows came from apart; -1: they follow; kKeptHere: the worker of its leading
  // row's block packed them itself and kept them.
  std::int32_t sender = -1;
};

inline constexpr std::int32_t kKeptHere = -2;

// What of a column's header goes through the blocks between the one it left and the one of its
// leading row, whose worker takes the rest from the header before its windows.
struct PassingHeader {
  std::uint64_t column = 0;
  std::uint32_t lead = 0;
  std::uint32_t block = 0;
  std::uint32_t target = 0;
  std::int32_t sender = -1;
};

inline PassingHeader passing_part(const ColumnHeader& h) {
  return PassingHeader{h.column, h.lead, h.block, h.target, h.sender};
}

// A column header with what a passing header gives (count, peak, last row, windows and bytes
// left zero: they come with the windows).
inline ColumnHeader from_passing_part(const PassingHeader& p) {
  ColumnHeader h;
  h.column = p.column;
  h.lead = p.lead;
  h.block = p.block;
  h.target = p.target;
  h.sender = p.sender;
  return h;
}

// The end of a block, sent after its last column (by the driver for block 0, by the worker of
// block b - 1 for block b), and whether the walk stopped: then the columns still on their way
// need no work. The stop rides on the ends, which the chain of blocks orders after every
// column, so that no worker leaves the walk with a stop unread.
struct EndMessage {
  std::uint32_t block = 0;
  std::uint32_t stopped = 0;
};

struct OutcomeHeader {
  std::uint64_t column = 0;
  std::uint64_t peak = 0;
  std::uint32_t outcome = 0;  // a ReduceOutcome: new_pivot, reduced_to_zero or support_limit
  // A new pivot's: its entries, the inverse of its leading coefficient, and its windows as the
  // rank stores them, which follow (bytes of them, without the slack).
  std::uint32_t size = 0;
  std::uint32_t scale = 0;
  std::uint32_t windows = 0;
  std::uint32_t bytes = 0;
  std::uint32_t first_row = 0;
  std::uint32_t last_row = 0;
};

// The room a message buffer may keep beyond twice its bytes when it is used again: more is let
// go, so that the buffers of the columns on their way hold about their bytes.
inline constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 10;

// Receives the message that status announces on comm into bytes. Only one thread receives on
// each communicator, so the message probed is the one received.
void receive(const MPI_Status& status, std::vector<std::uint8_t>& bytes, MPI_Comm comm);

template <class T>
T read_header(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < sizeof(T)) throw std::logic_error("a walk message is cut short");
  T header;
  std::memcpy(&header, bytes.data(), sizeof(T));
  return header;
}

// Calls take for each header of a batch (kTagHeaders), each as a message of its own in one.
template <class Take>
void take_headers(const std::vector<std::uint8_t>& batch, std::vector<std::uint8_t>& one,
                  const Take& take) {
  if (batch.size() % sizeof(PassingHeader) != 0) {
    throw std::logic_error("an unexpected walk message");
  }
  for (std::size_t at = 0; at < batch.size(); at += sizeof(PassingHeader)) {
    one.assign(batch.begin() + static_cast<std::ptrdiff_t>(at),
               batch.begin() + static_cast<std::ptrdiff_t>(at + sizeof(PassingHeader)));
    take(one);
  }
}

}  // namespace conirank::mpi_detail
