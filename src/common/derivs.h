// First derivatives of the log likelihood and the average-information
// matrix, on the covariance and on the parameter scale, with their copies
// for the free parameters and the Newton step.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct derivs_t {
  // (nparm) each
  Vec<double> devc;       // tr(C^-1 dC) and d(y'Py) per parameter, scale of -2 log L
  Vec<double> devl1;      // gradient of log L
  Vec<double> der1;       // gradient on the parameter scale
  Vec<double> newtsteps;  // Newton step
  Vec<double> grad;       // gradient of the free parameters
  Vec<double> devcc;      // y'Py terms of reduced-rank models
  // (nparm (nparm+1) / 2) each, upper triangle by rows
  Vec<double> dypy2;      // accumulator of the average information
  Vec<double> devl2;      // average-information matrix
  Vec<double> der2;       // on the parameter scale
  Vec<double> der22;
  Vec<double> hess;       // of the free parameters
  Vec<logical> fixpar;    // (nparm): parameter held fixed
  Vec<int32_t> fixpos;    // (nparm): positions of the free parameters
  Vec<int32_t> vixpos;
  double lnorm = 0;       // Euclidean norm of the gradient
};

inline derivs_t derivs;

}  // namespace tvn
