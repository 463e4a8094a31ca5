#include "rank/walks/parallel_walk.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "columns/labels.hpp"
#include "columns/tasks.hpp"
#include "poly/field.hpp"
#include "rank/kernels/fingerprint.hpp"
#include "rank/kernels/fold_kernel.hpp"
#include "rank/kernels/walk_clock.hpp"
#include "rank/kernels/window_kernels.hpp"
#include "rank/walks/fold_worker.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace conirank {

namespace {

using Clock = WalkClock;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// How long an idle worker spins before it sleeps, and how long a column next to the front spins
// for its row's pivot before it parks. Most such waits are shorter than waking a sleeping thread
// takes (tens of microseconds); but a wait that does not end soon must give its processor to the
// threads that work, whoever they belong to, since nothing tells a process how many of its
// processors are its own.
constexpr std::chrono::nanoseconds kSpin{50000};

// Spins until ready() holds (true) or budget has passed (false).
template <class Ready>
bool spin_until(const Ready& ready, std::chrono::nanoseconds budget = kSpin) {
  const Clock::time_point start = Clock::now();
  for (std::uint64_t turn = 1;; ++turn) {
    if (ready()) return true;
    pause();
    if (turn % 64 == 0 && Clock::now() - start > budget) return false;
  }
}

// The rule that loses no wake-up, for every sleep of the walk. A thread about to sleep until a
// condition holds first stores that it sleeps (its asleep word, or the idle count), then loads
// the condition, and sleeps (a futex) on an epoch it read before its store. A thread that makes
// the condition true stores it, then loads the asleep word and, when it is set, moves the epoch
// on and wakes. All of these stores, read-modify-writes and loads are seq_cst: they come in one
// order that every thread agrees on, so of the two loads at least one sees the other side's
// store. Either the sleeper sees its condition and does not sleep, or the waker sees it asleep
// and moves the epoch on, which the wait on the older epoch cannot miss. (Each side would
// otherwise be a store followed by a load of another word, which x86 lets pass each other.)

// A fold thread's sleep until enough columns are committed.
struct alignas(64) FoldSleeper {
  std::atomic<std::uint32_t> epoch{0};
  std::atomic<bool> asleep{false};
  std::atomic<std::uint64_t> committed_at_least{kNone};  // the count it waits for
  std::uint64_t sleeps = 0;                              // owned by the fold thread

  template <class Ready>
  void wait(const Ready& ready) {
    while (!ready()) {
      const std::uint32_t seen = epoch.load();
      asleep.store(true);
      if (!ready()) {
        ++sleeps;
        epoch.wait(seen);
      }
      asleep.store(false);
    }
  }

