// Residual covariance settings and per-pattern inverses.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct residualvars_t {
  std::string repeat_resids = "XXXXXXX";  // covariances among repeated records; X... = unset
  bool repeat_set = false;
  bool repeat_rr0 = false;
  bool res_identity = false;
  bool peq_model = false;
  // ---- parameter-file reader
  int32_t krndpeq = -99;      // the "PEQ" effect; -99 none
  std::string repeat_time;    // record-time column (20 characters)
  // the valid codes of "RPTCOV"
  std::array<std::string, 4> rpt_options{"INDESCR", "ALIGNED", "ZEROALL", "TSELECT"};
  // ---- recoding: time code of each observation of the subject
  Vec<int32_t> iitime;        // (mobs)
  // ---- parameterisation: packed residual elements held at zero (all steps)
  Vec<logical> fixres;
  // those of them held because their starting value was 0 while their
  // traits are recorded together (the sampling errors do not allow for them)
  Vec<logical> fixres_start;
  // ---- residual inverses per trait combination
  Mat<double> sige;           // (n, n): R at the current parameters
  Mat<double> sigr;           // (n, n): permanent-environment matrix within the residual
  bool sige_identity = false; // R is exactly the identity at the last evaluation
  Vec<double> varvecres;      // residual components as one vector
  Array<double, 3> eei;       // (mobx, mobx, ncombi): inverse record covariance matrix
  Vec<double> detres;         // (ncombi): its log determinant
  Vec<logical> zzdiag;        // (ncombi): the record covariance matrix is diagonal
  bool zigdiag = false;       // the matrix just assembled is diagonal
  bool zzzdiag = false;       // some combination is diagonal
  // derivative products per residual parameter
  Array<double, 3> rd0;       // (mfit, mfit, nrdend): dR/dq
  Array<double, 4> rd;        // (mobx, mobx, nrderivs, ncombi): V^-1 dV
  Array<double, 4> rdr;       // (mobx, mobx, ncombi, nrderivs): -V^-1 dV V^-1
  Array<logical, 4> llrd;     // (mobx, mobx, nrderivs, ncombi): rd non-zero
  Mat<logical> llrd2;         // (nrderivs, ncombi): dV non-zero
  Mat<logical> llrdr;         // (ncombi, nrderivs): the same
  Mat<double> trres1;         // (nrderivs, ncombi): subjects times tr(V^-1 dV)
  bool accum_trres1 = false;  // per-subject kernels add their traces to trres1
  // random regression: residual steps
  Mat<double> eevec;          // (nq(nq+1)/2, rr_resteps): upper triangle of R(s) by rows
  Array<double, 4> qqemat;    // (nq, nq, nrderivs, rr_resteps): dR(s)/dp
};

extern residualvars_t residualvars;

}  // namespace tvn
