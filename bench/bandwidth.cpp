// The machine's read bandwidth from memory: N threads each read their share of a buffer far
// larger than the caches, 64 bytes at a time, again and again; prints the bytes read per second
// of the median pass.
//
//   conirank_bandwidth [--threads N] [--mib M] [--passes P]
//
// N: threads (default: the processors this process may use), M: MiB of the buffer (default
// 2048), P: passes (default 5).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sum of the 64-bit words of [p, p + words): a sum that the compiler cannot drop.
std::uint64_t read_words(const std::uint64_t* p, std::size_t words) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
  for (std::size_t i = 0; i + 8 <= words; i += 8) {
    a += p[i];
    b += p[i + 1];
    c += p[i + 2];
    d += p[i + 3];
    e += p[i + 4];
    f += p[i + 5];
    g += p[i + 6];
    h += p[i + 7];
  }
  return a + b + c + d + e + f + g + h;
}

}  // namespace

int main(int argc, char** argv) {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned threads = sched_getaffinity(0, sizeof set, &set) == 0
                         ? static_cast<unsigned>(CPU_COUNT(&set))
                         : std::max(1u, std::thread::hardware_concurrency());
  std::size_t mib = 2048;
  int passes = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0) {
      std::fprintf(stderr, "%s needs a positive number\n", name.c_str());
      return 2;
    }
    if (name == "--threads") {
      threads = static_cast<unsigned>(value);
    } else if (name == "--mib") {
      mib = static_cast<std::size_t>(value);
    } else if (name == "--passes") {
      passes = static_cast<int>(value);
    } else {
      std::fprintf(stderr, "usage: conirank_bandwidth [--threads N] [--mib M] [--passes P]\n");
      return 2;
    }
  }
  const std::size_t words = mib * (std::size_t{1} << 20) / 8;
  std::vector<std::uint64_t> buffer(words);
  // Each thread touches its own share first, so that its pages are its own node's.
  const std::size_t share = words / threads / 8 * 8;
  std::vector<double> seconds;
  std::atomic<std::uint64_t> sink{0};
  for (int pass = 0; pass < passes + 1; ++pass) {  // the first pass fills the buffer, untimed
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned k = 0; k < threads; ++k) {
      pool.emplace_back([&, k] {
        std::uint64_t* p = buffer.data() + k * share;
        if (pass == 0) {
          for (std::size_t i = 0; i < share; ++i) p[i] = i ^ k;
        } else {
          sink += read_words(p, share);
        }
      });
    }
    for (std::thread& t : pool) t.join();
    if (pass > 0) {
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  const double bytes = static_cast<double>(share) * 8.0 * threads;
  std::printf("threads=%u buffer_mib=%zu passes=%d read_gb_s=%.2f best_gb_s=%.2f checksum=%llu\n",
              threads, mib, passes, bytes / median * 1e-9, bytes / seconds.front() * 1e-9,
              static_cast<unsigned long long>(sink.load() & 0xFF));
  return 0;
}
