// The files a case writes, before and while it writes them: where a path leads through its
// symbolic links, whether it can take a new file, whether two paths name one file, and the
// temporary files that a fatal signal must not leave behind.
#pragma once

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

// SIGINT, SIGTERM and SIGHUP (unless ignored when the program starts) remove the temporary
// files being written and then end the process as the signal does by default.
void remove_temporary_files_on_signals();

// A named temporary file that the signal handler removes until it is forgotten; the slot is -1
// when no room was left (the file is then not removed on a signal).
int remember_temporary_file(const std::string& path);
void forget_temporary_file(int slot);

// The start of the name of every temporary file this process gives a name to in folder:
// folder + "/.conirank-" + host name + "-" + process id + "-", the rest random. A name that
// carries this machine's name and a process that no longer runs is a leftover of a run that
// was killed while it wrote.
std::string temporary_name_prefix(const std::string& folder);

// Removes the leftover temporary files in folder (see temporary_name_prefix); those of
// processes still running, and those of other machines, stay.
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
