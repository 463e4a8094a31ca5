/*
 * Writes a walk's checkpoints as one share of the pivot store per rank plus a manifest on rank 0,
 * and loads them again for a resume. For a cut, RankCutWriter::write sends the request, writes
 * rank 0's share and gathers the answers, while ShareService::serve on the other ranks writes,
 * then names or drops, their shares. Before either can talk, agree_checkpoint_plan must have run,
 * since it makes their communicator; load_rank_shares then fills the stores and gives the ranks
 * one common verdict. Pivots are copied out of and into a RankStore under its publish mutex, and a
 * generation number ties an answer to its cut.
 */
#include "rank/mpi/mpi_checkpoint.hpp"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "rank/checkpoint/section_codec.hpp"
#include "rank/checkpoint/walk_counts.hpp"
#include "rank/mpi/mpi_rank_engine.hpp"
#include "rank/outputs/output_file.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank::mpi_detail {

namespace {

// The checkpoints' own communicator, made on every rank alike at the first walk.
MPI_Comm g_checkpoint_comm = MPI_COMM_NULL;

enum Tag : int {
  kCkptCut = 1,      // rank 0 asks for the share of a cut (its WalkCut follows)
  kCkptWritten = 2,  // a rank's share is written as .next (or not: the NOTE text)
  kCkptName = 3,     // rank 0: name the share of the cut (1) or drop it (0)
  kCkptNamed = 4,    // a rank has named or dropped it
  kCkptEnd = 5,      // the walk has ended
};

// How long a waiting side sleeps between two looks: a cut takes milliseconds at the least.
constexpr auto kPoll = std::chrono::microseconds(500);

// The service thread calls MPI beside its rank's other threads, so a level below
// MPI_THREAD_MULTIPLE will not do. The standard orders the levels, which is why >= is a valid
// test.
bool mpi_has_threads() {
  int provided = MPI_THREAD_SINGLE;
  MPI_Query_thread(&provided);
  return provided >= MPI_THREAD_MULTIPLE;
}

// MPI counts are int, so a message must stay below 2^31 bytes. An empty vector is a valid message
// whose tag says it all, as kCkptEnd uses it.
void send_bytes(const std::vector<std::uint8_t>& bytes, int to, int tag) {
  MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, to, tag, g_checkpoint_comm);
}

// The next message from source with tag; waits, polling, for it. Returns false when stop()
// says to give up first.
template <class Stop>
bool receive_bytes(int source, int tag, std::vector<std::uint8_t>& bytes, MPI_Status& status,
                   Stop stop) {
  // The probe comes first because the receiver does not know the length: it gives the size to make
  // room for. stop() is asked after a look that found nothing, so a message already there is taken
  // even when the walk is being given up.
  while (true) {
    int arrived = 0;
    MPI_Iprobe(source, tag, g_checkpoint_comm, &arrived, &status);
    if (arrived) break;
    if (stop()) return false;
    std::this_thread::sleep_for(kPoll);
  }
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  bytes.resize(static_cast<std::size_t>(count));
  // Names the source and tag that the probe found, since the caller may have passed MPI_ANY_TAG
  // and the buffer was sized for that very message.
  MPI_Recv(bytes.data(), count, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, g_checkpoint_comm,
           MPI_STATUS_IGNORE);
  return true;
}

// The length goes before the characters, with no terminator, so an empty text is just a length of
// 0 and get_text knows where the next field starts.
void put_text(SectionWriter& w, const std::string& s) {
  w.put_u64(s.size());
  w.put_bytes(s.data(), s.size());
}
std::string get_text(SectionReader& r) {
  const std::uint64_t n = r.u64();
  // Compared with the bytes left rather than by adding n to r.at, where a huge length could wrap
  // around and pass.
  if (n > r.n - r.at) throw std::logic_error("a checkpoint message does not fit");
  return r.text(static_cast<std::size_t>(n));
}

