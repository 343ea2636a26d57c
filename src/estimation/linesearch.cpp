/*
 * Shortens alpha in aireml_terms until log L gains enough along the Newton step, fitting first a
 * parabola and then cubics to the values already evaluated. linesrch_init must have run, as the
 * step bounds and tolerances are read from the shared linesearch record. The caller supplies the
 * slope, the starting alpha and the value at the full step; parnew and trial always belong to the
 * last point evaluated.
 */
#include "estimation/linesearch.h"

#include <algorithm>
#include <cmath>

#include "common/aireml_terms.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/linesearch.h"
#include "common/options.h"
#include "common/units.h"
#include "estimation/likefns.h"

namespace tvn {

namespace {

// rounds of 0.99 reductions of an invalid interpolated point
constexpr int stepback_rounds = 200;

// An evaluation reported as -1e36 gives 2e36 here and counts as invalid.
bool invalid(double logl) { return -2 * logl > 9.9e35; }

}  // namespace

void linesrch_init() {
  auto& s = linesearch;
  s.alpha = 1e-4;
  s.ll = 0.1;
  s.uu = 0.5;
  double e = 1;
  while (1 + e != 1) e *= 0.5;
  // The loop stops one halving past the last e that still changes 1, so eps is twice e, about
  // 2.2e-16, and steptl = eps^(2/3) is about 3.7e-11.
  const double eps = 2 * e;
  s.steptl = std::cbrt(eps) * std::cbrt(eps);
}

bool line_search(double logl, double& trial, const likefns_t& lf) {
  auto& e = estimates_of(lf);
  auto& a = aireml_terms;
  auto& ls = linesearch;
  const int32_t n = e.nparm;
  const double slope = a.slope;
  Vec<double>& p = derivs_of(lf).newtsteps;
  double test = 0, sx = 0, sp = 0;
  bool finite = std::isfinite(slope);
  for (int32_t i = 1; i <= n; ++i) {
    finite = finite && std::isfinite(p(i));
    test = std::max(test, std::abs(p(i)) / std::max(std::abs(e.parvec(i)), 1.0));
    sx += e.parvec(i) * e.parvec(i);
    sp += p(i) * p(i);
  }
  // At this alpha the largest relative change of a parameter has shrunk to steptl. A step of 2 on
  // a parameter of 0.5 counts as 2, since sizes below 1 are taken as 1.
  const double alamin = test > 0 ? ls.steptl / test : HUGE_VAL;
  auto fail_line = [&] {
    screen() << ff("line search failed", logl, trial, a.alpha, alamin) << '\n';
    return false;
  };
  if (!finite) return fail_line();
  ls.stpmax = std::max(1000.0, 900 * std::sqrt(sx));
  const double len = std::sqrt(sp);
  if (len > ls.stpmax)
    for (int32_t i = 1; i <= n; ++i) p(i) *= ls.stpmax / len;
  const double fold = -logl;
  auto evaluate = [&] {
    for (int32_t i = 1; i <= n; ++i) e.parnew(i) = e.parvec(i) + a.alpha * p(i);
    double m2 = 0;
    call_loglike(lf, e.parnew.data(), n, m2, trial, 0);
    return -trial;
  };
  double f = -trial;
  // an invalid full step: plain reductions
  if (f > 9.9e35) {
    for (int i = 1;; ++i) {
      // From alpha = 1 the tries are 0.8, 0.64, 0.512 and so on. A valid point without a gain
      // leaves the loop for the interpolation.
      a.alpha *= 0.8;
      if (a.alpha < 0.005) return fail_line();
      f = evaluate();
      if (i > 5) return fail_line();
      if (options.details) screen() << ff(a.alpha, trial, len) << '\n';
      if (trial > logl) return true;
      if (!invalid(trial)) break;
    }
  }
  auto bounded = [&](double lambda, double prev) {
    if (!std::isfinite(lambda)) lambda = ls.uu * prev;  // degenerate interpolation
    return std::max(ls.ll * prev, std::min(ls.uu * prev, lambda));
  };
  // quadratic interpolation
  double a2 = a.alpha, f2 = f;
  // Minimum of the parabola for a unit step: with fold = 10, slope = -2 and f = 11 it is 2 / (2 *
  // 3) = 0.33, inside the bounds 0.1 and 0.5. The old point stays in a2 and f2 for the cubic.
  a.alpha = bounded(-slope / (2 * (f - fold - slope)), a2);
  if (options.details)
    screen() << fformat("(1x,'alpha',2g13.5,2x,'slope',g13.5)", {a.alpha, a2, slope}) << '\n';
  f = evaluate();
  for (int r = 1; invalid(trial); ++r) {
    if (r > stepback_rounds || a.alpha < alamin) return fail_line();
    a.alpha *= 0.99;
    f = evaluate();
    if (options.details) screen() << ff("inv", a.alpha, trial, len) << '\n';
  }
  if (f <= fold + ls.alpha * a.alpha * slope) return true;
  if (a.alpha < alamin) return fail_line();
  // cubic interpolation
  for (int j = 1; j <= 6; ++j) {
    const double al = a.alpha;
    const double rhs1 = f - fold - al * slope, rhs2 = f2 - fold - a2 * slope;
    // ca and cb are the cubic and quadratic coefficients through the last two points. The bounds
    // at least halve alpha each time, which keeps al and a2 apart.
    const double ca = (rhs1 / (al * al) - rhs2 / (a2 * a2)) / (al - a2);
    const double cb = (-a2 * rhs1 / (al * al) + al * rhs2 / (a2 * a2)) / (al - a2);
    const double disc = cb * cb - 3 * ca * slope;
    const double s = ca < 0 ? -1 : 1;
    double lambda;
    // For a negative slope both root formulas pick the cubic's minimum; ca = 0 divides by zero,
    // and bounded then replaces the non-finite result by half the previous alpha.
    if (disc > cb * cb) lambda = (s * std::sqrt(disc) - cb) / (3 * ca);
    else if (disc > 0) lambda = (-cb - s * std::sqrt(disc)) / (3 * ca);
    else lambda = -slope / (2 * (f - fold - slope));
    a2 = al;
    f2 = f;
    a.alpha = bounded(lambda, al);
    f = evaluate();
    if (options.details) screen() << ff("cub", j, a.alpha, trial, logl) << '\n';
    if (f <= fold + ls.alpha * a.alpha * slope) return true;
    if (a.alpha < alamin || j == 6) return fail_line();
  }
  return fail_line();
}

}  // namespace tvn
