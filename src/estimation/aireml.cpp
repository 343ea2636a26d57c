// AI-REML iterates: per iterate log L with derivative matrices, the AI
// matrix and the gradient, both carried to the scale of the estimated
// parameters, the pivot check, a Newton step on the modified AI matrix, a
// backtracking line search when the full step does not improve log L, the
// iterate line and the convergence test.
#include "estimation/aireml.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/aireml_terms.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/likelihoods.h"
#include "common/maximise.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/passtimes.h"
#include "common/solutions.h"
#include "common/times.h"
#include "common/units.h"
#include "covariance/covariance.h"
#include "covariance/param.h"
#include "estimation/avinfo.h"
#include "estimation/iterlog.h"
#include "estimation/jacobian.h"
#include "estimation/likefns.h"
#include "estimation/linesearch.h"
#include "estimation/newton.h"

namespace tvn {

namespace {

// the iterate from which the Jacobian adds its second-derivative terms
constexpr int32_t second_from = 222;

// The passes of one iterate timed from its start; with the run's timing
// option their split is written at its end (not when a stop unwinds it).
class split_times {
 public:
  explicit split_times(int32_t k) : k_(k) {
    pass_times_reset();
    step_.emplace(pass_id::step);
  }
  ~split_times() {
    step_.reset();
    if (options.print_times && std::uncaught_exceptions() == 0) {
      write_pass_times("Time by pass of AI-REML iterate " + std::to_string(k_));
      // what follows the last iterate counts apart
      pass_times_reset();
    }
  }
  split_times(const split_times&) = delete;
  split_times& operator=(const split_times&) = delete;