// A cut as rank 0 sends it to the others: everything of the WalkCut but the case, its limits
// (every rank has them) and the pivot rows.
std::vector<std::uint8_t> encode_cut(std::uint64_t generation, const WalkCut& cut) {
  // The fields go in the order decode_cut reads them, so the two functions must change together.
  SectionWriter w;
  w.put_u64(generation);
  put_walk_counts(w, cut);
  w.put_u64(cut.result.layer_columns.size());
  for (const std::int64_t c : cut.result.layer_columns) w.put_i64(c);
  return w.bytes;
}

// The case and its limits are filled in from the plan, which agree_checkpoint_plan made equal on
// the ranks. The pivot rows are left out, because write_share puts those of the rank's own pivots
// in through share_cut.
WalkCut decode_cut(const CheckpointPlan& plan, const std::vector<std::uint8_t>& bytes,
                   std::uint64_t& generation) {
  SectionReader r{bytes.data(), bytes.size()};
  WalkCut cut;
  cut.m = plan.m;
  cut.t = plan.t;
  cut.limits = plan.limits;
  generation = r.u64();
  get_walk_counts(r, cut);
  const std::uint64_t layers = r.u64();
  // Tested before the resize, so that a wrong count cannot ask for a huge allocation. A layer
  // count takes 8 bytes: with 24 bytes left, 3 layers pass and 4 are refused.
  if (layers > (r.n - r.at) / 8) throw std::logic_error("a checkpoint message does not fit");
  cut.result.layer_columns.resize(layers);
  for (std::int64_t& c : cut.result.layer_columns) c = r.i64();
  if (!r.whole()) throw std::logic_error("a checkpoint message does not fit");
  return cut;
}

// What a rank answers: the share written (its entry) or the NOTE text.
std::vector<std::uint8_t> encode_answer(std::uint64_t generation, const ShareEntry& entry,
                                        const std::string& note) {
  SectionWriter w;
  w.put_u64(generation);
  w.put_u64(entry.bytes);
  w.put_u64(entry.checksum);
  w.put_u64(entry.pivots);
  w.put_u64(entry.entries);
  put_text(w, note);
  return w.bytes;
}

// Fills entry and returns the sender's note, empty when its share was written. The answers to
// kCkptName have the same form with an empty entry, so they pass through here as well, for the
// check of the generation.
std::string decode_answer(const std::vector<std::uint8_t>& bytes, std::uint64_t generation,
                          ShareEntry& entry) {
  SectionReader r{bytes.data(), bytes.size()};
  if (r.u64() != generation) throw std::logic_error("a checkpoint answer of another cut");
  entry.bytes = r.u64();
  entry.checksum = r.u64();
  entry.pivots = r.u64();
  entry.entries = r.u64();
  std::string note = get_text(r);
  if (!r.whole()) throw std::logic_error("a checkpoint message does not fit");
  return note;
}

// Writes the share of store at cut as path's share of rank, under its .next name; the NOTE
// text when it cannot.
std::string write_share(const std::string& path, int rank, const WalkCut& cut, RankStore& store,
                        const BinaryIdentity& binary, ShareEntry& entry) {
  // The mutex is held while the spans are gathered and is free again while the file is written, so
  // the walk can go on publishing. Pivots of columns at or past the cut that are already in the
  // store are left out.
  ShareView view = share_view(store, cut.result.processed_columns);
  const WalkCut share = share_cut(cut, std::move(view.rows), view.entries);
  const std::string next = share_next_path(path, static_cast<std::size_t>(rank));
  const CheckpointWrite written = write_checkpoint(next, share, view.store, binary);
  if (!written.written) return written.note;
  // The entry is taken from the file as it now stands on disk, so the manifest describes what a
  // resume will find there.
  if (!read_share_entry(next, entry)) {
    return "checkpoint not written: " + shown_name(next) + ": cannot read it back";
  }
  entry.entries = view.entries;
  return "";
}

// Names the share of rank written as .next (or drops it); false when it cannot be named.
bool name_share(const std::string& path, int rank, bool keep) {
  const std::string next = share_next_path(path, static_cast<std::size_t>(rank));
  if (!keep) {
    ::unlink(next.c_str());
    // True even when there was nothing to remove: a rank whose write failed may have no .next
    // file.
    return true;
  }
  // rename puts the new file in the place of an older share in one step, so a reader meets either
  // the old share or the new one, not a mixture.
  return ::rename(next.c_str(), share_path(path, static_cast<std::size_t>(rank)).c_str()) == 0;
}

