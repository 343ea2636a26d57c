// The estimation driver: log L at the starting values, the search chosen by
// maximise.search_type (AI-REML, simplex, Powell, EM or PX-EM, cycles of EM
// then AI-REML, repeated derivative-free searches), an optional
// derivative-free check of convergence, and the final point with the files
// of the average-information matrix.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "common/aireml_terms.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/likelihoods.h"
#include "common/maximise.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/passtimes.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/runend.h"
#include "common/socialeffects.h"
#include "common/times.h"
#include "common/units.h"
#include "covariance/covariance.h"
#include "covariance/covinv.h"
#include "covariance/param.h"
#include "estimation/aireml.h"
#include "estimation/avinfo.h"
#include "estimation/em.h"
#include "estimation/estimation.h"
#include "estimation/iterlog.h"
#include "estimation/jacobian.h"
#include "estimation/likefns.h"
#include "estimation/powell.h"
#include "estimation/simplex.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"
#include "pxem/pxem.h"
#include "relinv/relinv.h"
#include "common/sparse.h"

namespace tvn {

namespace {

constexpr double invalid_m2 = 1e36;

double loglike_at(const likefns_t& lf, int32_t iopt, double& m2) {
  double l = 0;
  call_loglike(lf, &estimates.parvec(1), estimates.nparm, m2, l, iopt);
  return l;
}

// The parameter vector made again from the best point; returns its log L.
double from_best() {
  best_covs(&estimates.covvec(1));
  covs2parvec(false);
  return estimates.xbest;
}

void residual_inverses() {
  bool fail = false;
  rinverse(&estimates.parvec(1), estimates.nparm, 1, fail);
}

void aireml_run(const likefns_t& lf, int32_t& iter, double& logl) {
  options.aireml = true;
  ai_reml(maximise.aireml_its, iter, logl, lf);
}

// A search that ended without converging: the WARNING, and the run ends
// with status 2 after the results of the best point are written.
void warn_unconverged() {
  auto& mx = maximise;
  if (!mx.at_limit && !mx.stalled) return;
  if (mx.at_limit && mx.limit_cut > 0)
    errl(1, ff("WARNING: the maximisation of log L by \"" + mx.limit_search + "\" stopped at its automatic limit of",
               mx.limit_its, " full Newton steps or", mx.limit_cut, " steps cut short, without converging"));
  else if (mx.at_limit)
    errl(1, ff("WARNING: the maximisation of log L by \"" + mx.limit_search + "\" stopped at its limit of",
               mx.limit_its, " iterates without converging"));
  else
    errl(1, ff("WARNING: the maximisation of log L by \"" + mx.limit_search + "\" " + mx.stall_how));
  errl(2, ff("   -> the results of the best point are written as they stand: exit status 2"));
  write_errlines(1, 2, false);
  note_unconverged("the maximisation by \"" + mx.limit_search + "\"");
  mx.at_limit = mx.stalled = false;
}

// The report on starting values whose log L is invalid; stops the run.
[[noreturn]] void invalid_start() {
  screen() << " invalid_start\n";
  auto& e = estimates;
  int n = 0;
  const auto line = [&](const std::string& s) {
    if (n < 125) errl(++n, s);
  };
  line("Invalid code returned when trying to compute log L for");
  line("starting values - something has gone drastically wrong!");
  line("Vector of parameters:");
  const auto par = [&](int32_t i, const std::string& name, double v) {
    line(fmt_i(i, 4) + "  " + padto(name, 14) + fmt_f(v, 25, 10));
  };
  for (int32_t i = 1; i <= e.nparm; ++i) par(i, e.parnames(i), e.parvec(i));
  line("Residual covariance components:");
  bool fail = false;
  rinverse(&e.parvec(1), e.nparm, 0, fail);
  for (int32_t j = 1; j <= e.nrparm; ++j)
    par(j, e.covnames.allocated() && j <= e.covnames.ubound() ? e.covnames(j) : std::string(),
        residualvars.varvecres.allocated() && j <= residualvars.varvecres.ubound() ? residualvars.varvecres(j)
                                                                                 : 0.0);
  e.mestep = 1;
  int32_t ipos = e.nrparm;
  const int32_t m = std::max(numbers.mfit, 1);
  std::vector<double> c(static_cast<size_t>(m) * m);
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    if (model.kovrnd(k) == "PEQ") continue;
    bool bad = false;
    std::fill(c.begin(), c.end(), 0.0);
    parvec2covs(&e.parvec(1), k, ipos, m, c.data(), bad);
    const std::string& form = e.para_form(k);
    std::vector<double> s = c;
    if (form == "Variance" || form == "Cholesky")
      for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < m; ++j) {
          double z = 0;
          for (int32_t t = 0; t < m; ++t) z += c[static_cast<size_t>(t) * m + i] * c[static_cast<size_t>(t) * m + j];
          s[static_cast<size_t>(j) * m + i] = z;
        }
    line(ff("Covariance components for random effect:", k));
    if (bad) line(" Invalid flag returned for this matrix ");
    const int32_t q = model.kkfit(k);
    const bool diag = model.diagonal.allocated() && model.diagonal(k);
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= (diag ? i : q); ++j) line(ff(i, j, s[static_cast<size_t>(j - 1) * m + i - 1]));
  }
  write_errlines(1, n, true);
  throw tavrin_exit{1};  // not reached
}