  // After making true what it may wait for (see the rule above).
  void rouse() {
    if (asleep.load()) {
      epoch.fetch_add(1);
      epoch.notify_one();
    }
  }
};

// Where a column stands while it is not running on a worker. A parked column waits, packed in
// its slot as the pivot it would become, for the pivot of its leading row or for the front; a
// resumable one has got that pivot and waits for a worker to reduce it on. Whoever moves a
// column out of parked or resumable does so by compare-and-swap, so that exactly one thread
// holds it.
enum Stage : std::uint64_t { kRunning = 0, kParked = 1, kResumable = 2 };

// A slot's stage word: the position of its column (the walk has fewer than 2^32 columns), the
// row it is parked at (dense rows are below 2^30) and its stage, in the one word a
// compare-and-swap compares. A thread that read a slot a while ago (a scan that was held off
// its processor) can so neither take the slot's next column for the one it saw nor mark a
// column resumable that has since parked again at another row.
constexpr std::uint64_t stage_word(std::uint64_t c, std::uint32_t row, Stage stage) {
  return (c & 0xFFFFFFFFu) << 32 | std::uint64_t{row} << 2 | stage;
}
constexpr Stage stage_of(std::uint64_t word) { return static_cast<Stage>(word & 3); }
constexpr bool word_is_for(std::uint64_t word, std::uint64_t c) {
  return word >> 32 == (c & 0xFFFFFFFFu);
}

// One column on its way through the walk. The slot of position c is c mod the slot count; it
// holds column c from the moment free_for equals c until both folds of c are done with it.
struct Slot {
  std::atomic<std::uint64_t> free_for{0};  // the position this slot takes next
  std::atomic<int> folds_left{0};          // folds still to read the slot
  // The column's leading row where it last stopped for want of a pivot, tagged with its
  // position (see lead_word): a lower bound of the row its pivot will lead, or that row itself
  // once the column stores its pivot at the front. Read by the column behind it.
  std::atomic<std::uint64_t> lead_bound{kNone};
  std::atomic<std::uint64_t> stage{0};  // see stage_word
  // Written by whoever holds the column, read by whoever commits it and by the folds; guarded
  // by the stage, the commit lock and free_for.
  std::uint64_t done_for = ~std::uint64_t{0};  // position whose outcome is in
  std::int32_t i = 0;
  std::int32_t j = 0;
  HomMon monomial{};
  std::vector<std::uint32_t> words;  // the assembled entries: dense row << 2 | coefficient - 1
  std::vector<std::uint32_t> pivot_words;  // the entries of the pivot it became, the same way
  bool empty = false;
  ReduceOutcome outcome = ReduceOutcome::reduced_to_zero;
  std::uint64_t peak = 0;  // the column's largest support at the start of a step
  // The parked column: its windows (normalised), its state and its leading coefficient.
  // Left uninitialised (the packing writes every byte a span holds), so that only the pages a
  // column's windows take become resident, not the whole room of the largest column parked.
  std::unique_ptr<std::uint8_t[]> park;
  std::size_t park_room = 0;
  PivotSpan parked;
  ColumnState state;
  std::uint8_t leading = 0;
  ColumnSteps steps;  // the column's steps, when the walk records them
};

// The room a slot keeps from one column to its next: its entry lists up to this many entries and
// its parked windows up to the room of a column of as many. A larger column's room is given
// back when the slot is handed on, so that the slots hold the columns in flight and no more,
// not each the largest column it ever held.
constexpr std::size_t kSlotKeptEntries = 4096;

// A worker's own scratch.
struct WorkerScratch {
  PivotArena arena;    // the windows of the pivots this worker stores
  PivotEntries pivot;  // the entries of the pivot its column would become
  std::vector<std::uint8_t> acc;
  std::vector<std::uint64_t> marks;
  DenseColumn column;
  ReductionStats stats;
  WalkWaits waits;
  WorkerTimes times;  // with stats
};

// A column this close to the front spins a while for its row's pivot before it parks (see
// advance).
constexpr std::uint64_t kPackDistance = 1;

// Columns a worker may take beyond the last committed one, per worker. With 4, on a shared
// machine a third to half of the workers' time at 13 threads went to sleeps with the window
// full (a worker held off its processor holds the front); 12 took (24,13) on 13 threads to
// about 0.87 of the time there and (28,15) to 0.93, at the same peak memory (the slots, 16 a
// worker, bound what the columns in flight hold); on a quiet machine both take the same time.
constexpr std::uint64_t kWindowPerWorker = 12;

// The fold threads sleep until this many more columns are committed: they are off the walk's
// critical path, and each wake-up costs a system call on the committing thread.
constexpr std::uint64_t kFoldBatch = 32;

// A slot's lead_bound: the position's tag (its low 31 bits, above bit 33), whether the row is
// final (bit 32), and the row.
constexpr std::uint64_t lead_tag(std::uint64_t c) { return c & 0x7FFFFFFFu; }
constexpr std::uint64_t lead_word(std::uint64_t c, bool final, std::uint32_t lead) {
  return lead_tag(c) << 33 | std::uint64_t{final} << 32 | lead;
}

// The pivot of a dense row read seq_cst (see the rule of the sleeps: a parking column's check
// pairs with the front's publication, which publish_pivot makes seq_cst).
std::uint32_t pivot_of_row_sc(const DensePivotStore& store, std::uint32_t row) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(store.pivot_of[row])).load();
}

// What became of a column a worker held: done (its outcome is in), parked, or dropped (the walk
// stopped before it).
enum class Held { done, parked, dropped };

struct Walk {
  const DenseCase& dense;
  const Limits& limits;
  const ProgressSink& progress;
  Clock::time_point case_start;
  RankResult& result;  // the committed state; see commit_ready
  LabelTable labels;
  DensePivotStore store;
  std::uint64_t window;  // columns taken beyond the last committed one, at most
  std::size_t slot_count;
  std::unique_ptr<Slot[]> slots;
  bool with_stats;
  const ParallelWalkHooks* hooks;  // null but in tests
  StepRecord* record = nullptr;    // the steps of the committed columns, when recorded
  WalkCuts* cuts = nullptr;        // the checkpoints, when kept (see cut_at)
  std::uint64_t start;             // the position the walk starts at (a resumed walk's cut)

  alignas(64) std::atomic<std::uint64_t> next_take;
  alignas(64) std::atomic<std::uint64_t> committed;  // columns committed, in walk order
  std::atomic<bool> stop{false};                     // a limit or a failure ended the walk
  std::atomic<bool> workers_done{false};
  // Columns made resumable and not yet taken again, counted once the compare-and-swap that
  // made or took one has succeeded: for a moment behind (a column just made resumable) or
  // ahead (one just taken), even below zero; the takes, not this count, decide a sleep.
  alignas(64) std::atomic<std::int64_t> resumable{0};
  // The idle workers: their count and the epoch they sleep on (see the rule of the sleeps).
  alignas(64) std::atomic<std::uint32_t> idle{0};
  std::atomic<std::uint32_t> work_epoch{0};
  FoldSleeper folds[2];  // the raw fold's and the echelon fold's
  std::mutex commit_mutex;
  std::exception_ptr failure;  // the first failure of a worker, under commit_mutex
  // A checkpoint's cut (see cut_at): the request to the folds, its generation above the
  // position, kNone when none; the folds that have given their state for it, and the states.
  std::atomic<std::uint64_t> cut_request{kNone};
  std::atomic<std::uint32_t> cut_given{0};
  std::uint64_t cut_folds[2] = {0, 0};
  std::uint32_t cut_generation = 0;   // under commit_mutex
  std::uint64_t raw_fold_ns = 0;      // busy time of the raw fold (with stats)
  std::uint64_t echelon_fold_ns = 0;  // busy time of the echelon fold (with stats)

