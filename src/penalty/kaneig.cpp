// Beta penalty on the canonical eigenvalues ("KANEIG"): minus the log
// density of the eigenvalues under one Beta distribution whose mode is their
// mean and whose parameters sum to the effective sample size; value and, on
// request, first and second derivatives with respect to the eigenvalue
// parameters.
#include <cmath>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "covariance/param.h"
#include "penalty/penalty.h"
#include "penalty/penwork.h"
#include "penalty/specfun.h"

namespace tvn {

namespace {

// The terms of minus the log Beta density of the values c: the mean mu, the
// sums of ln c and ln(1 - c), the shape parameters less 1 and the value.
struct beta_terms {
  double kappa, mu, l1, l2, a, b, value;
};

beta_terms beta_of(const std::vector<double>& c, double ness) {
  beta_terms t{ness - 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const double md = static_cast<double>(c.size());
  for (double v : c) {
    t.mu += v;
    t.l1 += std::log(v);
    t.l2 += std::log(1.0 - v);
  }
  t.mu /= md;
  t.a = t.kappa * t.mu;
  t.b = t.kappa * (1.0 - t.mu);
  t.value = md * (algama(t.a + 1.0) + algama(t.b + 1.0) - algama(ness)) - t.a * t.l1 - t.b * t.l2;
  return t;
}

}  // namespace

double beta_eigen_penalty(const std::vector<double>& c, double ness) { return beta_of(c, ness).value; }

void can_penalise(penalties_t& pn, penpac_t& pp, int32_t iopt, double& pen, double* x, bool& invalid) {
  pen = 0.0;
  invalid = false;
  if (estimates.para_form(1) != "CanonDec") stop_tag("can_penal");
  const int32_t m = numbers.mfit;
  const size_t mm = static_cast<size_t>(m) * m;
  std::vector<double> lambda(m), lam(mm), iml(mm), t(mm);
  parvec2canon(pn.can_form, x, lambda.data(), lam.data(), iml.data(), t.data(), invalid);
  if (invalid) return;
  pen::ensure_vec(pn.caneig, "alloc caneig", m);
  for (int32_t i = 1; i <= m; ++i) pn.caneig(i) = lambda[i - 1];
  std::vector<double> c, free;
  pen::clamp_eigenvalues(lambda, c, free);

  if (!pp.xness.allocated() || pp.xness.lbound() > 1 || pp.xness.ubound() < 1)
    pen::unknown("effective sample size of KANEIG", "not set");
  const double md = static_cast<double>(m);
  const beta_terms bt = beta_of(c, pp.xness(1));
  const double kappa = bt.kappa, l1 = bt.l1, l2 = bt.l2, a = bt.a, b = bt.b, alpha = a + 1.0, beta = b + 1.0;
  pen = bt.value;
  if (iopt < 1) return;

  // derivatives with respect to the clamped eigenvalues, then the parameters
  const double dd = kappa * (digamma(alpha) - digamma(beta) + (l2 - l1) / md);
  const double psi1 = trigamma(alpha) + trigamma(beta);
  std::vector<double> g(m), h(mm);
  for (int32_t i = 0; i < m; ++i) {
    const double ci = c[i], ri = 1.0 - ci;
    g[i] = dd - a / ci + b / ri;
    for (int32_t j = 0; j < m; ++j) {
      const double cj = c[j], rj = 1.0 - cj;
      double v = kappa * kappa / md * psi1 - kappa / md * (1.0 / ci + 1.0 / ri + 1.0 / cj + 1.0 / rj);
      if (i == j) v += a / (ci * ci) + b / (ri * ri);
      h[i + j * m] = v;
    }
  }
  pen::to_parameter_scale(pen::can_scale(pn), lambda, free, g, h);
  const int32_t np = estimates.nparm, p0 = estimates.npreres;
  pen::ensure_vec(pp.d1pen, "alloc d1pen", np);
  pen::ensure_vec(pp.d2pen, "alloc d1pen", static_cast<int64_t>(np) * (np + 1) / 2);
  pp.d1pen.fill(0.0);
  pp.d2pen.fill(0.0);
  for (int32_t i = 1; i <= m; ++i) {
    pp.d1pen(p0 + i) = g[i - 1];
    for (int32_t j = i; j <= m; ++j) pp.d2pen(ihmssf(p0 + i, p0 + j, np)) = h[(i - 1) + (j - 1) * m];
  }
}

}  // namespace tvn
