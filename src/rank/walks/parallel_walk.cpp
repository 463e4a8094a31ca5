#include "rank/walks/parallel_walk.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "columns/labels.hpp"
#include "columns/tasks.hpp"
#include "poly/field.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/fold_kernel.hpp"
#include "rank/walks/fold_worker.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace conirank {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanoseconds_since(Clock::time_point from) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count());
}

double seconds_since(Clock::time_point from) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count()) /
         1e9;
}

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// How long a waiting thread spins before it sleeps. Most waits of the walk are shorter than
// waking a sleeping thread takes (tens of microseconds), so a wait spins first; but a wait
// that does not end soon must give its processor to the threads that work, whoever they
// belong to, since nothing tells a process how many of its processors are its own.
constexpr std::chrono::nanoseconds kSpin{50000};

// Spins until ready() holds (true) or kSpin has passed (false).
template <class Ready>
bool spin_until(const Ready& ready) {
  const Clock::time_point start = Clock::now();
  for (std::uint64_t turn = 1;; ++turn) {
    if (ready()) return true;
    pause();
    if (turn % 64 == 0 && Clock::now() - start > kSpin) return false;
  }
}

// One thread's way to sleep until another thread makes its condition true. Before it waits
// the thread says what it waits for (its interest: a count of committed columns to be reached,
// a row to get its pivot, a slot to be handed on, the column ahead of it to stop somewhere);
// whoever makes such a thing true looks at every sleeper and wakes the ones waiting for it.
//
// The rule that loses no wake-up. Each side stores, then loads what the other stores: the
// waiter its interest and asleep, then its condition; the waker the condition, then the
// interest and asleep. Ordered by nothing more, both could read the old values (a
// store-buffering pair: on x86 each store may still wait in its processor's buffer) and the
// waiter would sleep with nobody to wake it. So between its stores and its loads each side
// takes a turn on one handshake word (a seq_cst read-modify-write, see Handshake::meet): the
// turns come in one order, and the later reads from the earlier, which makes the stores before
// the earlier turn visible to the loads after the later one. Either the waiter sees the
// condition, or the waker sees the interest and asleep and moves the epoch on, which the
// waiter's wait on the epoch it read before (a futex) cannot miss.
struct Handshake {
  alignas(64) std::atomic<std::uint64_t> word{0};
  void meet() { word.fetch_add(1, std::memory_order_seq_cst); }
};

struct alignas(64) Sleeper {
  std::atomic<std::uint32_t> epoch{0};  // moved on by every wake-up meant for this sleeper
  std::atomic<bool> asleep{false};
  // The interests, kNone when none.
  std::atomic<std::uint64_t> committed_at_least{kNone};
  std::atomic<std::uint64_t> row{kNone};
  std::atomic<std::uint64_t> slot_for{kNone};
  std::atomic<std::uint64_t> behind{kNone};  // the column whose front neighbour it watches

  // Returns once ready() holds, having spun at most kSpin at a time; the interests must be
  // stored before. Every waker of this wait meets on handshake (see above).
  template <class Ready>
  void wait(Handshake& handshake, const Ready& ready) {
    while (!spin_until(ready)) {
      const std::uint32_t seen = epoch.load();
      asleep.store(true);
      handshake.meet();
      if (ready()) {
        asleep.store(false);
        return;
      }
      ++sleeps;
      epoch.wait(seen);
      asleep.store(false);
    }
  }

  // Called after making a condition true that this sleeper may wait for, and after meeting on
  // the handshake (see above).
  void rouse() {
    epoch.fetch_add(1);
    if (asleep.load()) epoch.notify_one();
  }

  std::uint64_t sleeps = 0;  // owned by the waiting thread
};

// The column labels by walk position, in the order of for_each_label.
struct LabelTable {
  struct Layer {
    std::uint64_t first = 0;  // position of the layer's first label
    std::uint64_t size = 0;   // labels in the layer
    std::vector<HomMon> monomials;
  };
  std::vector<Layer> layers;  // by layer index i
  std::uint64_t total = 0;

