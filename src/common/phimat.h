// Random-regression basis functions evaluated at every level of their control
// variable, one table per basis set (control variable, basis type, degree).
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct phimat_t {
  int32_t nphi = 0;          // basis sets
  Mat<int32_t> kkphi;        // (4, krand): control variable, basis code, degree, creating effect
  Array<double, 3> phi;      // (maxnlev, maxfit, nphi): value of function i at level l
  Array<logical, 3> llphi;   // (maxnlev, maxfit, nphi): phi not zero
  std::string phifile;       // name of the basis file of the set being processed
};

extern phimat_t phimat;

}  // namespace tvn
