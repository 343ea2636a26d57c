// Penalised-spline covariables: the covariance matrix that carries the random
// coefficients of each.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct semiparam_t {
  Mat<int32_t> cv_nranno;   // (mcov, nq): covariance matrix of the covariable; 0 none
  Mat<int32_t> cv_miss_iq;  // (mcov, nq): 0 claimed by a matrix, -1 not
};

extern semiparam_t semiparam;

}  // namespace tvn
