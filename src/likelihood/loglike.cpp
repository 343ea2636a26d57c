// The REML log likelihood of one parameter vector: the factor of the
// augmented mixed model matrix, -2 log L composed from log det C, y'Py and
// the log determinants of the covariance matrices (no 2 pi term), the
// penalty of penalised runs, the back-solution of the equations, and the
// bookkeeping of the evaluations: counters, cache of recent points, best point.
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/passtimes.h"
#include "common/penalties.h"
#include "common/randasfix.h"
#include "common/times.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "covariance/param.h"
#include "likelihood/evalkey.h"
#include "likelihood/likelihood.h"
#include "penalty/penalty.h"

namespace tvn {

namespace {

// The evaluation of one call.
struct evaluation {
  likectx_t& c;
  searchstate_t& s;
  double* x;
  int32_t nparm;
  int32_t iopt;
  // These two refer to the caller's variables, so every partial sum calc_logl stores is visible
  // outside at once; loglike sets both back when a penalised matrix proves not valid.
  double& m2logl;
  double& logl;
  bool newpoint = false;
  bool invalid = false;
  // Log L before the penalty; calc_logl sets it and housekeeping keeps it with the best point of a
  // penalised run.
  double unpenalised = -1e36;
};

bool show_terms() { return options.details || (options.verbose && options.loglikeonly); }

void line_r(const char* text, double a) { screen() << fformat("(a,2g18.8)", {text, a}) << '\n'; }
void line_r(const char* text, double a, double b) { screen() << fformat("(a,2g18.8)", {text, a, b}) << '\n'; }
void line_i(const char* text, int64_t a) { screen() << fformat("(a,i18)", {text, a}) << '\n'; }

// Levels of random effect k that enter the log determinant of its
// covariance matrix.
int32_t effect_levels(int32_t k) {
  int32_t n = sigma_levels(k);
  if (options.pseudofix && randasfix.nnpsfix.allocated() && k <= randasfix.nnpsfix.ubound())
    n -= randasfix.nnpsfix(k);
  const auto& gg = geneticgroups;
  // With phantoms the levels of effect gkrand and of the groups are counted apart: 1020 levels
  // with 20 groups give 980 for gkrand and 20 for krndggrp. The second is an assignment, so it
  // also overrides a reduction made just above.
  if (gg.ggphantoms) {
    if (k == gg.gkrand) n -= gg.nggroups;
    if (k == gg.krndggrp) n = gg.nggroups;
  }
  return n;
}

// -2 log L of the evaluation into m2logl (and log L), the penalty added in
// penalised runs. False: a penalised matrix is not valid at the point.
bool calc_logl(evaluation& ev) {
  auto& c = ev.c;
  const bool show = show_terms();
  double S = 0.0;
  if (options.dense_mme) {
    const int32_t n = numbers.nsrow;
    double d = 0.0, r = 0.0;
    // The matrix is factorised as LL', so its log determinant is twice the sum of the logs of the
    // diagonal of L.
    for (int32_t i = 1; i <= n; ++i) d += std::log(c.dm.zhzfull(i, i));
    for (int32_t i = 1; i <= n; ++i) r += c.sol.solns(i) * c.sp.xrhs(i);
    c.lk.detc = 2.0 * d;
    // The solutions must belong to this factor; loglike asks setget_cfactor to solve, which fills
    // solns in dense storage. In sparse storage sparse_factor has already set detc and ypy, and a
    // reused factor keeps those of its build.
    c.lk.ypy = c.sp.dia(n) - r;
  }
  S = c.lk.detc + c.lk.ypy;
  ev.m2logl = S;
  if (show) {
    line_r("logL: log det(C)                 =", c.lk.detc);
    line_r("logL: weighted SS [y'Py]         =", c.lk.ypy);
    line_r("      -2 logL so far             =", S);
  }

  const int32_t krand = numbers.krand;
  if (krand >= 1 && (!c.gv.detl.allocated() || c.gv.detl.ubound() < krand)) c.gv.detl.alloc(krand);
  for (int32_t k = 1; k <= krand; ++k) {
    const bool known = geninverse.detginv.allocated() && k <= geninverse.detginv.ubound();
    // An effect without a stored determinant counts as zero, so only its Sigma part enters the
    // sum.
    c.gv.detl(k) = known ? geninverse.detginv(k) : 0.0;
  }
  for (int32_t k = 1; k <= krand; ++k) {
    if (k == c.rv.krndpeq) continue;
    const int32_t nk = effect_levels(k);
    // For a covariance matrix that is the direct product of Sigma (order q) and a relationship
    // matrix (order n), the log determinant is n log det(Sigma) + q log det(relationship matrix).
    // With 500 levels and 2 coefficients that is 500 times the first plus 2 times the second.
    const double fromsig = nk * c.gv.detran(k);
    const double fromrel = model.krfit(k) * c.gv.detl(k);
    S += fromrel + fromsig;
    ev.m2logl = S;
    if (show) {
      screen() << "logL: log det(G) for RE          = " << rtrim(model.krandom(k)) << '\n';
      line_i("      no. of levels              =", nk);
      line_r("      log det(Sigma)             =", c.gv.detran(k));
      line_r("      contribution from Sigma    =", fromsig);
      line_i("      order of fit               =", model.krfit(k));
      if (model.kovrnd(k) != "IDE") {
        line_r("      log det(NRM/GIN)           =", c.gv.detl(k));
        line_r("      contribution from NRM      =", fromrel);
      }
      line_r("      -2 logL so far             =", S);
    }
  }

  if (options.randreg || options.carry_tvar) {
    // Here detres(1) is already the sum over the whole data, so it is not multiplied by a count as
    // in the other branch.
    S += c.rv.detres(1);
    ev.m2logl = S;
    if (show) {
      line_r("logL: Residuals - Sum log det(R) =", c.rv.detres(1));
      line_r("      -2 logL so far             =", S);
    }
  } else {
    for (int32_t h = 1; h <= combinations.ncombi; ++h) {
      // Individuals with the same combination share one residual matrix, so its log determinant
      // counts once for each: 300 individuals at 1.2 add 360.
      const double add = combinations.nncombi(h) * c.rv.detres(h);
      S += add;
      ev.m2logl = S;
      if (show) {
        line_i("logL: Residuals for combination  =", h);
        line_i("      no. of individuals         =", combinations.nncombi(h));
        line_r("      log det(R)                 =", c.rv.detres(h));
        line_r("      contribution from Sigma    =", add);
        line_r("      -2 logL so far             =", S, -0.5 * S);
      }
    }
  }

  if (options.weighted && weightedanal.detwts != 0.0) {
    S += weightedanal.detwts;
    ev.m2logl = S;
    if (show) {
      line_r("logL: Weighting of residuals     =", weightedanal.detwts);
      line_r("      -2 logL so far             =", S);
    }
  }

  // Has to be taken before add_penalty changes m2logl.
  ev.unpenalised = -0.5 * S;
  ev.m2logl = S;
  if (options.penalize) {
    bool bad = false;
    add_penalty(ev.s.pen, ev.s.pac, ev.x, ev.iopt, model.kkfit(1), ev.m2logl, bad, parvec_source(), c.gv);
    // Leaves logl at the value loglike preset, while m2logl may already hold a sum; the caller
    // resets both.
    if (bad) return false;
  }
  ev.logl = -0.5 * ev.m2logl;
  return true;
}

// The solutions of the factor held; an evaluation that reuses the factor
// finds them in place when they are still those its back-solution gave.
void back_solve(likectx_t& c) {
  const int32_t n = numbers.nsrow;
  auto& s = c.sol.solns;
  auto& lk = c.lk;
  if (!s.allocated() || s.lbound() != 0 || s.ubound() < n) {
    s.clear();
    s.alloc_b(Bounds{0, n});
  }
  // Equal factor numbers alone are not enough, since solns is shared and may have been overwritten
  // since; the copy is compared byte by byte. A factor number of 0, as left by forget_evaluations,
  // forces a new solve.
  if (lk.factor_id != 0 && lk.solved_factor == lk.factor_id && lk.solved.size() == s.size() &&
      std::memcmp(s.data(), lk.solved.data(), static_cast<size_t>(s.size()) * sizeof(double)) == 0)
    return;
  bordered_solve(c.sp, n, s);
  // The copy and the factor number must be stored together after the solve, as the test above
  // relies on both.
  lk.solved = s;
  lk.solved_factor = lk.factor_id;
}

// The residual matrix of a candidate best point, when parameterised by its
// elements: false when an eigenvalue is below numbers.eigzer.
bool residual_ok(evaluation& ev) {
  if (estimates.para_form(0) != "Original" || options.randreg) return true;
  const int32_t q = model.kkfit(0), m = std::max(numbers.mfit, q);
  estimates.mestep = 1;
  std::vector<double> cov(static_cast<size_t>(m) * m), half(static_cast<size_t>(q) * (q + 1) / 2 + 1);
  std::vector<double> eig(static_cast<size_t>(q) + 1), vv(static_cast<size_t>(q) * q + 1);
  int32_t ipos = 0;
  bool bad = false;
  parvec2covs(ev.x, 0, ipos, m, cov.data(), bad);
  size_t at = 0;
  // Packs one triangle out of the column-wise m by m array, skipping the unused rows when m
  // exceeds q. For q = 2 and m = 3 the offsets taken are 0, 3 and 4, that is elements (1,1), (1,2)
  // and (2,2).
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = i; j <= q; ++j) half[at++] = cov[static_cast<size_t>(j - 1) * m + (i - 1)];
  // relative to the raw variances of the traits
  const std::vector<double> scale = row_scales(0, q);
  // The returned count is not used; the verdict comes from the q eigenvalues left in eig, which
  // are also printed on a failure.
  count_scaled_below(half.data(), scale.data(), q, numbers.eigzer, eig.data());
  bool ok = true;
  for (int32_t i = 0; i < q; ++i)
    if (eig[static_cast<size_t>(i)] < numbers.eigzer) ok = false;
  if (!ok) {
    std::string l = ff("like house: paraform res error", ev.invalid);
    for (int32_t i = 0; i < q; ++i) l += ff(eig[static_cast<size_t>(i)]);
    screen() << l << '\n';
  }
  return ok;
}

// Runs after calc_logl and the solution step, because it stores logl, the unpenalised value and
// the solutions. Invalid points and points found in the cache do not reach it.
void housekeeping(evaluation& ev) {
  auto& c = ev.c;
  auto& lk = ev.s.lk;
  auto& best = ev.s.est;
  const int32_t nr = estimates.nrparm;
  if (ev.newpoint) {
    ++lk.ncall;
    if (options.verbose) tvntimes(2, 0, 5, "Log L");
    else tvntimes(0, 0, 0, "");
    const int64_t secs = static_cast<int64_t>(times.prev - times.tt0[1]);
    if (options.verbose)
      screen() << "***log L" << fmt_i(lk.ncall, 5) << "   " << fmt_f(ev.logl, 15, 3) << "   Time" << fmt_i(secs, 8)
               << '\n';
    if (options.pexil) {
      TextOut f("logL.dat", true);
      f << fmt_i(lk.ncall, 5) << fmt_f(ev.logl, 22, 6) << fmt_i(secs, 6) << '\n';
      f.close();
    }
  }
  evalkey::set_current(c, ev.x, ev.nparm);

  // The cache is full at 200 columns: the oldest 20 are dropped, column 21 moves to 1 and column
  // 200 to 180, and the next point goes to 181. The order by age is kept, which the search from
  // the newest column backwards depends on.
  if (lk.nlogl == 200) {
    for (int32_t j = 21; j <= 200; ++j)
      for (int32_t i = 0; i <= ev.nparm; ++i) lk.likesav(i, j - 20) = lk.likesav(i, j);
    lk.nlogl = 180;
  }
  // An evaluation that repeats the last log L exactly takes no new column.
  if (ev.logl != lk.xlast) {
    const int32_t j = ++lk.nlogl;
    lk.likesav(0, j) = ev.logl;
    // The residual parameters are kept as varvecres and not as x, because cached_column compares
    // the first nr rows with varvecres.
    for (int32_t i = 1; i <= nr; ++i) lk.likesav(i, j) = c.rv.varvecres(i);
    for (int32_t i = nr + 1; i <= ev.nparm; ++i) lk.likesav(i, j) = ev.x[i - 1];
    lk.xlast = ev.logl;
  }
  // From here on sparse_factor reports a failed factorisation as a problem of the search instead
  // of a dependency among the fixed effects.
  lk.firstlogl = false;

  // Written as a negated comparison so that a log L that is not a number is turned away too; a tie
  // keeps the earlier point.
  if (!(ev.logl > best.xbest)) return;
  // A rejected candidate stays in the cache and its log L is still returned; it merely cannot
  // become the best point.
  if (!residual_ok(ev)) return;
  best.xbest = ev.logl;
  for (int32_t i = 1; i <= ev.nparm; ++i) best.parbest(i) = ev.x[i - 1];
  if (options.penalize) {
    // Halved to bring the penalty from the scale of -2 log L to that of log L, on which xbest is
    // held.
    best.bestpen = 0.5 * ev.s.pen.penpen;
    best.xbest00 = ev.unpenalised;
  }
  if (ev.s.bestfile) writebestpoint(0, 0);
  // Solutions saved for an earlier best point must not outlive it, hence the clearing when there
  // are none now.
  if (c.sol.solns.allocated()) c.sol.solsave = c.sol.solns;
  else c.sol.solsave.clear();
  lk.improved = true;
}

}  // namespace

