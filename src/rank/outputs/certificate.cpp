#include "rank/outputs/certificate.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "rank/kernels/fingerprint.hpp"
#include "rank/outputs/output_file.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

// %.10g, the certificate's form for seconds. A non-finite value would print inf or nan, which
// is not JSON; the only such value that can reach here is a time limit of inf or nan, which
// means no limit, and is written as 0, the other spelling of no limit.
std::string seconds_text(double s) {
  if (!std::isfinite(s)) s = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", s);
  return buf;
}

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether this process may link a file by its descriptor alone (linkat with AT_EMPTY_PATH
// takes CAP_DAC_READ_SEARCH), which needs no /proc.
bool may_link_descriptors() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_DAC_READ_SEARCH / 32].effective & (1U << (CAP_DAC_READ_SEARCH % 32))) != 0;
}

// A new unnamed file in folder, or -1 where the file system has none, or where it could not be
// given a name later (neither its descriptor may be linked nor /proc reaches it).
int open_unnamed(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Locked before it ever has a name, so that no cleaner takes it for a leftover then.
  lock_temporary_file(fd);
  if (may_link_descriptors()) return fd;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::access(self.c_str(), F_OK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Links the open file fd under name: by its descriptor where allowed, else through /proc.
bool link_descriptor(int fd, const std::string& name) {
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives the complete unnamed file temp a hidden name in folder, to be renamed into place.
bool name_unnamed(TemporaryFile& temp, const std::string& folder) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t state =
      static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name_prefix(folder);
    for (int c = 0; c < 6; ++c) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      name += kLetters[state % (sizeof kLetters - 1)];
    }
    // The name and its entry in the signal thread's table come into being together.
    const HoldSignals held;
    const bool linked = link_descriptor(temp.fd, name);
    const int error = errno;
    if (linked) {
      temp.name = name;
      temp.slot = remember_temporary_file(name);
      return true;
    }
    if (error != EEXIST) return false;
  }
  return false;
}

// Gives the complete temporary file temp its place at target (naming it first when unnamed);
// fails with failure, temp removed.
void name_and_place(TemporaryFile& temp, const std::string& target, const std::string& folder,
                    const std::string& failure) {
  bool ok = !temp.name.empty() || name_unnamed(temp, folder);
  // A second descriptor keeps the file's lock (which belongs to the open file) past the close,
  // whose failure fails the write, until it has its place: no cleaner may take it meanwhile.
  const int keep_lock = ::dup(temp.fd);
  if (keep_lock < 0 || ::close(temp.fd) != 0) ok = false;
  temp.fd = keep_lock;
  ok = ok && ::rename(temp.name.c_str(), target.c_str()) == 0;
  if (!ok) {
    temp.discard();
    throw std::runtime_error(failure);
  }
  ::close(temp.fd);
  temp.fd = -1;
  forget_temporary_file(temp.slot);
}

// The outputs of the open batch, written and waiting for their names.
std::vector<PendingOutput>* g_batch = nullptr;
bool (*g_output_guard)() = nullptr;
std::atomic<bool> g_outputs_named{false};

}  // namespace

void TemporaryFile::discard() {
  const HoldSignals held;
  // Removed while still locked: no other writer's file can have taken its name.
  if (!name.empty()) ::unlink(name.c_str());
  if (fd >= 0) ::close(fd);
  fd = -1;
  forget_temporary_file(slot);
  slot = -1;
}

