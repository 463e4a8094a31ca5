#include "rank/outputs/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

// Longer chains of links fail to open anyway (ELOOP).
constexpr int kMaxLinks = 40;

// The temporary files being written, for the signal handler: a fixed table, so that the handler
// touches no allocator, each path set before its flag and the flag cleared before reuse.
constexpr int kSlots = 8;
constexpr std::size_t kSlotBytes = 4352;
char g_temporary_paths[kSlots][kSlotBytes];
volatile std::sig_atomic_t g_temporary_used[kSlots];

bool g_unnamed_allowed = true;

extern "C" void remove_temporary_files_and_die(int signal_number) {
  for (int s = 0; s < kSlots; ++s) {
    if (g_temporary_used[s] != 0) ::unlink(g_temporary_paths[s]);
  }
  // End as the signal would have ended the process without this handler.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal_number, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

std::string canonical_folder(const std::string& folder) {
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return folder;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string link_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (::stat(path.c_str(), &st) == 0) {
    // The links lead somewhere: to its real name, or, for what has none (the pipe behind
    // /dev/stdout), to path itself, which the kernel follows.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
  }
  // A dangling link: the name its last link gives, which opening path would create.
  std::string current = path;
  for (int n = 0; n < kMaxLinks; ++n) {
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t len = ::readlink(current.c_str(), buf.data(), buf.size() - 1);
    if (len < 0) return current;
    const std::string next(buf.data(), static_cast<std::size_t>(len));
    if (next.empty()) return current;
    current = next[0] == '/' ? next : directory_of(current) + "/" + next;
  }
  return path;
}

int standard_stream_on(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  for (const int fd : {1, 2}) {
    struct stat open_file;
    if (::fstat(fd, &open_file) == 0 && open_file.st_dev == st.st_dev &&
        open_file.st_ino == st.st_ino) {
      return fd;
    }
  }
  return -1;
}

std::string temporary_name_prefix(const std::string& folder) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // Letters, digits, dots and underscores of the host name: its hyphens would run into the
  // hyphens between the parts.
  std::string name;
  for (const char* c = host; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '_') name += *c;
  }
  return folder + "/.conirank-" + name + "-" + std::to_string(::getpid()) + "-";
}

void remove_stale_temporary_files(const std::string& folder) {
  const std::string mine = temporary_name_prefix(folder).substr(folder.size() + 1);
  // ".conirank-<host>-": what follows is a process id, a hyphen and the random part.
  const std::string host_part = mine.substr(0, mine.find_last_of('-', mine.size() - 2) + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, host_part.size(), host_part) != 0) continue;
    const char* digits = name.c_str() + host_part.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

void refuse_link_loop(const std::string& path, const std::string& failure_prefix) {
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) != 0 && errno == ELOOP) {
    throw std::runtime_error(failure_prefix + shown_name(path));
  }
}

void check_output_path(const std::string& path, const std::string& failure_prefix) {
  if (path.empty()) return;
  const auto fail = [&]() -> void { throw std::runtime_error(failure_prefix + shown_name(path)); };
  refuse_link_loop(path, failure_prefix);
  const std::string target = link_target(path);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail();
    if (!S_ISREG(st.st_mode) || standard_stream_on(target) >= 0) {
      // Written directly; opening a pipe here could wait for a reader.
      if (::access(target.c_str(), W_OK) != 0) fail();
      return;
    }
  }
  const std::string folder = directory_of(target);
  const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    ::close(unnamed);
    return;
  }
  std::string probe = temporary_name_prefix(folder) + "XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) fail();
  const int slot = remember_temporary_file(probe);
  ::close(fd);
  ::unlink(probe.c_str());
  forget_temporary_file(slot);
}

bool same_output_file(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const std::string ta = link_target(a);
  const std::string tb = link_target(b);
  struct stat sa, sb;
  const bool a_exists = ::stat(ta.c_str(), &sa) == 0;
  const bool b_exists = ::stat(tb.c_str(), &sb) == 0;
  if (a_exists && b_exists) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && S_ISREG(sa.st_mode) &&
           standard_stream_on(ta) < 0;
  }
  if (a_exists || b_exists) return false;
  return base_name(ta) == base_name(tb) &&
         canonical_folder(directory_of(ta)) == canonical_folder(directory_of(tb));
}

void remove_temporary_files_on_signals() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) != 0) continue;
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporary_files_and_die;
    sigfillset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

int remember_temporary_file(const std::string& path) {
  if (path.size() >= kSlotBytes) return -1;
  for (int s = 0; s < kSlots; ++s) {
    if (g_temporary_used[s] != 0) continue;
    std::memcpy(g_temporary_paths[s], path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_temporary_used[s] = 1;
    return s;
  }
  return -1;
}

void forget_temporary_file(int slot) {
  if (slot >= 0 && slot < kSlots) g_temporary_used[slot] = 0;
}

void allow_unnamed_temporary_files(bool allowed) { g_unnamed_allowed = allowed; }
bool unnamed_temporary_files_allowed() { return g_unnamed_allowed; }

}  // namespace conirank
