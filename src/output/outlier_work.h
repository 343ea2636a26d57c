// Work space of the quadratic forms of the outlier statistics: a vector of
// the order of the factor kept at zero between forms, the positions set in
// it, and the marks of the columns a compressed forward substitution visits.
#pragma once

#include <cstdint>
#include <vector>

#include "common/tvn_array.h"
#include "output/outlier.h"

namespace tvn {

struct aom_work_t {
  int32_t n = 0;
  Vec<double> x;                // (1..n), zero outside a form
  std::vector<int32_t> nz;      // positions of x set for the form in hand
  std::vector<char> mark;       // (0..n) column queued
  std::vector<int32_t> touched; // columns queued
  std::vector<int32_t> heap;
};

// The work space of this thread for factors of order n.
aom_work_t& aom_work(int32_t n);

// x'M^-1x for the vector set in w.x at the positions w.nz; leaves w.x zero.
double aom_quadform(const cfactor_t& L, bool full, aom_work_t& w);

}  // namespace tvn