  Walk(const DenseCase& d, const Limits& l, const ProgressSink& p, Clock::time_point case_begin,
       RankResult& r, unsigned workers, bool stats, const ParallelWalkHooks* h,
       LoadedCheckpoint* resume)
      : dense(d),
        limits(l),
        progress(p),
        case_start(case_begin),
        result(r),
        labels(make_label_table(d.m, d.t)),
        store(resume && labels.total >> 32 == 0 ? std::move(resume->store)
                                                : make_dense_pivot_store(d.index->keys.size())),
        window(kWindowPerWorker * workers),
        slot_count(parallel_slot_count(workers)),
        slots(new Slot[slot_count]),
        with_stats(stats),
        hooks(h),
        start(r.processed_columns),
        next_take(r.processed_columns),
        committed(r.processed_columns) {
    // A slot is free for a column within the window once the folds, at most kFoldBatch
    // columns behind the committed ones, have read its last column. Slot s takes first the
    // position from the start on that it holds.
    static_assert(kFoldBatch <= 64);
    for (std::size_t s = 0; s < slot_count; ++s) {
      slots[s].free_for.store(start + (s + slot_count - start % slot_count) % slot_count);
    }
  }

  // ---- Wake-ups (see the rule of the sleeps) ----

  // After new work was made visible: wakes an idle worker, if any.
  void offer_work() {
    if (idle.load() != 0) {
      work_epoch.fetch_add(1);
      work_epoch.notify_one();
    }
  }

