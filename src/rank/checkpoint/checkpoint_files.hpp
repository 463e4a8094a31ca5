// The files of a checkpoint as whole things: read and written whole through a descriptor, a
// new file written as FILE.partial beside FILE and named FILE only once flushed and checked,
// and the one text a refused file is reported by. checkpoint.cpp (the checkpoint of one
// process) and rank_shares.cpp (the manifest of ranks) write their files through these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conirank {

// Closes a file descriptor at the end of a scope (none for a negative one).
struct FileCloser {
  int fd;
  ~FileCloser();
};

// what, then the text of errno: "cannot read: No such file or directory".
std::string system_reason(const std::string& what);

// Writes the n bytes at p to fd, in blocks of at most 8 MiB; false with errno set when a write
// fails (EIO for a write that takes nothing).
bool write_whole(int fd, const void* p, std::size_t n);

// Reads n bytes of fd from offset into out; false with errno set when a read fails (EIO for a
// file that ends first).
bool read_whole_at(int fd, void* out, std::size_t n, std::uint64_t offset);

// The whole regular file at path into bytes; the reason it cannot be read ("cannot open: ...",
// "cannot read: ...", "not a regular file"), or an empty string.
std::string read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes);

// Refuses the checkpoint file at path: throws CheckpointRefused, "checkpoint refused: FILE:
// REASON", FILE as shown_name shows it.
[[noreturn]] void refuse_checkpoint(const std::string& path, const std::string& reason);

// The temporary a checkpoint file is written as before it takes its name: created on the list
// of files the signal thread removes (the two together, under HoldSignals), and removed from
// the disk and the list at the end of its scope unless it was named. Each step returns the
// reason it failed, as a NOTE line gives it, or an empty string.
class PartialFile {
 public:
  // The temporary of path (checkpoint_temporary(path)); nothing is created yet.
  explicit PartialFile(const std::string& path);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const std::string& temporary() const { return temporary_; }
  int fd() const { return fd_; }

  // Creates the temporary for writing, or truncates one a killed writer left: "cannot create
  // FILE.partial: ...".
  std::string create();
  // Flushes the temporary to disk and closes it: "cannot flush FILE.partial: ...".
  std::string flush();
  // Gives the temporary the name path, replacing the file there, and flushes the folder:
  // "cannot name it: ...".
  std::string name();

 private:
  void close();
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  int slot_ = -1;  // its entry in the signal thread's list, -1 for none
  bool created_ = false;
  bool named_ = false;
};

}  // namespace conirank