// Where each reducing worker's blocks are kept: the rank of worker 1, 2, ...
std::vector<std::int32_t> host_ranks(const Workers& workers) {
  // Worker w stands at index w - 1; worker 0, the driver, keeps no blocks. load_rank_shares
  // compares this list with the manifest's, so its order matters.
  std::vector<std::int32_t> hosts;
  for (std::size_t w = 1; w < workers.count(); ++w) hosts.push_back(workers.places[w].rank);
  return hosts;
}

// What a rank tells rank 0 of the pivots it loaded.
struct LoadReport {
  // The struct travels as raw bytes through MPI_Gather, so it may hold plain numbers and fixed
  // arrays but no pointers or strings.
  std::uint64_t pivots = 0;
  std::uint64_t entries = 0;
  std::uint64_t row_sum = 0;  // of the pivots' leading rows
  // Empty when the load went well, which is what rank 0 tests.
  char reason[496] = {};
};

// A longer text is cut to 495 characters and its terminator. The "%s" keeps a percent sign in a
// file name from being read as a format.
void set_reason(LoadReport& report, const std::string& text) {
  std::snprintf(report.reason, sizeof report.reason, "%s", text.c_str());
}

// Stores the pivots of loaded whose leading rows are kept by rank (all of them when keep_all)
// into store; its pivots' columns all lie before the cut.
void take_pivots(LoadedCheckpoint& loaded, bool keep_all, const Blocks& blocks,
                 const Workers& workers, int rank, RankStore& store, LoadReport& report) {
  DensePivotStore& from = loaded.store;
  const std::lock_guard<std::mutex> lock(store.publish);
  // A rank that keeps its whole share and has an empty store takes over the loaded store as it is,
  // which spares copying the pivots one by one.
  if (keep_all && store.store.pivots.size() == 0) {
    store.store = std::move(from);
    // Column 0 marks a pivot from before the cut resumed from: share_view keeps columns smaller
    // than its cut, so a loaded pivot goes into the shares of later cuts too.
    store.columns.assign(store.store.pivots.size(), 0);
    for (std::size_t p = 0; p < store.store.pivots.size(); ++p) {
      report.pivots += 1;
      report.entries += store.store.pivots[p].size;
      report.row_sum += store.store.pivots[p].first_row;
    }
    return;
  }
  for (std::size_t p = 0; p < from.pivots.size(); ++p) {
    const PivotSpan& P = from.pivots[p];
    // The pivot belongs to the rank whose worker keeps the block of its leading row. With 3
    // reducing workers, block 5 gives 5 / 2 = 2 and 2 % 3 + 1 = 3, so worker 3's rank takes it.
    if (!keep_all && workers.places[blocks.host(blocks.block_of(P.first_row))].rank != rank) {
      continue;
    }
    // A leading row has at most one pivot, so a second one means that the shares overlap. The test
    // comes before the store is changed for this pivot.
    if (store.store.pivot_of[P.first_row] != kNoPivot) {
      throw CheckpointRefused("checkpoint refused: two shares hold the pivot of row " +
                              std::to_string(P.first_row));
    }
    check_pivot_room(store.store);
    // columns runs parallel to the store's pivots, columns[p] belonging to pivots[p], so a pivot
    // added without its column would shift those after it.
    store.columns.push_back(0);
    publish_pivot(store.store, copy_pivot(store.store.arena, P));
    report.pivots += 1;
    report.entries += P.size;
    report.row_sum += P.first_row;
  }
}

}  // namespace