 private:
  int32_t k_;
  std::optional<pass_timer> step_;
};

template <class T>
void size_to(Vec<T>& v, int64_t n) {
  if (!v.allocated() || v.size() != n) v.alloc(n);
}

// Norm of the gradient of the parameters not held fixed nor at their floor:
// the gradient of a fixed parameter, or of one the likelihood pushes below
// its floor, need not vanish at the optimum.
double free_norm(const estimates_t& e, const derivs_t& d) {
  double s = 0;
  for (int32_t i = 1; i <= e.nparm; ++i) {
    if (param_fixed(i)) continue;
    if (pinned_at_floor(i, e.parvec(i), d.der1(i))) continue;
    // in the units of the parameters: a norm that does not depend on the unit of a trait
    const double g = d.der1(i) * param_scale(i);
    s += g * g;
  }
  return std::sqrt(s);
}

// The norm of the gradient on the covariance scale, over the same
// parameters; 0 (no measure) with a matrix at the edge of its parameter
// space, where the gradient of its covariances does not vanish.
double free_cov_norm(const estimates_t& e, const derivs_t& d) {
  double s = 0;
  for (int32_t i = 1; i <= e.nparm && i <= d.devl1.ubound(); ++i) {
    if (param_fixed(i) || held_at_zero(i)) continue;
    if (pinned_at_floor(i, e.parvec(i), d.der1(i))) {
      if (!pivots_are_variances(e.iparnos(1, i))) return 0;
      continue;
    }
    s += d.devl1(i) * d.devl1(i);
  }
  return std::sqrt(s);
}

// A matrix held at 0 as a whole (at rank 0, the model without its effect):
// the search starts from the edge of the floors, where a small change in
// log L can be the slow approach to the maximum.
bool matrix_held_at_zero(const estimates_t& e) {
  for (int32_t p = 1; p <= e.nparm; ++p)
    if (held_at_zero(p) && !pivots_are_variances(e.iparnos(1, p))) return true;
  return false;
}

bool switch_pending(const estimates_t& e) {
  if (!e.change2logs.allocated()) return false;
  for (int32_t k = 0; k <= numbers.krand; ++k)
    if (e.change2logs(k)) return true;
  return false;
}

// The matrices of the best point of e into its covvec and model.cov, logl
// its log L: the analysis' from the point it holds (its file may hold a
// better start of a continuation), another search object's from the file.
void best_matrices(estimates_t& e, double& logl) {
  if (&e != &estimates) {
    readbestpoint(11, &e.covvec(1), logl, false);
    return;
  }
  best_covs(&e.covvec(1));
  logl = e.xbest;
}

// The parameter vector rebuilt from the best point of e.
void rebuild_from_best(estimates_t& e, double& logl) {
  best_matrices(e, logl);
  covs2parvec(false);
}

// Matrices flagged by the parameterisation switch to log-scale Cholesky
// diagonals: the vector is rebuilt from the best point on the natural scale
// and the diagonals of every log-scale matrix (switched now or before) taken
// to their logarithms, once, over the slots the vector holds.
void newlogdiags(double& logl, estimates_t& e) {
  if (options.nologdiags) {
    e.change2logs.fill(logical(false));
    return;
  }
  if (!switch_pending(e)) return;
  best_matrices(e, logl);
  options.nologdiags = true;
  covs2parvec(false);
  options.nologdiags = false;
  walk_param_slots(
      true,
      [&](int32_t k) {
        if (!e.change2logs(k)) return;
        e.logdiagonals(k) = true;
        if (options.verbose) screen() << ff(" Switch to log diagonal for RE", k) << '\n';
      },
      [&](int32_t k, int32_t p, bool diagonal) {
        if (!diagonal || !e.logdiagonals(k)) return;
        e.parvec(p) = std::log(std::abs(e.parvec(p)));
        e.parlogs(p) = true;
      });
  // the vector now holds the best point on the new scale: so must the best
  // vector, which the end of the iterates hands back
  for (int32_t p = 1; p <= e.nparm && p <= e.parbest.ubound(); ++p) e.parbest(p) = e.parvec(p);
}

// Lines of the convergence report: screen, log and "Iterates".
void report(int32_t n) {
  for (int32_t k = 1; k <= n; ++k) append_iterates(rtrim(errorlines.errl(k)));
  write_errlines(1, n, false);
}

// The lines of the gradient norms (lnorm on the covariance scale, which
// depends on the units of the traits and has no criterion) and the Newton
// decrement after line n of the convergence report, each beside its
// criterion; norm_needed, prox_needed: the end of the search needed that
// criterion. Returns the last line.
int32_t measure_lines(int32_t n, double lnorm, bool norm_needed, bool prox_needed) {
  const auto& a = aireml_terms;
  const auto& m = maximise;
  errl(++n, measure_line("    Norm of gradient vector", a.norm, m.aiconv_norm, false, norm_needed));
  if (lnorm > 0 && lnorm != a.norm)
    errl(++n, fformat("(1x,a,t52,'=',g13.6,a)", {"    ... \"Cholesky\" scale", lnorm, "  (no criterion)"}));
  errl(++n, measure_line("    Newton decrement", a.prox, m.aiconv_like, true, prox_needed));
  return n;
}

// Diagonals of a factor are held at a floor lowered below its ordinary
// value (the search along the edge of a matrix): there the gradient loses
// precision (it divides by the squares of the held conditional variances),
// log L and the Newton decrement do not.
bool held_below_floor(const estimates_t& e) {
  if (!e.atfloor.allocated() || !e.iparnos.allocated()) return false;
  for (int32_t p = 1; p <= e.atfloor.size() && p <= e.iparnos.extent(2); ++p)
    if (e.atfloor(p) && floor_depth(e.iparnos(1, p)) < 1) return true;
  return false;
}

// The point of the last iterate, where no step raised log L, is a maximum
// when its gradient (the parameters held apart) and its Newton decrement,
// the gain the quadratic model promises, are within the criteria; at
// lowered floors (held_below_floor) when the decrement is.
bool stationary(double cur, const estimates_t& e, bool by_decrement) {
  const auto& a = aireml_terms;
  const auto& m = maximise;
  return cur >= e.xbest && (by_decrement || a.norm < m.aiconv_norm) && std::fabs(a.prox) < m.aiconv_like;
}

// The rise of log L still to come when the changes go on shrinking at the
// rate of the last two, gain after before (the geometric tail): a search
// that converges linearly, slowly, gains much more than its last change.
// 0 when the change before is not known (the first iterate of a search, or
// one that lowered log L); infinite when the changes do not shrink.
double rise_to_come(double gain, double before) {
  if (!(before > 0)) return 0;
  const double rate = gain / before;
  if (rate >= 1) return std::numeric_limits<double>::infinity();
  return gain * rate / (1 - rate);
}

// edge: parameters are held at their floor, or a matrix at 0, where a small
// change in log L can be the slow approach along the edge or from it: the
// gradient decides alone. The change in log L ends the search when it, the
// rise still to come at its rate and the Newton decrement of the step (the
// gain the quadratic model promised) are below the criterion; before: the
// change of the iterate before in this search (negative: none). Returns
// whether the changes were below it but the decrement was not: a step that
// gains far less than the model promised, as where a matrix approaches the
// edge of its parameter space and the gradient on the covariance scale does
// not vanish, so that the average information misses the second
// derivatives of the parameterisation and the iterates creep.
bool check_convergence(double p, double c, double before, double lnorm, bool edge) {
  auto& m = maximise;
  auto& a = aireml_terms;
  m.converged = false;
  if (p > c) return false;
  const std::string crit = "(1x,a,g14.6)";
  const double to_come = rise_to_come(c - p, before);
  const bool changes = !edge && m.aiconv_like > c - p && m.aiconv_like > to_come;
  const bool held_back = changes && !(std::fabs(a.prox) < m.aiconv_like);
  if (m.aiconv_norm > a.norm) {
    errl(1, fformat(crit, {"*** AIREML has converged: Norm gradients <", m.aiconv_norm}));
    m.converged = true;
  } else if (changes && !held_back) {
    errl(1, fformat(crit, {"*** AIREML seems to have converged: Change in log L <", m.aiconv_like}));
    m.converged = true;
  }
  if (m.converged) {
    // either criterion ends the search: the one met first decides
    const bool by_norm = m.aiconv_norm > a.norm;
    int32_t n = 1;
    errl(++n, measure_line("    Last change in log L", c - p, m.aiconv_like, false, !by_norm));
    if (before > 0 && std::isfinite(to_come))
      errl(++n, measure_line("    ... rise to come at its rate of decrease", to_come, m.aiconv_like, false, !by_norm));
    n = measure_lines(n, lnorm, by_norm, !by_norm);
    if (m.fakeconv) errl(++n, fformat("(1x,a,t52,4a)", {"Step size scale factors < 0.1 throughout - fake convergence?"}));
    report(n);
  }
  for (int32_t j = 1; j <= 4; ++j) {
    m.cchanges(1, j) = m.cchanges(2, j);
    m.cchanges(2, j) = m.cchanges(3, j);
  }
  m.cchanges(3, 1) = c - p;
  m.cchanges(3, 2) = a.pnorm;
  m.cchanges(3, 3) = a.norm;
  m.cchanges(3, 4) = a.prox;  // the Newton decrement, as the iterate lines give it
  if (m.converged && numbers.nq >= 2 && geneticgroups.gengroups) {
    errl(1, ff(" Multivariate AI-REML analysis with genetic groups"));
    errl(2, ff(" Recommend continuation run using derivative-free algorithm"));
    write_errlines(1, 3, false);
  }
  return held_back && !m.converged;
}

}  // namespace

void alloc_aireml(int32_t nparm) { alloc_aireml(nparm, estimates, derivs); }

void alloc_aireml(int32_t nparm, estimates_t& e, derivs_t& d) {
  const int64_t nh = static_cast<int64_t>(nparm) * (nparm + 1) / 2;
  alloc_or_stop("alloc derivs", [&] {
    for (Vec<double>* v : {&d.devl1, &d.der1, &d.grad, &d.newtsteps, &e.parnew}) size_to(*v, nparm);
    for (Vec<double>* v : {&d.devl2, &d.der2, &d.der22, &d.hess}) size_to(*v, nh);
    size_to(d.fixpar, nparm);
    size_to(d.fixpos, nparm);
    size_to(d.vixpos, nparm);
  });
}

int32_t aireml_cut_cap(int32_t nparm) { return std::max(20, 5 * nparm); }

bool continues_along_edge() {
  if (!options.aireml || any_held_at_floor() || any_held_at_zero()) return false;
  const std::vector<int32_t> nestable = floors_nestable();
  // a matrix at rank 0: the search of the model without its effect decides
  for (int32_t p : nestable)
    if (!pivots_are_variances(estimates.iparnos(1, p))) return true;
  return nestable.empty() && !floors_kept().empty();
}

void ai_reml(int32_t maxits, int32_t& iter, double& logl, const likefns_t& lf) {
  auto& e = estimates_of(lf);
  auto& d = derivs_of(lf);
  const searchstate_t ss = search_of(lf);
  auto& a = aireml_terms;
  auto& m = maximise;
  const int32_t np = e.nparm;
  alloc_aireml(np, e, d);
  if (options.verbose) {
    errl(1, fformat("(1x,a,t52,'=',3g13.6)", {"Starting AI-REML Iterates -- log L =", logl}));
    write_errlines(1, -1, false);
  }
  double prev = logl, cur = logl;
  a.pnorm = 0;
  bool small = true, lsfail = false;
  if (!options.dense_mme && options.supernode2) context_of(lf).sol.solserrors = false;
  linesrch_init();
  if (iter == 0) print_iterate(0, logl, logl, 0, 0, 0, times.tt0, 0);
  int32_t k = 1;
  double lnorm = 0;
  const bool edge = any_held_at_floor() || matrix_held_at_zero(e);
  // The automatic limit counts the iterates that take the full Newton step:
  // from a far start the first steps are cut short, by the limits of the
  // step or the line search, and gain less; those count towards a cap of
  // their own, so that the search still ends.
  const bool automatic = m.aireml_auto;
  const int32_t cap = automatic ? aireml_cut_cap(np) : 0;
  int32_t full = 0, cut = 0;
  bool limit = false;
  double gain = -1;  // the change in log L of the last iterate of this search
  // the changes in log L met the criterion while the decrement did not: the
  // iterates go on with the second-derivative terms of the parameterisation
  bool held_back = false;
  for (;; ++k) {
    limit = automatic ? full >= maxits || cut >= cap : k > maxits;
    if (limit) break;
    // the split of this iterate by pass, with the run's timing option
    const split_times split(k);
    tvntimes(0, 0, 0, "");
    times.tt0[1] = times.prev;
    times.tt0[2] = static_cast<double>(times.iprev);
    e.parlogs.fill(false);
    ss.lk.lcall = 0;
    newlogdiags(logl, e);
    double m2 = 0;
    call_loglike(lf, e.parvec.data(), np, m2, cur, 1);
    int32_t it = k;
    call_average_info(lf, it);
    call_derivatives(lf);
    // at the edge, or approaching it (held_back), the gradient on the
    // covariance scale does not vanish: the second-derivative terms of the
    // parameterisation keep the steps Newton's
    if (k >= second_from || edge || held_back) {
      jacob_var2chol(true, "spsjacob", e, d);
    } else {
      jacob_var2chol(false, a.myjacob, e, d);
      if (options.details) screen() << ff("jacob done") << '\n';
    }
    check_hmatrix(np, d.der2, e.parvec, d);
    a.norm = free_norm(e, d);
    lnorm = free_cov_norm(e, d);
    ss.lk.improved = false;
    a.tau = 0;
    double trial = 0;
    eztimates(np, a.tau, a.alpha, a.slope, e.parvec, e.parnew, trial, lf);
    a.prox = 0.5 * a.slope;

    // acceptance of the trial point, with at most 3 line searches
    enum { accepted, ended, skipped, unreported } outcome = unreported;
    for (int32_t searches = 0;;) {
      if (trial > cur || (!options.strict_ai && trial > -1e36)) {
        outcome = accepted;
        break;
      }
      if (!line_search(cur, trial, lf)) {
        lsfail = true;
        outcome = ended;
        break;
      }
      if (trial < cur) {
        outcome = switch_pending(e) ? skipped : ended;
        break;
      }
      if (++searches >= 3) {
        // no better point: the next iterate, from the same point, would
        // repeat this one
        if (!switch_pending(e)) outcome = ended;
        break;
      }
    }
    if (outcome == ended) break;
    if (outcome == accepted) {
      double dd = 0, nn = 0;
      for (int32_t i = 1; i <= np; ++i) {
        dd += (e.parvec(i) - e.parnew(i)) * (e.parvec(i) - e.parnew(i));
        nn += e.parnew(i) * e.parnew(i);
      }
      a.pnorm = nn > 1e-8 ? std::sqrt(dd / nn) : -999;
      ++iter;
      print_iterate(iter, trial, cur, a.norm, a.pnorm, a.prox, times.tt0, 0);
      if (options.verbose) {
        screen() << fformat("(1x,a,f12.5,2(3x,a,f12.5))",
                            {"Estimates for \"tau\" =", a.tau, "\"alpha\" =", a.alpha, "\"norm\" =", a.norm})
                 << '\n';
        print_estimates(e.parvec, e.parnew);
      }
      prev = cur;
      cur = trial;
      for (int32_t i = 1; i <= np; ++i) e.parvec(i) = e.parnew(i);
      ss.lk.improved = true;
      if (options.reconstruct) rebuild_from_best(e, logl);
      if (check_convergence(prev, cur, gain, lnorm, edge) && !held_back) {
        held_back = true;
        errl(1, fformat("(1x,a,g13.6,a)", {" ... change in log L below the criterion, the Newton decrement (", a.prox,
                                           ") not: the iterates go on, with the second derivatives of the parameterisation"}));
        write_errlines(1, 1, false);
      }
      gain = cur - prev;
    }
    if (outcome != skipped) {
      if (ss.lk.improved && ss.bestfile) write_avinfo(cur, e, d);
      if (m.converged) break;
    }
    small = small && a.alpha <= 0.1;
    m.fakeconv = small;
    ++(outcome == accepted && a.alpha == 1 && a.cut == 1 ? full : cut);
  }
  // the iterates ended short of their limit without a better point: the
  // measures of the point they ended at decide
  const bool by_decrement = edge && held_below_floor(e);
  if (!m.converged && !limit && stationary(cur, e, by_decrement)) {
    if (by_decrement)
      errl(1, fformat("(1x,a,g14.6)", {"*** AIREML has converged: no better point, Newton decrement <", m.aiconv_like}));
    else
      errl(1, fformat("(1x,a,g14.6)", {"*** AIREML has converged: no better point, norm gradients <", m.aiconv_norm}));
    report(measure_lines(1, lnorm, !by_decrement, true));
    m.converged = true;
  }
  for (int32_t i = 1; i <= np; ++i) e.parvec(i) = e.parbest(i);
  m.at_limit = !m.converged && limit;
  m.stalled = !m.converged && !limit;
  m.stall_how = fformat("(a,g13.5,a,g13.5)", {"found no better point short of convergence: norm of gradient =", a.norm,
                                               ", Newton decrement =", a.prox});
  m.limit_search = "AI-REML";
  m.limit_its = maxits;
  m.limit_cut = cap;
  if (m.ncycle == 1 && !m.converged && continues_along_edge()) {
    screen() << ff("*** AIREML : ended at the edge of the parameter space, maximised again along it") << '\n';
    append_iterates(ff("AI: ended at the edge of the parameter space, maximised again along it"));
  } else if (m.ncycle == 1 && !m.converged) {
    if (!lsfail) screen() << ff("*** AIREML : No convergence") << '\n';
    if (!limit)
      append_iterates(fformat("(1x,2a,g13.5)", {"AI: Could not locate better point - not converged?", " norm =", a.norm}));
    else
      append_iterates(ff("AI: Max. no. of iterates reached - not converged!"));
  }
}

}  // namespace tvn