// Forced or automatic check of convergence by Powell's method, with
// AI-REML after a Powell search that did not converge; at most two passes.
void df_check(const likefns_t& lf, int32_t& iter) {
  auto& mx = maximise;
  auto& e = estimates;
  errl(1, "Forced/automatic check of convergence using DF algorithm");
  write_errlines(1, 1, false);
  mx.powell_conv = 0.5;
  mx.powell_scale = 0.12;
  mx.powell_fdiff = 2e-5;
  const int32_t limit = mx.powell_its > 0 ? mx.powell_its : 3;
  options.continew = true;
  double l0 = e.xbest;
  for (int32_t pass = 1;; ++pass) {
    options.aireml = false;
    options.emalgorithm = false;
    if (e.parlogs.allocated()) e.parlogs.fill(logical(false));
    const double b = e.xbest;
    l0 = from_best();
    residual_inverses();
    double f = 0;
    int32_t status = 0;
    powell(f, &e.parvec(1), e.nparm, limit, status, lf);
    print_iterate(-1, e.xbest, b, 0, 0, 0, times.tt0, 0);
    if (status == 1) {
      // the derivative-free search confirms the maximum
      mx.at_limit = mx.stalled = false;
      break;
    }
    options.aireml = true;
    // the limit the run options gave holds; without one 5 per parameter
    if (!mx.aireml_given) {
      mx.aireml_its = std::max(20, 5 * e.nparm);
      mx.aireml_auto = false;
    }
    const double b2 = e.xbest;
    double l = from_best();
    residual_inverses();
    ai_reml(mx.aireml_its, iter, l, lf);
    if (std::fabs(b2 - e.xbest) < mx.aiconv_like || b2 > e.xbest || pass + 1 > 2) break;
  }
  if (e.xbest - l0 > 5.0) {
    errl(1, "Derivative-free search yielded marked increase in likelihood");
    errl(2, "Further checks of convergence/results may be needed! ");
    write_errlines(1, 2, false);
  }
}

// Search type 6: cycles of EM or PX-EM iterates, then AI-REML.
void em_then_ai(const likefns_t& lf, int32_t& iter, double& logl) {
  auto& mx = maximise;
  const bool p = options.pxem;
  mx.icycle = 1;
  while (mx.ncycle >= 1 && mx.icycle <= mx.ncycle) {
    options.aireml = false;
    options.pxem = p;
    options.emalgorithm = true;
    double h = 2.0;
    if (estimates.parlogs.allocated()) estimates.parlogs.fill(logical(false));
    if (mx.icycle >= 2) {
      set_f4px();
      logl = from_best();
      h = 0.0;
    } else {
      covs2parvec(false);
    }
    residual_inverses();
    em_algorithm(mx.pxem_its, iter, logl, h, lf);
    if (mx.converged) break;
    options.pxem = false;
    options.continew = true;
    bool next = true;
    for (;;) {
      options.emalgorithm = false;
      options.aireml = true;
      logl = from_best();
      ai_reml(mx.aireml_its, iter, logl, lf);
      if (mx.converged) {
        next = penalties.force_check;
        break;
      }
      if (mx.icycle == mx.ncycle && !options.principal && options.tryem) {
        options.emalgorithm = true;
        options.aireml = false;
        logl = from_best();
        em_algorithm(3, iter, logl, 0.01, lf);
        if (mx.cchanges(3, 1) < 0.005) options.tryem = false;
        if (!mx.converged) continue;
      }
      break;
    }
    if (!next) return;
    ++mx.icycle;
  }
  if (penalties.force_check) df_check(lf, iter);
}

// The matrices of the parameters ps, once each in their first order, those
// whose pivots are variances left out unless with_variances.
std::vector<int32_t> matrices_of(const std::vector<int32_t>& ps, bool with_variances) {
  std::vector<int32_t> mats;
  for (int32_t p : ps)
    if (const int32_t k = estimates.iparnos(1, p);
        (with_variances || !pivots_are_variances(k)) && std::find(mats.begin(), mats.end(), k) == mats.end())
      mats.push_back(k);
  return mats;
}

