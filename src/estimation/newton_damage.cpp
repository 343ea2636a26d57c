// Repairs of the new estimates of a Newton step before they are evaluated.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/eigen.h"
#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/units.h"
#include "covariance/param.h"
#include "estimation/newton.h"

namespace tvn::newton_detail {

namespace {

// The residual matrix (first q(q+1)/2 elements of x, half-stored) with its
// eigenvalues raised to at least numbers.small, in the units of the raw
// variances of its traits; elements that are zero stay zero, so covariances
// held at zero keep their pattern.
void repair_residual(Vec<double>& x) {
  if (options.details) screen() << ff("damage control residual") << '\n';
  const int32_t q = model.kkfit(0), nh = q * (q + 1) / 2;
  if (q < 1) return;
  std::vector<double> r(x.data(), x.data() + nh), ev(q), vv(static_cast<size_t>(q) * q);
  const std::vector<double> scale = row_scales(0, q);
  auto rescale = [&](double power) {
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j) r[ihmssf(i, j, q) - 1] *= std::pow(scale[i - 1] * scale[j - 1], power);
  };
  rescale(-0.5);
  const double small = numbers.small;
  auto decompose = [&] {
    double es = 0;
    int32_t ineg = 0;
    eigem(r.data(), ev.data(), numbers.zero, small, es, q, vv.data(), q, ineg);
    return ineg;
  };
  decompose();
  for (int round = 1; round <= 3; ++round) {
    bool raised = false;
    for (auto& e : ev)
      if (e < small) {
        e = small;
        raised = true;
      }
    if (!raised) return;
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j) {
        double& v = r[ihmssf(i, j, q) - 1];
        if (v == 0.0) continue;
        double z = 0;
        for (int32_t k = 0; k < q; ++k)
          z += vv[static_cast<size_t>(k) * q + i - 1] * vv[static_cast<size_t>(k) * q + j - 1] * ev[k];
        v = z;
      }
    if (decompose() == 0) {
      rescale(0.5);
      std::copy(r.begin(), r.end(), x.data());
      return;
    }
  }
  errl(1, ff("Unable to find p.d. residual covariance matrix"));
  errl(2, ff("   for given pattern of elements fixed at zero"));
  write_errlines(1, 2, false);
  rescale(0.5);
  std::copy(r.begin(), r.end(), x.data());
}

}  // namespace

void damage_control(Vec<double>& xnew) {
  const auto& e = estimates;
  if (e.para_form(0) == "Original") return repair_residual(xnew);
  const std::string& cf = penalties.can_form;
  if (numbers.krand >= 1 && e.para_form(1) == "CanonDec" && cf != "LOGISTIC" && cf != "NO-CANON") {
    double lo = penalties.ceig_min + 0.1 * numbers.small, hi = penalties.ceig_max - 0.1 * numbers.small;
    if (cf == "LOGARITH") {
      lo = std::log(lo);
      hi = std::log(hi);
    }
    for (int32_t i = e.npreres + 1; i <= e.npreres + model.kkfit(1); ++i) xnew(i) = std::min(hi, std::max(lo, xnew(i)));
  }
}

}  // namespace tvn::newton_detail
