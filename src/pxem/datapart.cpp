// The data part of the full-rank equations of principal-component models:
// W'R^-1W and W'R^-1y of the records in the full-rank numbering (explicit
// genetic groups by the proportions of the record's animal), without any
// relationship part, from "recoded4.bin" (or its copy in memory), into the
// full-rank store (row lists of px_lnklst, or the strict upper triangle of
// densemme.zhzfull).
//
// Two passes use it. The structure pass of the set-up inserts every element
// the records can reach: the pattern of the design times the pattern of the
// residual inverse that any parameter values give (all records of a subject
// with records of two traits, or with covariances among repeated records,
// are linked; otherwise each record stands alone), so that no later values
// depend on the values at the start. The values pass of every iterate adds
// the values; a value whose element is not in the structure stops the run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/phimat.h"
#include "common/px_lnklst.h"
#include "common/pxempc.h"
#include "common/residualvars.h"
#include "common/sparse.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "covariance/covinv.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "pxem/pxem.h"
#include "recode/recode.h"

namespace tvn {

namespace {

constexpr int full_unit = 55;

// Every record of the current subject can covary with every other for some
// parameter values: records of two traits, covariances among repeated
// records (also by their times) or an effect modelled within the residual.
bool records_linked() {
  const auto& d = datavecs;
  if (residualvars.repeat_set || residualvars.peq_model || options.carry_tvar) return true;
  for (int32_t k = 2; k <= d.nobs; ++k)
    if (d.ynq(k) != d.ynq(1)) return true;
  return false;
}

[[noreturn]] void bad_covariable(int32_t e) {
  errl(1, ff("Full-rank data part: covariable equation", e, " outside 1 ..", numbers.lim1));
  errl(2, ff("   -> subject record codes do not match the numbering"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

[[noreturn]] void bad_equation(int32_t e) {
  errl(1, ff("Full-rank data part: equation", e, " outside 1 ..", pxempc.nsrow2));
  errl(2, ff("   -> the full-rank recoded data do not match the numbering"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

[[noreturn]] void no_place(int32_t i, int32_t j) {
  errl(1, ff("Full-rank data part: element (", i, ",", j, ") is not in the structure"));
  errl(2, ff("   -> the records reach an element the set-up did not find"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// The explicit genetic groups of the animal of a record of trait t:
// fn(place, proportion) for each group, place the position in the subject's
// list of the group's equation for the record's trait (the groups'
// equations follow the subject's own, all coefficients of a group).
template <class F>
void full_groups(int32_t t, F&& fn) {
  const auto& gg = geneticgroups;
  const auto& d = datavecs;
  if (!gg.gengroups || gg.ggphantoms || gg.krndggrp < 1) return;
  const int32_t g0 = gg.krndggrp, L = model.kranno(g0, t);
  if (L <= 0) return;
  const int32_t step = model.kkfit(g0), q = model.iqrun(t, L);
  for (int32_t g = 1; g <= d.ngg1; ++g) fn(d.nr + (g - 1) * step + q, d.genprops(g));
}

// The row of a record: contributions of record k with weight r.
struct rowbuild_t {
  Vec<double>& row;
  bool pattern;
  void add(int32_t p, double v) {
    if (pattern) row(p) = 1.0;
    else row(p) += v;
  }
  // observation, covariables and design positions of record k times r; in
  // random regression the fixed effects take their dd2 whatever its marks
  void record(int32_t k, double r, bool rreg) {
    const auto& d = datavecs;
    const auto& px = pxempc;
    const int32_t t = d.ynq(k), D = design_record(k), lim1 = numbers.lim1;
    add(0, d.yvec(k) * r);
    for (int32_t c = 1; c <= numbers.nfr(t); ++c) {
      const double x = d.xcov(c, D);
      if (x == 0.0) continue;
      const int32_t e = d.icov(c, D);
      if (e < 1 || e > lim1) bad_covariable(e);
      add(e, x * r);
    }
    const int32_t nfxx = numbers.nfxx(t);
    for (int32_t i = 1; i <= px.neff2(t); ++i) {
      const int32_t q = d.ieqnr(i, D);
      if (q < 1) continue;
      if (rreg && i <= nfxx) add(lim1 + q, r * px.dd2(i, k));
      else if (px.l1dd2(i, k)) add(lim1 + q, r);
      else if (px.lldd2(i, k)) add(lim1 + q, px.dd2(i, k) * r);
    }
    full_groups(t, [&](int32_t q, double v) { add(lim1 + q, v * r); });
  }
};

// The row of record N into sparse.row and sparse.lrow; the non-zero
// positions listed in sparse.nzrow(1..nnz).
int32_t get_row2(int32_t N, bool pattern, bool linked, bool rreg) {
  const auto& d = datavecs;
  const auto& dv = ddvecs;
  auto& sp = sparse;
  const int64_t hi = numbers.lim1 + d.nrgg;
  for (int64_t p = 0; p <= hi; ++p) sp.row(p) = 0.0;
  rowbuild_t b{sp.row, pattern};
  if (pattern && !linked) {
    b.record(N, 1.0, rreg);
  } else if (pattern) {
    for (int32_t k = 1; k <= d.nobs; ++k) b.record(k, 1.0, rreg);
  } else if (residualvars.zigdiag && !rreg) {
    b.record(N, zig_ii(dv, N), rreg);
  } else {
    for (int32_t k = 1; k <= d.nobs; ++k)
      if (dv.llzig(k, N)) b.record(k, dv.zig(k, N), rreg);
  }
  int32_t nnz = 0;
  for (int64_t p = 0; p <= hi; ++p) {
    sp.lrow(p) = !(sp.row(p) == 0.0);  // a NaN counts as non-zero
    if (sp.lrow(p)) sp.nzrow(++nnz) = static_cast<int32_t>(p);
  }
  return nnz;
}

// Column j of the block takes the row times coefficient v (the row itself
// when v is 1; the marks in the structure pass).
void add_col(int32_t j, bool one, double v, int32_t nnz, bool pattern) {
  auto& sp = sparse;
  for (int32_t s = 1; s <= nnz; ++s) {
    const int32_t m = sp.nzrow(s);
    if (pattern) sp.qhq(m, j) = 1.0;
    else sp.qhq(m, j) += one ? sp.row(m) : v * sp.row(m);
  }
}

// The subject's block: every record's row times its design coefficients.
void subject_block(bool pattern, bool rreg) {
  const auto& d = datavecs;
  const auto& px = pxempc;
  auto& sp = sparse;
  const int32_t lim1 = numbers.lim1;
  for (int32_t j = 1; j <= d.nrgg; ++j) std::fill(&sp.qhq(0, j), &sp.qhq(0, j) + (lim1 + d.nrgg + 1), 0.0);
  const bool linked = pattern && records_linked();
  for (int32_t N = 1; N <= d.nobs; ++N) {
    const int32_t t = d.ynq(N), K = design_record(N);
    const int32_t nnz = get_row2(N, pattern, linked, rreg);
    if (nnz == 0) continue;
    const int32_t nfxx = numbers.nfxx(t);
    for (int32_t i = 1; i <= px.neff2(t); ++i) {
      const int32_t j = d.ieqnr(i, K);
      if (j < 1) continue;
      if (rreg && i <= nfxx) add_col(j, false, px.dd2(i, N), nnz, pattern);
      else if (px.l1dd2(i, N)) add_col(j, true, 1.0, nnz, pattern);
      else if (px.lldd2(i, N)) add_col(j, false, px.dd2(i, N), nnz, pattern);
    }
    full_groups(t, [&](int32_t j, double v) { add_col(j, false, v, nnz, pattern); });
  }
}

bool residual_fixed_identity() {
  const auto& f = fixparameters;
  return f.fixedrand.allocated() && f.fixedrand(0) && f.fix_ivarno.allocated() &&
         f.fix_ivarno(f.fix_ivarno.lbound(1), 0) < 0 && model.identity.allocated() && model.identity(0);
}

// The design coefficients of a record of trait t in column h: 1 for the
// fixed effects and the mean and for every random effect except one
// modelled within the residual.
void record_design(int32_t t, double* dd) {
  const auto& px = pxempc;
  for (int32_t i = 1; i <= numbers.nfxx(t); ++i) dd[i - 1] = 1.0;
  for (int32_t w = 1; w <= numbers.nrand(t); ++w)
    if (model.covrand(w, t) != "PEQ") dd[px.kkst2(w, t)] = 1.0;
}

void set_marks(Mat<double>& dd, Mat<logical>& ll, Mat<logical>& l1) {
  for (int64_t i = 0; i < dd.size(); ++i) {
    ll.data()[i] = dd.data()[i] != 0.0;
    l1.data()[i] = dd.data()[i] == 1.0;
  }
}

// The design of the current subject from the table of its combination;
// records that are not in trait order get their own.
void get_dvec2_muv() {
  auto& px = pxempc;
  const auto& d = datavecs;
  if (residual_fixed_identity()) {
    screen() << ff("dvec2 for residual fixed & identity") << '\n';
    tvn_notyet();
  }
  const int64_t m = px.dd2.extent(1), ncol = std::min<int64_t>(px.dd2.extent(2), px.dd_all2.extent(2));
  const int32_t c = d.icombi;
  bool in_order = c >= 1 && c <= px.dd_all2.extent(3);
  for (int32_t k = 2; k <= d.nobs && in_order; ++k) in_order = d.ynq(k) >= d.ynq(k - 1);
  if (in_order) {
    std::copy(&px.dd_all2(1, 1, c), &px.dd_all2(1, 1, c) + m * ncol, px.dd2.data());
    std::copy(&px.lldd_all2(1, 1, c), &px.lldd_all2(1, 1, c) + m * ncol, px.lldd2.data());
    std::copy(&px.l1dd_all2(1, 1, c), &px.l1dd_all2(1, 1, c) + m * ncol, px.l1dd2.data());
  } else {
    px.dd2.fill(0.0);
    for (int32_t k = 1; k <= d.nobs; ++k) record_design(d.ynq(k), &px.dd2(1, k));
    set_marks(px.dd2, px.lldd2, px.l1dd2);
  }
  if (options.weighted) scale_obs(0);
}

void get_dvec2_rreg() {
  auto& px = pxempc;
  const auto& d = datavecs;
  px.dd2.fill(0.0);
  for (int32_t k = 1; k <= d.nobs; ++k) {
    const int32_t t = d.ynq(k);
    for (int32_t i = 1; i <= numbers.nfxx(t); ++i) px.dd2(i, k) = 1.0;
    for (int32_t w = 1; w <= numbers.nrand(t); ++w) {
      const int32_t J = model.nranno(w, t);
      if (model.covrand(w, t) == "PEQ" || J < 1) continue;
      const int32_t n = model.ksfit(J, t);
      if (n < 1) continue;
      const int32_t set = model.kkmeta(J);
      const int32_t v = d.imeta(phimat.kkphi(1, set), k);
      for (int32_t c = 1; c <= n; ++c) px.dd2(px.kkst2(w, t) + c, k) = phimat.phi(v, c, set);
    }
  }
  set_marks(px.dd2, px.lldd2, px.l1dd2);
}

// weightedanal.scale2 for the length of a pass, and the weights' log
// determinant of the factorised equations kept.
struct scale2_scope {
  double detwts = weightedanal.detwts;
  scale2_scope() { weightedanal.scale2 = 1; }
  ~scale2_scope() {
    weightedanal.scale2 = 0;
    weightedanal.detwts = detwts;
  }
};

void residual_inverses() {
  bool ifail = false;
  rinverse(estimates.parvec.data(), estimates.nparm, 0, ifail);
  if (ifail) {
    errl(1, ff("Full-rank data part: residual covariances not valid at the current parameters"));
    write_errlines(1, 1, true);
  }
}

}  // namespace

void dvec_combs_muv2() {
  auto& px = pxempc;
  const auto& cb = combinations;
  alloc_resids();
  residual_inverses();
  const int32_t mobs = std::max(numbers.mobs, 1), nc = std::max(cb.ncombi, 1);
  if (!px.dd_all2.allocated() || px.dd_all2.extent(1) != px.meff2 || px.dd_all2.extent(3) != nc)
    alloc_or_stop("alloc dd_all", [&] {
      px.dd_all2.alloc(std::max(px.meff2, 1), mobs, nc);
      px.lldd_all2.alloc(std::max(px.meff2, 1), mobs, nc);
      px.l1dd_all2.alloc(std::max(px.meff2, 1), mobs, nc);
    });
  px.dd_all2.fill(0.0);
  for (int32_t c = 1; c <= cb.ncombi; ++c) {
    int32_t h = 0;
    for (int32_t t = 1; t <= numbers.nq; ++t) {
      const int32_t K = cb.nqcombi(t, c);
      for (int32_t r = 1; r <= K && h < mobs; ++r) record_design(t, &px.dd_all2(1, ++h, c));
    }
  }
  for (int64_t i = 0; i < px.dd_all2.size(); ++i) {
    px.lldd_all2.data()[i] = px.dd_all2.data()[i] != 0.0;
    px.l1dd_all2.data()[i] = px.dd_all2.data()[i] == 1.0;
  }
}

void qhq2lnk(bool ladd, bool lcomp) {
  const auto& d = datavecs;
  const auto& sp = sparse;
  auto& L = px_lnklst;
  auto& dm = densemme;
  const int32_t lim1 = numbers.lim1, n2 = pxempc.nsrow2;
  const bool dense = L.dense_mme2;
  if (dense && !ladd) return;
  const auto put = [&](int32_t a, int32_t b, double v) {
    if (dense) {
      if (a == b) L.zdia(a) += v;
      else dm.zhzfull(std::min(a, b), std::max(a, b)) += v;
      return;
    }
    if (a == b) {
      if (ladd) L.zdia(a) += v;
      return;
    }
    const int64_t q = lnkloc(a, b, lcomp, L);
    if (q == 0) no_place(a, b);
    if (ladd) L.zhz(q) += v;
  };
  for (int32_t j = 1; j <= d.nrgg; ++j) {
    const int32_t e = d.jvec(j);
    if (e < 1) continue;
    if (e > n2) bad_equation(e);
    if (ladd) L.zrhs(e) += sp.qhq(0, j);
    for (int32_t c = 1; c <= lim1; ++c) {
      const double v = sp.qhq(c, j);
      if (v != 0.0) put(e, c, v);
    }
    for (int32_t jj = 1; jj <= d.nrgg; ++jj) {
      const int32_t f = d.jvec(jj);
      const double v = sp.qhq(lim1 + jj, j);
      if (f == 0 || f > e || v == 0.0) continue;
      put(e, f, v);
    }
  }
}

void px_data_muv(bool ladd, bool lcomp) {
  const auto& d = datavecs;
  datavecs.icombi = 1;
  dvec_combs_muv2();
  if (numbers.nsubject < 1) return;
  scale2_scope scope;
  for (int32_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, full_unit, full_unit);
    if (d.nobs > ddvecs.zig.extent(1)) size_zig(d.nobs, s);
    int32_t status = 0;
    get_rinv_muv(0, d.icombi, d.nobs, status);
    if (status == 2) {
      errl(1, ff("Full-rank data part: residual covariance matrix of subject", s, " not positive definite"));
      write_errlines(1, 1, true);
    }
    get_dvec2_muv();
    subject_block(!ladd, false);
    qhq2lnk(ladd, lcomp);
  }
}

void px_data_rreg(bool ladd, bool lcomp) {
  auto& rv = residualvars;
  const auto& d = datavecs;
  if (!rv.eevec.allocated()) {
    const int32_t nq = numbers.nq, T = std::max(model.rr_resteps, 1), P = std::max(estimates.nrparm, 1);
    alloc_or_stop("all eevec", [&] {
      rv.eevec.alloc(nq * (nq + 1) / 2, T);
      rv.detres.alloc(1);
      rv.qqemat.alloc(nq, nq, P, T);
      rv.varvecres.alloc(P);
    });
  }
  if (!rv.detres.allocated()) alloc_or_stop("all eevec", [&] { rv.detres.alloc(1); });
  rv.detres.fill(0.0);
  residual_inverses();
  datavecs.ynq.fill(1);
  if (numbers.nsubject < 1) return;
  scale2_scope scope;
  for (int32_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, full_unit, full_unit);
    if (d.nobs > ddvecs.zig.extent(1)) size_zig(d.nobs, s);
    bool nodep = false;
    get_rinv_rreg(s, 0, false, true, false, nodep);
    get_dvec2_rreg();
    if (options.weighted) scale_obs(0, s);
    subject_block(!ladd, true);
    qhq2lnk(ladd, lcomp);
  }
}

void px_mmm_data(bool ladd, bool lcomp) {
  auto& L = px_lnklst;
  const int32_t n = pxempc.nsrow2;
  if (ladd) {
    L.zdia.fill(0.0);
    L.zrhs.fill(0.0);
    if (L.dense_mme2) {
      auto& z = densemme.zhzfull;
      for (int32_t j = 2; j <= n; ++j)
        for (int32_t i = 1; i < j; ++i) z(i, j) = 0.0;
    } else if (L.zhz.allocated()) {
      L.zhz.fill(0.0);
    }
  }
  const int32_t type = model.anal_type;
  if (type < 1 || type > 4) stop_tag("error mmm_data_px");
  alloc_qhq(pxempc.maxnr2);
  setup_recdata(full_unit, full_unit, pxempc.meff2, pxempc.maxnr2, filenames.recdatfil4);
  if (type <= 2) px_data_muv(ladd, lcomp);
  else px_data_rreg(ladd, lcomp);
  sparse.qhq.clear();
  sparse.row.clear();
  sparse.lrow.clear();
  deall_recdata(full_unit, full_unit);
}

}  // namespace tvn
