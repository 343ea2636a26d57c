// Inverse of an information matrix in the units of its parameters, with the
// directions on which the data carry no information dropped and the
// parameters in them named, and the fields of sampling errors that are not
// available.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/fformat.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "output/estsum.h"

namespace tvn {

info_inverse_t invert_information(const double* a, int32_t n, const std::vector<double>& unit) {
  info_inverse_t r;
  const size_t nn = static_cast<size_t>(std::max(n, 0));
  r.cov.assign(nn * nn, 0.0);
  r.null.assign(nn, false);
  if (n < 1) return r;
  // in the units of the parameters the information is free of the unit of
  // any trait: one limit of no information serves every parameter
  std::vector<double> s(nn * (nn + 1) / 2), ev(nn), vv(nn * nn);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j)
      s[ihmssf(i, j, n) - 1] = a[ihmssf(i, j, n) - 1] * unit[i - 1] * unit[j - 1];
  double es = 0;
  int32_t ineg = 0;
  eigem(s.data(), ev.data(), numbers.zero, numbers.eigzer, es, n, vv.data(), n, ineg);
  // below the eigenvalue zero, or lost in the rounding of the largest
  const double lim = std::max(numbers.eigzer, 1e-12 * std::fabs(ev[0]));
  auto V = [&](int32_t i, int32_t k) { return vv[static_cast<size_t>(k - 1) * nn + (i - 1)]; };
  for (int32_t k = 1; k <= n; ++k) {
    if (ev[k - 1] >= lim) continue;
    ++r.dropped;
    for (int32_t i = 1; i <= n; ++i)
      if (std::fabs(V(i, k)) >= 0.1) r.null[i - 1] = true;
  }
  if (r.dropped == 0) {
    // of full rank: the inverse by pivoting, to the last rounding
    double logdet = 0;
    int32_t rank = 0;
    djvxhf(s.data(), logdet, numbers.zero, rank, n, false);
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i)
        r.cov[static_cast<size_t>(j - 1) * nn + (i - 1)] =
            s[ihmssf(std::min(i, j), std::max(i, j), n) - 1] * unit[i - 1] * unit[j - 1];
    return r;
  }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      double z = 0;
      for (int32_t k = 1; k <= n; ++k)
        if (ev[k - 1] >= lim) z += V(i, k) * V(j, k) / ev[k - 1];
      r.cov[static_cast<size_t>(j - 1) * nn + (i - 1)] = z * unit[i - 1] * unit[j - 1];
    }
  return r;
}

double not_available() { return std::numeric_limits<double>::quiet_NaN(); }

std::string se_field(double v, std::string_view fmt, int width) {
  if (std::isnan(v)) return std::string(static_cast<size_t>(std::max(width - 3, 0)), ' ') + "n/a";
  return fformat(fmt, {v});
}

}  // namespace tvn
