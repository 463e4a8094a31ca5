// Fuzzes the checkpoint reader with hostile files: a real checkpoint of (6,7) cut partway,
// changed byte by byte as the input says, cut or not, and (when the input asks) sealed again,
// its section and header checksums recomputed from the layout docs/checkpoint.md gives, so
// that the checks behind the checksums see the changes. read_checkpoint must refuse the file
// with its one text or read it; a store it reads is walked to the end of the case, so that
// ASan sees the kernels read only inside the windows and the accumulator.
//
// Input: a flags byte (bit 0: seal again, bit 1: cut the file at the first edit's place), then
// edits of 5 bytes each: a little-endian 32-bit place (modulo the file's size) and a byte
// XORed into it.
#include <unistd.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "columns/case_tables.hpp"
#include "columns/dense_assemble.hpp"
#include "columns/labels.hpp"
#include "columns/row_index.hpp"
#include "rank/checkpoint/checkpoint.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/walks/dense_walk.hpp"

namespace {

using namespace conirank;

constexpr std::int32_t kM = 6;
constexpr std::int32_t kT = 7;
const BinaryIdentity kBinary{"fuzz", "0000000"};

struct Fixture {
  CaseTables tables;
  RowIndex index;
  SortedFactorTable t1_sorted, y1_sorted;
  std::string good;  // the bytes of the real checkpoint
  std::string path;  // where each input is written
};

// Walks the columns from r.processed_columns up to the position stop, as the walk does.
void walk_on(DenseWalkState& state, RankResult& r, std::uint64_t stop) {
  const Limits limits;
  std::uint64_t position = 0;
  const std::uint64_t from = r.processed_columns;
  if (from >= stop) return;
  for_each_label(kM, kT, [&](std::int32_t i, std::int32_t j, const HomMon& monomial) {
    if (position++ < from) return true;
    const bool empty = !dense_column_step(state, kM, i, j, monomial, limits, r);
    return commit_column(r, limits, {}, ColumnEnd{i, empty, r.peak_support, false}, 0.0) &&
           position < stop;
  });
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    made->tables = build_case_tables(kM);
    made->index = *build_row_index(kM, kT, made->tables.t1_table, made->tables.y1_table);
    made->t1_sorted = sort_factors(made->tables.t1_table);
    made->y1_sorted = sort_factors(made->tables.y1_table);
    const char* tmp = std::getenv("TMPDIR");
    made->path = std::string(tmp ? tmp : "/tmp") + "/checkpoint-fuzz-" +
                 std::to_string(::getpid()) + ".ckpt";
    RankResult r;
    r.raw_hash = kFingerprintSeed;
    r.echelon_hash = kFingerprintSeed;
    r.layer_columns.assign(kM / 3 + 1, 0);
    DenseWalkState state = make_dense_walk_state(made->index, made->t1_sorted, made->y1_sorted,
                                                 FoldThread::off, r.raw_hash, r.echelon_hash);
    walk_on(state, r, 60);
    WalkCut cut;
    cut.m = kM;
    cut.t = kT;
    cut.result = r;
    if (!write_checkpoint(made->path, cut, state.store, kBinary).written) std::abort();
    std::ifstream in(made->path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    made->good = bytes.str();
    return made;
  }();
  return *f;
}

std::uint64_t le64(const std::string& b, std::size_t at) {
  std::uint64_t v = 0;
  if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Recomputes the checksums of the sections the header places inside b, then the header's.
void seal(std::string& b) {
  if (b.size() < 112) return;
  std::uint32_t header_bytes = 0;
  std::memcpy(&header_bytes, b.data() + 20, 4);
  if (header_bytes < 120 || header_bytes > b.size()) return;
  for (std::size_t s = 0; s < 4; ++s) {
    const std::size_t entry = 112 + 32 * s;
    if (entry + 32 > header_bytes - 8) return;
    const std::uint64_t offset = le64(b, entry + 8);
    const std::uint64_t bytes = le64(b, entry + 16);
    if (offset > b.size() || bytes > b.size() - offset) continue;
    const std::uint64_t sum = XXH3_64bits(b.data() + offset, bytes);
    std::memcpy(b.data() + entry + 24, &sum, 8);
  }
  const std::uint64_t sum = XXH3_64bits(b.data(), header_bytes - 8);
  std::memcpy(b.data() + header_bytes - 8, &sum, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  if (size == 0) return 0;
  std::string b = f.good;
  const std::uint8_t flags = data[0];
  bool cut = (flags & 2) != 0;
  for (std::size_t at = 1; at + 5 <= size; at += 5) {
    std::uint32_t place = 0;
    std::memcpy(&place, data + at, 4);
    place %= static_cast<std::uint32_t>(b.size());
    if (cut) {
      b.resize(place);
      cut = false;
      if (b.empty()) break;
      continue;
    }
    b[place] = static_cast<char>(b[place] ^ data[at + 4]);
  }
  if (flags & 1) seal(b);
  {
    std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
    out << b;
  }
  const CheckpointExpect expect{kM, kT, &f.index.keys, Limits{}, kBinary};
  try {
    LoadedCheckpoint loaded = read_checkpoint(f.path, expect);
    RankResult r = loaded.cut.result;
    r.completed = true;
    r.stop_reason.clear();
    DenseWalkState state = make_dense_walk_state(f.index, f.t1_sorted, f.y1_sorted, FoldThread::off,
                                                 r.raw_hash, r.echelon_hash);
    state.store = std::move(loaded.store);
    walk_on(state, r, UINT64_MAX);
  } catch (const CheckpointRefused& e) {
    if (std::strncmp(e.what(), "checkpoint refused: ", 20) != 0) std::abort();
  }
  return 0;
}
