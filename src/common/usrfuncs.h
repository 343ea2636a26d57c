// User-defined basis functions of covariables of type "USR": one table per
// distinct covariable name, shared by every trait that fits it. Row v of a
// table belongs to the v-th smallest of the covariable's distinct values
// over all those traits (usrf_codes), so that every trait finds the row of
// a value by the value itself.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct usrfuncs_t {
  int32_t nusrf = 0;             // user-defined functions
  Vec<int32_t> usrf;             // (mcov*nq): function of the p-th registered name
  Mat<int32_t> usrfno;           // (mcov*nq, nq): function of covariable i of trait t
  Vec<int32_t> usrfreg;          // (mcov*nq): basis functions of function f
  Array<double, 3> usrfmat;      // (maxcoef, maxlev, nusrf): function k at row v of f
  Vec<int32_t> usrf_nlev;        // (nusrf): rows of function f
  Mat<int32_t> usrf_codes;       // (maxlev, nusrf): covariable value of each row, ascending
};

extern usrfuncs_t usrfuncs;

}  // namespace tvn