// Both passes run under one hold of the mutex, so the count still fits when the spans are copied.
// Each column is tested because pivots need not lie in walk order: with columns 0, 7, 3 and cut 5
// the first and third are kept. The spans point into store's windows, so store must outlive the
// view.
ShareView share_view(RankStore& store, std::uint64_t cut) {
  ShareView view;
  view.store.layout = store.store.layout;
  // pivot_of has its full length but names no pivot: the view is a list of spans and cannot be
  // used to look up a row.
  view.store.pivot_of.assign(store.store.pivot_of.size(), kNoPivot);
  const std::lock_guard<std::mutex> lock(store.publish);
  const std::size_t n = store.store.pivots.size();
  std::size_t keep = 0;
  for (std::size_t p = 0; p < n; ++p) keep += store.columns[p] < cut ? 1 : 0;
  view.store.pivots.reserve(std::max<std::size_t>(keep, 1));
  view.rows.reserve(keep);
  for (std::size_t p = 0; p < n; ++p) {
    if (store.columns[p] >= cut) continue;
    const PivotSpan& P = store.store.pivots[p];
    view.store.pivots.push_back(P);
    view.rows.push_back(P.first_row);
    view.entries += P.size;
  }
  return view;
}

CheckpointPlan agree_checkpoint_plan(const CheckpointPlan& mine) {
  // MPI_Comm_dup is collective, so the ranks must come here together. The global keeps the
  // communicator, and later walks use it again.
  if (g_checkpoint_comm == MPI_COMM_NULL) MPI_Comm_dup(MPI_COMM_WORLD, &g_checkpoint_comm);
  std::vector<std::uint8_t> bytes;
  if (world_rank() == 0) {
    SectionWriter w;
    put_text(w, mine.path);
    put_text(w, mine.resume_path);
    put_text(w, mine.binary.version);
    put_text(w, mine.binary.commit);
    put_case(w, mine.m, mine.t, mine.limits);
    bytes = std::move(w.bytes);
  }
  // The length is broadcast first, as the other ranks hold an empty vector until they know how
  // much room to make.
  std::uint64_t size = bytes.size();
  MPI_Bcast(&size, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  bytes.resize(size);
  MPI_Bcast(bytes.data(), static_cast<int>(size), MPI_BYTE, 0, MPI_COMM_WORLD);
  if (world_rank() == 0) return mine;
  SectionReader r{bytes.data(), bytes.size()};
  CheckpointPlan plan;
  plan.path = get_text(r);
  plan.resume_path = get_text(r);
  plan.binary.version = get_text(r);
  plan.binary.commit = get_text(r);
  get_case(r, plan.m, plan.t, plan.limits);
  return plan;
}

std::string load_rank_shares(const CheckpointPlan& plan, const std::vector<std::uint64_t>* keys,
                             const Blocks& blocks, const Workers& workers, RankStore& store) {
  const int rank = world_rank();
  const int ranks = world_size();
  CheckpointExpect expect;
  expect.m = plan.m;
  expect.t = plan.t;
  expect.keys = keys;
  expect.limits = plan.limits;
  expect.binary = plan.binary;
  LoadReport report;
  RankManifest manifest;
  // A failure on a rank becomes a text instead of leaving the function, because the gather and the
  // broadcast below need every rank: one that left early would keep the others waiting there.
  try {
    manifest = read_rank_manifest(plan.resume_path, expect);
    if (manifest.shares.size() > static_cast<std::size_t>(ranks)) {
      throw CheckpointRefused("checkpoint refused: " + shown_name(plan.resume_path) +
                              ": written by " + std::to_string(manifest.shares.size()) +
                              " ranks, this run has " + std::to_string(ranks) + ": resume it on " +
                              std::to_string(manifest.shares.size()) + " ranks or more");
    }
    // The ranks and blocks of the checkpoint: each rank keeps its own share.
    const bool same = manifest.shares.size() == static_cast<std::size_t>(ranks) &&
                      manifest.bounds == blocks.bounds && manifest.hosts == host_ranks(workers);
    for (std::size_t r = 0; r < manifest.shares.size(); ++r) {
      if (same && r != static_cast<std::size_t>(rank)) continue;
      // loaded goes at the end of the round, so a rank that reads several shares holds one of them
      // at a time beside its own store.
      LoadedCheckpoint loaded = read_rank_share(plan.resume_path, r, manifest, expect);
      take_pivots(loaded, same, blocks, workers, rank, store, report);
    }
  } catch (const CheckpointRefused& e) {
    set_reason(report, e.what());
  } catch (const std::bad_alloc&) {
    set_reason(report, "rank " + std::to_string(rank) + ": out of memory reading the checkpoint");
  } catch (const std::exception& e) {
    set_reason(report, "rank " + std::to_string(rank) + ": " + e.what());
  }
  std::vector<LoadReport> reports(rank == 0 ? static_cast<std::size_t>(ranks) : 0);
  MPI_Gather(&report, sizeof report, MPI_BYTE, reports.data(), sizeof report, MPI_BYTE, 0,
             MPI_COMM_WORLD);
  char verdict[sizeof report.reason] = {};
  if (rank == 0) {
    std::string reason;
    LoadReport total;
    for (const LoadReport& r : reports) {
      // The text of the lowest rank that failed wins. The totals may then be incomplete, but they
      // are compared only when no rank failed.
      if (reason.empty() && r.reason[0] != '\0') reason = r.reason;
      total.pivots += r.pivots;
      total.entries += r.entries;
      total.row_sum += r.row_sum;
    }
    if (reason.empty()) {
      // Every pivot of the walk on exactly one rank: the counts, and the sum of the rows.
      std::uint64_t rows = 0;
      // The manifest names pivots by row key while the ranks summed dense row numbers, so each key
      // is turned into its position in the sorted keys. With keys 3, 8, 20 and pivots at 20 and 3
      // the sum is 2 + 0 = 2. keys is null on other ranks, but only rank 0 comes here.
      for (const std::uint64_t key : manifest.cut.result.pivot_rows_in_column_order) {
        rows += static_cast<std::uint64_t>(std::lower_bound(keys->begin(), keys->end(), key) -
                                           keys->begin());
      }
      if (total.pivots != manifest.cut.result.rank ||
          total.entries != manifest.cut.result.pivot_nonzeros || total.row_sum != rows) {
        reason = "checkpoint refused: " + shown_name(plan.resume_path) +
                 ": its shares do not hold the pivots of its walk";
      }
    }
    std::snprintf(verdict, sizeof verdict, "%s", reason.c_str());
  }
  // The ranks return the same text, so they begin the walk together or not at all.
  MPI_Bcast(verdict, sizeof verdict, MPI_BYTE, 0, MPI_COMM_WORLD);
  return verdict;
}

// plan and store are held by reference and used from the thread, so both must outlive this object.
ShareService::ShareService(const CheckpointPlan& plan, RankStore& store)
    : plan_(plan), store_(store) {
  // Without thread support RankCutWriter::write and end send nothing, so no request is left
  // without an answer.
  if (plan.path.empty() || !mpi_has_threads()) return;
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error&) {
    throw std::runtime_error("cannot start a thread");
  }
}

