// Derivatives of the log likelihood: gradient and average-information (AI)
// matrix on the covariance scale (as the derivative stages deliver them) and
// on the scale of the estimated parameters, with the free-parameter map and
// the step of an AI-REML iterate, and the sampling covariances of the
// covariance components formed from them for the estimates summary.
// Symmetric matrices are half-stored: the upper triangle by rows, element
// (i,j) at ihmssf(i, j, n).
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct derivs_t {
  // ---- covariance scale (one quantity per parameter slot)
  Vec<double> devl1;       // (nparm): d log L / d theta
  Vec<double> devl2;       // (nparm(nparm+1)/2): -0.5 x the AI matrix of -2 log L
  Vec<double> dypy2;       // work array of the AI matrix of -2 log L
  Vec<double> devc;        // (nparm): tr(C^-1 dC) and d(y'Py) per parameter, scale of -2 log L
  Vec<double> devcc;       // (nparm): y'Py terms of reduced-rank models
  double lnorm = 0;        // norm of the gradient on the covariance scale; 0 not formed
  // ---- scale of the estimated parameters
  Vec<double> der1;        // (nparm): gradient of log L
  Vec<double> der2;        // (nparm(nparm+1)/2): information matrix (positive definite)
  Vec<double> der22;       // (nparm(nparm+1)/2): gradient-weighted second derivatives
  bool jdentity = false;   // the two scales coincide
  // ---- free parameters of the Newton step
  Vec<logical> fixpar;     // (nparm): left out of the step
  int32_t nparm2 = 0;      // free parameters
  Vec<int32_t> fixpos;     // (nparm): position among the free ones, 0 others (all 0: all free)
  Vec<int32_t> vixpos;     // (nparm): parameter at each position
  Vec<double> grad;        // (nparm): gradient of the free parameters
  Vec<double> hess;        // (nparm(nparm+1)/2): AI matrix of the free parameters / its inverse
  Vec<double> newtsteps;   // (nparm): the step, 0 for parameters not free
  // ---- sampling covariances of the component vector (estimates summary)
  Mat<double> hess2;            // (nsigz, nsigz), both triangles
  Array<int32_t, 3> cov2vec;    // (mfit, mfit, 0:krand+1): position of element (i,j) of
                                // matrix k (plane krand+1: phenotypic); 0 none
};

extern derivs_t derivs;

}  // namespace tvn
