// Distinct values of the covariables (each taken to the nearest integer).
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct covmeans_t {
  Mat<int32_t> cv_nlev;         // (mcov, nq): distinct values of covariable i of trait t
  Array<int32_t, 3> cv_codes;   // (mxval, mcov, nq): those values ascending; 0 beyond cv_nlev
  // ---- nested covariables
  Array<double, 3> cnest_xbar;  // (level, mcov, nq): mean within each level of the nesting effect
};

inline covmeans_t covmeans;

}  // namespace tvn
