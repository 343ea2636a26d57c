// EM update of the residual covariance components: one pass over the
// recoded data accumulates v(a) = sum tr(S_n R^-1 dR/da R^-1) with the
// expected residual cross-products S_n = e e' + W Ci W' of each subject,
// M(a,b) = sum tr(R^-1 dR/da R^-1 dR/db) comes from the trait combinations
// (per subject in random regression), and the new components solve
// M theta = v.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/packed.h"
#include "common/residualvars.h"
#include "common/solutions.h"
#include "common/units.h"
#include "estimation/em.h"
#include "estimation/iterlog.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "recode/recode.h"

namespace tvn::em_detail {

namespace {

constexpr int iun1 = 52, iun2 = 53;

// Capacity of one record's design row: its columns and those of its
// explicit genetic groups.
int32_t row_capacity() {
  const auto& gg = geneticgroups;
  int32_t groups = 0;
  if (gg.gengroups && !gg.ggphantoms)
    groups = gg.maxngg1 * (options.principal && gg.krndggrp >= 1 ? std::max(model.krfit(gg.krndggrp), 1) : 1);
  int32_t g = 1;
  for (int32_t t = 1; t <= numbers.nq; ++t) g = std::max(g, numbers.nfr(t) + numbers.neff(t) + groups + 1);
  return g;
}

void size_work(wcwnw_t& w) {
  const int32_t g = row_capacity(), mobs = std::max(numbers.mobs, 1), n = std::max(numbers.nsrow, 1);
  const int64_t used = static_cast<int64_t>(g) * mobs;
  alloc_or_stop("alloc iadd", [&] {
    if (w.nn.allocated() && w.row.extent(1) == g && w.nn.size() == mobs && w.llall.size() == n) return;
    w.nn.alloc(mobs);
    w.iadd.alloc(g, mobs);
    w.jadd.alloc(g, mobs);
    w.unity.alloc(g, mobs);
    w.row.alloc(g, mobs);
    w.wc.alloc(used);
    w.mmall.alloc(n);
    w.llall.alloc(n);
    w.llall.fill(logical(false));
    w.iiall.alloc(used);
    w.wcw.alloc(mobs, mobs);
    w.cc.alloc(used * (used + 1) / 2);
    w.llcc.alloc(used * (used + 1) / 2);
  });
}

// Design positions of trait t that belong to a random effect fitted within
// the residual (random regression).
bool within_residual(const ddvecs_t& dv, int32_t t, int32_t pos) {
  if (!options.randreg) return false;
  for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
    if (model.covrand(j, t) != "PEQ") continue;
    const int32_t lo = dv.kkst(j, t) + 1;
    const int32_t hi = j < numbers.nrand(t) ? dv.kkst(j + 1, t) : numbers.neff(t);
    if (pos >= lo && pos <= hi) return true;
  }
  return false;
}

// The equations and design values of every record of the current subject
// (covariables, fixed effects, random effects, explicit genetic groups), the
// used equations ranked in ascending order; then the residuals e = y - W
// solns in datavecs.yvec, by the residual routine of the derivatives, at the
// incidences and solutions of c.
void design_rows(wcwnw_t& w, const likectx_t& c) {
  const auto& d = datavecs;
  const auto& dv = c.dv;
  const int32_t nobs = d.nobs;
  for (int32_t r = 1; r <= nobs; ++r) {
    const int32_t t = numbers.nq == 1 ? 1 : d.ynq(r), x = design_record(r);
    int32_t m = 0;
    const auto put = [&](int32_t e, double v, bool one) {
      if (e <= 0) return;
      ++m;
      w.iadd(m, r) = e;
      w.row(m, r) = v;
      w.unity(m, r) = one;
      w.llall(e) = true;
    };
    for (int32_t j = 1; j <= numbers.nfr(t); ++j) {
      const double v = d.xcov(j, x);
      if (v == 0.0) continue;
      const int32_t e = d.icov(j, x);
      put(e > 0 ? orders.ieqnew(e) : 0, v, v == 1.0);
    }
    for (int32_t j = 1; j <= numbers.neff(t); ++j) {
      const int32_t p = d.ieqnr(j, x);
      if (p <= 0) continue;
      if (j > numbers.nfxx(t) && (!dv.lldd(j, r) || within_residual(dv, t, j))) continue;
      put(d.jvec(p), dv.dd(j, r), dv.l1dd(j, r));
    }
    group_columns(t, dv, [&](int32_t c, int32_t p) {
      if (dv.lldd(c, r)) put(d.jvec(p), dv.dd(c, r), dv.l1dd(c, r));
    });
    w.nn(r) = m;
  }
  // rank the used equations
  int32_t m = 0;
  for (int32_t r = 1; r <= nobs; ++r)
    for (int32_t a = 1; a <= w.nn(r); ++a) {
      const int32_t e = w.iadd(a, r);
      if (!w.llall(e)) continue;
      w.llall(e) = false;  // listed once
      w.iiall(++m) = e;
    }
  std::sort(&w.iiall(1), &w.iiall(1) + m);
  for (int32_t q = 1; q <= m; ++q) w.mmall(w.iiall(q)) = q;
  for (int32_t r = 1; r <= nobs; ++r)
    for (int32_t a = 1; a <= w.nn(r); ++a) w.jadd(a, r) = w.mmall(w.iadd(a, r));
  w.nused = m;
  calc_residuals(false, dv, c.sol.solns);
}

// S += W Ci W' of the current subject, from the elements of Ci among its
// equations (with sparse storage only those within the factor's pattern of
// c).
void wcwnew(wcwnw_t& w, const likectx_t& c) {
  const int32_t m = w.nused, nobs = datavecs.nobs;
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t j = i; j <= m; ++j) {
      bool found = true;
      const double e = cinv(c, w.iiall(i), w.iiall(j), &found);
      const int32_t p = ihmssf(i, j, m);
      w.cc(p) = found ? e : 0.0;
      w.llcc(p) = found;
    }
  for (int32_t r = 1; r <= nobs; ++r) {
    for (int32_t q = 1; q <= m; ++q) {
      double s = 0;
      for (int32_t a = 1; a <= w.nn(r); ++a) {
        const int32_t p = ihmssf(std::min(q, w.jadd(a, r)), std::max(q, w.jadd(a, r)), m);
        if (!w.llcc(p)) continue;
        s += w.unity(a, r) ? w.cc(p) : w.cc(p) * w.row(a, r);
      }
      w.wc(q) = s;
    }
    for (int32_t r2 = r; r2 <= nobs; ++r2) {
      double s = 0;
      for (int32_t b = 1; b <= w.nn(r2); ++b) s += w.row(b, r2) * w.wc(w.jadd(b, r2));
      w.wcw(r2, r) += s;
    }
  }
}

}  // namespace