  // After stop, workers_done or the last commit was stored: wakes every sleeper.
  void wake_everyone() {
    work_epoch.fetch_add(1);
    work_epoch.notify_all();
    for (FoldSleeper& f : folds) {
      f.epoch.fetch_add(1);
      f.epoch.notify_one();
    }
  }

  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(commit_mutex);
      if (!failure) failure = e;
    }
    stop.store(true);
    wake_everyone();
  }

  // Whether column c is the front: every earlier column committed and the walk not stopped.
  bool at_front(std::uint64_t c) const { return committed.load() == c && !stop.load(); }

  bool finished() const { return stop.load() || committed.load() >= labels.total; }

  // ---- Commits ----

  // Commits the done columns from the front on, in order, under commit_mutex: exactly the
  // end-of-column work of the one-thread walk. Stops at the first column a limit stopped. A
  // parked column that reaches the front is published here, or, when its row got a pivot,
  // handed back: the position returned (else kNone) is the caller's to reduce on next.
  std::uint64_t commit_ready(WorkerScratch& s) {
    while (!stop.load()) {
      const std::uint64_t c = committed.load(std::memory_order_relaxed);
      Slot& slot = slots[c % slot_count];
      if (slot.done_for != c) {
        if (c >= next_take.load()) return kNone;  // not taken yet
        // The slot holds column c: it is handed on only once c is committed.
        std::uint64_t word = slot.stage.load();
        const std::uint64_t running = stage_word(c, 0, kRunning);
        if (stage_of(word) == kParked && slot.stage.compare_exchange_strong(word, running)) {
          if (pivot_of_row(store, slot.parked.first_row) != kNoPivot) return c;
          publish_parked(c, slot, s);
          slot.folds_left.store(2);
          slot.done_for = c;
          continue;
        }
        if (stage_of(word) == kResumable && slot.stage.compare_exchange_strong(word, running)) {
          resumable.fetch_sub(1);
          return c;
        }
        return kNone;
      }
      // A new pivot was counted (or refused by the guard) where it was stored, at the front.
      const ColumnEnd end{slot.i, slot.empty, slot.peak,
                          slot.outcome == ReduceOutcome::support_limit};
      if (record) record_column(*record, slot.empty, slot.outcome, slot.steps);
      // A column that stops the walk by the guard or the support limit: the checkpoint's cut is
      // before it, every earlier column committed.
      const bool cutting = cuts != nullptr && cuts->keeps();
      if (cutting && !slot.empty &&
          (slot.outcome == ReduceOutcome::support_limit ||
           slot.outcome == ReduceOutcome::pivot_memory_guard)) {
        cut_at(c, result,
               slot.outcome == ReduceOutcome::support_limit ? kStopSupport : kStopPivotGuard);
      }
      // stop is set before the count moves on, so that no later column that sees itself at the
      // front can miss it. Once the count has moved on, the result belongs to the next front:
      // a cut takes it before.
      const double elapsed = seconds_since(case_start);
      const bool stopped = !commit_column(result, limits, progress, end, elapsed);
      if (stopped) stop.store(true);
      std::optional<RankResult> at_cut;
      if (!stopped && cutting && c + 1 < labels.total && cuts->due(elapsed)) at_cut = result;
      committed.store(c + 1);
      if (at_cut) cut_at(c + 1, *at_cut, nullptr);
      if (stopped || c + 1 == labels.total) {
        wake_everyone();
        return kNone;
      }
      for (FoldSleeper& f : folds) {
        if (f.committed_at_least.load() <= c + 1) f.rouse();
      }
      offer_work();  // the window moved on
    }
    return kNone;
  }

  // Writes the checkpoint of the cut at position p, under commit_mutex, every column before p
  // committed and none after (at_cut the result then; with a reason, the cut before the column
  // p that stopped the walk). The folds, which only read committed columns and take no lock,
  // reach p and give their states for it, the workers meanwhile wait for the lock or go on
  // reducing; the store's first at_cut.rank pivots are the cut's (a front past p may store
  // more meanwhile, which the checkpoint does not read).
  void cut_at(std::uint64_t p, RankResult at_cut, const char* reason) {
    cut_generation += 1;
    cut_given.store(0);
    cut_request.store(std::uint64_t{cut_generation} << 32 | (p & 0xFFFFFFFFu));
    for (FoldSleeper& f : folds) f.rouse();
    for (std::uint32_t given = cut_given.load(); given < 2; given = cut_given.load()) {
      cut_given.wait(given);
    }
    cut_request.store(kNone);
    at_cut.raw_hash = cut_folds[0];
    at_cut.echelon_hash = cut_folds[1];
    const double elapsed = seconds_since(case_start);
    if (reason) {
      cuts->write_stop_before(std::move(at_cut), reason, result.refused_pivot_entries, elapsed,
                              store);
    } else {
      cuts->write(at_cut, elapsed, store);
    }
  }

  // A fold standing before column c gives its state h for a cut asked at c (once per cut).
  void give_cut_state(std::uint64_t c, int fold, std::uint64_t h, std::uint32_t& given_for) {
    const std::uint64_t request = cut_request.load();
    if (request == kNone || (request & 0xFFFFFFFFu) != (c & 0xFFFFFFFFu)) return;
    const auto generation = static_cast<std::uint32_t>(request >> 32);
    if (generation == given_for) return;
    given_for = generation;
    cut_folds[fold] = h;
    cut_given.fetch_add(1);
    cut_given.notify_one();
  }

  // Column c is done: commits what can be committed; returns a column to reduce on, or kNone
  // (see commit_ready).
  std::uint64_t finish_column(std::uint64_t c, Slot& slot, WorkerScratch& s) {
    slot.folds_left.store(2);
    const TimedSpan committing(timing(s, &WorkerTimes::commit_ns));
    std::lock_guard<std::mutex> lock(commit_mutex);
    slot.done_for = c;
    return commit_ready(s);
  }

  // ---- Taking work ----

  // Whether the next column in walk order may be taken: within the case, within the window,
  // and its slot handed on by the folds.
  bool fresh_column_ready(std::uint64_t n) const {
    return n < labels.total && n < committed.load() + window &&
           slots[n % slot_count].free_for.load() == n;
  }

  // Whether work seems to be in sight: a hint for the spin (see resumable).
  bool has_work() const {
    return finished() || resumable.load() > 0 || fresh_column_ready(next_take.load());
  }

  // Takes a resumable column, the earliest first (the nearest to the front). The scan may be
  // held off its processor anywhere: the compare-and-swap takes column p only if the slot
  // still holds p, resumable.
  bool take_resumable(std::uint64_t& c) {
    if (resumable.load() <= 0) return false;
    const std::uint64_t end = next_take.load();
    for (std::uint64_t p = committed.load(); p < end; ++p) {
      Slot& slot = slots[p % slot_count];
      std::uint64_t word = slot.stage.load();
      if (stage_of(word) != kResumable || !word_is_for(word, p)) continue;
      if (hooks && hooks->before_take_resumable) hooks->before_take_resumable(p);
      if (slot.stage.compare_exchange_strong(word, stage_word(p, 0, kRunning))) {
        resumable.fetch_sub(1);
        c = p;
        return true;
      }
    }
    return false;
  }

  bool take_fresh(std::uint64_t& c) {
    std::uint64_t n = next_take.load();
    while (fresh_column_ready(n)) {
      if (next_take.compare_exchange_weak(n, n + 1)) {
        slots[n % slot_count].stage.store(stage_word(n, 0, kRunning));
        if (hooks && hooks->taken_fresh) hooks->taken_fresh(n);
        c = n;
        return true;
      }
    }
    return false;
  }

  // The counter of the sleep of a worker that found nothing to take: the window was full, or the
  // next column's slot was still held by the folds (else null: the case has no more columns).
  std::uint64_t* sleep_reason(WorkerTimes& times) const {
    const std::uint64_t n = next_take.load();
    if (n >= labels.total) return nullptr;
    if (n >= committed.load() + window) return &times.sleep_window_ns;
    if (slots[n % slot_count].free_for.load() != n) return &times.sleep_folds_ns;
    return nullptr;
  }

  bool take(std::uint64_t& c, bool& fresh) {
    if (take_resumable(c)) {
      fresh = false;
      return true;
    }
    if (take_fresh(c)) {
      fresh = true;
      return true;
    }
    return false;
  }

  // The next column for this worker (fresh: a new one to assemble, else a resumable one), or
  // false when the walk is over. A worker with nothing to do spins for kSpin in all (trying
  // again whenever work seems in sight), then sleeps until work is offered: it sleeps when its
  // takes fail, so that a count of resumable columns that is for a moment ahead cannot keep it
  // busy for longer.
  bool next_job(WorkerScratch& s, std::uint64_t& c, bool& fresh) {
    std::optional<Clock::time_point> spin_start;  // since the first take that failed
    while (!finished()) {
      if (take(c, fresh)) return true;
      const Clock::time_point now = Clock::now();
      if (!spin_start) spin_start = now;
      const auto spun = now - *spin_start;
      if (spun < kSpin && spin_until([this] { return has_work(); }, kSpin - spun)) continue;
      const Clock::time_point idle_start = with_stats ? Clock::now() : Clock::time_point{};
      const std::uint32_t seen = work_epoch.load();
      idle.fetch_add(1);
      // Every store that makes a take succeed is followed by offer_work (see the rule of the
      // sleeps): the takes here load what it stored, or it sees this worker idle.
      const bool taken = !finished() && take(c, fresh);
      // With the stats: what kept the next fresh column from being taken as this worker slept.
      std::uint64_t* blocked = nullptr;
      if (!taken && !finished()) {
        s.waits.worker_sleeps += 1;
        if (with_stats) blocked = sleep_reason(s.times);
        work_epoch.wait(seen);
      }
      idle.fetch_sub(1);
      if (with_stats) {
        s.stats.sleeps += 1;
        const std::uint64_t slept = nanoseconds_since(idle_start);
        s.stats.wait_ns += slept;
        if (blocked != nullptr) *blocked += slept;
      }
      if (taken) return true;
      spin_start.reset();
    }
    return false;
  }

  // The counter of s's times that t points at, when the stats are asked for (else null).
  std::uint64_t* timing(WorkerScratch& s, std::uint64_t WorkerTimes::*t) const {
    return with_stats ? &(s.times.*t) : nullptr;
  }

  void work(WorkerScratch& s) {
    const TimedSpan busy(timing(s, &WorkerTimes::busy_ns));
    try {
      work_columns(s);
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void work_columns(WorkerScratch& s) {
    std::uint64_t next = kNone;  // a column handed back by the commit
    while (true) {
      std::uint64_t c = next;
      bool fresh = false;
      next = kNone;
      if (c == kNone) {
        const TimedSpan looking(timing(s, &WorkerTimes::idle_ns));
        if (!next_job(s, c, fresh)) return;
      }
      Slot& slot = slots[c % slot_count];
      ColumnState state;
      if (fresh) {
        {
          const TimedSpan assembling(timing(s, &WorkerTimes::assemble_ns));
          assemble(c, slot, s);
        }
        if (slot.empty) {
          next = finish_column(c, slot, s);
          continue;
        }
        state = ColumnState{s.column.rows.size(), s.column.rows.front(), s.column.rows.back(), 0};
      } else {
        state = unpark(slot, s);
      }
      const Held held = advance(c, slot, s, state);
      if (held == Held::dropped) return;
      if (held == Held::done) next = finish_column(c, slot, s);
    }
  }

  void assemble(std::uint64_t c, Slot& slot, WorkerScratch& s) {
    std::uint8_t* acc = s.acc.data();
    label_at(labels, c, slot.i, slot.j, slot.monomial);
    assemble_dense_column(dense.m, slot.i, slot.j, slot.monomial, *dense.t1_sorted,
                          *dense.y1_sorted, *dense.index, acc, acc + store.layout.half, s.marks,
                          s.column);
    const std::size_t n = s.column.rows.size();
    slot.words.resize(n);
    entry_words(s.column.rows.data(), s.column.coeffs.data(), n, slot.words.data());
    slot.empty = n == 0;
    if (record) slot.steps.clear();
    if (with_stats) {
      s.stats.assembled_entries += n;
      if (n != 0) s.stats.reductions += 1;
    }
  }

  // ---- Reducing ----

  // Reduces the column in the worker's accumulator until it is done (reduced to zero, over the
  // support limit, or stored as a pivot at the front) or parked: its leading row has no pivot
  // and it is not the front. Next to the front it first spins a while, since the front may give
  // its row a pivot or reach it soon, unless the front can no longer give this row its pivot.
  Held advance(std::uint64_t c, Slot& slot, WorkerScratch& s, ColumnState& state) {
    std::uint8_t* acc = s.acc.data();
    ReductionStats* stats = with_stats ? &s.stats : nullptr;
    while (true) {
      StepsEnd end;
      {
        const TimedSpan reducing(timing(s, &WorkerTimes::reduce_ns));
        end = reduce_steps(store, acc, state, limits.max_support, stats,
                           record ? &slot.steps.steps : nullptr);
      }
      if (end == StepsEnd::reduced_to_zero || end == StepsEnd::support_limit) {
        slot.outcome = end == StepsEnd::reduced_to_zero ? ReduceOutcome::reduced_to_zero
                                                        : ReduceOutcome::support_limit;
        slot.peak = state.peak;
        return Held::done;
      }
      // No pivot at the leading row yet: one may still come from an earlier column.
      const std::uint32_t lead = state.lead;
      if (at_front(c)) {
        // Every earlier column is committed, so its pivots are published: look again, one
        // may have come for this row since the steps looked.
        if (pivot_of_row(store, lead) != kNoPivot) continue;
        slot.lead_bound.store(lead_word(c, true, lead));
        const Clock::time_point front_start = stats ? Clock::now() : Clock::time_point{};
        if (record) note_new_pivot(slot.steps, store.layout, acc, lead);
        slot.outcome = store_new_pivot(store, s.arena, acc, keys(), state,
                                       limits.max_pivot_nonzeros, result, stats, &s.pivot);
        if (stats) {
          const std::uint64_t stored = nanoseconds_since(front_start);
          stats->front_ns += stored;
          s.times.front_ns += stored;
        }
        if (slot.outcome == ReduceOutcome::new_pivot) {
          keep_pivot_entries(s.pivot, slot);
          announce_pivot(c, lead);
        }
        slot.peak = state.peak;
        return Held::done;
      }
      if (pivot_of_row(store, lead) != kNoPivot) continue;
      slot.lead_bound.store(lead_word(c, false, lead));
      if (c <= committed.load() + kPackDistance && !clear_of_front(c, lead)) {
        const TimedSpan waiting(timing(s, &WorkerTimes::front_wait_ns));
        spin_until([&] {
          return pivot_of_row(store, lead) != kNoPivot || at_front(c) || stop.load() ||
                 clear_of_front(c, lead);
        });
        if (pivot_of_row(store, lead) != kNoPivot || at_front(c)) continue;
        if (stop.load()) return Held::dropped;
      }
      park(c, slot, s, state);
      if (hooks && hooks->parked) hooks->parked(c, lead);
      // Whoever parks stores the stage, then looks at the front and the row; the front stores
      // its count or the row's pivot, then looks at the stage (see the rule of the sleeps): a
      // parked column is never left behind.
      if (!at_front(c) && pivot_of_row_sc(store, lead) == kNoPivot && !stop.load()) {
        return Held::parked;
      }
      std::uint64_t parked = stage_word(c, lead, kParked);
      if (!slot.stage.compare_exchange_strong(parked, stage_word(c, 0, kRunning))) {
        return Held::parked;  // taken
      }
      if (pivot_of_row(store, lead) != kNoPivot) {
        state = unpark(slot, s);
        continue;
      }
      if (!at_front(c)) return Held::dropped;  // stopped
      const TimedSpan publishing(timing(s, &WorkerTimes::front_ns));
      publish_parked(c, slot, s);
      return Held::done;
    }
  }

  const std::vector<std::uint64_t>& keys() const { return dense.index->keys; }

  // Packs the column in the accumulator (whose leading row has no pivot yet) into its slot as
  // the pivot it would become, with its entries for the echelon fold, and parks it. The
  // accumulator is zero afterwards.
  void park(std::uint64_t c, Slot& slot, WorkerScratch& s, const ColumnState& state) {
    const TimedSpan packing(timing(s, &WorkerTimes::pack_ns));
    std::uint8_t* acc = s.acc.data();
    const std::uint32_t lead = state.lead;
    slot.leading = acc[acc_position(store.layout, lead)];
    const std::size_t room = window_pack_room(state.count) + kSpanSlack;
    if (slot.park_room < room) {
      slot.park.reset(new std::uint8_t[room]);
      slot.park_room = room;
    }
    // Counted in the stats only once it is stored (see publish_parked): it may be reduced on.
    slot.parked = pack_new_pivot(slot.park.get(), store.layout, acc, state, &s.pivot, nullptr);
    keep_pivot_entries(s.pivot, slot);
    slot.state = state;
    s.waits.packs += 1;
    if (with_stats) s.stats.waits += 1;
    slot.stage.store(stage_word(c, lead, kParked));
  }

  // Puts a parked column back into the worker's accumulator (zero before) as it was:
  // 0 - (5 - a) * (P / a) = P. Returns its state.
  ColumnState unpark(Slot& slot, WorkerScratch& s) {
    const TimedSpan unpacking(timing(s, &WorkerTimes::pack_ns));
    subtract_pivot(s.acc.data(), slot.parked, 5u - slot.leading);
    s.waits.unpacks += 1;
    return slot.state;
  }

  // Publishes the parked column c, at the front, with no pivot at its row: its windows
  // are copied into the worker's arena.
  void publish_parked(std::uint64_t c, Slot& slot, WorkerScratch& s) {
    slot.outcome =
        store_parked_pivot(store, s.arena, keys(), slot.parked, limits.max_pivot_nonzeros, result);
    slot.peak = slot.state.peak;
    s.waits.parked_published += 1;
    if (record) {
      slot.steps.scale = inv5(slot.leading);
      slot.steps.lead = slot.parked.first_row;
    }
    if (slot.outcome != ReduceOutcome::new_pivot) return;
    if (with_stats) count_packed_pivot(s.stats, slot.state, slot.parked);
    announce_pivot(c, slot.parked.first_row);
  }

  // Row lead has just got its pivot, from the front column c: every later column parked at that
  // row becomes resumable. The compare-and-swap takes the word read: a column that was taken
  // and parked again since, at another row, stays parked.
  void announce_pivot(std::uint64_t c, std::uint32_t lead) {
    const std::uint64_t end = next_take.load();
    for (std::uint64_t p = c + 1; p < end; ++p) {
      Slot& slot = slots[p % slot_count];
      std::uint64_t word = slot.stage.load();
      if (word != stage_word(p, lead, kParked)) continue;
      if (hooks && hooks->before_make_resumable) hooks->before_make_resumable(p, lead);
      if (slot.stage.compare_exchange_strong(word, stage_word(p, lead, kResumable))) {
        resumable.fetch_add(1);
        if (hooks && hooks->made_resumable) hooks->made_resumable(p, lead);
        offer_work();
      }
    }
  }

  // Whether column c, next to the front, can no longer get the pivot of row lead from the front
  // column c - 1 (the only column that can publish one before c is at the front): that column
  // stores its pivot at another row, or already stands past lead (a column's leading row only
  // grows). Only a hint: a parked column that meets the pivot of its row after all is resumed.
  bool clear_of_front(std::uint64_t c, std::uint32_t lead) const {
    if (c == 0) return false;
    const std::uint64_t word = slots[(c - 1) % slot_count].lead_bound.load();
    if (word >> 33 != lead_tag(c - 1)) return false;
    const auto front_lead = static_cast<std::uint32_t>(word);
    return (word >> 32 & 1) != 0 ? front_lead != lead : front_lead > lead;
  }

  static void keep_pivot_entries(const PivotEntries& pivot, Slot& slot) {
    slot.pivot_words.resize(pivot.rows.size());
    entry_words(pivot.rows.data(), pivot.coeffs.data(), pivot.rows.size(), slot.pivot_words.data());
  }

  // ---- The folds ----

  // One fold is done with the slot of column c; the second gives back the room of a large
  // column and hands the slot on to column c + slots.
  void release_slot(std::uint64_t c, Slot& slot) {
    if (slot.folds_left.fetch_sub(1) != 1) return;
    if (slot.words.capacity() > kSlotKeptEntries) std::vector<std::uint32_t>().swap(slot.words);
    if (slot.pivot_words.capacity() > kSlotKeptEntries) {
      std::vector<std::uint32_t>().swap(slot.pivot_words);
    }
    if (slot.park_room > window_pack_room(kSlotKeptEntries) + kSpanSlack) {
      slot.park.reset();
      slot.park_room = 0;
    }
    slot.free_for.store(c + slot_count);
    offer_work();
  }

  // Waits until column c is committed (true) or the walk has ended before it (false). A fold
  // that has caught up sleeps until kFoldBatch more columns are committed, woken by
  // commit_ready, or until the workers are done, or a cut asks for its state h before c.
  bool wait_committed(std::uint64_t c, int fold, std::uint64_t h, std::uint32_t& given_for) {
    FoldSleeper& me = folds[fold];
    give_cut_state(c, fold, h, given_for);
    while (committed.load() <= c && !workers_done.load()) {
      const std::uint64_t target = c + kFoldBatch;
      me.committed_at_least.store(target);
      me.wait([&] {
        return committed.load() >= target || workers_done.load() || cut_asked(c, given_for);
      });
      me.committed_at_least.store(kNone);
      give_cut_state(c, fold, h, given_for);
    }
    return committed.load() > c;
  }

  // Whether a cut at c or later asks for a state this fold has not given: the fold must reach
  // it, every column before it being committed (a fold that has caught up waits for a batch of
  // commits, which the cut holds up).
  bool cut_asked(std::uint64_t c, std::uint32_t given_for) const {
    const std::uint64_t request = cut_request.load();
    return request != kNone && (c & 0xFFFFFFFFu) <= (request & 0xFFFFFFFFu) &&
           static_cast<std::uint32_t>(request >> 32) != given_for;
  }

  // The raw fingerprint: every committed column in walk order, from its slot.
  std::uint64_t fold_raw(std::uint64_t raw) {
    const std::uint64_t* row_keys = keys().data();
    std::uint32_t given_for = 0;
    for (std::uint64_t c = start; wait_committed(c, 0, raw, given_for); ++c) {
      const Clock::time_point busy = with_stats ? Clock::now() : Clock::time_point{};
      Slot& slot = slots[c % slot_count];
      raw = fold_raw_column(raw, slot.i, slot.j, slot.monomial,
                            WordEntries{row_keys, slot.words.data(), slot.words.size()});
      release_slot(c, slot);
      if (with_stats) raw_fold_ns += nanoseconds_since(busy);
    }
    return raw;
  }

  // The echelon fingerprint: the pivot of every committed column that became one, in walk
  // order, which is the order of storage.
  std::uint64_t fold_echelon(std::uint64_t echelon) {
    const std::uint64_t* row_keys = keys().data();
    std::uint32_t given_for = 0;
    for (std::uint64_t c = start; wait_committed(c, 1, echelon, given_for); ++c) {
      const Clock::time_point busy = with_stats ? Clock::now() : Clock::time_point{};
      Slot& slot = slots[c % slot_count];
      if (!slot.empty && slot.outcome == ReduceOutcome::new_pivot) {
        echelon =
            fold_pivot_words(echelon, row_keys, slot.pivot_words.data(), slot.pivot_words.size());
      }
      release_slot(c, slot);
      if (with_stats) echelon_fold_ns += nanoseconds_since(busy);
    }
    return echelon;
  }
};

}  // namespace