  LabelTable(std::int32_t m, std::int32_t t) {
    const std::int32_t q = m / 3;
    for (std::int32_t i = 0; i <= q; ++i) {
      Layer layer;
      LayerLabels labels = layer_labels(m, t, i);
      layer.monomials = std::move(labels.monomials);
      layer.first = total;
      layer.size = static_cast<std::uint64_t>(labels.last_j + 1) * layer.monomials.size();
      total += layer.size;
      layers.push_back(std::move(layer));
    }
  }

  // The label at position c < total.
  void at(std::uint64_t c, std::int32_t& i, std::int32_t& j, HomMon& monomial) const {
    std::size_t layer = 0;
    while (c >= layers[layer].first + layers[layer].size) ++layer;
    const Layer& l = layers[layer];
    const std::uint64_t r = c - l.first;
    i = static_cast<std::int32_t>(layer);
    j = static_cast<std::int32_t>(r / l.monomials.size());
    monomial = l.monomials[r % l.monomials.size()];
  }
};

// One column on its way through the walk. The slot of position c is c mod the slot count; it
// holds column c from the moment free_for equals c until both folds of c are done with it.
struct Slot {
  std::atomic<std::uint64_t> free_for{0};  // the position this slot takes next
  std::atomic<int> folds_left{0};          // folds still to read the slot
  // The column's leading row where it last stopped for want of a pivot, tagged with its
  // position (see lead_word): a lower bound of the row its pivot will lead, or that row itself
  // once the column stores its pivot at the front. Read by the column behind it.
  std::atomic<std::uint64_t> lead_bound{kNone};
  // Written by the column's worker, read by whoever commits it and by the raw fold; guarded by
  // the commit lock and free_for.
  std::uint64_t done_for = ~std::uint64_t{0};  // position whose outcome is in
  std::int32_t i = 0;
  std::int32_t j = 0;
  HomMon monomial{};
  std::vector<std::uint32_t> words;  // the assembled entries: dense row << 2 | coefficient - 1
  std::vector<std::uint32_t> pivot_words;  // the entries of the pivot it became, the same way
  bool empty = false;
  ReduceOutcome outcome = ReduceOutcome::reduced_to_zero;
  std::uint64_t peak = 0;  // the column's largest support at the start of a step
};

// A worker's own scratch.
struct WorkerScratch {
  PivotArena arena;    // the windows of the pivots this worker packs
  PivotEntries pivot;  // the entries of the pivot its column would become
  std::vector<std::uint8_t> acc;
  std::vector<std::uint64_t> marks;
  DenseColumn column;
  ReductionStats stats;
  WalkWaits waits;
};

// A column that sleeps until it reaches the front is woken this many commits early, to spin
// there: waking a thread takes tens of microseconds, often more than a whole step of the front.
constexpr std::uint64_t kWakeAhead = 1;

// A waiting column this close to the front waits unpacked (see work_columns).
constexpr std::uint64_t kPackDistance = 1;

// A slot's lead_bound: the position's tag (its low 31 bits, above bit 33), whether the row is
// final (bit 32), and the row.
constexpr std::uint64_t lead_tag(std::uint64_t c) { return c & 0x7FFFFFFFu; }
constexpr std::uint64_t lead_word(std::uint64_t c, bool final, std::uint32_t lead) {
  return lead_tag(c) << 33 | std::uint64_t{final} << 32 | lead;
}

struct Walk {
  const DenseCase& dense;
  const Limits& limits;
  const ProgressSink& progress;
  Clock::time_point case_start;
  RankResult& result;  // the committed state; see commit
  LabelTable labels;
  DensePivotStore store;
  std::size_t slot_count;
  std::unique_ptr<Slot[]> slots;
  bool with_stats;

  Handshake handshake;  // see Sleeper
  // One per worker, then the raw fold's and the echelon fold's.
  std::size_t sleeper_count;
  std::unique_ptr<Sleeper[]> sleepers;
  alignas(64) std::atomic<std::uint64_t> next_take{0};
  alignas(64) std::atomic<std::uint64_t> committed{0};  // columns committed, in walk order
  std::atomic<bool> stop{false};                        // a limit or a failure ended the walk
  std::atomic<bool> workers_done{false};
  std::mutex commit_mutex;
  std::exception_ptr failure;         // the first failure of a worker, under commit_mutex
  std::uint64_t raw_fold_ns = 0;      // busy time of the raw fold (with stats)
  std::uint64_t echelon_fold_ns = 0;  // busy time of the echelon fold (with stats)

