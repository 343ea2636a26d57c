// Statistics of the first data pass: counts, sums (means once the pass has
// ended), sums of squares (standard deviations once the pass has ended) and
// of squared deviations from the running mean, minima and maxima of traits,
// covariables and control variables.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct means_t {
  Vec<int64_t> nrecskip;  // (nq): records skipped per trait (counted while options.countskip)
  // ---- first data scan
  Vec<int32_t> nrec;      // (nq): observations of each trait
  Vec<double> tr_xbar, tr_var, tr_dev, tr_min, tr_max;  // (nq)
  Mat<int32_t> cv_nrec;                                 // (mcov, nq)
  Mat<double> cv_xbar, cv_var, cv_dev, cv_min, cv_max;  // (mcov, nq)
  Mat<int32_t> mm_nrec;                                 // (mmeta, nq)
  Mat<double> mm_xbar, mm_var, mm_dev, mm_min, mm_max;  // (mmeta, nq)
};

extern means_t means;

}  // namespace tvn