// Variances whose likelihood is highest at zero end at the floor of the
// parameterisation, a fraction of the raw variance of their trait, as do
// all diagonals of the factor of a matrix whose likelihood is highest at 0
// (rank 0). The model with such a variance, or such a matrix as a whole, at
// zero is the model without its effect in the data part: its other
// parameters are maximised again from the best point (the other elements of
// a matrix at rank 0 held at 0), and the higher of the two maxima is the
// result, the variances reported as 0 ("at bound") when it is the model
// without them. Returns whether it maximised that model; not_nested
// receives the diagonals of the matrices at rank 0 when the model with them
// at the floor has the higher log L: they are then held at their floor.
bool variances_at_zero(const likefns_t& lf, int32_t& iter, std::vector<int32_t>& not_nested) {
  auto& e = estimates;
  const std::vector<int32_t> at = floors_nestable();
  if (at.empty()) return false;
  const std::vector<int32_t> mats = matrices_of(at, false);
  int32_t n = 0;
  if (std::any_of(at.begin(), at.end(), [&](int32_t p) { return pivots_are_variances(e.iparnos(1, p)); })) {
    errl(++n, ff("Variances at the floor of their parameterisation: the model with them at 0 is maximised too"));
    for (int32_t p : at)
      if (pivots_are_variances(e.iparnos(1, p))) errl(++n, ff("   parameter", p, " \"" + rtrim(e.parnames(p)) + "\""));
  }
  if (!mats.empty()) {
    errl(++n, ff("Matrices with every diagonal of their Cholesky factor at its floor: the model with them at 0 is "
                 "maximised too"));
    for (int32_t k : mats) errl(++n, ff("   matrix of \"" + rtrim(model.krandom(k)) + "\""));
  }
  write_errlines(1, n, false);
  e.atzero.alloc(e.nparm);
  e.atzero.fill(logical(false));
  for (int32_t p : at) e.atzero(p) = true;
  likectx_t c = context_of(lf);
  searchstate_t s = search_of(lf);
  forget_evaluations(c, s);
  const double floor_best = e.xbest;
  for (int32_t i = 1; i <= e.nparm; ++i) e.parvec(i) = e.parbest(i);
  // a matrix at rank 0 as a whole: its other elements held at 0
  for (int32_t p = 1; p <= e.nparm; ++p)
    if (std::find(mats.begin(), mats.end(), e.iparnos(1, p)) != mats.end() && !e.atzero(p)) {
      e.atzero(p) = true;
      e.parvec(p) = 0;
    }
  double m2 = 0;
  double logl = loglike_at(lf, 1, m2);
  maximise.converged = false;
  ai_reml(maximise.aireml_its, iter, logl, lf);
  if (e.xbest > floor_best) {
    e.zero_reported = true;
    writebestpoint(0, 0);
    errl(1, ff("The model with them at 0 has the higher log L: they are estimated at their bound 0"));
    errl(2, fformat("(a,t52,'=',f18.6)", {" ... maximum of log L with them at the floor", floor_best}));
    errl(3, fformat("(a,t52,'=',f18.6)", {" ... maximum of log L with them at 0", e.xbest}));
    n = 3;
    for (int32_t k : mats)
      errl(++n, ff("   matrix of \"" + rtrim(model.krandom(k)) + "\": at the edge of its parameter space, rank 0 of " +
                   std::to_string(model.kkfit(k))));
    write_errlines(1, n, false);
    return true;
  }
  e.atzero.clear();
  forget_evaluations(c, s);
  for (int32_t i = 1; i <= e.nparm; ++i) e.parvec(i) = e.parbest(i);
  for (int32_t p : at)
    if (!pivots_are_variances(e.iparnos(1, p))) not_nested.push_back(p);
  errl(1, ff("The model with them at 0 has no higher log L: they stay at the floor"));
  write_errlines(1, 1, false);
  return true;
}

// The evaluations kept are of the floors before a change of them.
void forget_floors(const likefns_t& lf) {
  likectx_t c = context_of(lf);
  searchstate_t s = search_of(lf);
  forget_evaluations(c, s);
}

// The parameters of the diagonals of the factor of matrix k at their floor
// at the best point.
std::vector<int32_t> diagonals_at_floor(int32_t k) {
  std::vector<int32_t> ps;
  for (int32_t p = 1; p <= estimates.nparm; ++p)
    if (estimates.iparnos(1, p) == k && param_at_floor(p)) ps.push_back(p);
  return ps;
}