std::string certificate_text(std::int32_t m, std::int32_t t, std::int64_t expected_columns,
                             const RankResult& r, const std::string& verdict,
                             const Limits& limits) {
  std::string s;
  s.reserve(1024 + 22 * r.pivot_rows_in_column_order.size());
  s += "{\n";
  s += std::string("  \"schema\": \"") + kCertificateSchema + "\",\n";
  s += "  \"field_prime\": 5,\n";
  s += "  \"symmetry_decomposition\": false,\n";
  s += "  \"charts\": [\"T=1\", \"Y=1\"],\n";
  s += "  \"fermat_conics\": [\"2T^2+X^2+Y^2\", \"T^2+2X^2+Y^2\", \"T^2+X^2+2Y^2\"],\n";
  s += "  \"jacobian\": \"32*T*X*Y\",\n";
  s += "  \"m\": " + std::to_string(m) + ",\n";
  s += "  \"t\": " + std::to_string(t) + ",\n";
  s += "  \"expected_columns\": " + std::to_string(expected_columns) + ",\n";
  s += "  \"processed_columns\": " + std::to_string(r.processed_columns) + ",\n";
  s += "  \"rank\": " + std::to_string(r.rank) + ",\n";
  s += "  \"nullity_if_completed\": " + std::to_string(nullity(r)) + ",\n";
  s += std::string("  \"completed\": ") + (r.completed ? "true" : "false") + ",\n";
  s += "  \"stop_reason\": \"" + r.stop_reason + "\",\n";
  s += "  \"verdict\": \"" + verdict + "\",\n";
  s += "  \"raw_matrix_fnv1a64\": \"" + hex64(r.raw_hash) + "\",\n";
  s += "  \"echelon_fnv1a64\": \"" + hex64(r.echelon_hash) + "\",\n";
  s += "  \"zero_columns\": " + std::to_string(r.zero_columns) + ",\n";
  s += "  \"peak_reduced_column_support\": " + std::to_string(r.peak_support) + ",\n";
  s += "  \"stored_pivot_nonzeros\": " + std::to_string(r.pivot_nonzeros) + ",\n";
  s += "  \"factor_build_seconds\": " + seconds_text(r.build_seconds) + ",\n";
  s += "  \"elimination_seconds\": " + seconds_text(r.elimination_seconds) + ",\n";
  s += "  \"limits\": {\"seconds\": " + seconds_text(limits.max_seconds) +
       ", \"column_support\": " + std::to_string(limits.max_support) +
       ", \"pivot_nonzeros\": " + std::to_string(limits.max_pivot_nonzeros) + "},\n";
  s += "  \"layer_columns\": [";
  for (std::size_t i = 0; i < r.layer_columns.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(r.layer_columns[i]);
  }
  s += "],\n  \"pivot_rows_in_column_order\": [";
  const auto& keys = r.pivot_rows_in_column_order;
  for (std::size_t n = 0; n < keys.size(); ++n) {
    if (n == 0) {
      s += "\n    ";
    } else {
      s += ',';
      if (n % 8 == 0) s += "\n    ";
    }
    s += std::to_string(keys[n]);
  }
  s += "\n  ]\n}\n";
  return s;
}

void write_file_atomically(const std::string& path, const std::string& text,
                           const std::string& failure_prefix) {
  write_file_atomically_streamed(
      path, [&](const TextSink& sink) { sink(text); }, failure_prefix);
}

