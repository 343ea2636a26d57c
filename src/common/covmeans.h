// Distinct values of the covariables (each taken to the nearest integer).
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct covmeans_t {
  Mat<int32_t> cv_nlev;         // (mcov, nq): distinct values of covariable i of trait t
  Array<int32_t, 3> cv_codes;   // (mxval, mcov, nq): those values ascending; 0 beyond cv_nlev
  // ---- nested covariables: per level of the nesting effect (maxlev, mcov, nq)
  Array<int32_t, 3> cnest_nrec;  // records; 0 for a level without records
  Array<double, 3> cnest_xbar;   // mean of the covariable; 0
  Array<double, 3> cnest_xmin;   // smallest value; 1e22
  Array<double, 3> cnest_xmax;   // largest value; -1e22
  Array<double, 3> cnest_ybar;   // mean of the trait over the same records; 0
};

extern covmeans_t covmeans;

}  // namespace tvn