// The largest floor of the rows of matrix k relative to their scales.
double largest_floor(int32_t k) {
  double f = 0;
  for (int32_t x = 1; x <= model.kkfit(k); ++x) f = std::max(f, relative_floor(k, x));
  return f;
}

// The program fits this model with its matrices at reduced rank (a "PC"
// analysis): every random effect with the relationships of the pedigree
// (sex-linked ones too) or none, none of them joined to another in one
// matrix, no social effects, no penalty.
bool reduced_rank_fits() {
  if (options.penalize || socialeffects.lsocial.allocated()) return false;
  const auto& s = model.ksigam;
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string code = rtrim(model.kovrnd(k));
    if ((code != "NRM" && code != "IDE") || (s.allocated() && k >= s.lbound() && k <= s.ubound() && s(k)))
      return false;
  }
  return true;
}

// The factor by which the search along the edge lowers the floors before it
// maximises the other parameters again.
constexpr double remax_floor = 0.1;

// Whether the parameters of matrices ks have the same layout (log scale and
// row order of the factor) as those saved in logs and index.
bool same_layout(const std::vector<int32_t>& ks, const std::vector<logical>& logs, const std::vector<int32_t>& index) {
  const auto& e = estimates;
  for (int32_t p = 1; p <= e.nparm; ++p)
    if (e.parlogs(p) != logs[static_cast<size_t>(p - 1)]) return false;
  size_t at = 0;
  for (int32_t k : ks)
    for (int32_t i = 1; i <= model.kkfit(k); ++i)
      if (e.index(i, k) != index[at++]) return false;
  return true;
}

std::vector<int32_t> layout_index(const std::vector<int32_t>& ks) {
  std::vector<int32_t> v;
  for (int32_t k : ks)
    for (int32_t i = 1; i <= model.kkfit(k); ++i) v.push_back(estimates.index(i, k));
  return v;
}