ShareService::~ShareService() {
  // Waits until the kCkptEnd of RankCutWriter::end arrives or the walk is abandoned; destroying
  // the service before either blocks here.
  if (thread_.joinable()) thread_.join();
}

void ShareService::serve() {
  const int rank = world_rank();
  std::vector<std::uint8_t> in;
  MPI_Status status;
  const auto given_up = [] { return walk_abandoned(); };
  while (receive_bytes(0, MPI_ANY_TAG, in, status, given_up)) {
    if (status.MPI_TAG == kCkptEnd) return;
    std::uint64_t generation = 0;
    if (status.MPI_TAG == kCkptCut) {
      const WalkCut cut = decode_cut(plan_, in, generation);
      ShareEntry entry;
      std::string note;
      // Rank 0 waits for this answer without a way to give up, so a failure to write is sent as a
      // note instead of ending the thread.
      try {
        note = write_share(plan_.path, rank, cut, store_, plan_.binary, entry);
      } catch (const std::bad_alloc&) {
        note = "checkpoint not written: " + shown_name(plan_.path) + ": rank " +
               std::to_string(rank) + " is out of memory";
      } catch (const std::exception& e) {
        note = "checkpoint not written: " + shown_name(plan_.path) + ": rank " +
               std::to_string(rank) + ": " + e.what();
      }
      send_bytes(encode_answer(generation, entry, note), 0, kCkptWritten);
    } else if (status.MPI_TAG == kCkptName) {
      SectionReader r{in.data(), in.size()};
      generation = r.u64();
      const bool keep = r.u8() == 1;
      name_share(plan_.path, rank, keep);
      // Says that the rank has finished with its files for this cut, not that the rename
      // succeeded.
      send_bytes(encode_answer(generation, ShareEntry{}, ""), 0, kCkptNamed);
    }
  }
}

