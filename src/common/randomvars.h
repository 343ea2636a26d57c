// Inverses, log determinants and derivative matrices of the random-effect
// covariance matrices at the current parameter vector.
#pragma once

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct randomvars_t {
  Array<double, 3> sigs;      // (mfit, mfit, krand): inverse (the factor in the "Cholesky" form)
  Vec<double> detran;         // (krand): log determinant; 0 for "PEQ" and "Cholesky"
  Vec<double> detl;           // (krand): log determinant of the covariance structure set by
                              // the build (B-spline effects; 0 for the others)
  // per random-effect parameter (mfit, mfit, ngdstrt+1 : ngdend)
  Array<double, 3> td0;       // dSigma/dtheta (dL/dtheta in the "Cholesky" form)
  Array<double, 3> td;        // the product used by the derivative code
  Vec<double> trran1;         // (ngdstrt+1 : ngdend): trace terms
  Array<logical, 3> lltd;     // elements of td above 1e-14 in magnitude
  // second random effect of a random-regression analysis in the "CanonDec" form
  Array<double, 3> td0cc, tdcc;
  Vec<double> trran1cc;
};

extern randomvars_t randomvars;

}  // namespace tvn