// Along the edge of the parameter space of the matrices ks log L rises as
// the diagonals held at their floor fall, towards the matrix of lower rank,
// linearly in the floor of the conditional variances they hold: the held
// search ends below the maximum along the edge by that rise. The floors are
// lowered twice. At remax_floor times their value the other parameters are
// maximised again by AI-REML: the rise of the point of the held search with
// only the held diagonals taken down gives the slope of log L in the floor,
// and the gain of that search the term of second order. Then the floors go
// down to edge_floor_target, where the matrix is of lower rank to the
// eigenvalue tolerance, with the other parameters as that search left them
// or moved on along the line of the two searches, whichever has the higher
// log L. No search follows there: at such floors the gradient loses its
// precision (it divides by the squares of the held conditional variances),
// log L does not. The point lies below the maximum along the edge by the
// rise still to come (slope times floor) and the term of second order
// (scaled by the square of the last step, or as the point on the line
// departs from it), and by what the search at remax_floor left when it
// found no better point short of its criterion; more than the criterion
// sets maximise.stalled, for a WARNING and exit status 2. maximise.converged
// false: the search at remax_floor reached its limit of iterates.
void lower_along_edge(const likefns_t& lf, int32_t& iter, const std::vector<int32_t>& ks, const std::string& names) {
  auto& e = estimates;
  auto& mx = maximise;
  std::vector<int32_t> held, mats;
  for (int32_t k : ks) {
    const std::vector<int32_t> ps = diagonals_at_floor(k);
    if (ps.empty()) continue;
    held.insert(held.end(), ps.begin(), ps.end());
    mats.push_back(k);
  }
  if (held.empty()) return;
  // the factor of the floors now that takes them to the target
  std::vector<double> depth;
  double target = 1;
  for (int32_t k : mats) {
    depth.push_back(floor_depth(k));
    target = std::min(target, edge_floor_target() / largest_floor(k));
  }
  const double s1 = std::max(remax_floor, target);
  if (s1 >= 1) return;
  // evaluations kept from other floors are of other points
  const auto lower_to = [&](double s) {
    for (size_t i = 0; i < mats.size(); ++i) set_floor_depth(mats[i], depth[i] * s);
    forget_floors(lf);
  };
  // log L at x with the held diagonals at their floor
  const auto at_floor = [&](const std::vector<double>& x) {
    for (int32_t i = 1; i <= e.nparm; ++i) e.parvec(i) = x[static_cast<size_t>(i - 1)];
    for (int32_t p : held) {
      const int32_t k = e.iparnos(1, p);
      const diag_floors f = edge_floor(k, e.index(e.iparnos(2, p), k));
      e.parvec(p) = e.parlogs(p) ? f.logmin : std::copysign(f.plain, x[static_cast<size_t>(p - 1)]);
    }
    double m2 = 0;
    const double l = loglike_at(lf, 1, m2);
    return std::fabs(m2 - invalid_m2) < 0.1 ? -invalid_m2 : l;
  };
  const auto best = [&] { return std::vector<double>(e.parbest.data(), e.parbest.data() + e.nparm); };
  const auto lowered = [&](double s) {
    double f = 1;
    for (int32_t k : mats) f = std::min(f, largest_floor(k));
    errl(1, fformat("(1x,a,g11.4,a)", {"Floors of the diagonals at the edge lowered to", f,
                                       " of the variances of their rows" + std::string(s == s1 ? ": the others maximised again" : "")}));
    write_errlines(1, 1, false);
  };
  const double l0 = e.xbest;
  const std::vector<double> x0 = best();
  const std::vector<logical> logs0(e.parlogs.data(), e.parlogs.data() + e.nparm);
  const std::vector<int32_t> index0 = layout_index(mats);

  lower_to(s1);
  lowered(s1);
  const double lm1 = at_floor(x0);
  double logl = lm1;
  mx.converged = false;
  // (at the lowered floors a point where no step raises log L is a maximum
  // when the Newton decrement is within the criterion: ai_reml)
  ai_reml(mx.aireml_its, iter, logl, lf);
  // A search that found no better point short of its criterion (not one at
  // its limit) ends at its best point all the same: the floors go down from
  // there, and the gain it leaves, its Newton decrement, counts in the
  // distance below the maximum along the edge. Whether a criterion below the
  // precision of log L is met on the last iterate or not does not change
  // the end of the search, its report or its exit status.
  const bool short1 = !mx.converged && mx.stalled;
  if (!mx.converged && !short1) return;
  const double left = short1 ? std::fabs(aireml_terms.prox) : 0.0;
  const double l1 = e.xbest, slope = std::max(lm1 - l0, 0.0) / (1 - s1), gain = std::max(l1 - lm1, 0.0);
  const std::vector<double> x1 = best();
  held.erase(std::remove_if(held.begin(), held.end(), [](int32_t p) { return !param_at_floor(p); }), held.end());
  // the diagonals left their floor: the maximum lies inside
  if (held.empty()) return;
  mx.converged = true;
  mx.stalled = false;
  const double st = target;
  double off = slope * s1;  // below the maximum along the edge by about
  if (st < s1) {
    lower_to(st);
    lowered(st);
    const double ratio = (s1 - st) / (1 - s1), second = gain * ratio * ratio;
    const double lm = at_floor(x1);
    off = second;
    if (same_layout(mats, logs0, index0)) {
      std::vector<double> x = x1;
      for (size_t i = 0; i < x.size(); ++i) x[i] += (x1[i] - x0[i]) * ratio;
      if (const double lx = at_floor(x); lx > lm) off = std::fabs(lx - lm - second);
    }
    // a point no better than that of the second search keeps its floors
    if (!(e.xbest > l1)) {
      lower_to(s1);
      off = slope * s1;
    } else {
      off += slope * st;
    }
  }
  off += left;
  for (int32_t i = 1; i <= e.nparm; ++i) e.parvec(i) = e.parbest(i);
  errl(1, fformat("(1x,a,t52,'=',g13.6)", {" ... rise in log L along the edge", e.xbest - l0}));
  errl(2, fformat("(1x,a,t52,'=',g13.6)", {" ... log L below the maximum along it by about", off}));
  write_errlines(1, 2, false);
  if (off < mx.aiconv_like) return;
  mx.stalled = true;
  mx.limit_search = "AI-REML along the edge of the matrices of " + names;
  mx.stall_how = fformat("(a,g13.5,a,g13.5)", {"ended below the maximum along the edge by about", off,
                                               ", more than the criterion", mx.aiconv_like});
}

// A continuation from a best point below the floors of a matrix starts there
// (its floors lowered to take it), but the searches start from the floors
// of their own, as in a run from other starting values: the floors are
// raised back. Returns whether any was.
bool raise_floors() {
  auto& d = estimates.floordepth;
  const bool lowered = std::any_of(d.begin(), d.end(), [](double x) { return x < 1; });
  d.clear();
  return lowered;
}

