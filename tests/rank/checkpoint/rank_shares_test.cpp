#include "rank/checkpoint/rank_shares.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/checkpoint_walks.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

const BinaryIdentity& kBinary = testing::kCheckpointBinary;
using Walked = testing::CutFixture;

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

TEST(RankShares, FilesOfFormatOneReadAndAreWrittenAgainByteForByte) {
  // A manifest and its two shares as the program has written them since format 1: written again
  // the same from the walk, and the manifest read back and written again gives its bytes too.
  const testing::TempFolder tmp;
  const Walked w(120);
  const std::string golden = CONIRANK_GOLDEN_DIR "/ranks_8_12.ckpt";
  const std::string path = tmp.path() + "/walk.ckpt";
  write_ranks(w, path);
  for (const std::string& name : {std::string(), std::string(".rank0"), std::string(".rank1")}) {
    EXPECT_TRUE(testing::read_file(path + name) == testing::read_file(golden + name))
        << "the bytes of " << name << " differ";
  }
  const RankManifest manifest = read_rank_manifest(golden, w.expect());
  ASSERT_EQ(write_rank_manifest(tmp.path() + "/again", manifest), "");
  EXPECT_TRUE(testing::read_file(tmp.path() + "/again") == testing::read_file(golden));
  const LoadedCheckpoint merged = read_rank_checkpoint(golden, w.expect());
  EXPECT_EQ(merged.cut.result.pivot_rows_in_column_order, w.result.pivot_rows_in_column_order);
  EXPECT_EQ(merged.store.pivots.size(), w.state.store.pivots.size());
}

TEST(RankShares, AFileThatCannotBeWrittenIsANoteAndLeavesNoTemporary) {
  // Both writers of a checkpoint's files, where the temporary cannot be made and where it
  // cannot take its name (a folder stands there): the NOTE's text, and no FILE.partial left.
  const testing::TempFolder tmp;
  const Walked w(120);
  const RankManifest manifest =
      read_rank_manifest(CONIRANK_GOLDEN_DIR "/ranks_8_12.ckpt", w.expect());
  std::filesystem::create_directories(tmp.path("taken/walk.ckpt/inside"));
  CheckpointWriteOptions room;  // past the free-room check, which a missing folder fails first
  room.assumed_free_bytes = std::uint64_t{1} << 40;
  const struct {
    const char* where;
    std::string reason;
  } places[] = {
      {"gone/walk.ckpt",
       "cannot create " + tmp.path("gone/walk.ckpt.partial") + ": No such file or directory"},
      {"taken/walk.ckpt", "cannot name it: Is a directory"},
  };
  for (const auto& place : places) {
    const std::string path = tmp.path(place.where);
    const std::string note = "checkpoint not written: " + path + ": " + place.reason;
    EXPECT_EQ(write_rank_manifest(path, manifest), note);
    EXPECT_EQ(write_checkpoint(path, w.cut(), w.state.store, kBinary, room).note, note);
  }
  EXPECT_EQ(tmp.entries("taken"), std::vector<std::string>{"walk.ckpt"});
  EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"taken"}));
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
