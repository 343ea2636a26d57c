// Penalty on the canonical eigenvalues of the genetic relative to the
// phenotypic covariance matrix ("CANEIG"): the spread of the eigenvalues or
// of their logarithms, or minus the log density of order statistics within
// a range; value and derivatives with respect to the eigenvalue parameters.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "covariance/param.h"
#include "penalty/penalty.h"
#include "penalty/penwork.h"

namespace tvn {

namespace pen {

namespace {

// Sum of squared deviations of u from its mean; with g and h also its
// derivatives with respect to the eigenvalues, u'(c) in du and u''(c) in d2u.
double spread(const std::vector<double>& u, const std::vector<double>& du, const std::vector<double>& d2u,
              std::vector<double>* g, std::vector<double>* h) {
  const size_t m = u.size();
  double mean = 0.0;
  for (double v : u) mean += v;
  mean /= static_cast<double>(m);
  double s = 0.0;
  for (size_t i = 0; i < m; ++i) {
    const double d = u[i] - mean;
    s += d * d;
    if (!g) continue;
    (*g)[i] += 2.0 * d * du[i];
    (*h)[i + i * m] += 2.0 * d * d2u[i];
    for (size_t j = 0; j < m; ++j)
      (*h)[i + j * m] += 2.0 * ((i == j ? 1.0 : 0.0) - 1.0 / static_cast<double>(m)) * du[i] * du[j];
  }
  return s;
}

// Minus the log density of order statistics of the eigenvalues c within the
// range of the penalty; free is cleared for terms whose position is clamped.
double betaords(const penalties_t& pn, const std::vector<double>& c, std::vector<double>& free,
                std::vector<double>* g, std::vector<double>* h) {
  if (!pn.lrange_set || !(pn.lambda_upp > pn.lambda_low)) {
    errl(1, ff("Penalty form ", "\"" + padto(pn.pen_form, 8) + "\"", " but range not set!"));
    write_errlines(1, 1, true);
  }
  const double low = pn.lambda_low, upp = pn.lambda_upp, width = upp - low;
  const double lo = numbers.small, hi = 1.0 - numbers.small;
  const size_t m = c.size();
  double pen = 0.0;
  for (size_t i = 0; i < m; ++i) {
    const double a = static_cast<double>(i), b = static_cast<double>(m - 1 - i);
    double x = (c[i] - low) / width;
    if (x < lo || x > hi) free[i] = 0.0;
    x = std::min(std::max(x, lo), hi);
    pen -= a * std::log(x) + b * std::log(1.0 - x);
    if (!g) continue;
    const double dl = c[i] - low, du = upp - c[i];
    (*g)[i] += b / du - a / dl;
    (*h)[i + i * m] += a / (dl * dl) + b / (du * du);
  }
  return pen;
}

// The spread of the clamped eigenvalues c (logs: of their logarithms;
// bothlogs: plus that of ln(1 - c)); with g and h its derivatives with
// respect to them.
double spread_value(const std::vector<double>& c, bool logs, bool bothlogs, std::vector<double>* g,
                    std::vector<double>* h) {
  const size_t m = c.size();
  std::vector<double> u(m), du(m), d2u(m);
  for (size_t i = 0; i < m; ++i) {
    if (!logs) {
      u[i] = c[i];
      du[i] = 1.0;
      d2u[i] = 0.0;
    } else {
      u[i] = std::log(c[i]);
      du[i] = 1.0 / c[i];
      d2u[i] = -1.0 / (c[i] * c[i]);
    }
  }
  double pen = spread(u, du, d2u, g, h);
  if (bothlogs) {
    for (size_t i = 0; i < m; ++i) {
      const double r = 1.0 - c[i];
      u[i] = std::log(r);
      du[i] = -1.0 / r;
      d2u[i] = -1.0 / (r * r);
    }
    pen += spread(u, du, d2u, g, h);
  }
  return pen;
}

// The value of the clamped eigenvalues c by the form of the penalty; with g
// and h its derivatives with respect to them.
double caneig_value(const penalties_t& pn, const std::vector<double>& c, std::vector<double>& free,
                    std::vector<double>* g, std::vector<double>* h) {
  const std::string form = caneig_form(pn);
  if (form == "BETAORDS") return betaords(pn, c, free, g, h);
  const bool logs = form == "LOGARITH";
  return spread_value(c, logs, logs && pn.bothlogs, g, h);
}

}  // namespace

void caneig_derivatives(const penalties_t& pn, std::vector<double>& g, std::vector<double>& h) {
  const int32_t m = numbers.mfit;
  const bool canon = estimates.para_form.allocated() && estimates.para_form.ubound() >= 1 &&
                     estimates.para_form(1) == "CanonDec";
  const std::string scale = can_scale(pn);
  if (!canon || scale == "NO-CANON") no_canon_derivatives();
  std::vector<double> lambda(m), c, free;
  for (int32_t i = 1; i <= m; ++i) lambda[i - 1] = pn.caneig(i);
  clamp_eigenvalues(lambda, c, free);
  g.assign(m, 0.0);
  h.assign(static_cast<size_t>(m) * m, 0.0);
  caneig_value(pn, c, free, &g, &h);
  to_parameter_scale(scale, lambda, free, g, h);
}

}  // namespace pen

double caneig_spread(const std::vector<double>& lambda, bool logs, bool bothlogs) {
  std::vector<double> c, free;
  pen::clamp_eigenvalues(lambda, c, free);
  return pen::spread_value(c, logs, bothlogs, nullptr, nullptr);
}

namespace {

// Eigenvalues of P^-1 G (P = G + R), largest first, free of the units of
// the traits; invalid when P is not positive definite.
void canonical_eigenvalues(int32_t m, const std::vector<double>& g, const std::vector<double>& r,
                           std::vector<double>& lambda, bool& invalid) {
  std::vector<double> gh(static_cast<size_t>(m) * (m + 1) / 2), rh(gh.size());
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t j = i; j <= m; ++j) {
      const size_t at = (i - 1) + static_cast<size_t>(j - 1) * m;
      gh[ihmssf(i, j, m) - 1] = g[at];
      rh[ihmssf(i, j, m) - 1] = r[at];
    }
  invalid = !canonical_pair(m, gh.data(), rh.data(), 0.0, lambda.data(), nullptr, nullptr);
}

}  // namespace

