#include "rank/outputs/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "rank/outputs/checkpoint_signals.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

namespace {

// Longer chains of links fail to open anyway (ELOOP).
constexpr int kMaxLinks = 40;

// The temporary files being written, for the signal thread: a fixed table, so that the
// removal touches no allocator (it may also run in a signal handler), each path set before its
// flag is raised and the flag cleared before reuse.
constexpr int kSlots = 8;
constexpr std::size_t kSlotBytes = 4352;
char g_temporary_paths[kSlots][kSlotBytes];
std::atomic<bool> g_temporary_used[kSlots];
static_assert(std::atomic<bool>::is_always_lock_free);

bool g_unnamed_allowed = true;
std::atomic<void (*)(int, pid_t)> g_signal_note{nullptr};

// The signals that end a run; those taken are the ones not ignored at the start.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGUSR1,
                                  SIGALRM, SIGXCPU, SIGVTALRM, SIGPWR};
sigset_t g_taken;

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
  return set;
}

// Held by the signal thread from a signal on, and by every HoldSignals: never destroyed, since
// a signal may come while the process exits.
std::recursive_mutex& naming_mutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

void remove_temporary_files() {
  for (int s = 0; s < kSlots; ++s) {
    if (g_temporary_used[s].load(std::memory_order_acquire)) ::unlink(g_temporary_paths[s]);
  }
}

// Ends the process as signal_number would have ended it without its handling, from the thread
// that took it.
[[noreturn]] void end_by(int signal_number) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal_number, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

extern "C" void remove_temporary_files_and_die(int signal_number) {
  // A signal that asks the walk for a checkpoint leaves the walk to end the process.
  if (signal_requests_checkpoint(signal_number)) return;
  remove_temporary_files();
  end_by(signal_number);
}

// The signal thread: waits for a signal, then, once no HoldSignals lives, removes the
// temporary files and ends the process.
extern "C" void* take_signals(void*) {
  for (;;) {
    siginfo_t info{};
    const int signal_number = ::sigwaitinfo(&g_taken, &info);
    if (signal_number < 0) continue;
    // SIGCONT has continued the process already; it may ask for a checkpoint, never ends it.
    if (signal_number == SIGCONT) {
      continue_requests_checkpoint(info.si_pid);
      continue;
    }
    // A signal that asks the walk for a checkpoint leaves the walk to end the process.
    if (signal_requests_checkpoint(signal_number)) continue;
    naming_mutex().lock();  // never released: the process ends
    if (const auto note = g_signal_note.load(); note != nullptr) note(signal_number, info.si_pid);
    remove_temporary_files();
    end_by(signal_number);
  }
}

// The host name in a temporary file's name: letters, digits, dots and underscores as they are,
// every other byte as %XX, so that the hyphens between the parts stay separators.
std::string escaped_host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char* c = host; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (std::isalnum(byte) || byte == '.' || byte == '_') {
      name += *c;
    } else {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 15];
    }
  }
  return name;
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
  return folder + "/.conirank-" + escaped_host_name() + "-" + std::to_string(::getpid()) + "-";
}

