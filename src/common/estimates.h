// The parameters being estimated.
// Estimation state per covariance matrix; the parameter-file reader sets the
// start values below, the parameterisation fills in the rest.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct estimates_t {
  // per covariance matrix 0..maxrand: Cholesky diagonals on the log scale (0/1)
  Vec<logical> logdiagonals;
  Vec<logical> change2logs;   // (0:mrand)
  Vec<int32_t> isamev;        // (0:mrand): matrix whose values this one shares; -9 none
  bool allsame = false;
  bool reorder = true;
  // TEMPORARY until the parameterisation's fields are merged
  Vec<double> parvec;
  int32_t nparm = 0, nrparm = 0, nrparm1 = 0, mestep = 1;
  int32_t ngdstrt = 0, ngdend = 0, nrdend = 0, nrderivs = 0;
  Vec<std::string> para_form;   // (0:krand)
  Array<int32_t, 3> index;      // (row, 0:krand, step)
};

inline estimates_t estimates;

}  // namespace tvn