  Walk(const DenseCase& d, const Limits& l, const ProgressSink& p, Clock::time_point start,
       RankResult& r, unsigned workers, bool stats)
      : dense(d),
        limits(l),
        progress(p),
        case_start(start),
        result(r),
        labels(d.m, d.t),
        store(make_dense_pivot_store(d.index->keys.size())),
        slot_count(std::size_t{16} * workers + 64),
        slots(new Slot[slot_count]),
        with_stats(stats),
        sleeper_count(std::size_t{workers} + 2),
        sleepers(new Sleeper[sleeper_count]) {
    for (std::size_t s = 0; s < slot_count; ++s) slots[s].free_for.store(s);
  }

  // Commits the done columns from the front on, in order, under commit_mutex: exactly the
  // end-of-column work of the one-thread walk. Stops at the first column a limit stopped.
  void commit_ready() {
    while (!stop.load()) {
      const std::uint64_t c = committed.load(std::memory_order_relaxed);
      Slot& slot = slots[c % slot_count];
      if (slot.done_for != c) return;
      RankResult& r = result;
      r.processed_columns += 1;
      r.layer_columns[static_cast<std::size_t>(slot.i)] += 1;
      if (slot.empty) {
        r.zero_columns += 1;
      } else {
        r.peak_support = std::max(r.peak_support, slot.peak);
        if (slot.outcome == ReduceOutcome::support_limit) {
          r.completed = false;
          r.stop_reason = kStopSupport;
        }
        // A refusal by the pivot memory guard is recorded by store_new_pivot, at the front.
        end_nonempty_column(r, limits, progress, slot.i, seconds_since(case_start));
      }
      // stop is set before the count moves on, so that no later column that sees itself at the
      // front can miss it. Once the count has moved on, the result belongs to the next front.
      const bool stopped = !r.completed;
      if (stopped) stop.store(true);
      committed.store(c + 1);
      // The handshake between the count and the interests: see Sleeper.
      handshake.meet();
      if (stopped) {
        rouse_all();
      } else {
        for (std::size_t w = 0; w < sleeper_count; ++w) {
          if (sleepers[w].committed_at_least.load() <= c + 1) sleepers[w].rouse();
        }
      }
    }
  }

  // Wakes every sleeper: after stop or workers_done was set (and the handshake that follows).
  void rouse_all() {
    for (std::size_t w = 0; w < sleeper_count; ++w) sleepers[w].rouse();
  }