std::uint64_t parallel_slot_room(unsigned workers, std::uint64_t column_entries) {
  const auto room = [](std::uint64_t n) {
    return 2 * sizeof(std::uint32_t) * n + window_pack_room(n) + kSpanSlack;
  };
  return parallel_slot_count(std::max(workers, 2u)) *
         std::max(room(kSlotKeptEntries), room(column_entries));
}

bool parallel_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                         Clock::time_point case_start, unsigned threads, RankResult& result,
                         ReductionStats* stats, WalkWaits* waits, const ParallelWalkHooks* hooks,
                         StepRecord* record, WalkCuts* cuts) {
  const unsigned workers = std::max(threads, 2u);
  Walk walk(dense, limits, progress, case_start, result, workers, stats != nullptr, hooks,
            cuts ? cuts->resume() : nullptr);
  if (walk.labels.total >> 32 != 0) return false;  // see stage_word
  walk.record = record;
  walk.cuts = cuts;
  const std::size_t rows = dense.index->keys.size();

  // Everything a thread needs is sized here, so that no thread allocates but for the slots'
  // entry lists and parked windows.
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
      walk.wake_everyone();
    });
    folds.start([&] { raw = walk.fold_raw(raw); });
    folds.start([&] { echelon = walk.fold_echelon(echelon); });
    ThreadGroup others([&walk] {
      walk.stop.store(true);
      walk.wake_everyone();
    });
    // This thread is worker 0.
    for (unsigned w = 1; w < workers; ++w) {
      others.start([&walk, &s = scratch[w]] { walk.work(s); });
    }
    walk.work(scratch[0]);
    others.join();
    walk.workers_done.store(true);
    walk.wake_everyone();
    folds.join();
  }

  if (walk.failure) std::rethrow_exception(walk.failure);
  result.raw_hash = raw;
  result.echelon_hash = echelon;
  if (cuts) cuts->finish(result, seconds_since(case_start), walk.store);
  if (stats) {
    for (const WorkerScratch& s : scratch) stats->add(s.stats);
    stats->raw_fold_ns += walk.raw_fold_ns;
    stats->echelon_fold_ns += walk.echelon_fold_ns;
  }
  if (waits) {
    for (const WorkerScratch& s : scratch) {
      waits->packs += s.waits.packs;
      waits->unpacks += s.waits.unpacks;
      waits->parked_published += s.waits.parked_published;
    }
    for (const WorkerScratch& s : scratch) waits->worker_sleeps += s.waits.worker_sleeps;
    if (stats) {
      for (const WorkerScratch& s : scratch) waits->workers.push_back(s.times);
    }
    waits->fold_sleeps += walk.folds[0].sleeps + walk.folds[1].sleeps;
  }
  return true;
}

}  // namespace conirank