RankCutWriter::RankCutWriter(const CheckpointPlan& plan, const Blocks& blocks,
                             const Workers& workers, RankStore& store)
    : plan_(plan), store_(store) {
  layout_.reducers = workers.reducers();
  layout_.bounds = blocks.bounds;
  layout_.hosts = host_ranks(workers);
}

std::string RankCutWriter::write(const WalkCut& cut) {
  const std::string shown = shown_name(plan_.path);
  if (!mpi_has_threads()) {
    return "checkpoint not written: " + shown + ": this MPI does not let threads call it";
  }
  const int ranks = world_size();
  const std::uint64_t generation = ++generation_;
  const std::vector<std::uint8_t> request = encode_cut(generation, cut);
  // Asked before rank 0 writes its own share, so that the ranks write at the same time.
  for (int r = 1; r < ranks; ++r) send_bytes(request, r, kCkptCut);
  RankManifest manifest = layout_;
  manifest.cut = cut;
  manifest.rows = store_.store.pivot_of.size();
  manifest.binary = plan_.binary;
  manifest.shares.resize(static_cast<std::size_t>(ranks));
  std::string note;
  try {
    note = write_share(plan_.path, 0, cut, store_, plan_.binary, manifest.shares[0]);
  } catch (const std::bad_alloc&) {
    note = "checkpoint not written: " + shown + ": rank 0 is out of memory";
  } catch (const std::exception& e) {
    note = "checkpoint not written: " + shown + ": rank 0: " + e.what();
  }
  std::vector<std::uint8_t> in;
  MPI_Status status;
  const auto never = [] { return false; };
  // The answers are all taken, even once a note is known, so that none is left over for the next
  // cut to meet. The note kept is rank 0's own, else that of the lowest rank that failed.
  for (int r = 1; r < ranks; ++r) {
    receive_bytes(r, kCkptWritten, in, status, never);
    const std::string theirs = decode_answer(in, generation, manifest.shares[r]);
    if (note.empty()) note = theirs;
  }
  // The manifest is written only when the shares all are, so a failed share leaves the older
  // manifest in place.
  if (note.empty()) {
    try {
      note = write_rank_manifest(plan_.path, manifest);
    } catch (const std::bad_alloc&) {
      note = "checkpoint not written: " + shown + ": rank 0 is out of memory";
    }
  }
  // The shares named once the manifest that names them is, or dropped.
  const bool keep = note.empty();
  SectionWriter w;
  w.put_u64(generation);
  w.put_u8(keep ? 1 : 0);
  // Sent after a failure too, with 0, so that the ranks drop the .next files they did write.
  for (int r = 1; r < ranks; ++r) send_bytes(w.bytes, r, kCkptName);
  // A share that cannot take its name stays as .next, which the reader takes: nothing is lost.
  name_share(plan_.path, 0, keep);
  for (int r = 1; r < ranks; ++r) {
    receive_bytes(r, kCkptNamed, in, status, never);
    ShareEntry ignored;
    decode_answer(in, generation, ignored);
  }
  return note;
}

void RankCutWriter::end() {
  // A second call does nothing, and without thread support there is no service thread to tell.
  if (ended_ || !mpi_has_threads()) return;
  ended_ = true;
  const std::vector<std::uint8_t> none;
  for (int r = 1; r < world_size(); ++r) send_bytes(none, r, kCkptEnd);
}

}  // namespace conirank::mpi_detail
