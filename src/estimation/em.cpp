// EM and PX-EM iterates: the loop of Expectation (solutions and inverse of
// the coefficient matrix at the current parameters) and Maximisation (EM or
// PX-EM covariance updates of the random effects, the residual update) steps,
// with the PX fallback, the wrong-step guard and the convergence tests.
#include "estimation/em.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/aireml_terms.h"
#include "common/data_incore.h"
#include "common/densemme.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/likelihoods.h"
#include "common/maximise.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/pxempc.h"
#include "common/randasfix.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/times.h"
#include "common/units.h"
#include "covariance/covariance.h"
#include "covariance/param.h"
#include "estimation/iterlog.h"
#include "estimation/likefns.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "ordering/ordering.h"
#include "pxem/pxem.h"

namespace tvn {

namespace em_detail {

namespace {

void lapack_check(int info, const char* routine) {
  if (info != 0) lapack_rank(info, 6, "EMSTEP", 6, routine, false);
}

}  // namespace

void solve_and_invert(likectx_t& c) {
  const int32_t n = numbers.nsrow;
  auto& so = c.sol;
  if (options.dense_mme) {
    auto& dm = c.dm;
    if (!so.solns.allocated() || so.solns.ubound() < n) so.solns.alloc_b(Bounds{0, n});
    so.solns(0) = 0.0;
    for (int32_t i = 1; i <= n; ++i) so.solns(i) = c.sp.xrhs(i);
    const int one = 1;
    int info = 0;
    const std::string& how = dm.how_factor;
    const blas_one_thread one_thread;  // the library's threads would change the inverse
    if (how == "dpptrf") {
      dpptrs_("L", &n, &one, dm.zdense.data(), &so.solns(1), &n, &info, 1);
      lapack_check(info, "DPPTRS");
      dpptri_("L", &n, dm.zdense.data(), &info, 1);
      lapack_check(info, "DPPTRI");
    } else if (how == "dpftrf") {
      dpftrs_("N", "L", &n, &one, dm.zdense.data(), &so.solns(1), &n, &info, 1, 1);
      lapack_check(info, "DPFTRS");
      dpftri_("N", "L", &n, dm.zdense.data(), &info, 1, 1);
      lapack_check(info, "DPFTRI");
    } else if (how == "dpotrf") {
      const int ld = static_cast<int>(dm.zhzfull.extent(1));
      dpotrs_("L", &n, &one, dm.zhzfull.data(), &ld, &so.solns(1), &n, &info, 1);
      lapack_check(info, "DPOTRS");
      dpotri_("L", &n, dm.zhzfull.data(), &ld, &info, 1);
      lapack_check(info, "DPOTRI");
      if (so.solserrors) {
        if (!so.solerrs.allocated() || so.solerrs.ubound() < n) so.solerrs.alloc(n);
        for (int32_t i = 1; i <= n; ++i) so.solerrs(i) = dm.zhzfull(i, i);
      }
    } else if (how == "direct") {
      // the coefficient matrix itself (half-stored): inverted in place, the
      // solutions from the inverse, so that both exist before they are read
      double logdet = 0;
      int32_t rank = 0;
      djvxhf(dm.zdense.data(), logdet, 0.0, rank, n, false);
      for (int32_t i = 1; i <= n; ++i) {
        double s = 0;
        for (int32_t j = 1; j <= n; ++j) s += dm.zdense(ihmssf(std::min(i, j), std::max(i, j), n)) * c.sp.xrhs(j);
        so.solns(i) = s;
      }
      if (so.solserrors) {
        if (!so.solerrs.allocated() || so.solerrs.ubound() < n) so.solerrs.alloc(n);
        for (int32_t i = 1; i <= n; ++i) so.solerrs(i) = dm.zdense(ihmii(i, n));
      }
    }
  } else {
    if (use_supernodes(c.sp)) takainv_nodes(c.sp, n, 1, nullptr);
    else takaha_inverse(c.sp, n, 1, nullptr);
    if (so.solserrors) {
      if (!so.solerrs.allocated() || so.solerrs.ubound() < n) so.solerrs.alloc(n);
      for (int32_t i = 1; i <= n; ++i) so.solerrs(i) = c.sp.dia(i);
    }
  }
  // the factor is gone: the next evaluation builds it anew
  if (c.lk.current.allocated()) c.lk.current.fill(-99.0);
  if (!so.solsave.allocated() || so.solsave.ubound() < so.solns.ubound())
    so.solsave.alloc_b(Bounds{0, static_cast<int32_t>(so.solns.ubound())});
  for (int32_t i = 0; i <= std::min<int32_t>(n, static_cast<int32_t>(so.solns.ubound())); ++i)
    so.solsave(i) = so.solns(i);
}

namespace {

void save_solutions(solutions_t& so) {
  for (int32_t i = 0; i <= static_cast<int32_t>(std::min(so.solns.ubound(), so.solsave.ubound())); ++i)
    so.solsave(i) = so.solns(i);
}

void restore_solutions(solutions_t& so) {
  for (int32_t i = 0; i <= static_cast<int32_t>(std::min(so.solns.ubound(), so.solsave.ubound())); ++i)
    so.solns(i) = so.solsave(i);
}

// Levels of effect k that enter the divisor of its EM update.
int32_t divisor_levels(int32_t k) {
  int32_t n = levels.rn_nlev(k);
  if (options.pseudofix && randasfix.nnpsfix.allocated() && k <= randasfix.nnpsfix.ubound())
    n -= randasfix.nnpsfix(k);
  return n;
}

bool residual_wholly_fixed() {
  const auto& f = fixparameters;
  return f.fixedrand.allocated() && f.fixedrand(0) && f.fix_ivarno.allocated() &&
         f.fix_ivarno(static_cast<int32_t>(f.fix_ivarno.lbound(1)), 0) < 0;
}

// What the M-step reads: the storage, solutions and outside elements of the
// object iterated.
pxinput_t regression_input(emstate_t& st) {
  pxinput_t in = pxem_input();
  in.sp = &st.c.sp;
  in.dm = &st.c.dm;
  in.solns = &st.c.sol.solns;
  in.outside = &st.outside;
  return in;
}

// The PX regressions that update_randoms forms: of all effects jointly, or
// of effect k alone.
void joint_regression(const pxinput_t& in) {
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (pxem_takes_part(k)) pxem_rhs(k, model.krfit(k), model.kkfit(k), levels.rn_nlev(k), in, pxempc);
  pxem_lhs_all(in, pxempc);
}
void effect_regression(int32_t k, const pxinput_t& in) {
  pxem_lhs(k, model.krfit(k), model.kkfit(k), levels.rn_nlev(k), in, pxempc);
  pxem_rhs(k, model.krfit(k), model.kkfit(k), levels.rn_nlev(k), in, pxempc);
}

// Sparse storage, before the factor of the iterate is inverted in place:
// the elements of the inverse that this iterate's regressions read outside
// the factor's pattern (found by forming them over the pattern), from solves
// with the factor. Without them the regressions of a level whose records
// lack a trait miss its conditional terms and end away from the maximum.
void outside_elements(emstate_t& st) {
  st.outside = pxoutside_t{};
  const bool pc = options.principal;
  if (options.dense_mme || !(options.pxem || pc)) return;
  pxinput_t in = regression_input(st);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  in.probe = &pairs;
  const bool approx = options.approx_px;
  if (st.joint) {
    joint_regression(in);
  } else if (pc || st.pxflag) {
    for (int32_t k = 1; k <= numbers.krand; ++k)
      if (pxem_takes_part(k)) effect_regression(k, in);
  }
  options.approx_px = approx;
  if (!pairs.empty()) st.outside = inverse_elements(st.c.sp, numbers.nsrow - 1, std::move(pairs));
}

// The random-effect update of step 11 of an iterate.
void update_randoms(emstate_t& st) {
  const int32_t kr = numbers.krand;
  const bool pc = options.principal;
  const pxinput_t in = (options.pxem || pc) ? regression_input(st) : pxinput_t{};
  if (st.joint) {
    joint_regression(in);
    if (!pc) save_solutions(st.c.sol);
    int32_t ipos = st.s.est.nrparm;
    pxem_solve_all(st.npx, numbers.mfit, kr, ipos, st.qq, st.tt, st.switched, st.plainem, pxempc,
                   pc ? nullptr : &st.c.sol.solns);
    return;
  }
  for (int32_t k = 1; k <= kr; ++k) {
    if (!pxem_takes_part(k)) continue;
    const int32_t r = model.krfit(k);
    const bool diag = model.diagonal.allocated() && model.diagonal(k);
    int32_t ipos = em_detail::param_start(k);
    if (!pc || st.pxflag || diag) em_detail::covariances(st, k, r, divisor_levels(k), ipos);
    if (pc || st.pxflag) {
      effect_regression(k, in);
      int32_t ipos2 = em_detail::param_start(k);
      pxem_solve(k, ipos2, r, model.kkfit(k), st.plainem, pxempc);
      if (!pc) {
        save_solutions(st.c.sol);
        px_backtransform(k, pxempc.alpha, st.c.sol.solns);
      }
    }
  }
  if (kr >= 2) aireml_terms.alpha /= kr;
}

void free_px(likectx_t& c, bool pc) {
  if (options.dense_mme && numbers.nsrow < pxempc.nsrow2) {
    check_zhzfull(numbers.nsrow, numbers.nsrow);
    if (c.lk.current.allocated()) c.lk.current.fill(-99.0);
  }
  c.sp.fdia = Vec<double>();
  c.sp.foff = Vec<double>();
  pxempc.pxrhs = Vec<double>();
  pxempc.pxlhs = Mat<double>();
  pxempc.alpha = Mat<double>();
  pxempc.hh = Mat<double>();
  pxempc.ieqfx = Vec<int32_t>();
  if (pc) pxempc.ieqfx2 = Vec<int32_t>();
  if (maximise.icycle == maximise.ncycle) release_fullrank_incore();
}

void to_iterates(const std::string& line) { append_iterates(line); }

// The relative change of the parameters from before to after, each in its
// own unit (param_scale: the unit of the traits and covariables its element
// belongs to), so that it does not depend on those units: |d| / |after|,
// 0 when nothing moved, 1 when every parameter went to 0.
double relative_change(const Vec<double>& before, const Vec<double>& after, int32_t n) {
  double d2 = 0, s2 = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const double s = param_scale(i), u = s > 0 ? s : 1.0;
    const double d = (before(i) - after(i)) / u, a = after(i) / u;
    d2 += d * d;
    s2 += a * a;
  }
  if (s2 > 0) return std::sqrt(d2 / s2);
  return d2 > 0 ? 1.0 : 0.0;
}

// A fall of log L smaller than this is rounding, not a step that lowered
// it (log L changes carry no unit): at a fixed point an iterate changes log
// L by rounding alone.
constexpr double rounding_fall = 1e-7;

// The names of the matrices with covariances that lie at the edge of their
// parameter space at the best point: an eigenvalue beyond those of their
// fitted rank at or below the floor of a conditional variance (numbers.psmall
// relative to the scales of the rows). EM approaches such an edge so slowly
// that its changes there are no sign of the maximum along it.
std::vector<std::string> matrices_at_edge() {
  std::vector<std::string> names;
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (model.kkfit(k) >= 2 && !pivots_are_variances(k) && rank_at_best(k, numbers.psmall) < model.krfit(k))
      names.push_back(dq(rtrim(model.krandom(k))));
  return names;
}

}  // namespace

}  // namespace em_detail