bool lock_temporary_file(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

int create_named_temporary_file(const std::string& folder, std::string& name, int& slot) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const HoldSignals held;
    name = temporary_name_prefix(folder) + "XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return -1;
    // Unlocked from its creation to here: a cleaner may have taken it for a leftover and
    // removed it (it holds the lock while it removes). Locked and still under its name, it is
    // safe from every cleaner.
    const bool locked = lock_temporary_file(fd);
    struct stat open_file, named;
    if (!locked || (::fstat(fd, &open_file) == 0 && ::lstat(name.c_str(), &named) == 0 &&
                    open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino)) {
      slot = remember_temporary_file(name);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

void remove_stale_temporary_files(const std::string& folder) {
  const std::string host_part = ".conirank-" + escaped_host_name() + "-";
  const std::string mine = temporary_name_prefix(folder).substr(folder.size() + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, host_part.size(), host_part) != 0) continue;
    if (name.compare(0, mine.size(), mine) == 0) continue;
    // A process id, a hyphen and the six random characters.
    const char* digits = name.c_str() + host_part.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0 || std::strlen(end + 1) != 6) continue;
    const int fd = ::openat(::dirfd(dir), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat open_file, named;
    // Nobody writes it: its lock is free (a file system without locks refuses it, and the
    // file stays). Removed only while still under that name, with the lock held, so that a
    // writer that has just created it sees it gone and makes another.
    if (::fstat(fd, &open_file) == 0 && S_ISREG(open_file.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(::dirfd(dir), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino) {
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::close(fd);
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
  std::string probe;
  int slot = -1;
  const int fd = create_named_temporary_file(folder, probe, slot);
  if (fd < 0) fail();
  const HoldSignals held;
  ::unlink(probe.c_str());
  ::close(fd);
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
  if (base_name(ta) != base_name(tb)) return false;
  // One new name in one folder, however the folder is reached: its links, "..", a bind mount
  // of it (which only its device and inode show).
  struct stat fa, fb;
  if (::stat(directory_of(ta).c_str(), &fa) == 0 && ::stat(directory_of(tb).c_str(), &fb) == 0) {
    return fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino;
  }
  return canonical_folder(directory_of(ta)) == canonical_folder(directory_of(tb));
}

int open_not_waiting(const std::string& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void remove_temporary_files_on_signals(bool take_continue) {
  // A write beyond the file size limit fails (EFBIG) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  sigemptyset(&g_taken);
  for (const int signal_number : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) != 0) continue;
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    sigaddset(&g_taken, signal_number);
  }
  // Blocked, a SIGCONT still continues a stopped process; it then waits for the thread.
  if (take_continue) sigaddset(&g_taken, SIGCONT);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &g_taken, &old_mask);
  // A small stack: the thread only waits, and under an address-space cap every megabyte counts.
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = false;
  if (::pthread_attr_init(&attributes) == 0) {
    ::pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    started = ::pthread_create(&thread, &attributes, take_signals, nullptr) == 0;
    ::pthread_attr_destroy(&attributes);
  }
  if (started) return;
  // No thread: a handler removes the files, on whatever thread the signal reaches (SIGCONT
  // goes back to its plain action).
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigdelset(&g_taken, SIGCONT);
  for (const int signal_number : kEndingSignals) {
    if (sigismember(&g_taken, signal_number) != 1) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporary_files_and_die;
    sigfillset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

HoldSignals::HoldSignals() {
  // Blocked here too for the handler that serves where no signal thread runs.
  const sigset_t ending = ending_signals();
  ::pthread_sigmask(SIG_BLOCK, &ending, &old_);
  naming_mutex().lock();
}

HoldSignals::~HoldSignals() {
  naming_mutex().unlock();
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void set_signal_note(void (*note)(int, pid_t)) { g_signal_note.store(note); }

void end_process_by_signal(int signal_number) {
  naming_mutex().lock();  // never released: the process ends
  if (const auto note = g_signal_note.load(); note != nullptr) note(signal_number, 0);
  remove_temporary_files();
  end_by(signal_number);
}

int remember_temporary_file(const std::string& path) {
  if (path.size() >= kSlotBytes) return -1;
  const HoldSignals held;
  for (int s = 0; s < kSlots; ++s) {
    if (g_temporary_used[s].load(std::memory_order_relaxed)) continue;
    std::memcpy(g_temporary_paths[s], path.c_str(), path.size() + 1);
    g_temporary_used[s].store(true, std::memory_order_release);
    return s;
  }
  return -1;
}

void forget_temporary_file(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  const HoldSignals held;
  g_temporary_used[slot].store(false, std::memory_order_release);
}

void allow_unnamed_temporary_files(bool allowed) { g_unnamed_allowed = allowed; }
bool unnamed_temporary_files_allowed() { return g_unnamed_allowed; }

}  // namespace conirank