void loglike(likectx_t& c, searchstate_t& s, double* x, int32_t nparm, double& m2logl, double& logl,
             int32_t iopt) {
  if (options.details) screen() << ff("start loglike", iopt) << '\n';
  const pass_timer whole(pass_id::likelihood);
  tvntimes(0, 0, 0, "");
  // Preset to the values of an invalid point, so that an early return gives a log L no
  // maximisation would prefer.
  logl = -1.0e36;
  m2logl = 1.0e36;
  s.lk.improved = false;
  // Counts every call, including those answered from the cache or found invalid, and stops the run
  // at the 10000th since the counter was last reset.
  if (++s.lk.lcall > 9999) {
    errl(1, ff("Too many likelihoods per iterate - emergency stop"));
    write_errlines(1, 1, true);
  }
  evaluation ev{c, s, x, nparm, iopt, m2logl, logl};
  bool found = false;
  // The condition does the work: each reorder status means the pattern lacked an element, so the
  // equations are re-ordered and the same point is tried again. reorder_equations stops the run
  // when asked a fourth time.
  for (int32_t reorders = 1;
       setget_cfactor(c, s, x, nparm, iopt, ev.newpoint, true, false, found, ev.invalid, logl, m2logl) ==
       factor_status::reorder;
       ++reorders)
    reorder_equations(c, reorders);
  // A build that failed may have overwritten the matrix, so the point of the last factor no longer
  // counts as the current one.
  if (ev.invalid) c.lk.current.fill(0.0);
  if (options.details) {
    if (found) screen() << ff("found", logl) << '\n';
    if (ev.invalid) screen() << ff("invalid", logl) << '\n';
  }
  // For a point found in the cache both results are already set; solutions, cache and best point
  // stay as they were.
  if (found || ev.invalid) return;

  if (!calc_logl(ev)) {
    // a penalised matrix not valid: an invalid point like any other
    logl = -1.0e36;
    m2logl = 1.0e36;
    c.lk.current.fill(0.0);
    if (options.details) screen() << ff("invalid", logl) << '\n';
    return;
  }
  // This option wants the value alone: the terms are cleared and the return comes before the
  // back-solution and the bookkeeping, so neither the cache nor the best point sees the
  // evaluation.
  if (iopt == -2) {
    c.lk.detc = c.lk.ypy = 0.0;
    if (c.rv.detres.allocated()) c.rv.detres.fill(0.0);
    if (c.gv.detran.allocated()) c.gv.detran.fill(0.0);
    c.lk.current.fill(0.0);
    return;
  }
  // In dense storage the solutions were computed along with the factor.
  if (!options.dense_mme) back_solve(c);
  housekeeping(ev);
}

void loglike(double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt) {
  likectx_t c = analysis_likectx();
  searchstate_t s = analysis_search();
  loglike(c, s, x, nparm, m2logl, logl, iopt);
}

}  // namespace tvn