// The searches from raised floors hold their own best point, while
// "BestPoint" keeps the start (groups, log L logl, the floors depth) until
// they find a better one; the start is the result when they do not.
void keep_start(const likefns_t& lf, const std::vector<std::vector<double>>& groups, double logl,
                const std::vector<double>& depth) {
  auto& e = estimates;
  e.filebest = -1e36;
  if (e.xbest >= logl) return;
  errl(1, ff("The searches found no point above the start, the best point of the run before: it is the result"));
  errl(2, fformat("(1x,a,t52,'=',f18.6)", {" ... log L of the start", logl}));
  write_errlines(1, 2, false);
  for (size_t k = 0; k < depth.size(); ++k)
    set_floor_depth(static_cast<int32_t>(k), std::min(depth[k], floor_depth(static_cast<int32_t>(k))));
  e.bestgroups = groups;
  best_covs(&e.covvec(1));
  covs2parvec(false);
  for (int32_t i = 1; i <= e.nparm; ++i) e.parbest(i) = e.parvec(i);
  e.xbest = logl;
  forget_floors(lf);
}

// The floors of every matrix at or below the diagonals of the best point,
// which is then the point its parameters give.
void floors_of_best() {
  auto& e = estimates;
  for (int32_t p = 1; p <= e.nparm; ++p) {
    const int32_t k = e.iparnos(1, p), i = e.iparnos(2, p);
    if (k < 1 || k > numbers.krand || i < 1 || i != e.iparnos(3, p) || pivots_are_variances(k)) continue;
    if (e.para_form(k) != "Variance" && e.para_form(k) != "Cholesky") continue;
    const diag_floors f = edge_floor(k, e.index(i, k));
    const double v = e.parbest(p);
    const bool logs = e.parlogs.allocated() && p <= e.parlogs.size() && e.parlogs(p);
    if (logs && v < f.logmin) set_floor_depth(k, floor_depth(k) * std::exp(2 * (v - f.logmin)));
    else if (!logs && v != 0 && std::fabs(v) < f.plain) set_floor_depth(k, floor_depth(k) * (v / f.plain) * (v / f.plain));
  }
}

// Diagonals of Cholesky factors that end at their floor and cannot be taken
// to 0 by leaving an effect out: a matrix of lower rank at the edge of its
// parameter space (or a variance at its bound that the model cannot leave
// out). That point is a maximum only with them held there: the other
// parameters are maximised again from the best point, each of them held at
// its floor while log L rises beyond it and free to leave it otherwise, the
// gradient deciding the convergence; for the random-effect matrices at the
// edge with the floor lowered until the maximum along the edge is reached
// (lower_along_edge). The rank of each such matrix is reported to the
// eigenvalue tolerance. A maximum not reached ends the run with status 2
// and a WARNING naming the matrices. The diagonals listed in also are held
// at their floor besides those of floors_kept.
void maximise_at_floors(const likefns_t& lf, int32_t& iter, const std::vector<int32_t>& also) {
  auto& e = estimates;
  std::vector<int32_t> at = floors_kept();
  at.insert(at.end(), also.begin(), also.end());
  std::sort(at.begin(), at.end());
  if (at.empty()) return;
  const std::vector<int32_t> mats = matrices_of(at, true);
  std::string names, edge_names;
  std::vector<int32_t> edge;
  int32_t n = 0;
  errl(++n, ff("Diagonals of Cholesky factors at the floor of their parameterisation: the others are maximised with "
               "them held there"));
  for (int32_t k : mats) {
    const int32_t held = static_cast<int32_t>(
        std::count_if(at.begin(), at.end(), [&](int32_t p) { return e.iparnos(1, p) == k; }));
    const std::string name = dq(rtrim(model.krandom(k)));
    names += (names.empty() ? "" : ", ") + name;
    if (pivots_are_variances(k)) {
      errl(++n, ff("   matrix of " + name + ": " + std::to_string(held) + (held == 1 ? " variance at its bound" : " variances at their bound")));
      continue;
    }
    errl(++n, ff("   matrix of " + name + ": " + std::to_string(held) + " of its " + std::to_string(model.kkfit(k)) +
                 " diagonals at their floor"));
    if (k >= 1) {
      edge.push_back(k);
      edge_names += (edge_names.empty() ? "" : ", ") + name;
    }
  }
  if (!edge.empty()) errl(++n, ff(" ... at the edge of the parameter space: the floor is lowered until log L no longer rises"));
  write_errlines(1, n, false);
  e.atfloor.alloc(e.nparm);
  e.atfloor.fill(logical(false));
  for (int32_t p : at) e.atfloor(p) = true;
  for (int32_t i = 1; i <= e.nparm; ++i) e.parvec(i) = e.parbest(i);
  double m2 = 0;
  double logl = loglike_at(lf, 1, m2);
  maximise.converged = false;
  ai_reml(maximise.aireml_its, iter, logl, lf);
  if (maximise.converged && !edge.empty()) lower_along_edge(lf, iter, edge, edge_names);
  e.atfloor.clear();
  // the rank of each matrix with covariances, to the eigenvalue tolerance
  n = 0;
  for (int32_t k : mats) {
    if (pivots_are_variances(k) || k < 1) continue;
    const std::string name = dq(rtrim(model.krandom(k)));
    const int32_t order = model.kkfit(k), rank = rank_at_best(k);
    if (rank == order) {
      const size_t low = diagonals_at_floor(k).size();
      errl(++n, ff("   matrix of " + name + (low == 0 ? ": inside its parameter space, of full rank " + std::to_string(order)
                                                    : ": " + std::to_string(low) + " of its diagonals at their floor, of full "
                                                      "rank to the eigenvalue tolerance")));
      continue;
    }
    const std::string r = std::to_string(rank), o = std::to_string(order);
    errl(++n, ff("   matrix of " + name + ": at the edge of its parameter space, rank " + r + " of " + o));
    if (reduced_rank_fits())
      errl(++n, ff("   ... a fit of it at reduced rank has the same maximum with fewer parameters (a \"PC\" analysis, "
                   "\"VAR " + rtrim(model.krandom(k)) + " " + o + " " + r + "\")"));
  }
  if (n > 0) write_errlines(1, n, false);
  // (a point short of the maximum along the edge has the WARNING of the
  // search along it)
  if (maximise.converged) return;
  errl(1, ff("WARNING: the maximum of log L with the matrices of " + names + " at their floor was not reached"));
  write_errlines(1, 1, false);
  maximise.limit_search = "AI-REML with the matrices of " + names + " at their floor";
}

}  // namespace

