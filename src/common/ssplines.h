// B-spline covariables: one spline per distinct covariable name of type
// "BSP", shared by every trait that fits it, with its knots' basis values at
// each distinct (rounded) value of the covariable. Penalised splines keep
// only their covariance option here; their matrices are in the
// "bsplcovar" files.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct ssplines_t {
  int32_t nbspl = 0;             // splines
  Vec<int32_t> bspl;             // (mcov*nq): spline of the j-th distinct covariable name
  Vec<int32_t> bspldeg;          // (mcov*nq): degree of spline s
  Vec<int32_t> bsplreg;          // (mcov*nq): basis functions of spline s
  Vec<std::string> bsplcov;      // (mcov*nq): covariance option (3 characters), "XXX" none
  Mat<int32_t> bsplno;           // (mcov, nq): spline of covariable c of trait t
  Vec<int32_t> bsplnn;           // (mcov*nq): occurrences of spline s
  Array<int32_t, 3> bsplmap;     // (2, mcov*nq, mcov*nq): covariable and trait of occurrence k
  Vec<int32_t> bsp_nlev;         // (nbspl): distinct values collected
  Mat<int32_t> bsp_codes;        // (capacity, nbspl): those values, ascending
  Array<double, 3> bspmat;       // (max r+d+1, max bsp_nlev, nbspl): basis value i at value v
};

extern ssplines_t ssplines;

}  // namespace tvn
