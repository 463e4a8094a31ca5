// The NOTE lines after a walk that a limit stopped: which limit, where the walk stood, and what
// would let the case go on.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "rank/case/usable_memory.hpp"
#include "rank/kernels/rank_result.hpp"

namespace conirank {

// "NOTE ..." lines (each with its newline) for a result whose walk a limit stopped; empty for
// a completed walk. memory is what the process may use (bytes 0: unknown, not mentioned).
std::string stop_notes(const RankResult& result, const Limits& limits,
                       std::int64_t expected_columns, const UsableMemory& memory);

// Writes text line by line, each line (with its newline) in one write of an unbuffered stream.
void write_each_line(std::ostream& out, const std::string& text);

// Bytes in words: "512 bytes", "3.5 KiB", "339 MiB", "1.76 GiB" (three significant digits).
std::string bytes_text(double bytes);

}  // namespace conirank