void write_file_atomically_streamed(const std::string& path,
                                    const std::function<void(const TextSink&)>& produce,
                                    const std::string& failure_prefix) {
  const auto fail = [&]() -> void { throw std::runtime_error(failure_prefix + shown_name(path)); };

  // Follow symbolic links so that the file they lead to is replaced (or created, when the last
  // link dangles, as a plain open would create it), not the link itself; a loop of links fails
  // as opening it would.
  refuse_link_loop(path, failure_prefix);
  const std::string target = link_target(path);

  // Pieces are gathered into blocks of about a megabyte before they are written.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::string buffer;
  const auto emit_to = [&](int fd) {
    return [&, fd](std::string_view piece) {
      buffer.append(piece);
      if (buffer.size() >= kBlock) {
        if (!write_all(fd, buffer)) fail();
        buffer.clear();
      }
    };
  };

  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (const int stream = exists ? standard_stream_on(target) : -1; stream >= 0) {
    // The file standard output or error is written to (a log, /dev/stdout leading to it):
    // replacing it would lose the lines already there. The text follows them, after the lines
    // still buffered.
    std::cout.flush();
    std::cerr.flush();
    produce(emit_to(stream));
    if (!write_all(stream, buffer)) fail();
    return;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, pipe or terminal: there is nothing to replace, so write straight to it. A pipe
    // with no reader fails at once (ENXIO) instead of waiting for one; once open, the writes
    // wait for the reader as usual.
    const int fd = open_not_waiting(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) fail();
    bool ok = true;
    try {
      produce(emit_to(fd));
      ok = write_all(fd, buffer);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0 || !ok) fail();
    return;
  }

  // The text goes to a file without a name where the file system offers one, so that nothing
  // is left behind even when the process is killed; it is named only once complete. Elsewhere
  // it goes to a hidden named file, which a fatal signal's handler removes.
  const std::string folder = directory_of(target);
  remove_stale_temporary_files(folder);
  TemporaryFile temp;
  temp.fd = unnamed_temporary_files_allowed() ? open_unnamed(folder) : -1;
  if (temp.fd < 0) {
    temp.fd = create_named_temporary_file(folder, temp.name, temp.slot);
    if (temp.fd < 0) fail();
  }
  // mkstemp creates the file 0600; give it the mode a plain create would give.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~mask);
  bool ok = ::fchmod(temp.fd, mode) == 0;
  try {
    if (ok) {
      produce(emit_to(temp.fd));
      ok = write_all(temp.fd, buffer);
    }
  } catch (...) {
    temp.discard();
    throw;
  }
  ok = ok && ::fsync(temp.fd) == 0;
  if (!ok) {
    temp.discard();
    fail();
  }
  if (g_batch != nullptr) {
    // Named with the others of the run, when all are written.
    g_batch->push_back(PendingOutput{temp, target, folder, failure_prefix + shown_name(path)});
    return;
  }
  name_and_place(temp, target, folder, failure_prefix + shown_name(path));
}

OutputBatch::OutputBatch() {
  if (g_batch == nullptr) {
    g_batch = &pending_;
    open_ = true;
  }
}

OutputBatch::~OutputBatch() {
  if (!open_) return;
  g_batch = nullptr;
  for (PendingOutput& p : pending_) p.temp.discard();
}

void OutputBatch::commit() {
  if (!open_) return;
  g_batch = nullptr;
  open_ = false;
  // The signals that end a run wait until every output has its name: a run they end writes
  // all of its outputs or none.
  const HoldSignals held;
  const auto discard_all = [&] {
    for (PendingOutput& p : pending_) p.temp.discard();
    pending_.clear();
  };
  if (g_output_guard != nullptr && !g_output_guard()) {
    discard_all();
    throw std::runtime_error("outputs not written: the launcher of the run is gone");
  }
  std::size_t placed = 0;
  try {
    for (; placed < pending_.size(); ++placed) {
      PendingOutput& p = pending_[placed];
      name_and_place(p.temp, p.target, p.folder, p.failure);
      g_outputs_named.store(true, std::memory_order_relaxed);
    }
  } catch (...) {
    for (std::size_t n = placed + 1; n < pending_.size(); ++n) pending_[n].temp.discard();
    pending_.clear();
    throw;
  }
  pending_.clear();
}

void set_output_guard(bool (*still_wanted)()) { g_output_guard = still_wanted; }

bool outputs_named() { return g_outputs_named.load(std::memory_order_relaxed); }

void write_certificate(const std::string& path, std::int32_t m, std::int32_t t,
                       std::int64_t expected_columns, const RankResult& result,
                       const std::string& verdict, const Limits& limits) {
  if (path.empty()) return;
  write_file_atomically(path, certificate_text(m, t, expected_columns, result, verdict, limits),
                        "cannot write certificate: ");
}

}  // namespace conirank
