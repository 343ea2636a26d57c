// Inverse-Wishart penalties towards a target ("COVARM", "CORREL"): for each
// penalised matrix A (the covariance matrix, or its correlation matrix)
// w ln|A| + tr(A^-1 T), with the matrices the derivative steps read.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "penalty/corrchain.h"
#include "penalty/penalty.h"
#include "penalty/penwork.h"

namespace tvn {

namespace {

// A of order q (leading q x q block of a): its inverse into ainv (order of
// a, zero outside the block) and ln|A|, by the Cholesky factor. False when
// A is not positive definite.
bool cholesky_inverse(const pen::dmat& a, int32_t q, pen::dmat& ainv, double& logdet) {
  std::vector<double> f(static_cast<size_t>(q) * q);
  for (int32_t j = 1; j <= q; ++j)
    for (int32_t i = 1; i <= q; ++i) f[(i - 1) + static_cast<size_t>(j - 1) * q] = a(i, j);
  int info = 0;
  const int n = q;
  const blas_one_thread one;  // the library's threads would change the inverse
  dpotrf_("L", &n, f.data(), &n, &info, 1);
  if (info != 0) return false;
  logdet = 0.0;
  for (int32_t i = 0; i < q; ++i) logdet += 2.0 * std::log(f[i + static_cast<size_t>(i) * q]);
  dpotri_("L", &n, f.data(), &n, &info, 1);
  if (info != 0) return false;
  for (int32_t j = 1; j <= q; ++j)
    for (int32_t i = j; i <= q; ++i) ainv(i, j) = ainv(j, i) = f[(i - 1) + static_cast<size_t>(j - 1) * q];
  return true;
}

}  // namespace

void iwish_penalise(penalties_t& pn, double& pen, double* x, bool& invalid, const pensource_t& src) {
  const int32_t m = numbers.mfit, kr = numbers.krand;
  const bool correl = pen::kind(pn) == "CORREL";
  pn.ffwish = pn.kulleib ? 1.0 : (m + 1 + pn.ptune) / pn.ptune;
  const double w = pn.ffwish;
  pen = 0.0;
  invalid = false;
  const int64_t lb = pn.pensig.allocated() ? std::min<int64_t>(pn.pensig.lbound(3), 0) : 0;
  for (auto* a : {&pn.pensig, &pn.pensiginv, &pn.penprod, &pn.penss, &pn.pencorr}) {
    pen::ensure_stack(*a, "alloc pensiginv", m, lb, kr);
    a->fill(0.0);
  }
  if (!pn.pentarget.allocated() || pn.pentarget.extent(1) < m || pn.pentarget.extent(2) < m)
    pen::unknown("target of the penalty", "not set");
  pen::dmat t(m);
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = 1; i <= m; ++i) t(i, j) = pn.pentarget(i, j);

  // in random regression the residual is not penalised: its parameters come first
  const int32_t k0 = options.randreg ? 1 : 0;
  int32_t pos = options.randreg ? estimates.nrparm : 0;
  for (int32_t k = k0; k <= kr; ++k) {
    pen::dmat s(m);
    bool bad = false;
    if (k == 0) estimates.mestep = 1;
    src.covs(x, k, pos, m, s.v.data(), bad);
    if (pn.iirndpen(k) == 0) continue;
    if (bad) {
      invalid = true;
      return;
    }
    if (k == 0) src.tores(m, s.v.data());
    else pen::effect_matrix(k, m, s.v);
    pen::put_slice(pn.pensig, k, s);
    const int32_t q = model.kkfit(k);
    pen::dmat a = s;
    if (correl) {
      // the leading q x q block scaled to correlations
      pen::dmat ss(m), r(q);
      pen::cov2cor(s.v.data(), q, m, r.v.data());
      a = pen::dmat(m);
      for (int32_t j = 1; j <= q; ++j) {
        ss(j, j) = 1.0 / std::sqrt(s(j, j));
        for (int32_t i = 1; i <= q; ++i) a(i, j) = r(i, j);
      }
      pen::put_slice(pn.penss, k, ss);
      pen::put_slice(pn.pencorr, k, a);
    }
    // a matrix that is not positive definite makes the point invalid
    pen::dmat ainv(m);
    double logdet = 0.0;
    if (!cholesky_inverse(a, q, ainv, logdet)) {
      invalid = true;
      return;
    }
    const pen::dmat prod = pen::product(ainv, t);
    pen += w * logdet + pen::trace_q(prod, m);
    pen::put_slice(pn.pensiginv, k, ainv);
    pen::put_slice(pn.penprod, k, prod);
  }
}

}  // namespace tvn
