// The test of one SNP estimate, shared by the SNP analyses: standard
// error, ratio and the two-sided normal p-value with -log10 of it.
#pragma once

#include <cmath>

#include "common/normaldist.h"

namespace tvn {

struct snp_test_t {
  double se = 0.0, ratio = 0.0, p = 0.0, mlog10p = 0.0;
  bool valid = false;  // the variance was positive
};

// b with sampling variance v. A variance that is not positive carries no
// standard error: se, ratio, p and -log10 p are then all 0.
inline snp_test_t snp_test(double b, double v) {
  snp_test_t r;
  if (!(v > 0.0)) return r;
  r.valid = true;
  r.se = std::sqrt(v);
  r.ratio = b / r.se;
  const normal_tail_t tail = normal_two_sided(r.ratio);
  r.p = tail.p;
  r.mlog10p = tail.mlog10p;
  return r;
}

}  // namespace tvn