double calc_symtrace(int32_t n, int32_t ld, const double* a, const double* b) {
  double diag = 0, off = 0;
  for (int32_t j = 0; j < n; ++j) {
    const double* ac = a + static_cast<size_t>(j) * ld;
    const double* bc = b + static_cast<size_t>(j) * ld;
    if (bc[j] != 0.0) diag += ac[j] * bc[j];
    for (int32_t i = j + 1; i < n; ++i)
      if (bc[i] != 0.0) off += ac[i] * bc[i];
  }
  return diag + 2.0 * off;
}

void residuals(emstate_t& s) {
  wcwnw_t& w = s.w;
  size_work(w);
  const int32_t nrparm = s.s.est.nrparm, mobs = numbers.mobs;
  setup_recdata(iun1, iun2, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  s.mres.fill(0.0);
  auto& rv = s.c.rv;
  auto& dv = s.c.dv;
  const auto held_zero = [&](int32_t a) {
    return a <= s.s.est.nrparm1 && rv.fixres.allocated() && a <= rv.fixres.ubound() && rv.fixres(a);
  };
  for (int32_t n = 1; n <= numbers.nsubject; ++n) {
    get_recdata(n, iun1, iun2);
    const int32_t nobs = datavecs.nobs, c = datavecs.icombi;
    int32_t status = 0;
    bool nodep = false;
    if (options.randreg) {
      get_dvec_rreg(options.principal, dv, s.c.gv);
      if (options.weighted) {
        get_rinv_rreg(n, 0, false, true, false, nodep, rv, dv);
        scale_obs(0, n, dv);
      }
    } else {
      get_dvec_muv(0, c, dv, s.c.gv);
      if (options.weighted) {
        get_rinv_muv(0, c, nobs, status, rv, dv);
        scale_obs(0, n, dv);
      }
    }
    design_rows(w, s.c);
    for (int32_t j = 1; j <= nobs; ++j)
      for (int32_t i = j; i <= nobs; ++i) w.wcw(i, j) = datavecs.yvec(i) * datavecs.yvec(j);
    wcwnew(w, s.c);
    for (int32_t a = 1; a <= nrparm; ++a) {
      if (held_zero(a)) continue;
      if (options.randreg) {
        // P = R^-1 dR/da, D = R^-1 dR/da R^-1
        get_rinv_rreg(n, a, false, true, false, nodep, rv, dv);
        if (nodep) continue;
        for (int32_t j = 1; j <= nobs; ++j)
          for (int32_t i = 1; i <= nobs; ++i) s.pwork(i, j) = dv.rdrr(i, j);
        get_rinv_rreg(n, a, true, true, false, nodep, rv, dv);
        for (int32_t j = 1; j <= nobs; ++j)
          for (int32_t i = 1; i <= nobs; ++i) s.dwork(i, j) = -dv.zig(i, j);
        for (int32_t b = a; b <= nrparm; ++b) {
          bool nob = false;
          get_rinv_rreg(n, b, false, true, false, nob, rv, dv);
          if (nob) continue;
          double t = 0;
          for (int32_t i = 1; i <= nobs; ++i)
            for (int32_t j = 1; j <= nobs; ++j)
              if (dv.rdrr(i, j) != 0.0) t += dv.rdrr(i, j) * s.pwork(j, i);
          s.mres(b, a) += t;
        }
      } else {
        if (!(rv.llrdr.allocated() && a <= rv.llrdr.extent(2) && rv.llrdr(c, a))) continue;
        if (nobs > numbers.mobx) {
          screen() << ff("piecewise rdr1 em alg") << '\n';
          tvn_notyet();
        }
        for (int32_t j = 1; j <= nobs; ++j)
          for (int32_t i = 1; i <= nobs; ++i) s.dwork(i, j) = -rv.rdr(i, j, c, a);
      }
      s.vres(a) += calc_symtrace(nobs, mobs, &w.wcw(1, 1), &s.dwork(1, 1));
    }
  }
  deall_recdata(iun1, iun2);
}

void trace_qr(emstate_t& s) {
  s.mres.fill(0.0);
  const auto& rv = s.c.rv;
  const auto& cb = combinations;
  const int32_t nrparm = s.s.est.nrparm;
  if (!rv.rd.allocated() || !rv.llrd2.allocated()) return;
  const int32_t nder = static_cast<int32_t>(std::min<int64_t>(rv.rd.extent(3), rv.llrd2.extent(1)));
  for (int32_t c = 1; c <= cb.ncombi; ++c) {
    // the order of the combination's record covariance matrix: its records,
    // more than its traits when subjects have repeated records
    int32_t nt = 0;
    for (int32_t t = 1; t <= numbers.nq; ++t) nt += std::max(cb.nqcombi(t, c), 0);
    if (nt > numbers.mobx) tvn_notyet();
    for (int32_t a = 1; a <= std::min(nrparm, nder); ++a) {
      if (!rv.llrd2(a, c)) continue;
      for (int32_t b = a; b <= std::min(nrparm, nder); ++b) {
        if (!rv.llrd2(b, c)) continue;
        double t = 0;
        for (int32_t i = 1; i <= nt; ++i)
          for (int32_t j = 1; j <= nt; ++j)
            if (rv.llrd(i, j, a, c) && rv.llrd(j, i, b, c)) t += rv.rd(i, j, a, c) * rv.rd(j, i, b, c);
        s.mres(b, a) += cb.nncombi(c) * t;
      }
    }
  }
}

void covarsres(emstate_t& s, int32_t nrparm) {
  if (!options.randreg) trace_qr(s);
  if (nrparm < 1) return;
  // components held fixed keep their values: the others solve
  // M_ff theta_f = v_f - M_fx theta_x
  const auto& fx = fixparameters.fixcovparm;
  const auto fixed = [&](int32_t h) { return fx.allocated() && h <= fx.ubound() && fx(h); };
  const auto mfull = [&](int32_t i, int32_t j) { return i >= j ? s.mres(i, j) : s.mres(j, i); };
  std::vector<double> v(static_cast<size_t>(nrparm) + 1, 0.0);
  for (int32_t h = 1; h <= nrparm; ++h) {
    if (fixed(h)) continue;
    double z = s.vres(h);
    for (int32_t t = 1; t <= nrparm; ++t)
      if (fixed(t)) z -= mfull(h, t) * s.s.est.parvec(t);
    v[static_cast<size_t>(h)] = z;
  }
  std::vector<double> hm(static_cast<size_t>(nrparm) * (nrparm + 1) / 2, 0.0);
  for (int32_t i = 1; i <= nrparm; ++i)
    for (int32_t j = i; j <= nrparm; ++j)
      if (!fixed(i) && !fixed(j)) hm[static_cast<size_t>(ihmssf(i, j, nrparm) - 1)] = mfull(j, i);
  double logdet = 0;
  int32_t rank = 0;
  djvxhf(hm.data(), logdet, 0.0, rank, nrparm, false);
  for (int32_t h = 1; h <= nrparm; ++h) {
    if (fixed(h)) continue;
    double z = 0;
    for (int32_t t = 1; t <= nrparm; ++t) z += hm[static_cast<size_t>(ihmssf(std::min(h, t), std::max(h, t), nrparm) - 1)] * v[static_cast<size_t>(t)];
    if (options.details) screen() << ff(h, s.vres(h), mfull(h, h), z) << '\n';
    const double old = s.s.est.parvec(h);
    if (options.verbose) print_estimate_line(h, old, z);
    s.s.est.parvec(h) = z;
  }
}

}  // namespace tvn::em_detail