void em_algorithm(int32_t maxits, int32_t& iter, double& logl, double handover, const likefns_t& lf) {
  using namespace em_detail;
  emstate_t st(context_of(lf), search_of(lf));
  auto& est = st.s.est;
  auto& mx = maximise;
  const int32_t kr = numbers.krand, nparm = est.nparm, nrparm = est.nrparm;

  // set-up
  if (options.pseudofix || options.semipar) {
    options.pxem = false;
    options.emalgorithm = true;
  }
  st.joint = kr >= 2 && (options.principal || options.pxem);
  st.plainem = !options.pxem && !options.principal;
  st.pxflag = options.pxem;
  pxempc.redo_fxnos = false;
  st.c.sol.solserrors = true;
  const int32_t mf = std::max(numbers.mfit, 1), mobs = std::max(numbers.mobs, 1);
  alloc_or_stop("alloc ijndx", [&] {
    st.qq.alloc(mf * (mf + 1) / 2, std::max(kr, 1));
    st.tt.alloc(mf * (mf + 1) / 2, std::max(kr, 1));
    st.mres.alloc(std::max(nrparm, 1), std::max(nrparm, 1));
    st.vres.alloc(std::max(nrparm, 1));
    st.dwork.alloc(mobs, mobs);
    st.pwork.alloc(mobs, mobs);
    est.parsave.alloc(std::max(nparm, 1));
  });
  st.dwork.fill(0.0);
  const bool pxsetup = options.pxem || options.principal;
  if (pxsetup) {
    st.npx = set_ijndx(st.joint, pxempc);
    const int32_t n = std::max(st.npx, 1);
    alloc_or_stop("alloc pxem", [&] {
      pxempc.pxlhs.alloc(n, n);
      pxempc.pxrhs.alloc(n);
      pxempc.alpha.alloc(mf, mf);
      pxempc.hh.alloc(mf, mf);
    });
    pxempc.alpha.fill(0.0);
    pxempc.pxrhs.fill(0.0);
    collect_fxnos();
    if (options.dense_mme) check_zhzfull(numbers.nsrow, pxempc.nsrow2);
  }
  open_tvnlog(log_unit);
  if (unit_isopen(log_unit)) unit(log_unit) << ff("Starting (PX-)EM iterates -- log L =", logl) << '\n';
  unit_close(log_unit);
  aireml_terms.prox = 0;
  aireml_terms.tau = 0;
  double oldl = logl, newl = logl, rel = 0;
  if (maxits >= 1 && iter == 0) print_iterate(0, logl, logl, 0, 0, 0, times.tt0, 0);

  const bool px = options.pxem;
  int32_t k = 1;
  for (; maxits >= 1 && k <= maxits; ++k) {
    tvntimes(0, 0, 0, "");
    times.tt0[1] = times.prev;
    times.tt0[2] = static_cast<double>(times.iprev);
    aireml_terms.alpha = 0;
    if (pxsetup) pxempc.alpha.fill(0.0);
    for (;;) {
      st.s.lk.lcall = 0;
      for (int32_t i = 1; i <= nparm; ++i) est.parsave(i) = est.parvec(i);
      double m2 = 0, l = 0;
      call_loglike(lf, &est.parvec(1), nparm, m2, l, -1);
      if (options.pxem && st.plainem) st.pxflag = false;
      if (pxempc.redo_fxnos) collect_fxnos();
      // the full-rank data part, read by the regressions, before they are
      // formed to find the elements outside the pattern
      const bool early_data = options.principal && !options.dense_mme;
      if (early_data) px_mmm_data(true, true);
      outside_elements(st);
      solve_and_invert(st.c);
      st.qq.fill(0.0);
      st.tt.fill(0.0);
      if (!(options.principal && !st.pxflag && !st.joint)) {
        int32_t irel = 0;
        for (int32_t e = 1; e <= kr; ++e)
          if (pxem_takes_part(e)) quadratics(st, e, irel, model.krfit(e), levels.rn_nlev(e));
        for (int32_t e = 1; e <= kr; ++e)
          if (pxem_takes_part(e)) mmmtraces(st, e, irel, model.krfit(e), levels.rn_nlev(e));
      }
      if (options.principal && !early_data) px_mmm_data(true, true);
      st.mres.fill(0.0);
      st.switched = false;
      update_randoms(st);
      if (st.pxflag && st.switched) {
        if (options.verbose && !st.plainem)
          screen() << ff("switch to EM algorithm ! ", aireml_terms.alpha) << '\n';
        st.pxflag = false;
        st.plainem = true;
      }
      if (!residual_wholly_fixed() && nrparm > 0) {
        st.vres.fill(0.0);
        residuals(st);
        covarsres(st, nrparm);
      }
      call_loglike(lf, &est.parvec(1), nparm, m2, newl, 1);
      if (options.pxem && oldl - newl > rounding_fall) {
        // PX-EM lowered log L: plain EM from the best point, once per call
        restore_solutions(st.c.sol);
        for (int32_t i = 1; i <= nparm; ++i) est.parvec(i) = est.parbest(i);
        options.pxem = false;
        st.joint = kr >= 2 && options.principal;
        call_loglike(lf, &est.parvec(1), nparm, m2, oldl, -1);
        st.plainem = true;
        st.pxflag = false;
        continue;
      }
      break;
    }
    rel = relative_change(est.parsave, est.parvec, nparm);
    if (rel < 1e-8) mx.converged = true;
    ++iter;
    print_iterate(iter, newl, oldl, 0, rel, aireml_terms.alpha, times.tt0, st.plainem ? 1 : 0);
    auto& cc = mx.cchanges;
    for (int32_t c = 1; c <= 4; ++c)
      for (int32_t r = 1; r <= 2; ++r) cc(r, c) = cc(r + 1, c);
    cc(3, 1) = newl - oldl;
    cc(3, 2) = rel;
    if (options.reconstruct) {
      readbestpoint(11, &est.covvec(1), logl, false);
      covs2parvec(false);
    }
    const double diff = newl - oldl;
    if (diff < -rounding_fall) {
      errl(1, "(PX-)EM iterate produced wrong step - aborted");
      errl(2, "... this is most likely due to numerical problems");
      write_errlines(1, 2, false);
      for (int32_t i = 1; i <= nparm; ++i) est.parvec(i) = est.parsave(i);
      restore_solutions(st.c.sol);
      // a fall within the criterion on the change in log L: the point
      // before the step is the maximum EM finds
      mx.converged = (mx.search_type != 6 || options.pxai_set) && -diff < mx.emconv_like;
      break;
    }
    if (mx.search_type != 6 || options.pxai_set) {
      if (diff < mx.emconv_like || rel < 1e-8) {
        mx.converged = true;
        break;
      }
    } else if (diff < handover) {
      break;
    }
    oldl = newl;
    if (options.pexil && (k < 10 || k % 10 == 0)) writebestpoint(k, 0);
  }

  // end of the call: a search that ends the run is not converged with a
  // matrix at the edge (the search that follows EM goes on from there)
  const std::vector<std::string> edge =
      mx.converged && (mx.search_type != 6 || options.pxai_set) ? matrices_at_edge() : std::vector<std::string>{};
  std::string at_edge;
  for (size_t i = 0; i < edge.size(); ++i) at_edge += (i == 0 ? "" : i + 1 == edge.size() ? " and " : ", ") + edge[i];
  if (!edge.empty()) mx.converged = false;
  mx.at_limit = maxits >= 1 && k > maxits && !mx.converged;
  // ended before its limit, not converged: a step that lowered log L (the
  // cycles of EM and AI-REML go on to AI-REML)
  mx.stalled = maxits >= 1 && k <= maxits && !mx.converged && mx.search_type != 6;
  mx.stall_how = at_edge.empty() ? "ended at a step that lowered log L, short of convergence"
                                  : "ended with the " + std::string(edge.size() > 1 ? "matrices" : "matrix") +
                                        " of " + at_edge + " at the edge of the parameter space, where its changes " +
                                        "are no sign of the maximum: not converged";
  mx.limit_search = px ? "PX-EM" : "EM";
  mx.limit_its = maxits;
  mx.limit_cut = 0;
  if (mx.converged) {
    if (!options.terse) screen() << " *** (PX-) EM has converged !\n";
    to_iterates(" *** (PX-) EM has converged");
    // the measures beside their criteria, either of which ends the search
    // (a last step that lowered log L: by less than the criterion)
    const double diff = newl - oldl;
    const bool by_like = diff < mx.emconv_like;
    for (const std::string& l : {measure_line("    Last change in log L", diff, mx.emconv_like, diff < 0, by_like),
                                 measure_line("    Last change in parameters", rel, 1e-8, false, !by_like)}) {
      to_iterates(l);
      if (!options.terse) screen() << l << '\n';
    }
  } else {
    if (mx.search_type != 6) {
      screen() << " *** (PX-) EM has not converged !\n    Will not write out approximate s.e. of estimates  \n";
      to_iterates(" *** (PX-) EM has not converged !");
      to_iterates("    Will not write out approximate s.e. of estimates  ");
    }
    st.c.sol.solserrors = false;
  }
  if (options.pxem || options.principal) free_px(st.c, options.principal);
  est.parsave = Vec<double>();
}

}  // namespace tvn
