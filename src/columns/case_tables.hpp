// The factor tables of both charts of a case.
#pragma once

#include <cstdint>

#include "columns/factors.hpp"

namespace conirank {

// The factor tables of both charts for m, built as the case run builds them.
struct CaseTables {
  FactorTable t1_table;  // chart "T=1"
  FactorTable y1_table;  // chart "Y=1"
};
CaseTables build_case_tables(std::int32_t m);

}  // namespace conirank
