// Memory of the factor tables of one m: builds the two charts and both tables, then prints the
// polynomial and term counts, the bytes the terms occupy (capacity included) and the peak
// resident set size of the process. Usage: factor_memory m (one process per m, so that the
// peak is that of m alone; bench/memory.sh runs it for several m).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "charts/chart.hpp"
#include "columns/factors.hpp"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace conirank;
  if (argc != 2) {
    std::fprintf(stderr, "usage: factor_memory m\n");
    return 2;
  }
  {
    const int a = 1;
    const int m = std::atoi(argv[a]);
    if (m < 1 || m > 47) {
      std::fprintf(stderr, "m must be 1..47\n");
      return 2;
    }
    const long before = peak_rss_kib();
    const ChartData charts[2] = {chart_T1(), chart_Y1()};
    std::size_t polys = 0, terms = 0, bytes = 0;
    // Both tables live together, as in a case run.
    const FactorTable tables[2] = {build_factors(charts[0], m), build_factors(charts[1], m)};
    for (const FactorTable& table : tables) {
      for (const auto& layer : table.products) {
        for (const auto& row : layer) {
          for (const Poly& p : row) {
            ++polys;
            terms += p.size();
            bytes += p.capacity() * sizeof(Term) + sizeof(Poly);
          }
        }
      }
    }
    std::printf("m=%d polynomials=%zu terms=%zu term_bytes=%zu peak_rss_kib=%ld (before %ld)\n", m,
                polys, terms, bytes, peak_rss_kib(), before);
  }
  return 0;
}