  void finish_column(std::uint64_t c, Slot& slot) {
    std::lock_guard<std::mutex> lock(commit_mutex);
    slot.done_for = c;
    commit_ready();
  }

  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(commit_mutex);
      if (!failure) failure = e;
    }
    stop.store(true);
    handshake.meet();
    rouse_all();
  }

  // Whether column c is the front: every earlier column committed and the walk not stopped.
  bool at_front(std::uint64_t c) const { return committed.load() == c && !stop.load(); }

  void work(WorkerScratch& s, Sleeper& me) {
    try {
      work_columns(s, me);
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void work_columns(WorkerScratch& s, Sleeper& me) {
    const std::vector<std::uint64_t>& keys = dense.index->keys;
    std::uint8_t* acc = s.acc.data();
    const std::uint32_t half = store.layout.half;
    ReductionStats* stats = with_stats ? &s.stats : nullptr;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::uint64_t c = next_take.fetch_add(1);
      if (c >= labels.total) return;
      Slot& slot = slots[c % slot_count];
      if (slot.free_for.load() != c) {
        // Woken by the fold that hands the slot on (release_slot), or by a stop.
        me.slot_for.store(c);
        me.wait(handshake, [&] { return slot.free_for.load() == c || stop.load(); });
        me.slot_for.store(kNone);
      }
      if (stop.load()) return;

      labels.at(c, slot.i, slot.j, slot.monomial);
      assemble_dense_column(dense.m, slot.i, slot.j, slot.monomial, *dense.t1_sorted,
                            *dense.y1_sorted, *dense.index, acc, acc + half, s.marks, s.column);
      const std::size_t n = s.column.rows.size();
      slot.words.resize(n);
      entry_words(s.column.rows.data(), s.column.coeffs.data(), n, slot.words.data());
      slot.empty = n == 0;
      if (stats) stats->assembled_entries += n;
      if (n != 0) {
        if (stats) stats->reductions += 1;
        ColumnState state{n, s.column.rows.front(), s.column.rows.back(), 0};
        while (true) {
          const StepsEnd end = reduce_steps(store, acc, state, limits.max_support, stats);
          if (end == StepsEnd::reduced_to_zero) {
            slot.outcome = ReduceOutcome::reduced_to_zero;
            break;
          }
          if (end == StepsEnd::support_limit) {
            slot.outcome = ReduceOutcome::support_limit;
            break;
          }
          // No pivot at the leading row yet: one may still come from an earlier column.
          const std::uint32_t lead = state.lead;
          if (at_front(c)) {
            // Every earlier column is committed, so its pivots are published: look again, one
            // may have come for this row since the steps looked.
            if (pivot_of_row(store, lead) != kNoPivot) continue;
            slot.lead_bound.store(lead_word(c, true, lead));
            tell_behind(c);
            const Clock::time_point front_start = stats ? Clock::now() : Clock::time_point{};
            slot.outcome = store_new_pivot(store, s.arena, acc, keys, state,
                                           limits.max_pivot_nonzeros, result, stats, &s.pivot);
            if (stats) stats->front_ns += nanoseconds_since(front_start);
            if (slot.outcome == ReduceOutcome::new_pivot) {
              announce_pivot(lead);
              keep_pivot_entries(s.pivot, slot);
            }
            break;
          }
          if (pivot_of_row(store, lead) != kNoPivot) continue;
          slot.lead_bound.store(lead_word(c, false, lead));
          tell_behind(c);
          if (c <= committed.load() + kPackDistance && !clear_of_front(c, lead)) {
            // Next to the front: the wait is short, and a pack now would only delay the
            // column's next step, which the front waits for, unless the front can no longer
            // give this row its pivot: then it packs while the front stores its own.
            wait_for_row_or_front(c, lead, me, stats, true);
            if (pivot_of_row(store, lead) != kNoPivot || at_front(c)) continue;
            if (!clear_of_front(c, lead)) return;  // stopped
          }
          // While it waits, the column is packed as the pivot it would become, so that at the
          // front it is only published: the front is where the walk is serial.
          // Its entries go to the echelon fold from the slot, so that the fold need not read
          // them back from the windows.
          const std::uint8_t leading = acc[acc_position(store.layout, lead)];
          const std::uint8_t v = inv5(leading);
          s.pivot.rows.resize(state.count);
          s.pivot.coeffs.resize(state.count);
          collect_rows(acc, store.layout, lead, state.count, v, false, s.pivot.rows.data(),
                       s.pivot.coeffs.data());
          const PivotSpan packed =
              pack_pivot(s.arena, store.layout, acc, lead, state.hi, state.count, v);
          s.waits.packs += 1;
          wait_for_row_or_front(c, lead, me, stats);
          // The front first, then the row: at the front every earlier pivot is published.
          const bool front = at_front(c);
          if (pivot_of_row(store, lead) != kNoPivot) {
            // Back into the accumulator as it was: 0 - (5 - a) * (P / a) = P.
            subtract_pivot(acc, packed, 5u - leading);
            unpack_room(s.arena, packed);
            s.waits.unpacks += 1;
            continue;
          }
          if (!front) return;  // the walk stopped before this column
          slot.outcome =
              publish_packed_pivot(store, s.arena, keys, packed, limits.max_pivot_nonzeros, result);
          if (slot.outcome == ReduceOutcome::new_pivot) {
            announce_pivot(lead);
            keep_pivot_entries(s.pivot, slot);
          }
          break;
        }
        slot.peak = state.peak;
      }
      slot.folds_left.store(2);
      finish_column(c, slot);
    }
  }

  // Whether column c, next to the front, can no longer get the pivot of row lead from the front
  // column c - 1 (the only column that can publish one before c is at the front): that column
  // stores its pivot at another row, or already stands past lead (a column's leading row only
  // grows). Only a hint: a packed column that meets the pivot of its row after all is unpacked.
  bool clear_of_front(std::uint64_t c, std::uint32_t lead) const {
    if (c == 0) return false;
    const std::uint64_t word = slots[(c - 1) % slot_count].lead_bound.load();
    if (word >> 33 != lead_tag(c - 1)) return false;
    const auto front_lead = static_cast<std::uint32_t>(word);
    return (word >> 32 & 1) != 0 ? front_lead != lead : front_lead > lead;
  }

  // Wakes the column behind c if it waits to be clear of the front (see clear_of_front):
  // called after column c stored its lead_bound.
  void tell_behind(std::uint64_t c) {
    handshake.meet();
    for (std::size_t w = 0; w + 2 < sleeper_count; ++w) {
      if (sleepers[w].behind.load() == c + 1) sleepers[w].rouse();
    }
  }

  // Waits until row lead has a pivot, column c is at the front, or the walk stopped; with
  // or_clear, also until c is clear of the front (see clear_of_front). Each of these has its
  // waker, which meets on the handshake between making it true and reading the interests (see
  // Sleeper): announce_pivot for the row (the pivot published with release order first),
  // commit_ready for the front (woken kWakeAhead commits early, to spin there), fail and
  // commit_ready for a stop, tell_behind for the column ahead's lead_bound.
  void wait_for_row_or_front(std::uint64_t c, std::uint32_t lead, Sleeper& me,
                             ReductionStats* stats, bool or_clear = false) {
    const Clock::time_point wait_start = stats ? Clock::now() : Clock::time_point{};
    const std::uint64_t sleeps_before = me.sleeps;
    me.row.store(lead);
    me.committed_at_least.store(c > kWakeAhead ? c - kWakeAhead : 0);
    if (or_clear) me.behind.store(c);
    me.wait(handshake, [&] {
      return pivot_of_row(store, lead) != kNoPivot || at_front(c) || stop.load() ||
             (or_clear && clear_of_front(c, lead));
    });
    me.row.store(kNone);
    me.committed_at_least.store(kNone);
    me.behind.store(kNone);
    if (stats) {
      stats->waits += 1;
      stats->sleeps += me.sleeps - sleeps_before;
      stats->wait_ns += nanoseconds_since(wait_start);
    }
  }

  // Wakes whoever waits for the pivot of row lead, just published (with release order).
  void announce_pivot(std::uint32_t lead) {
    handshake.meet();
    for (std::size_t w = 0; w < sleeper_count; ++w) {
      if (sleepers[w].row.load() == lead) sleepers[w].rouse();
    }
  }

  static void keep_pivot_entries(const PivotEntries& pivot, Slot& slot) {
    slot.pivot_words.resize(pivot.rows.size());
    entry_words(pivot.rows.data(), pivot.coeffs.data(), pivot.rows.size(), slot.pivot_words.data());
  }

  // One fold is done with the slot of column c; the second hands it on to column c + slots.
  void release_slot(std::uint64_t c, Slot& slot) {
    if (slot.folds_left.fetch_sub(1) != 1) return;
    slot.free_for.store(c + slot_count);
    handshake.meet();  // see Sleeper
    for (std::size_t w = 0; w + 2 < sleeper_count; ++w) {
      if (sleepers[w].slot_for.load() == c + slot_count) sleepers[w].rouse();
    }
  }

  // Waits until column c is committed (true) or the walk has ended before it (false); me is
  // the fold thread's sleeper, woken by commit_ready (after its handshake) or, at the end, by
  // rouse_all after workers_done.
  bool wait_committed(std::uint64_t c, Sleeper& me) {
    if (committed.load() <= c) {
      me.committed_at_least.store(c + 1);
      me.wait(handshake, [&] { return committed.load() > c || workers_done.load(); });
      me.committed_at_least.store(kNone);
    }
    return committed.load() > c;
  }

  // The raw fingerprint: every committed column in walk order, from its slot.
  std::uint64_t fold_raw(std::uint64_t raw) {
    const std::uint64_t* keys = dense.index->keys.data();
    for (std::uint64_t c = 0; wait_committed(c, sleepers[sleeper_count - 2]); ++c) {
      const Clock::time_point busy = with_stats ? Clock::now() : Clock::time_point{};
      Slot& slot = slots[c % slot_count];
      raw = fold_raw_label(raw, slot.i, slot.j, slot.monomial);
      raw = fold_entry_words(raw, keys, slot.words.data(), slot.words.size());
      release_slot(c, slot);
      if (with_stats) raw_fold_ns += nanoseconds_since(busy);
    }
    return raw;
  }

  // The echelon fingerprint: the pivot of every committed column that became one, in walk
  // order, which is the order of storage.
  std::uint64_t fold_echelon(std::uint64_t echelon) {
    const std::uint64_t* keys = dense.index->keys.data();
    for (std::uint64_t c = 0; wait_committed(c, sleepers[sleeper_count - 1]); ++c) {
      const Clock::time_point busy = with_stats ? Clock::now() : Clock::time_point{};
      Slot& slot = slots[c % slot_count];
      if (!slot.empty && slot.outcome == ReduceOutcome::new_pivot) {
        echelon = fold_pivot_words(echelon, keys, slot.pivot_words.data(), slot.pivot_words.size());
      }
      release_slot(c, slot);
      if (with_stats) echelon_fold_ns += nanoseconds_since(busy);
    }
    return echelon;
  }
};

}  // namespace

