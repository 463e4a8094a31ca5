// The signals that ask a walk for a checkpoint. With checkpoints kept (--checkpoint), SIGUSR1
// asks for one at the walk's next cut and the walk goes on; SIGTERM and SIGINT, while a walk
// that takes cuts runs, ask for one and then the end of the process as the signal ends it
// today (its status, 128 + N, the temporary files removed). Outside such a walk, and without
// checkpoints, every signal ends the run as before. A second SIGINT while the first waits for
// its cut ends the process at once.
//
// One word holds whether a walk takes cuts, the request and the signal that ends the process:
// the signal thread (or handler) and the walk change it by compare-and-swap, so that a request
// is either seen by the walk, or ends the process at once, never lost between the two.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace conirank {

enum class CheckpointRequest : std::uint32_t {
  none = 0,
  go_on = 1,  // write a checkpoint at the next cut, then go on
  end = 2,    // write a checkpoint at the next cut, then end the process by the signal
};

// From now on, signals ask for checkpoints as above (called once checkpoints are kept).
void take_checkpoint_signals();

// A walk that takes cuts starts (arm) or ends (disarm). disarm returns the request still
// pending: an end request must then be served by the caller (a cut of the finished walk, then
// end_by_requested_signal).
void arm_checkpoint_cuts();
CheckpointRequest disarm_checkpoint_cuts();

// The pending request: one relaxed load, for the walks' commits.
CheckpointRequest checkpoint_requested();

// A go_on request is served (an end request stays until the process ends).
void checkpoint_request_served();

// After the cut an end request asked for: removes the temporary files and ends the process as
// the signal would have (what the signal thread does when no walk takes cuts).
[[noreturn]] void end_by_requested_signal();

// For the signal thread and handler (output_file.cpp): whether signal_number was taken as a
// request (the process goes on) rather than ending the process now.
bool signal_requests_checkpoint(int signal_number);

// From now on, a SIGCONT that launcher sends while a walk that takes cuts runs asks for a
// checkpoint at the next cut, and the walk goes on, as at SIGUSR1. Open MPI's mpirun, given
// SIGTERM or SIGINT, sends its ranks SIGCONT at once and their SIGTERM only
// odls_base_sigkill_timeout seconds later (then SIGKILL as long after): the SIGCONT is the
// first the ranks hear of the end, and the checkpoint it asks for is written while that wait
// runs. (mpirun also passes on a SIGCONT of its own, after a stop: one checkpoint more.)
void take_launcher_continue(pid_t launcher);

// For the signal thread: a SIGCONT sent by sender (0 where not known).
void continue_requests_checkpoint(pid_t sender);

}  // namespace conirank
