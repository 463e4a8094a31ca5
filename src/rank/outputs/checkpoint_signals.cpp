#include "rank/outputs/checkpoint_signals.hpp"

#include <atomic>
#include <csignal>

#include "rank/outputs/output_file.hpp"

namespace conirank {

namespace {

// The word: bit 0 checkpoints are taken by signals, bit 1 a walk takes cuts, bits 2-3 the
// request, bits 8 on the signal of an end request.
constexpr std::uint32_t kTaken = 1;
constexpr std::uint32_t kArmed = 2;
constexpr std::uint32_t kRequestShift = 2;
constexpr std::uint32_t kRequestMask = 3u << kRequestShift;
constexpr std::uint32_t kSignalShift = 8;

std::atomic<std::uint32_t> g_word{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The process whose SIGCONT asks for a checkpoint; 0: none.
std::atomic<pid_t> g_launcher{0};

CheckpointRequest request_of(std::uint32_t word) {
  return static_cast<CheckpointRequest>((word & kRequestMask) >> kRequestShift);
}

std::uint32_t with_request(std::uint32_t word, CheckpointRequest request) {
  return (word & ~kRequestMask) | static_cast<std::uint32_t>(request) << kRequestShift;
}

}  // namespace

void take_checkpoint_signals() { g_word.fetch_or(kTaken); }

void arm_checkpoint_cuts() { g_word.fetch_or(kArmed); }

CheckpointRequest disarm_checkpoint_cuts() { return request_of(g_word.fetch_and(~kArmed)); }

CheckpointRequest checkpoint_requested() {
  return request_of(g_word.load(std::memory_order_relaxed));
}

void checkpoint_request_served() {
  std::uint32_t word = g_word.load();
  while (request_of(word) == CheckpointRequest::go_on &&
         !g_word.compare_exchange_weak(word, with_request(word, CheckpointRequest::none))) {
  }
}

void end_by_requested_signal() {
  const std::uint32_t word = g_word.load();
  end_process_by_signal(static_cast<int>(word >> kSignalShift));
}

bool signal_requests_checkpoint(int signal_number) {
  std::uint32_t word = g_word.load();
  while (true) {
    if ((word & kTaken) == 0) return false;
    std::uint32_t next = word;
    if (signal_number == SIGUSR1) {
      // Asks for a checkpoint whenever checkpoints are kept: a walk that starts later takes it
      // at its first cut; an end request already pending stays.
      if (request_of(word) == CheckpointRequest::end) return true;
      next = with_request(word, CheckpointRequest::go_on);
    } else if (signal_number == SIGTERM || signal_number == SIGINT) {
      if ((word & kArmed) == 0) return false;  // no walk to cut: the process ends now
      if (request_of(word) == CheckpointRequest::end) {
        // A second SIGINT is the user at the terminal who will not wait for the cut: the
        // process ends now (the older checkpoint stays whole). A second SIGTERM may come from
        // a queue that signals every process of a task, so it waits for the cut as the first.
        return signal_number != SIGINT;
      }
      next = with_request(word, CheckpointRequest::end) & ((1u << kSignalShift) - 1);
      next |= static_cast<std::uint32_t>(signal_number) << kSignalShift;
    } else {
      return false;
    }
    if (g_word.compare_exchange_weak(word, next)) return true;
  }
}

void take_launcher_continue(pid_t launcher) { g_launcher.store(launcher); }

void continue_requests_checkpoint(pid_t sender) {
  const pid_t launcher = g_launcher.load();
  if (launcher == 0 || sender != launcher) return;
  std::uint32_t word = g_word.load();
  // Only while a walk takes cuts (a stop and continue between walks asks for nothing), and
  // never in place of an end request.
  while ((word & kTaken) != 0 && (word & kArmed) != 0 &&
         request_of(word) == CheckpointRequest::none &&
         !g_word.compare_exchange_weak(word, with_request(word, CheckpointRequest::go_on))) {
  }
}

}  // namespace conirank
