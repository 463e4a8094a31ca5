/*
 * Builds both tables in turn, T=1 first, on one thread without a deadline.
 */
#include "columns/case_tables.hpp"

#include "charts/chart.hpp"

namespace conirank {

CaseTables build_case_tables(std::int32_t m) {
  const ChartData t1 = chart_T1();
  const ChartData y1 = chart_Y1();
  return CaseTables{build_factors(t1, m), build_factors(y1, m)};
}

}  // namespace conirank
