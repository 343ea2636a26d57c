// Penalised-REML settings read from the parameter file.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct penalties_t {
  bool best2phen = false;  // make the shrinkage target from the best point
  bool force_check = false;
  bool singlepen = false;
  bool no_canon = false;
  bool modifyrg = true;
  int32_t ipenlty = 0;
  double ptune = -1.0;               // tuning factor; -1 until set
  std::string penchoice = "XXXXXX";  // kind of penalty, 6 characters
  // ---- start values of the parameter-file reader
  bool kulleib = false;
  bool limitlogl = false;
  bool lrange_set = false;
  bool splitpen = false;
  bool no_unpen = true;
  bool read_pentarget = true;
  double penliklim = 1000.0;
  // ---- set from the parameter file (option blocks)
  int32_t npenal = 0;               // tuning factors
  Vec<double> ptvec;                // 0, then the tuning factors in order
  std::string pen_form;             // "ORIGINAL", "LOGARITH", ...
  std::string can_form;
  bool bothlogs = false;
  // ---- penalty lines of the SPECIAL block
  double lambda_low = 0.0;          // range of canonical eigenvalues ("EIGRA")
  double lambda_upp = 1.0;
  std::string split_type;           // "A", "B" or "C" ("SPLIT")
  int32_t npen1 = 0;                // traits in the first and second group of a split
  int32_t npen2 = 0;
  double ceig_min = 1e-4;           // bounds of canonical eigenvalues: small, 1 - small
  double ceig_max = 1.0 - 1e-4;
  Vec<int32_t> iirndpen;            // (0:krand): running number of the penalised matrix, 0 none
  Vec<int32_t> jjrndpen;            // (1:krand+1): covariance matrix of each penalised matrix; -1
  int32_t nmatpen = 0;              // penalised matrices
  Mat<double> pentarget;            // (mfit, mfit): target T of "COVARM"/"CORREL"
  // (mfit): canonical eigenvalues of the starting matrices, then of the last
  // penalty evaluation as obtained (before they are kept within small, 1 - small)
  Vec<double> caneig;
  double xlikup0 = 0.0;             // largest unpenalised log likelihood
  bool xlikup0_set = false;         // xlikup0 holds one (an unpenalised analysis or factor 0 ran)
  // ---- state of the last penalised evaluation
  double penscale = 0.0;            // scale s of the weighted penalties: 1/q, 0.1/q for "CORREL"
  double penpen = 0.0;              // raw value of the penalty routine
  double ffwish = 0.0;              // weight of ln|S| in "COVARM"/"CORREL"
  // per covariance matrix (mfit, mfit, lb:krand), lb = -1 with penpac.make_target
  Array<double, 3> pensig;          // covariance matrix of a penalised matrix
  Array<double, 3> pencorr;         // its correlation matrix ("CORREL")
  Array<double, 3> penss;           // diag(1/sqrt(S_ii)) ("CORREL")
  Array<double, 3> pensiginv;       // inverse of the penalised matrix (leading q x q block)
  Array<double, 3> penprod;         // that inverse times the target
  // ---- derivative matrices per parameter (mfit, mfit, nparm)
  Array<double, 3> ddsig;           // dSigma/dtheta on the covariance scale
  Array<double, 3> td00;            // Sigma^-1 dSigma/dtheta
  Array<double, 3> d1sinv;          // derivative work of the correlation penalty
};
struct penpac_t {
  bool pacpac = false;
  // ---- set from the parameter file (option blocks)
  Vec<double> xness;                // (0:1): effective sample size of "KANEIG"
  bool make_target = false;
  // (0:krand) with "PACPAC"/"KORREL": xness per matrix, and phentarg: shrink
  // towards the phenotypic correlations instead of the identity
  Vec<logical> phentarg;
  // ---- derivatives of the Beta-type penalties at the last evaluation with them
  Vec<double> d1pen;                // (nparm): d pen / d theta
  Vec<double> d2pen;                // (nparm(nparm+1)/2): second derivatives, half-stored
  // chain of the correlation-based penalties: (mfit, mfit, lb:krand) for ppac,
  // (mfit, mfit, nparm) for the first and (mfit, mfit, nparm(nparm+1)/2) for
  // the second derivatives
  Array<double, 3> ppac;
  Array<double, 3> d1corr, d1ss, d1pac, d1tau;
  Array<double, 3> d2corr, d2ss, d2pac, d2tau;
};

extern penalties_t penalties;
extern penpac_t penpac;

}  // namespace tvn
