#include "rank/checkpoint/rank_shares.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "columns/case_tables.hpp"
#include "columns/labels.hpp"
#include "columns/row_index.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/walks/dense_walk.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

const BinaryIdentity kBinary{"1.0.0", "abc1234"};

struct BuiltDense {
  std::int32_t m, t;
  CaseTables tables;
  RowIndex index;
  SortedFactorTable t1_sorted, y1_sorted;
};

BuiltDense build_dense(std::int32_t m, std::int32_t t) {
  BuiltDense b{m, t, build_case_tables(m), {}, {}, {}};
  std::optional<RowIndex> index = build_row_index(m, t, b.tables.t1_table, b.tables.y1_table);
  EXPECT_TRUE(index.has_value());
  b.index = std::move(*index);
  b.t1_sorted = sort_factors(b.tables.t1_table);
  b.y1_sorted = sort_factors(b.tables.y1_table);
  return b;
}

// The case (8, 12) walked on one thread to column 400 (or at), as the walk of a case commits.
struct Walked {
  BuiltDense built = build_dense(8, 12);
  Limits limits;
  RankResult result;
  DenseWalkState state;

  explicit Walked(std::uint64_t at = 400) {
    result.raw_hash = kFingerprintSeed;
    result.echelon_hash = kFingerprintSeed;
    result.layer_columns.assign(static_cast<std::size_t>(built.m / 3) + 1, 0);
    state = make_dense_walk_state(built.index, built.t1_sorted, built.y1_sorted, FoldThread::off,
                                  result.raw_hash, result.echelon_hash);
    std::uint64_t position = 0;
    for_each_label(built.m, built.t, [&](std::int32_t i, std::int32_t j, const HomMon& mon) {
      const bool empty = !dense_column_step(state, built.m, i, j, mon, limits, result);
      commit_column(result, limits, {}, ColumnEnd{i, empty, result.peak_support, false}, 0.0);
      return ++position < at;
    });
  }
  WalkCut cut() const {
    WalkCut c;
    c.m = built.m;
    c.t = built.t;
    c.limits = limits;
    c.result = result;
    c.progress_lines = 1;
    c.seconds = 2.5;
    return c;
  }
  CheckpointExpect expect() const {
    return CheckpointExpect{built.m, built.t, &built.index.keys, limits, kBinary};
  }
};

// Writes the walk's store as the checkpoint of two "ranks" at path: the pivots on even leading
// rows in share 0, the odd ones in share 1, each in the store's order.
void write_ranks(const Walked& w, const std::string& path) {
  const DensePivotStore& store = w.state.store;
  RankManifest manifest;
  manifest.cut = w.cut();
  manifest.rows = store.pivot_of.size();
  manifest.binary = kBinary;
  manifest.reducers = 2;
  manifest.bounds = {0, static_cast<std::uint32_t>(manifest.rows)};
  manifest.hosts = {0, 1};
  for (std::size_t r = 0; r < 2; ++r) {
    DensePivotStore view;
    view.layout = store.layout;
    view.pivot_of.assign(store.pivot_of.size(), kNoPivot);
    view.pivots.reserve(store.pivots.size());
    std::vector<std::uint64_t> rows;
    std::uint64_t entries = 0;
    for (std::size_t p = 0; p < store.pivots.size(); ++p) {
      const PivotSpan& P = store.pivots[p];
      if (P.first_row % 2 != r) continue;
      view.pivots.push_back(P);
      rows.push_back(P.first_row);
      entries += P.size;
    }
    const WalkCut share = share_cut(manifest.cut, std::move(rows), entries);
    ASSERT_TRUE(write_checkpoint(share_path(path, r), share, view, kBinary).written);
    ShareEntry entry;
    ASSERT_TRUE(read_share_entry(share_path(path, r), entry));
    entry.entries = entries;
    manifest.shares.push_back(entry);
  }
  ASSERT_EQ(write_rank_manifest(path, manifest), "");
}

std::string refusal(const std::string& path, const CheckpointExpect& expect) {
  try {
    read_rank_checkpoint(path, expect);
    return "";
  } catch (const CheckpointRefused& e) {
    return e.what();
  }
}

