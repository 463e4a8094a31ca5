// The files a case writes, before and while it writes them: where a path leads through its
// symbolic links, whether it can take a new file, whether two paths name one file, and the
// temporary files that a fatal signal must not leave behind.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>

namespace conirank {

// The name that opening path for writing would create or truncate: path itself, or, when path
// is a symbolic link, the end of its chain of links (also when that end does not exist yet). A
// relative link is taken from the folder of the link.
std::string link_target(const std::string& path);

// The folder part of path ("." for a bare name, "/" for a name right under the root).
std::string directory_of(const std::string& path);

// Fails with failure_prefix + path unless path (when not empty) can be written the way the
// writers write it: the end of its links is not a folder, and either it is something other
// than a regular file that may be opened for writing (a device, a pipe), or its folder takes a
// new file. Leaves nothing behind.
void check_output_path(const std::string& path, const std::string& failure_prefix);

// The standard stream (1 for output, 2 for error) that is open on the regular file target
// names, or -1. Such a file is written through the stream, at its offset, never replaced: it
// holds the lines of the run (a log that standard output is appended to, /dev/stdout).
int standard_stream_on(const std::string& target);

// True when writing a and then b would replace the one file both name (the same regular file,
// directly, through links or hard links, or the same new name in the same folder). Two names
// of a device, a pipe or the file a standard stream writes to are not the same output: both
// writes reach it in turn.
bool same_output_file(const std::string& a, const std::string& b);

// Opens path with flags, and O_NONBLOCK, O_NOCTTY and O_CLOEXEC, and then clears O_NONBLOCK:
// a named pipe with no other end does not wait at the open (for reading it opens, for writing
// it fails with ENXIO), and once open its reads and writes wait as usual. The descriptor, or -1
// with the file closed.
int open_not_waiting(const std::string& path, int flags, unsigned mode = 0);

// The signals that end a run with its temporary files removed: SIGINT, SIGTERM, SIGHUP,
// SIGUSR1, SIGALRM, SIGXCPU, SIGVTALRM and SIGPWR (each ends the process as its default action
// does, after the removal). Called first thing in main, before any other thread exists (before
// MPI_Init, whose threads inherit the mask): blocks them in every thread to come and takes them
// on one thread of its own, which removes the temporary files and ends the process, waiting
// while a HoldSignals lives. A signal ignored when the program starts (nohup, a background
// job) stays ignored. SIGXFSZ is ignored: a write beyond the file size limit (ulimit -f) fails
// as a full disk does. Where no thread can be started, a handler does the removal instead.
// With take_continue, the thread takes SIGCONT too (blocked, it still continues a stopped
// process) and passes its sender to continue_requests_checkpoint; the process goes on.
void remove_temporary_files_on_signals(bool take_continue = false);

// While one lives, the signals above wait: the temporary files it creates, names or removes
// and the table of them change together, and the outputs a batch names are all named before
// the process ends. Nests.
class HoldSignals {
 public:
  HoldSignals();
  ~HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t old_;
};

// Ends the process as signal_number ends it from the signal thread: the note of
// set_signal_note, the temporary files removed, the signal's own end (status 128 + N). Waits
// while a HoldSignals lives on another thread.
[[noreturn]] void end_process_by_signal(int signal_number);

// Called, once, on the signal thread with the signal that ends the process and the process that
// sent it (0 where not known), before the temporary files are removed and the process ends
// (conirank-mpi says there what the signal did). None by default.
void set_signal_note(void (*note)(int signal_number, pid_t sender));

// A named temporary file that the signal thread removes until it is forgotten; the slot is -1
// when no room was left (the file is then not removed on a signal).
int remember_temporary_file(const std::string& path);
void forget_temporary_file(int slot);

// The start of the name of every temporary file this process gives a name to in folder:
// folder + "/.conirank-" + host name + "-" + process id + "-", the rest random. The host name
// is kept whole, each byte other than a letter, digit, dot or underscore written as %XX (a
// hyphen as %2D), so that no two host names give one name.
std::string temporary_name_prefix(const std::string& folder);

// Takes the advisory lock (flock) that marks a temporary file as being written, held as long
// as a descriptor of the open file stays open; waits while a cleaner holds it. False where the
// file system has no locks (the file is then never taken for a leftover).
bool lock_temporary_file(int fd);

// A new hidden temporary file in folder (temporary_name_prefix, then six random characters),
// open for writing, locked and remembered for the signal thread: its descriptor, with name and
// slot set, or -1.
int create_named_temporary_file(const std::string& folder, std::string& name, int& slot);

// Removes the leftover temporary files of runs of this machine that were killed while they
// wrote (see temporary_name_prefix): those whose lock nobody holds. A file being written keeps
// its lock from its creation to its rename, whatever process, PID or UTS namespace writes it;
// this process's own files, other machines' and files on a file system without locks stay.
void remove_stale_temporary_files(const std::string& folder);

// Fails with failure_prefix + path when path is a symbolic link in a loop (to itself, say),
// which opening it would refuse (ELOOP).
void refuse_link_loop(const std::string& path, const std::string& failure_prefix);

// Whether the writers may start a file unnamed (O_TMPFILE), giving it a name only once it is
// complete; true by default. Tests turn it off to exercise the named temporary file that
// serves where the file system has no unnamed files.
void allow_unnamed_temporary_files(bool allowed);
bool unnamed_temporary_files_allowed();

}  // namespace conirank
