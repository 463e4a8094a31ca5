/*
 * Tests that a walk cut at some column can be written to a checkpoint, read back and resumed to
 * the result of an uninterrupted walk, and that a checkpoint which does not fit is refused with an
 * exact reason. Two things make up a checkpoint: the cut, with its counts and limits, and the
 * store, with its pivots; write_checkpoint takes both, and read_checkpoint returns both after
 * checking them against a CheckpointExpect. To resume, a test builds a walk state from the loaded
 * result, moves the loaded store into it, then walks on. The last tests make the write fail or
 * kill the writer, then look at what stands under the final name.
 */
#include "rank/checkpoint/checkpoint.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "columns/dense_assemble.hpp"
#include "rank/walks/dense_walk.hpp"
#include "support/checkpoint_walks.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"
#include "support/walks.hpp"

namespace conirank {
namespace {

using testing::build_dense;
using testing::BuiltDense;
using testing::cut_of;
using testing::CutFixture;
using testing::expect_of;
using testing::fresh_result;
using testing::walk_on;
using testing::walk_state;
const BinaryIdentity& kBinary = testing::kCheckpointBinary;

std::string file_bytes(const std::string& path) { return testing::read_file(path); }

// The stream is a temporary, destroyed at the end of the statement, so the bytes have left its
// buffer before a caller reads the path again. An older file there is replaced, even by an empty
// one.
void put_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The refusal's text of reading path, or "" when it reads.
std::string refusal(const std::string& path, const CheckpointExpect& expect) {
  // CheckpointRefused alone is turned into text; another exception escapes and fails the test
  // instead of passing for a refusal.
  try {
    read_checkpoint(path, expect);
    return "";
  } catch (const CheckpointRefused& e) {
    return e.what();
  }
}

using CheckpointTest = testing::TempFolderTest;

TEST_F(CheckpointTest, AFileOfFormatOneReadsAndIsWrittenAgainByteForByte) {
  // (8, 12) stopped by the pivot guard (so a stop reason and refused entries are in the walk
  // section), as the program has written it since format 1: the walk writes those bytes again,
  // and the file read back and written again gives them too.
  const CutFixture f(UINT64_MAX, testing::limits_of(Limits{}.max_support, 2000, 0));
  // With UINT64_MAX as the column to stop at, only the guard of 2000 entries can end this walk
  // early; without that stop the walk section would lack the reason the golden file holds.
  ASSERT_EQ(f.result.stop_reason, kStopPivotGuard);
  const std::string golden = CONIRANK_GOLDEN_DIR "/checkpoint_8_12.ckpt";
  const std::string expected = file_bytes(golden);
  ASSERT_TRUE(write_checkpoint(path("walk.ckpt"), f.cut(), f.state.store, kBinary).written);
  // Compared inside EXPECT_TRUE, so that a mismatch prints one short line and not two binary
  // files.
  EXPECT_TRUE(file_bytes(path("walk.ckpt")) == expected) << "the bytes differ";
  // Reads the stored file rather than the one just written, so reader and writer cannot drift
  // together from the format unnoticed.
  const LoadedCheckpoint loaded = read_checkpoint(golden, f.expect());
  EXPECT_EQ(loaded.cut.result.stop_reason, kStopPivotGuard);
  ASSERT_TRUE(write_checkpoint(path("again.ckpt"), loaded.cut, loaded.store, kBinary).written);
  EXPECT_TRUE(file_bytes(path("again.ckpt")) == expected) << "the bytes differ";
}

TEST_F(CheckpointTest, ResumedFromItsCheckpointAWalkEndsAsTheWalkWithoutAStop) {
  // Cuts at the start, partway and at the last column; the walk resumed from each checkpoint
  // must give every count, fold and list of the walk of the whole case.
  const BuiltDense built = build_dense(8, 12);
  // Default limits, so nothing but the column given to walk_on cuts these walks.
  const Limits limits;
  const testing::Walked whole = testing::walk_recorded(8, 12, limits);
  ASSERT_TRUE(whole.result.completed);
  for (std::uint64_t at :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{517}, whole.result.processed_columns}) {
    SCOPED_TRACE(at);
    RankResult r = fresh_result(8);
    DenseWalkState state = walk_state(built, r);
    walk_on(built, state, limits, r, at);
    // The local name hides the fixture's path(), hence the this-> in its own initializer.
    const std::string path = this->path("walk.ckpt");
    const CheckpointWrite w =
        write_checkpoint(path, cut_of(built, limits, r), state.store, kBinary);
    ASSERT_TRUE(w.written) << w.note;
    EXPECT_EQ(w.bytes, std::filesystem::file_size(path));
    // The size foretold without writing must be the size written, since the free-room check has to
    // decide before the first byte goes out.
    EXPECT_EQ(w.bytes, checkpoint_bytes(cut_of(built, limits, r), state.store, kBinary));
    EXPECT_EQ(check_checkpoint_file(path), "");
    EXPECT_FALSE(std::filesystem::exists(checkpoint_temporary(path)));

    LoadedCheckpoint loaded = read_checkpoint(path, expect_of(built, limits));
    // Whole division: the cut at 517 expects 517 / 250 = 2 lines, the cuts at 0 and 1 expect none.
    EXPECT_EQ(loaded.cut.progress_lines, at / 250);
    EXPECT_EQ(loaded.cut.seconds, 1.5);
    testing::expect_same_result(loaded.cut.result, r);
    // Fatal on a mismatch, because the loop below indexes both stores by the same p.
    ASSERT_EQ(loaded.store.pivots.size(), state.store.pivots.size());
    EXPECT_EQ(loaded.store.pivot_of, state.store.pivot_of);
    for (std::size_t p = 0; p < loaded.store.pivots.size(); ++p) {
      const PivotSpan& a = loaded.store.pivots[p];
      const PivotSpan& b = state.store.pivots[p];
      // The spans point into different memory, so their bytes are compared and not their data
      // pointers.
      ASSERT_EQ(std::string(a.data, a.data + a.bytes), std::string(b.data, b.data + b.bytes));
      EXPECT_EQ(std::make_tuple(a.windows, a.size, a.first_row, a.last_row, a.second_row),
                std::make_tuple(b.windows, b.size, b.first_row, b.last_row, b.second_row));
    }
    RankResult resumed = loaded.cut.result;
    DenseWalkState again = walk_state(built, resumed);
    // The state made from the loaded result has no pivots of the file yet; without this move the
    // walk would go on with counts that speak of pivots it does not hold. loaded.store must not be
    // used afterwards.
    again.store = std::move(loaded.store);
    // No column is given, so the walk runs to the end of the case. For the last cut nothing is
    // left to do, and the result must stay as it was loaded.
    walk_on(built, again, limits, resumed);
    testing::expect_same_result(resumed, whole.result);
  }
}

TEST_F(CheckpointTest, ACutIsWrittenFromAStoreThatHasMovedOnPastIt) {
  // The pivots of the cut are the store's first rank: a store that took more after the cut
  // gives the same checkpoint.
  CutFixture f(400);
  const std::string at_cut = path("at_cut.ckpt");
  ASSERT_TRUE(write_checkpoint(at_cut, f.cut(), f.state.store, kBinary).written);
  // Taken by value before the walk goes on, since f.result changes with the next walk_on.
  const WalkCut cut = f.cut();
  walk_on(f.built, f.state, f.limits, f.result, 700);
  // Makes sure the store really holds pivots beyond the cut; with equal sizes the comparison below
  // would show nothing.
  ASSERT_GT(f.state.store.pivots.size(), cut.result.rank);
  const std::string later = path("later.ckpt");
  ASSERT_TRUE(write_checkpoint(later, cut, f.state.store, kBinary).written);
  EXPECT_EQ(file_bytes(later), file_bytes(at_cut));
}

TEST_F(CheckpointTest, AStoppedWalkKeepsItsStopAndResumesUnderLargerLimits) {
  // The guard stops (8, 12) at a column; its checkpoint, taken before that column, says why,
  // and the walk resumed under the default guard ends as the walk without one.
  const BuiltDense built = build_dense(8, 12);
  const Limits small = testing::limits_of(Limits{}.max_support, 300000, 0);
  RankResult r = fresh_result(8);
  DenseWalkState state = walk_state(built, r);
  // This first walk serves to find the column at which the guard stops and the number of entries
  // it refused.
  walk_on(built, state, small, r);
  ASSERT_EQ(r.stop_reason, kStopPivotGuard);
  // The cut before the refused column: its commit taken back.
  RankResult before = fresh_result(8);
  DenseWalkState state_before = walk_state(built, before);
  // A second walk under the same limits ends one column short of the stop, so the guard is not
  // reached and the store holds just the pivots from before the refused column.
  walk_on(built, state_before, small, before, r.processed_columns - 1);
  // This walk ended at its column bound and not at the guard, so the stop is entered by hand from
  // the first walk.
  before.completed = false;
  before.stop_reason = kStopPivotGuard;
  before.refused_pivot_entries = r.refused_pivot_entries;
  const std::string path = this->path("guard.ckpt");
  ASSERT_TRUE(
      write_checkpoint(path, cut_of(built, small, before), state_before.store, kBinary).written);
  const Limits larger;
  LoadedCheckpoint loaded = read_checkpoint(path, expect_of(built, larger));
  EXPECT_EQ(loaded.cut.result.stop_reason, kStopPivotGuard);
  EXPECT_EQ(loaded.cut.result.refused_pivot_entries, r.refused_pivot_entries);
  // The loaded limits are those the file was written under, 300000, not the larger ones it was
  // read for.
  EXPECT_EQ(loaded.cut.limits.max_pivot_nonzeros, 300000u);
  RankResult resumed = loaded.cut.result;
  // The reader hands back the stop as recorded; whoever resumes has to clear it, or the end result
  // would still carry the old reason and refused entries.
  resumed.completed = true;
  resumed.stop_reason.clear();
  resumed.refused_pivot_entries = 0;
  DenseWalkState again = walk_state(built, resumed);
  again.store = std::move(loaded.store);
  walk_on(built, again, larger, resumed);
  testing::expect_same_result(resumed, testing::walk_recorded(8, 12, larger).result);
}

TEST_F(CheckpointTest, ADamagedOrForeignCheckpointIsRefusedWithItsReason) {
  const CutFixture f;
  const std::string good = path("good.ckpt");
  ASSERT_TRUE(write_checkpoint(good, f.cut(), f.state.store, kBinary).written);
  const std::string bytes = file_bytes(good);
  const std::string shown = "checkpoint refused: " + path("bad.ckpt") + ": ";
  const CheckpointExpect expect = expect_of(f.built, f.limits);

  struct Damage {
    const char* what;
    std::string bytes;
    std::string reason;  // the text after "checkpoint refused: FILE: "
  };
  // Works on a copy and turns one bit over, so the byte is sure to differ and each damage starts
  // from the good file.
  const auto flipped = [&](std::size_t at) {
    std::string b = bytes;
    b[at] = static_cast<char>(b[at] ^ 0x10);
    return b;
  };
  const std::size_t size = bytes.size();
  // The places are tied to the layout: byte 45 lies in the header, which is longer than 200 bytes,
  // byte 300 in the walk section, and the windows come last. A prefix of the magic counts as cut
  // short, while an empty file is no checkpoint at all. A change of layout means choosing these
  // places anew.
  const Damage damages[] = {
      {"empty", "", "not a checkpoint"},
      {"a certificate", "{\"format\": 1}\n", "not a checkpoint"},
      {"cut in the magic", bytes.substr(0, 10), "cut short: 10 bytes, shorter than its header"},
      {"cut in the header", bytes.substr(0, 200), "cut short: 200 bytes, shorter than its header"},
      {"cut in the windows", bytes.substr(0, size - 100),
       "cut short: " + std::to_string(size - 100) + " bytes of " + std::to_string(size)},
      {"longer", bytes + "x",
       std::to_string(size + 1) + " bytes, longer than the " + std::to_string(size) +
           " its header says"},
      {"flipped in the magic", flipped(3), "not a checkpoint"},
      {"flipped in the limits", flipped(45), "header checksum mismatch"},
      {"flipped in the walk", flipped(300), "section walk: checksum mismatch"},
      {"flipped in the windows", flipped(size - 7), "section windows: checksum mismatch"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    put_file(path("bad.ckpt"), d.bytes);
    EXPECT_EQ(refusal(path("bad.ckpt"), expect), shown + d.reason);
    // Each rfind(..., 0) == 0 asks whether the reason starts with that word. The reason for the
    // longer file starts with a number, so that row is left out here. check_checkpoint_file gives
    // the bare reason, without the prefix and the file name.
    if (d.reason.rfind("section", 0) == 0 || d.reason.rfind("cut", 0) == 0 ||
        d.reason.rfind("header", 0) == 0 || d.reason.rfind("not", 0) == 0) {
      EXPECT_EQ(check_checkpoint_file(path("bad.ckpt")), d.reason);
    }
  }
  // A flipped byte anywhere in the file is found, by a checksum or the magic: some 400 places
  // over every section.
  for (std::size_t at = 0; at < size; at += at < 1024 ? 5 : size / 200) {
    // Below 1024 every fifth byte is tried, 205 places; from there the step is size / 200, about
    // 200 places more. The step cannot be 0, since it is used only once at has reached 1024 and
    // size is larger still.
    put_file(path("bad.ckpt"), flipped(at));
    ASSERT_NE(check_checkpoint_file(path("bad.ckpt")), "") << "byte " << at;
    ASSERT_NE(refusal(path("bad.ckpt"), expect), "") << "byte " << at;
  }
  EXPECT_EQ(refusal(path("none.ckpt"), expect), "checkpoint refused: " + path("none.ckpt") +
                                                    ": cannot open: No such file or directory");
  EXPECT_EQ(file_bytes(good), bytes);  // nothing but the damaged copies was touched
}

TEST_F(CheckpointTest, ACheckpointOfAnotherCaseProgramRowsOrOfLargerLimitsIsRefused) {
  const CutFixture f;
  const std::string ckpt = path("walk.ckpt");
  ASSERT_TRUE(write_checkpoint(ckpt, f.cut(), f.state.store, kBinary).written);
  const std::string shown = "checkpoint refused: " + ckpt + ": ";
  const BuiltDense other = build_dense(9, 20);
  struct Case {
    const char* what;
    CheckpointExpect expect;
    std::string reason;
  };
  // Builds a new expectation for each row, so that one row's change does not carry over into the
  // next and each refusal has a single cause.
  const auto with = [&](auto change) {
    CheckpointExpect e = expect_of(f.built, f.limits);
    change(e);
    return e;
  };
  // A limit of 0 seconds means no clock, which is why 60 counts as below none. An empty commit is
  // shown as none.
  const Case cases[] = {
      {"another case", expect_of(other, f.limits), "of the case (m, t) = (8, 12), not (9, 20)"},
      {"another t", with([](CheckpointExpect& e) { e.t = 11; }),
       "of the case (m, t) = (8, 12), not (8, 11)"},
      {"another commit", with([](CheckpointExpect& e) { e.binary.commit = "def5678"; }),
       "written by conirank 1.0.0 (commit abc1234), this is conirank 1.0.0 (commit def5678)"},
      {"another version", with([](CheckpointExpect& e) {
         e.binary = {"1.1.0", ""};
       }),
       "written by conirank 1.0.0 (commit abc1234), this is conirank 1.1.0 (commit none)"},
      {"a smaller support limit", with([](CheckpointExpect& e) { e.limits.max_support = 10; }),
       "--max-support 10 is below the checkpoint's 4000000"},
      {"a smaller guard", with([](CheckpointExpect& e) { e.limits.max_pivot_nonzeros = 99; }),
       "--max-pivot-nonzeros 99 is below the checkpoint's 250000000"},
      {"a clock where there was none", with([](CheckpointExpect& e) { e.limits.max_seconds = 60; }),
       "--max-seconds 60 is below the checkpoint's none"},
      {"other rows", with([&](CheckpointExpect& e) { e.keys = &other.index.keys; }),
       "numbers " + std::to_string(f.built.index.keys.size()) + " rows, the case numbers " +
           std::to_string(other.index.keys.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(ckpt, c.expect), shown + c.reason);
    // Leaves out the row named "other rows", whose keys differ while m stays 8: its reason does
    // not come from the header check. The row for (9, 20) has other keys too, but its m differs,
    // so the header alone refuses it.
    if (c.expect.keys == &f.built.index.keys || c.expect.m != f.built.m) {
      try {
        check_checkpoint_header(ckpt, c.expect);
        // Reached only when nothing was thrown; without it an accepted header would pass
        // unnoticed.
        ADD_FAILURE() << "header accepted";
      } catch (const CheckpointRefused& e) {
        EXPECT_EQ(std::string(e.what()), shown + c.reason);
      }
    }
  }
  // Larger limits are taken.
  CheckpointExpect larger = expect_of(f.built, f.limits);
  larger.limits.max_support += 1;
  larger.limits.max_pivot_nonzeros += 1;
  EXPECT_EQ(refusal(ckpt, larger), "");
  WalkCut timed = f.cut();
  timed.limits.max_seconds = 30;
  ASSERT_TRUE(write_checkpoint(ckpt, timed, f.state.store, kBinary).written);
  // Recorded 30, asked for 20: refused as smaller. The 0 further down lifts the clock altogether,
  // so it counts as larger than 30 and is taken.
  larger.limits.max_seconds = 20;
  EXPECT_EQ(refusal(ckpt, larger), shown + "--max-seconds 20 is below the checkpoint's 30");
  larger.limits.max_seconds = 0;
  EXPECT_EQ(refusal(ckpt, larger), "");
}

TEST_F(CheckpointTest, AFileWhoseChecksumsHoldButWhoseStateNoWalkReachesIsRefused) {
  // A hand-made file passes the checksums; the reader still checks every count against the
  // others and every window against the rows before the kernels may read it.
  const CutFixture f;
  const std::string ckpt = path("made.ckpt");
  const std::string shown = "checkpoint refused: " + ckpt + ": ";
  const CheckpointExpect expect = expect_of(f.built, f.limits);
  // The writer stores such a state as it is given and puts matching checksums on it, so the
  // refusal must come from the reader's own checks.
  const auto refused_with = [&](WalkCut cut, const DensePivotStore& store) {
    EXPECT_TRUE(write_checkpoint(ckpt, cut, store, kBinary).written);
    return refusal(ckpt, expect);
  };
  WalkCut cut = f.cut();
  cut.result.zero_columns = cut.result.processed_columns + 1;
  EXPECT_EQ(refused_with(cut, f.state.store), shown + "section walk: counts out of step");
  // Starts again from the fixture's cut, here and before each later change, so that a refusal
  // answers to one change alone.
  cut = f.cut();
  cut.result.layer_columns[0] += 1;
  EXPECT_EQ(refused_with(cut, f.state.store), shown + "section walk: counts out of step");
  cut = f.cut();
  cut.result.completed = false;  // stopped without a reason
  EXPECT_EQ(refused_with(cut, f.state.store), shown + "section walk: counts out of step");
  cut = f.cut();
  // The walk section still agrees with itself; the extra entry shows only when the spans are held
  // against it, so the spans are named.
  cut.result.pivot_nonzeros += 1;
  EXPECT_EQ(refused_with(cut, f.state.store), shown + "section spans: out of step with the walk");
  cut = f.cut();
  // The counts stay right and both rows exist, but the pivots no longer lead the rows listed for
  // them; the first one out of place, pivot 0, is named.
  std::swap(cut.result.pivot_rows_in_column_order[0], cut.result.pivot_rows_in_column_order[1]);
  EXPECT_EQ(refused_with(cut, f.state.store),
            shown + "section pivot rows: pivot 0 leads another row");

  // A store whose pivot 1 claims another leading row, or whose windows reach past the rows.
  DensePivotStore store = make_dense_pivot_store(f.state.store.pivot_of.size());
  // All pivot bytes are copied into one buffer of the test's own, which can be changed further
  // down without touching the fixture's store.
  std::vector<std::uint8_t> bytes;
  for (std::size_t p = 0; p < f.state.store.pivots.size(); ++p) {
    const PivotSpan& P = f.state.store.pivots[p];
    bytes.insert(bytes.end(), P.data, P.data + P.bytes);
  }
  // Adds kSpanSlack zero bytes after the last pivot. It has to come before the pointers are taken,
  // as growing the vector may move it and leave them dangling.
  bytes.resize(bytes.size() + kSpanSlack);
  std::size_t offset = 0;
  for (std::size_t p = 0; p < f.state.store.pivots.size(); ++p) {
    PivotSpan P = f.state.store.pivots[p];
    // Each span is pointed at its copy: if pivot 0 took 40 bytes, pivot 1 would start at offset
    // 40.
    P.data = bytes.data() + offset;
    offset += P.bytes;
    store.pivots.push_back(P);
  }
  // Copies the spans but not their bytes, so the stores it returns share the buffer above and must
  // not outlive it. Only span p is handed to change.
  const auto with_span = [&](std::size_t p, auto change) {
    DensePivotStore copy = make_dense_pivot_store(store.pivot_of.size());
    for (std::size_t q = 0; q < store.pivots.size(); ++q) {
      PivotSpan P = store.pivots[q];
      if (q == p) change(P);
      copy.pivots.push_back(P);
    }
    return copy;
  };
  // The same text is expected for each change to pivot 1 below, whether its first, last or second
  // row or its windows are off.
  const std::string bad_window = shown + "section windows: pivot 1 is not a pivot of the rows";
  EXPECT_EQ(refused_with(f.cut(), with_span(1, [](PivotSpan& P) { P.first_row += 1; })),
            bad_window);
  EXPECT_EQ(refused_with(f.cut(), with_span(1, [](PivotSpan& P) { P.last_row -= 1; })), bad_window);
  EXPECT_EQ(refused_with(f.cut(), with_span(1, [](PivotSpan& P) { P.second_row += 1; })),
            bad_window);
  EXPECT_EQ(refused_with(f.cut(), with_span(1,
                                            [&](PivotSpan& P) {
                                              // Rows count from 0, so the number of rows is the
                                              // first value out of range.
                                              P.first_row =
                                                  static_cast<std::uint32_t>(store.pivot_of.size());
                                            })),
            bad_window);
  // One more slot in the last window of pivot 1 than its entry count says.
  const PivotSpan& P1 = store.pivots[1];
  // The way through bytes.data() gives a writable pointer, since the span's own is const. The byte
  // lies P1.windows + 1 before the end of the pivot: with 40 bytes and 3 windows, at offset 36.
  std::uint8_t* mask = bytes.data() + (P1.data - bytes.data()) + P1.bytes - P1.windows - 1;
  mask[0] ^= 0x80;
  EXPECT_EQ(refused_with(f.cut(), store), bad_window);
  // The same XOR again puts the bit back.
  mask[0] ^= 0x80;
  // The counter-check: the rebuilt store reads when nothing is changed, so the refusals above came
  // from the changes and not from the copying.
  EXPECT_EQ(refused_with(f.cut(), store), "");
}

TEST_F(CheckpointTest, ACheckpointThatCannotBeWrittenIsANoteAndTheOlderOneStays) {
  const CutFixture early(200);
  const CutFixture late(700);
  const std::string ckpt = path("walk.ckpt");
  ASSERT_TRUE(write_checkpoint(ckpt, early.cut(), early.state.store, kBinary).written);
  const std::string older = file_bytes(ckpt);
  const CheckpointExpect expect = expect_of(early.built, early.limits);

  // The free room checked first: nothing is begun.
  CheckpointWriteOptions tight;
  // Stands in for the disk's real free space, which makes the shortage the same on any machine.
  tight.assumed_free_bytes = 1000;
  const CheckpointWrite w = write_checkpoint(ckpt, late.cut(), late.state.store, kBinary, tight);
  EXPECT_FALSE(w.written);
  // The size needed is reported even though nothing was written.
  EXPECT_EQ(w.note, "checkpoint not written: " + ckpt + ": needs " + std::to_string(w.bytes) +
                        " bytes, the disk has 1000 free");
  EXPECT_EQ(file_bytes(ckpt), older);
  // No temporary either: the write was given up before one was made.
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{"walk.ckpt"});

  // A folder that cannot take the temporary.
  const std::string missing = path("gone/walk.ckpt");
  const CheckpointWrite m = write_checkpoint(missing, late.cut(), late.state.store, kBinary);
  EXPECT_FALSE(m.written);
  // Only the start of the note is compared; what follows "cannot" is left open.
  EXPECT_EQ(m.note.rfind("checkpoint not written: " + missing + ": cannot ", 0), 0u) << m.note;
  EXPECT_EQ(refusal(ckpt, expect), "");
}

TEST_F(CheckpointTest, AFullDiskAtWriteTimeLeavesTheOlderCheckpointWhole) {
  // A tmpfs that takes the early checkpoint but not the late one beside it, mounted by a child
  // in a mount namespace of its own (skipped where that is not allowed). The late write is
  // refused by the free-room check, then, told there is room, fails partway.
  const CutFixture early(100);
  const CutFixture late(1100);
  const std::uint64_t early_bytes = checkpoint_bytes(early.cut(), early.state.store, kBinary);
  const std::uint64_t late_bytes = checkpoint_bytes(late.cut(), late.state.store, kBinary);
  ASSERT_GT(late_bytes, early_bytes + (64 << 10));
  const std::string disk = path("disk");
  std::filesystem::create_directory(disk);
  const std::string ckpt = disk + "/walk.ckpt";
  const std::string report = path("report");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the early checkpoint and half of the late one, rounded down to whole 4096-byte
    // pages. With 100000 and 300000 bytes that is 61 pages, 249856 bytes: beside the early file
    // about 149856 stay free, too few for the late one.
    const std::string size = "size=" + std::to_string((early_bytes + late_bytes / 2) / 4096 * 4096);
    // The order matters: first a mount namespace of its own, then its mounts made private, so that
    // the tmpfs does not spread back to the parent. Exit code 77 tells the parent to skip.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      ::_exit(77);
    }
    // The child judges nothing itself; it writes one line per finding, and the parent checks them.
    // The report lies outside the tmpfs, where the full disk cannot cut it short and the parent
    // can still see it.
    std::ofstream out(report);
    out << write_checkpoint(ckpt, early.cut(), early.state.store, kBinary).written << "\n";
    const std::string older = file_bytes(ckpt);
    out << write_checkpoint(ckpt, late.cut(), late.state.store, kBinary).note << "\n";
    CheckpointWriteOptions blind;
    // Claims 2^40 free bytes, which takes the late write past the free-room check and into the
    // full disk.
    blind.assumed_free_bytes = std::uint64_t{1} << 40;
    out << write_checkpoint(ckpt, late.cut(), late.state.store, kBinary, blind).note << "\n";
    // Two flags with nothing between them: 1 for equal bytes, then 0 for no temporary, which gives
    // the "10" expected below.
    out << (file_bytes(ckpt) == older) << std::filesystem::exists(checkpoint_temporary(ckpt))
        << "\n";
    out << refusal(ckpt, expect_of(early.built, early.limits)) << "\n";
    // _exit runs no destructors, so lines still in the buffer would be lost without this close.
    out.close();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> lines = testing::lines_of(file_bytes(report));
  ASSERT_EQ(lines.size(), 5u) << file_bytes(report);
  EXPECT_EQ(lines[0], "1");  // the early checkpoint written
  // Only the start is compared, because the free space the tmpfs reports is not known beforehand.
  EXPECT_EQ(lines[1].rfind("checkpoint not written: " + ckpt + ": needs " +
                               std::to_string(late_bytes) + " bytes, the disk has ",
                           0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], "checkpoint not written: " + ckpt + ": cannot write " +
                          checkpoint_temporary(ckpt) + ": No space left on device");
  EXPECT_EQ(lines[3], "10");  // the older checkpoint as it was, no temporary left
  EXPECT_EQ(lines[4], "");    // and it still reads
}

TEST_F(CheckpointTest, AProcessKilledWhileWritingLeavesAWholeCheckpoint) {
  // A child writes two checkpoints by turns, as fast as it can; killed at a dozen moments,
  // it leaves the checkpoint whole each time, the one or the other.
  const CutFixture early(300);
  const CutFixture late(1000);
  const std::string ckpt = path("walk.ckpt");
  // Keeps the bytes of each checkpoint for comparison after the kills; the late one is on disk
  // when the first child starts.
  ASSERT_TRUE(write_checkpoint(ckpt, early.cut(), early.state.store, kBinary).written);
  const std::string a = file_bytes(ckpt);
  ASSERT_TRUE(write_checkpoint(ckpt, late.cut(), late.state.store, kBinary).written);
  const std::string b = file_bytes(ckpt);
  const CheckpointExpect expect = expect_of(early.built, early.limits);
  int both[2] = {0, 0};
  for (int k = 0; k < 12; ++k) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end and the child no exit of its own; only the parent's SIGKILL stops it,
      // so it cannot run on into the rest of the test.
      for (int n = 0;; ++n) {
        const CutFixture& f = n % 2 ? late : early;
        write_checkpoint(ckpt, f.cut(), f.state.store, kBinary);
      }
    }
    // The delays run from 300 to 700 * 11 + 300 = 8000 microseconds, so that the kills fall at
    // different points of the writing.
    std::this_thread::sleep_for(std::chrono::microseconds(700 * k + 300));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that had exited by itself would not have been interrupted, and the round would prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = file_bytes(ckpt);
    ASSERT_TRUE(now == a || now == b) << "kill " << k;
    // The comparison serves as the index: 0 counts the early checkpoint, 1 the late one.
    both[now == b] += 1;
    // One expectation serves both checkpoints, as they are cuts of the same case under the same
    // limits.
    EXPECT_EQ(refusal(ckpt, expect), "");
  }
  // The tally is recorded and not checked, since which checkpoint survives depends on timing.
  RecordProperty("older_newer", std::to_string(both[0]) + "/" + std::to_string(both[1]));
  // A temporary the killed writer left behind is taken over by the next write.
  ASSERT_TRUE(write_checkpoint(ckpt, early.cut(), early.state.store, kBinary).written);
  EXPECT_FALSE(std::filesystem::exists(checkpoint_temporary(ckpt)));
}

}  // namespace
}  // namespace conirank
