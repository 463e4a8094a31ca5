/*
 * Moves whole files through raw descriptors and replaces a checkpoint file in steps. The caller
 * creates a PartialFile, writes through its fd(), flushes it, reads the temporary back by name,
 * and names it last. The flags created_ and named_ tell the destructor whether a temporary is
 * still there to remove, so a caller can return at any step.
 */
#include "rank/checkpoint/checkpoint_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rank/checkpoint/checkpoint.hpp"
#include "rank/outputs/output_file.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

constexpr std::size_t kBlock = std::size_t{8} << 20;  // bytes per write or read

}  // namespace

FileCloser::~FileCloser() {
  if (fd >= 0) ::close(fd);
}

std::string system_reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// A short write is no failure: the loop goes on behind the bytes taken, so 20 MiB goes out as 8, 8
// and 4 MiB when each write is taken whole.
bool write_whole(int fd, const void* p, std::size_t n) {
  const auto* at = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t k = ::write(fd, at, std::min(n, kBlock));
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of 0 bytes sets no errno and could repeat forever, so it ends here with an error
    // that system_reason can put into words.
    if (k == 0) {
      errno = EIO;
      return false;
    }
    at += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool read_whole_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
  auto* at = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    const ssize_t k = ::pread(fd, at, std::min(n, kBlock), static_cast<off_t>(offset));
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (k == 0) {
      errno = EIO;  // the file shrank under the reader
      return false;
    }
    at += k;
    n -= static_cast<std::size_t>(k);
    offset += static_cast<std::uint64_t>(k);
  }
  return true;
}

std::string read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_reason("cannot open");
  const FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_reason("cannot read");
  // Tested before st_size is used, which gives the length of the content only for a regular file.
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  bytes.resize(static_cast<std::size_t>(st.st_size));
  if (!read_whole_at(fd, bytes.data(), bytes.size(), 0)) return system_reason("cannot read");
  return "";
}

void refuse_checkpoint(const std::string& path, const std::string& reason) {
  throw CheckpointRefused("checkpoint refused: " + shown_name(path) + ": " + reason);
}

PartialFile::PartialFile(const std::string& path)
    : path_(path), temporary_(checkpoint_temporary(path)) {}

PartialFile::~PartialFile() {
  close();
  if (!created_ || named_) return;
  // The file and its entry go together.
  const HoldSignals held;
  ::unlink(temporary_.c_str());
  forget_temporary_file(slot_);
}

// Resetting fd_ lets flush, name and the destructor each call this: a second close could hit a
// descriptor opened since under the same number.
void PartialFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string PartialFile::create() {
  // The file and its entry in the signal thread's table come into being together.
  const HoldSignals held;
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return system_reason("cannot create " + shown_name(temporary_));
  // Set only after the open succeeded, so a failed create makes the destructor remove nothing.
  created_ = true;
  slot_ = remember_temporary_file(temporary_);
  return "";
}

std::string PartialFile::flush() {
  if (::fsync(fd_) != 0) return system_reason("cannot flush " + shown_name(temporary_));
  close();
  return "";
}

std::string PartialFile::name() {
  close();
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return system_reason("cannot name it");
  // From here the destructor must leave the file alone, as it now stands under path_.
  named_ = true;
  forget_temporary_file(slot_);
  const int dir = ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the new name on disk; the file itself already is
    ::close(dir);
  }
  return "";
}

}  // namespace conirank