namespace getest_detail {

int32_t auto_aireml_its(int32_t nparm) {
  const int32_t a = static_cast<int32_t>(1.4f * static_cast<float>(nparm));
  return a <= 10 ? 10 : a;
}

}  // namespace getest_detail

void get_estimates(const likefns_t& lf) {
  auto& mx = maximise;
  auto& e = estimates;
  if (geneticgroups.ggphantoms && !options.daredevil) {
    errl(1, "REML for phantom parent groups not implemented (only BLUP)");
    write_errlines(1, 1, true);
  }
  set_f4px();
  likelihoods.lcall = 0;
  // the AI-REML iterates take the residual trace of one residual variance
  // from the data part an assembly keeps: the first keeps it too
  if (const int32_t t = mx.search_type; t == 1 || t == 8 || t == 11) context_of(lf).sp.want_data = true;
  double m2 = 0;
  // floors lowered by an analysis before this one (a series of them) are not
  // this one's; a continuation's start keeps those that take it
  if (!options.continew) e.floordepth.clear();
  const auto first = std::chrono::steady_clock::now();
  double logl = loglike_at(lf, mx.search_type == 0 ? 0 : 1, m2);
  // what one iterate costs, known before the first of them ends
  errl(1, fformat("(1x,a,t52,'=',f12.2,a)",
                  {"Time of the first evaluation of log L", std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count(),
                   " s (an iterate takes it once or more)"}));
  write_errlines(1, 1, false);
  if (options.print_times) {
    write_pass_times("Time by pass of the first evaluation");
    pass_times_reset();
  }
  if (std::fabs(m2 - invalid_m2) < 0.1) invalid_start();
  // the start of a continuation below the floors of a matrix, which the file
  // holds until the searches find a better point
  const std::vector<double> start_depth = e.floordepth;
  const bool raised = mx.search_type != 0 && raise_floors();
  const std::vector<std::vector<double>> start_groups = raised ? e.bestgroups : std::vector<std::vector<double>>{};
  const double start_logl = e.xbest;
  if (raised) {
    e.filebest = e.xbest;
    e.xbest = -5e35;
    forget_floors(lf);
  }

  mx.converged = false;
  mx.at_limit = mx.stalled = false;
  options.serrors = false;
  options.aireml = false;
  mx.fakeconv = false;
  mx.cchanges.fill(0.0);
  if (e.parlogs.allocated()) e.parlogs.fill(logical(false));
  aireml_terms.alpha = 1;
  aireml_terms.tau = 0;
  derivs.nparm2 = e.nparm;
  const int32_t type = mx.search_type;
  if (!options.supernode2 && (type == 1 || type == 6)) {
    errl(1, "Default method to calculate 1st derivatives of log L changed!");
    errl(2, "This should give improved parallelisation for multi-thread runs ");
    errl(3, " --> specify run option --deraud to enforce \"old\" method ");
    if (options.details) write_errlines(1, 4, false);
    else for (int k = 1; k <= 3; ++k) errl(k, "");
  }
  if ((type == 1 || type == 6) && mx.aireml_its == 0) {
    mx.aireml_its = getest_detail::auto_aireml_its(e.nparm);
    mx.aireml_auto = true;
  }
  aireml_terms.myjacob = options.randreg ? "spsjacob" : "newjacob";

  int32_t iter = 0;
  double f = -2.0 * logl;
  switch (type) {
    case 0:
      screen() << ff("Single log L evaluation:", logl) << '\n';
      writebestpoint(-1, 0);
      tavrindone();
    case 1:
    case 11:
      aireml_run(lf, iter, logl);
      if (penalties.force_check) df_check(lf, iter);
      break;
    case 2:
      if (mx.simplx_its == 0) mx.simplx_its = 1000;
      simplex(f, &e.parvec(1), e.nparm, lf);
      break;
    case 3: {
      // the limit of rounds given ("--powellN"); none: nparm + 10
      int32_t status = 0;
      powell(f, &e.parvec(1), e.nparm, mx.powell_its, status, lf);
      break;
    }
    case 5:
      em_algorithm(mx.pxem_its, iter, logl, 0.0, lf);
      break;
    case 6:
      em_then_ai(lf, iter, logl);
      break;
    case 7:
      loglike_at(lf, 1, m2);
      if (use_supernodes(sparse)) takainv_nodes(sparse, numbers.nsrow, 1, nullptr);
      else takaha_inverse(sparse, numbers.nsrow, 1, nullptr);
      break;
    case 8:
      // the penalised analyses: a limit given holds; without one (or with
      // the automatic one of an earlier search) at most max(25, 2 nparm)
      if (mx.aireml_its < 1 || mx.aireml_auto) {
        mx.aireml_its = std::max(25, 2 * e.nparm);
        mx.aireml_auto = false;
      }
      aireml_run(lf, iter, logl);
      if (penalties.force_check) df_check(lf, iter);
      break;
    case 9: {
      options.aireml = false;
      options.emalgorithm = false;
      if (e.parlogs.allocated()) e.parlogs.fill(logical(false));
      options.continew = true;
      double b = from_best();
      residual_inverses();
      for (int32_t i = 1; i <= 3; ++i) {
        if (i >= 2) {
          mx.powell_conv = 0.5;
          mx.powell_scale = 0.12;
          mx.powell_fdiff = 2e-5;
        }
        int32_t status = 0;
        powell(f, &e.parvec(1), e.nparm, mx.powell_its, status, lf);
        print_iterate(-i, e.xbest, b, 0, 0, 0, times.tt0, 0);
        if (e.xbest - b < mx.aiconv_like) break;
        b = e.xbest;
      }
      break;
    }
    case 10: {
      simplex(f, &e.parvec(1), e.nparm, lf);
      mx.simplx_step = 0.1;
      mx.simplx_its = 50;
      mx.simplx_conv = 1e-7;
      double before = f;
      simplex(f, &e.parvec(1), e.nparm, lf);
      for (int run = 3; run <= 4 && before - f >= 1e-5; ++run) {
        before = f;
        simplex(f, &e.parvec(1), e.nparm, lf);
      }
      break;
    }
    default:
      break;  // 4 and any other value: no search
  }
  // a search that goes on along the edge of the parameter space: the end of
  // that search decides
  const bool along_edge = continues_along_edge();
  if (!along_edge) warn_unconverged();
  if (options.aireml) {
    // the end of a search of the model with them at 0 decides for it
    std::vector<int32_t> not_nested;
    if (variances_at_zero(lf, iter, not_nested)) warn_unconverged();
    maximise_at_floors(lf, iter, not_nested);
    warn_unconverged();
  }
  if (raised) keep_start(lf, start_groups, start_logl, start_depth);
  floors_of_best();
  if (options.nosolutions) tavrindone();
  const double lfinal = loglike_at(lf, 1, m2);
  if (options.aireml && std::fabs(lfinal - e.xbest) < 0.001) {
    const bool has_det = residualvars.detres.allocated() && residualvars.detres.size() > 0;
    const double det1 = has_det ? residualvars.detres(residualvars.detres.lbound()) : 0.0;
    int32_t ignored = 0;
    call_average_info(lf, ignored);
    derivs.devl1.fill(0.0);
    jacob_var2chol(false, aireml_terms.myjacob);
    write_avinfo(lfinal);
    check_hmatrix(e.nparm, derivs.der2, e.parvec);
    options.serrors = true;
    if (has_det) residualvars.detres(residualvars.detres.lbound()) = det1;
  } else {
    write_avinfo(lfinal);
  }
}

}  // namespace tvn
