/*
 * Routes packed columns and block ends through the Outbox to the workers hosting their blocks.
 */
#include "rank/mpi/mpi_outbox.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace conirank::mpi_detail {

void send_packed_column(std::vector<std::uint8_t> bytes, const Blocks& blocks, Outbox& out,
                        RankReport& report) {
  const ColumnHeader h = read_header<ColumnHeader>(bytes);
  if (h.target == h.block) {
    return out.send(std::move(bytes), blocks.host(h.block), kTagColumn, report);
  }
  // Windows go before the header, since the target's worker blocks in a probe for them once the
  // header arrives. From block 2 to target 5, the header still visits 3 and 4.
  out.send_windows(std::move(bytes), blocks.host(h.target), windows_tag(h.column), report);
  out.send_header(h, blocks.host(h.block), report);
}

void send_end(std::size_t b, bool stopped, const Blocks& blocks, Outbox& out, RankReport& report) {
  std::vector<std::uint8_t> bytes = out.buffer();
  const EndMessage end{static_cast<std::uint32_t>(b), stopped ? 1u : 0u};
  bytes.resize(sizeof end);
  std::memcpy(bytes.data(), &end, sizeof end);
  // send flushes this worker's queued headers first, so the end cannot overtake a column.
  out.send(std::move(bytes), blocks.host(b), kTagEnd, report);
}

}  // namespace conirank::mpi_detail