void flip_byte(const std::string& path, std::size_t from_end) {
  std::string bytes = testing::read_file(path);
  bytes[bytes.size() - from_end] ^= 0x10;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(RankShares, MergedSharesAreTheStoreOfOneProcessByteForByte) {
  const testing::TempFolder tmp;
  const Walked w;
  ASSERT_GT(w.result.rank, 50u);
  const std::string path = tmp.path() + "/walk.ckpt";
  write_ranks(w, path);
  EXPECT_TRUE(is_rank_manifest(path));
  EXPECT_NO_THROW(check_resume_file(path, w.expect()));

  // In one store, in column order: its checkpoint is the one the walk of one process writes.
  const LoadedCheckpoint merged = read_resume_file(path, w.expect(), false);
  ASSERT_TRUE(write_checkpoint(tmp.path() + "/merged", merged.cut, merged.store, kBinary).written);
  ASSERT_TRUE(write_checkpoint(tmp.path() + "/one", w.cut(), w.state.store, kBinary).written);
  EXPECT_FALSE(is_rank_manifest(tmp.path() + "/one"));
  EXPECT_EQ(testing::read_file(tmp.path() + "/merged"), testing::read_file(tmp.path() + "/one"));

  // For the walk across ranks only the cut, the ranks read their shares.
  const LoadedCheckpoint cut = read_resume_file(path, w.expect(), true);
  EXPECT_EQ(cut.cut.result.pivot_rows_in_column_order, w.result.pivot_rows_in_column_order);
  EXPECT_EQ(cut.cut.result.raw_hash, w.result.raw_hash);
  EXPECT_EQ(cut.store.pivots.size(), 0u);

  // A writer stopped between naming the manifest and its shares: the .next share is taken.
  std::filesystem::rename(share_path(path, 1), share_next_path(path, 1));
  EXPECT_EQ(refusal(path, w.expect()), "");
}

TEST(RankShares, RefusesDamagedMissingOrForeignFiles) {
  const testing::TempFolder tmp;
  const Walked w;
  const Walked earlier(200);
  const std::string other = tmp.path() + "/earlier.ckpt";
  write_ranks(earlier, other);
  ASSERT_TRUE(write_checkpoint(tmp.path() + "/one", w.cut(), w.state.store, kBinary).written);

  const CheckpointExpect expect = w.expect();
  CheckpointExpect smaller = expect;
  smaller.limits.max_pivot_nonzeros -= 1;
  CheckpointExpect foreign_case = expect;
  foreign_case.t = 13;
  CheckpointExpect foreign_binary = expect;
  foreign_binary.binary.commit = "def5678";

  struct Case {
    const char* what;
    void (*damage)(const std::string& path, const std::string& other);
    const CheckpointExpect* expect;
    const char* reason;
  };
  const Case cases[] = {
      {"a byte of the manifest", [](const std::string& p, const std::string&) { flip_byte(p, 40); },
       &expect, "checksum mismatch"},
      {"the manifest cut short",
       [](const std::string& p, const std::string&) { std::filesystem::resize_file(p, 100); },
       &expect, "checksum mismatch"},
      {"a byte of a share's windows",
       [](const std::string& p, const std::string&) { flip_byte(share_path(p, 1), 3); }, &expect,
       ".rank1: section windows: checksum mismatch"},
      {"a share missing",
       [](const std::string& p, const std::string&) { std::filesystem::remove(share_path(p, 0)); },
       &expect, "not the one it names"},
      {"a share of another cut",
       [](const std::string& p, const std::string& o) {
         std::filesystem::copy_file(share_path(o, 1), share_path(p, 1),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       &expect, "not the one it names"},
      {"a smaller guard", [](const std::string&, const std::string&) {}, &smaller,
       "--max-pivot-nonzeros"},
      {"another case", [](const std::string&, const std::string&) {}, &foreign_case,
       "of the case (m, t) = (8, 12), not (8, 13)"},
      {"another program", [](const std::string&, const std::string&) {}, &foreign_binary,
       "written by conirank 1.0.0 (commit abc1234)"},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.path() + "/walk.ckpt";
    write_ranks(w, path);
    c.damage(path, other);
    const std::string refused = refusal(path, *c.expect);
    EXPECT_NE(refused.find("checkpoint refused: "), std::string::npos) << c.what;
    EXPECT_NE(refused.find(c.reason), std::string::npos) << c.what << ": " << refused;
  }
  // A checkpoint of one process is not a manifest of ranks.
  try {
    read_rank_manifest(tmp.path() + "/one", expect);
    ADD_FAILURE() << "a checkpoint of one process read as a manifest";
  } catch (const CheckpointRefused& e) {
    EXPECT_NE(std::string(e.what()).find("not a checkpoint of ranks"), std::string::npos);
  }
}

}  // namespace
}  // namespace conirank