bool parallel_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                         Clock::time_point case_start, unsigned threads, RankResult& result,
                         ReductionStats* stats, WalkWaits* waits) {
  const unsigned workers = std::max(threads, 2u);
  Walk walk(dense, limits, progress, case_start, result, workers, stats != nullptr);
  const std::size_t rows = dense.index->keys.size();

  // Everything a thread needs is sized here, so that no thread allocates but for the slots'
  // entry lists.
  std::vector<WorkerScratch> scratch(workers);
  for (WorkerScratch& s : scratch) {
    s.acc = make_accumulator(walk.store);
    s.marks.assign(rows / 64 + 1, 0);
  }

  std::uint64_t raw = result.raw_hash, echelon = result.echelon_hash;
  {
    // A thread that cannot be started ends the walk with a failure, once every thread that did
    // start has been stopped and joined: the folds end when the workers are done, the workers
    // when the walk stops.
    ThreadGroup folds([&walk] {
      walk.workers_done.store(true);
      walk.handshake.meet();
      walk.rouse_all();
    });
    folds.start([&] { raw = walk.fold_raw(raw); });
    folds.start([&] { echelon = walk.fold_echelon(echelon); });
    ThreadGroup others([&walk] {
      walk.stop.store(true);
      walk.handshake.meet();
      walk.rouse_all();
    });
    // This thread is worker 0.
    for (unsigned w = 1; w < workers; ++w) {
      others.start([&walk, &s = scratch[w], w] { walk.work(s, walk.sleepers[w]); });
    }
    walk.work(scratch[0], walk.sleepers[0]);
    others.join();
    walk.workers_done.store(true);
    walk.handshake.meet();  // see Sleeper
    walk.rouse_all();
    folds.join();
  }

  if (walk.failure) std::rethrow_exception(walk.failure);
  result.raw_hash = raw;
  result.echelon_hash = echelon;
  if (stats) {
    for (const WorkerScratch& s : scratch) stats->add(s.stats);
    stats->raw_fold_ns += walk.raw_fold_ns;
    stats->echelon_fold_ns += walk.echelon_fold_ns;
  }
  if (waits) {
    for (const WorkerScratch& s : scratch) {
      waits->packs += s.waits.packs;
      waits->unpacks += s.waits.unpacks;
    }
    for (unsigned w = 0; w < workers; ++w) waits->worker_sleeps += walk.sleepers[w].sleeps;
    waits->fold_sleeps += walk.sleepers[workers].sleeps + walk.sleepers[workers + 1].sleeps;
  }
  return true;
}

}  // namespace conirank
