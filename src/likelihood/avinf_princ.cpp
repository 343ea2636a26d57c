// Derivative terms of reduced-rank (principal-component) models: the
// covariance parameters enter through the component-to-trait matrix in the
// incidence values, so dM = dW'R^-1W + W'R^-1dW and dr = dW'R^-1y come from
// one pass over the data with derivative incidence values; and
// d(y'Py)/dtheta = s'dMs - 2 s'dr at the solutions s.
#include <algorithm>
#include <vector>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/derivs.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/phimat.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/units.h"
#include "likelihood/allocs.h"
#include "likelihood/avinf.h"
#include "mme/mme.h"
#include "recode/recode.h"

namespace tvn {

// Lays out the derivative incidence values of effect k for each trait combination, once per call,
// since they depend on the combination and T and not on the subject. The array is allocated on
// first use, kept in dv and cleared on each call, so values of an earlier parameter cannot remain.
void d1vec_combs_muv(int32_t k, int32_t kk, int32_t kr, const Mat<double>& T, ddvecs_t& dv) {
  const int32_t nq = numbers.nq, nc = combinations.ncombi;
  const int32_t meff = std::max(numbers.meff, 1), mobs = std::max(numbers.mobs, 1);
  if (!dv.d1_all.allocated()) {
    const int32_t dims[3] = {meff, mobs, std::max(nc, 1)};
    if (options.details) tvn_tryalloc("D1_ALL", 6, 3, dims);
    tvn_noalloc(likealloc::try_alloc(dv.d1_all, likealloc::ext(meff), likealloc::ext(mobs), likealloc::ext(dims[2])),
                "D1_ALL", 6, 3, dims);
  }
  dv.d1_all.fill(0.0);
  (void)kk;
  for (int32_t c = 1; c <= nc; ++c) {
    int32_t m = 0;
    for (int32_t t = 1; t <= nq; ++t)
      for (int32_t n = 1; n <= combinations.nqcombi(t, c); ++n) {
        // m numbers the records of the combination in trait order and has to advance even for a
        // trait without this effect. With two records of trait 1 and one of trait 2, records 1 and
        // 2 take row 1 of T and record 3 takes row 2.
        ++m;
        const int32_t v = model.kranno(k, t);
        if (v > 0)
          for (int32_t l = 1; l <= kr; ++l) dv.d1_all(dv.kkst(v, t) + l, m, c) = T(t, l);
        const int32_t w = options.sigam && model.kranno2.allocated() ? model.kranno2(k, t) : 0;
        if (w > 0) {
          // The second effect of a pair has its rows of T further down, shifted by a; its columns
          // l are those of the first effect.
          const int32_t a = model.add_sigam(w, t);
          for (int32_t l = 1; l <= kr; ++l) dv.d1_all(dv.kkst(w, t) + l, m, c) = T(a + t, l);
        }
      }
  }
}

// Fills d1vec for the subject now held in datavecs, so it has to run after the subject's records
// are read. Each value is the sum over the basis functions n of phi(n) T(O + n, j): the derivative
// matrix is carried from coefficients to the record's level of the control variable.
void get_d1vec_rreg(int32_t k, int32_t kk, int32_t kr, const Mat<double>& T, ddvecs_t& dv) {
  const auto& d = datavecs;
  (void)kk;
  dv.d1vec.fill(0.0);
  const int32_t set = model.kkmeta(k);
  // v is the effect's position within trait t, N the number of its basis functions and O the
  // number of rows of T that precede them.
  const auto fill = [&](int32_t v, int32_t i, int32_t t, int32_t N, int32_t O) {
    if (N < 1) return;
    const int32_t x = d.imeta(phimat.kkphi(1, set), i);
    for (int32_t j = 1; j <= kr; ++j) {
      double s = 0.0;
      for (int32_t n = 1; n <= N; ++n) {
        if (!phimat.llphi(x, n, set)) continue;
        const double t = T(O + n, j);
        if (t == 1.0) s += phimat.phi(x, n, set);
        else if (t != 0.0) s += phimat.phi(x, n, set) * t;
      }
      dv.d1vec(dv.kkst(v, t) + j, i) = s;
    }
  };
  for (int32_t i = 1; i <= d.nobs; ++i) {
    const int32_t t = numbers.nq > 1 ? d.ynq(i) : 1;
    const int32_t v = model.kranno(k, t);
    if (v <= 0) continue;
    const bool joint = model.ksigam.allocated() && model.ksigam(k);
    if (!joint) {
      // Rows of T run trait after trait. With 3 functions for trait 1 and 2 for trait 2, a record
      // of trait 2 has O = 3 and uses rows 4 and 5.
      int32_t O = 0;
      for (int32_t u = 1; u < t; ++u) O += model.ksfit(k, u);
      fill(v, i, t, model.ksfit(k, t), O);
    } else {
      fill(v, i, t, model.kzfit(v, t), model.add_sigam(v, t));
      const int32_t w = model.kranno2(k, t);
      if (w != 0) fill(w, i, t, model.kzfit(w, t), model.add_sigam(w, t));
    }
  }
}

void mmm_princ_der1(likectx_t& c, int32_t p, int32_t k, int32_t kk, int32_t kr) {
  if (options.canrreg || geneticgroups.ggphantoms) {
    const char* text = options.canrreg ? "canrreg princ_der1" : "ggphantoms for \"princ_der1\" not implemented";
    errl(1, text);
    write_errlines(1, 1, false);
    tvn_notyet();
  }
  // T is a plain copy of slice p of td0, cut to order kk and rank kr, which both incidence
  // routines index from 1.
  Mat<double> T(std::max(kk, 1), std::max(kr, 1));
  for (int32_t j = 1; j <= kr; ++j)
    for (int32_t i = 1; i <= kk; ++i) T(i, j) = c.gv.td0(i, j, p);
  const int type = model.anal_type;
  if (type < 1 || type > 4) stop_tag("error mm_prince");
  const bool rreg = type >= 3;
  auto& sp = c.sp;
  auto& dv = c.dv;
  if (!rreg) d1vec_combs_muv(k, kk, kr, T, dv);
  const auto& d = datavecs;
  const int32_t lim1 = numbers.lim1;
  alloc_qhq(numbers.maxnrgg, sp);
  if (rreg) numbers.ndimrow = static_cast<int32_t>(sp.row.ubound());
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  for (int32_t s = 1; s <= numbers.nsubject; ++s) {
    // The work block belongs to one subject and is added to the coefficient matrix at the end of
    // the loop body; without the clearing, earlier subjects would be added again.
    sp.qhq.fill(0.0);
    get_recdata(s, 52, 53);
    if (!rreg) {
      get_dvec_muv(p, d.icombi, dv, c.gv);
      int32_t status = 0;
      get_rinv_muv(0, d.icombi, d.nobs, status, c.rv, dv);
    } else {
      get_dvec_rreg(true, dv, c.gv);
      bool nodep = false;
      get_rinv_rreg(s, 0, false, true, false, nodep, c.rv, dv);
      get_d1vec_rreg(k, kk, kr, T, dv);
    }
    if (options.weighted) scale_obs(p, s, dv);
    for (int32_t o = 1; o <= d.nobs; ++o) {
      const int32_t t = numbers.nq > 1 ? d.ynq(o) : 1;
      const int32_t v = model.kranno(k, t);
      const int32_t w = options.sigam && model.kranno2.allocated() ? model.kranno2(k, t) : 0;
      // A multivariate record whose trait has neither effect of the pair adds nothing, so the
      // costly row is not formed.
      if (!rreg && v <= 0 && w <= 0) continue;
      if (rreg) get_row_rreg(o, t, sp.row, sp.lrow, c.rv, dv);
      else get_row(o, t, sp.row, sp.lrow, c.rv, dv);
      const int32_t mr = design_record(o);
      // Adds one column of W'R^-1dW: the record's row is multiplied by the derivative incidence
      // value delta at position q. The transposed term is not formed here. Inside this lambda c is
      // an equation of the subject and hides the context c.
      const auto column = [&](int32_t q) {
        const double delta = dv.d1vec(q, o);
        if (delta == 0.0) return;
        const int32_t c = d.ieqnr(q, mr);
        // A position without an equation is passed over.
        if (c <= 0) return;
        const int64_t hi = std::min<int64_t>(lim1 + d.nr, sp.row.ubound());
        for (int64_t e = 0; e <= hi; ++e) {
          if (!sp.lrow(e)) continue;
          sp.qhq(e, c) += delta == 1.0 ? sp.row(e) : delta * sp.row(e);
        }
      };
      for (int32_t l = 1; l <= kr; ++l) {
        if (v > 0) column(dv.kkst(v, t) + l);
        if (w > 0) column(dv.kkst(w, t) + l);
      }
    }
    if (options.dense_mme) {
      qhq2dense(false, c.dm, sp);
    } else {
      bool redo = false;  // an element outside the pattern is not acted upon here
      qhq2mmm(false, redo, sp);
    }
  }
  deall_recdata(52, 53);
  // The sum holds W'R^-1dW alone. An off-diagonal of dM gathers its two parts from the elements on
  // both sides of the diagonal, but a diagonal element is met once and must be doubled: 1.5
  // accumulated stands for 3 in dM.
  mme::release_block(sp);
  if (!options.dense_mme)
    for (int32_t i = 1; i <= numbers.nsrow; ++i) sp.dia(i) *= 2.0;
}

// Evaluates the quadratic form from one triangle: E takes the diagonal, F the elements below it, G
// the right-hand side. With dense storage it changes the matrix, so it may run once per
// mmm_princ_der1; a second call would double the diagonal again.
void ypy_princ_der1(likectx_t& c, int32_t p) {
  if (options.details) screen() << ff("start YPY_PRINC_DER1") << '\n';
  const auto& s = c.sol.solns;
  const auto& dr = c.sp.xrhs;
  double E = 0.0, F = 0.0, G = 0.0;
  std::vector<double> a, b;
  // The compressed form leaves out the last equation, nsrow; the dense form uses all of them.
  const int32_t n = options.dense_mme ? numbers.nsrow : numbers.nsrow - 1;
  // A right-hand side that is missing or too short counts as zero.
  const auto rhs = [&](int32_t i) { return dr.allocated() && i <= dr.ubound() ? dr(i) : 0.0; };
  if (options.dense_mme) {
    auto& z = c.dm.zhzfull;
    for (int32_t i = 1; i <= n; ++i) z(i, i) *= 2.0;
    for (int32_t i = 1; i <= n; ++i) {
      const double si = s(i);
      if (si == 0.0) continue;
      G += si * rhs(i);
      if (z(i, i) != 0.0) E += si * si * z(i, i);
      double dot = 0.0;
      for (int32_t r = i + 1; r <= n; ++r) {
        const double x = z(r, i);
        if (x != 0.0 && s(r) != 0.0) dot += x * s(r);
      }
      F += si * dot;
    }
  } else {
    const auto& f = c.sp;
    for (int32_t i = 1; i <= n; ++i) {
      const double si = s(i);
      if (si == 0.0) continue;
      G += si * rhs(i);
      if (f.dia(i) != 0.0) E += si * si * f.dia(i);
      double dot = 0.0;
      // Values and row subscripts have separate start pointers. If column i starts at value 10 and
      // subscript 4, shift is -6 and value 10 belongs to subscript 4.
      const int64_t shift = f.ixvec2(i) - f.ixvec1(i);
      for (int64_t e = f.ixvec1(i); e < f.ixvec1(i + 1); ++e) {
        const int32_t r = f.ixsub(shift + e);
        // Leaving the loop, not just skipping the element, relies on row subscripts that ascend
        // within a column.
        if (r >= numbers.nsrow) break;
        const double x = f.xspars(e);
        if (x != 0.0 && s(r) != 0.0) dot += x * s(r);
      }
      F += si * dot;
    }
  }
  const bool enough = options.dense_mme ? numbers.nsrow >= 1 : numbers.nsrow >= 2;
  // F has each off-diagonal pair once, hence the factor 2. For s = (1, 2), dM = (2 3; 3 4) and dr
  // = (1, 1): E = 18, F = 6, G = 3, and the result is 18 + 12 - 6 = 24.
  c.dr.devcc(p) = enough ? E + 2.0 * F - 2.0 * G : 0.0;
}

void mmm_princ_der1(int32_t p, int32_t k, int32_t kk, int32_t kr) {
  likectx_t c = analysis_likectx();
  mmm_princ_der1(c, p, k, kk, kr);
}

void ypy_princ_der1(int32_t p) {
  likectx_t c = analysis_likectx();
  ypy_princ_der1(c, p);
}

}  // namespace tvn
