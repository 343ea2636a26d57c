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
  double xlsmall = -3.4538776394910684;  // half the natural logarithm of psmall
  double zzero = 1e-16;
  double fudge_factor = 1e-8;  // added to the diagonals of the MME with "--fudge"
  int64_t newczhz = 0;         // size of the coefficient matrix asked for; -1: ask later
  int32_t isweet = 0;          // pairs of random effects of "--sweet"
  int32_t nrankx = 0;          // rank of the fixed part; -999: not determined
  int32_t nq = 0;              // traits
  int32_t krand = 0;           // random-effect covariance matrices given
  // --- relationship inverses (added with the relationship-inverse builders)
  int32_t nanim = 0;  // animals of the pedigree list
  // --- end relationship inverses
};

inline numbers_t numbers;

}  // namespace tvn
