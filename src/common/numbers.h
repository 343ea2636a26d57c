// Counts, sizes and operational tolerances shared by all passes.
#pragma once

#include <cstdint>

namespace tvn {

struct numbers_t {
  int32_t ibig4 = 2147483647;
  int32_t ibig = 2147483647;
  double zero = 1e-8;
  double small = 1e-4;
  double eigzer = 1e-6;
  double psmall = 1e-3;
};

inline numbers_t numbers;

}  // namespace tvn