void can1_penalise(penalties_t& pn, double& pen, double* x, bool& invalid, const pensource_t& src) {
  const int32_t m = numbers.mfit;
  pen = 0.0;
  invalid = false;
  std::vector<double> lambda(m);
  if (estimates.para_form(1) == "CanonDec") {
    const size_t mm = static_cast<size_t>(m) * m;
    std::vector<double> lam(mm), iml(mm), t(mm);
    parvec2canon(pn.can_form, x, lambda.data(), lam.data(), iml.data(), t.data(), invalid);
  } else {
    std::vector<double> g(static_cast<size_t>(m) * m), r(g.size());
    int32_t pos = estimates.npreres;
    bool bad = false;
    if (!options.randreg) {
      estimates.mestep = 1;
      src.covs(x, 0, pos, m, r.data(), bad);
      src.tores(m, r.data());
    }
    invalid = invalid || bad;
    src.covs(x, 1, pos, m, g.data(), bad);
    invalid = invalid || bad;
    pen::effect_matrix(1, m, g);
    if (options.randreg) {
      src.covs(x, 2, pos, m, r.data(), bad);
      invalid = invalid || bad;
      pen::effect_matrix(2, m, r);
    }
    if (!invalid) canonical_eigenvalues(m, g, r, lambda, invalid);
  }
  if (invalid) return;
  pen::ensure_vec(pn.caneig, "alloc caneig", m);
  for (int32_t i = 1; i <= m; ++i) pn.caneig(i) = lambda[i - 1];
  std::vector<double> c, free;
  pen::clamp_eigenvalues(lambda, c, free);
  pen = pen::caneig_value(pn, c, free, nullptr, nullptr);
}

}  // namespace tvn
