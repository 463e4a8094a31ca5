// How the walk across ranks cuts the dense rows into blocks: pure functions, no MPI job needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "rank/mpi/mpi_blocks.hpp"
#include "rank/mpi/mpi_walk.hpp"

namespace conirank {
namespace {

// 16 a rank, rounded up to whole runs of two blocks for every worker; each worker keeps as many
// blocks, in runs of two dealt in turn.
TEST(RowBlocks, SixteenPerRankInRunsDealtToTheWorkers) {
  const struct {
    int ranks;
    std::size_t reducers, blocks;
  } cases[] = {
      {1, 1, 16}, {2, 2, 32}, {2, 3, 36},
      {3, 7, 56}, {4, 8, 64}, {1, 32, 64},  // fewer blocks than workers: each still keeps a run
      {2, 0, 32},                           // no reducers counted as one
      {0, 5, 20},                           // no ranks counted as one
  };
  for (const auto& c : cases) {
    const std::size_t count = walk_block_count(c.ranks, c.reducers);
    EXPECT_EQ(count, c.blocks) << c.ranks << " ranks, " << c.reducers << " reducers";
    mpi_detail::Blocks blocks;
    blocks.bounds.assign(count + 1, 0);
    blocks.reducers = std::max<std::size_t>(c.reducers, 1);
    std::vector<std::size_t> kept(blocks.reducers + 1, 0);
    for (std::size_t b = 0; b < count; ++b) {
      const std::size_t host = blocks.host(b);
      ASSERT_GE(host, 1u);
      ASSERT_LE(host, blocks.reducers);
      kept[host] += 1;
      if (b % 2 == 1) {
        EXPECT_EQ(host, blocks.host(b - 1)) << "block " << b;
      } else if (b > 0 && blocks.reducers > 1) {
        EXPECT_NE(host, blocks.host(b - 1)) << "block " << b;
      }
    }
    for (std::size_t w = 1; w <= blocks.reducers; ++w) {
      EXPECT_EQ(kept[w], count / blocks.reducers) << c.ranks << " ranks, worker " << w;
    }
  }
}

// Known bounds: bound b at the fraction 1 - sqrt(1 - b / count) of the rows, rounded down.
TEST(RowBlocks, KnownBoundsAndEdges) {
  const struct {
    std::uint64_t rows;
    std::size_t count;
    std::vector<std::uint32_t> bounds;
  } cases[] = {
      {1000, 4, {0, 133, 292, 500, 1000}},
      {10, 1, {0, 10}},
      {10, 0, {0, 10}},                                // no blocks counted as one
      {0, 3, {0, 0, 0, 0}},                            // no rows: every block empty
      {3, 5, {0, 0, 0, 1, 1, 3}},                      // fewer rows than blocks
      {4294967295u, 2, {0, 1257966795, 4294967295u}},  // the most rows a walk has
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rank_row_blocks(c.rows, c.count), c.bounds) << c.rows << " rows, " << c.count;
  }
}

// Block b holds about the same share of the pivot entries as every other: a pivot led by row
// r spans rows r and after, so a block's share is the area under that line over its rows.
// Blocks are therefore shorter at the front.
TEST(RowBlocks, EqualSharesOfThePivotEntriesShortAtTheFront) {
  const std::uint64_t rows = 1'000'000;
  for (const std::size_t count : {16u, 33u, 64u}) {
    SCOPED_TRACE(std::to_string(count) + " blocks");
    const std::vector<std::uint32_t> bounds = rank_row_blocks(rows, count);
    ASSERT_EQ(bounds.size(), count + 1);
    const auto area = [&](double from, double to) {  // of rows - r over [from, to)
      return (to - from) * (static_cast<double>(rows) - (from + to) / 2);
    };
    const double share = area(0, static_cast<double>(rows)) / static_cast<double>(count);
    for (std::size_t b = 0; b < count; ++b) {
      EXPECT_NEAR(area(bounds[b], bounds[b + 1]) / share, 1.0, 1e-3) << "block " << b;
      if (b + 1 < count) {
        EXPECT_LT(bounds[b + 1] - bounds[b], bounds[b + 2] - bounds[b + 1]);
      }
    }
  }
}

}  // namespace
}  // namespace conirank
