// Builders for the tests of the record kernels of the mixed model equations:
// a small model (traits, fixed effects, covariables, random effects and
// their covariance matrices), the residual matrices, one hand-made subject
// as the recoded-data reader would load it, one pass of that subject
// through the kernels, and the dense W'R^-1W of an explicit design that the
// subject block must equal.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"
#include "mme/mme.h"
#include "recode/recode.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test {

// Inverse of the relationship matrix of animals 1..n from their sires and
// dams (0 unknown), (I - P)' D^-1 (I - P): P one half for each known parent,
// D the Mendelian sampling variances (nobody inbred).
inline Dense pedigree_ainv(const std::vector<std::pair<int32_t, int32_t>>& ped) {
  const int n = static_cast<int>(ped.size());
  Dense T = Dense::identity(n), Dinv(n);
  for (int i = 1; i <= n; ++i) {
    int known = 0;
    for (int32_t p : {ped[static_cast<size_t>(i - 1)].first, ped[static_cast<size_t>(i - 1)].second})
      if (p > 0) {
        T(i, p) -= 0.5;
        ++known;
      }
    Dinv(i, i) = 1.0 / (1.0 - 0.25 * known);
  }
  return transpose(T) * Dinv * T;
}

// One record of a subject: trait, observation, the positions in the
// subject's equation list of its design columns 1.. (0: no equation), its
// covariable coefficients as (equation, value), and in random regression
// its level of the control variable.
struct MmeRec {
  int32_t t = 1;
  double y = 0.0;
  std::vector<int32_t> pos;
  std::vector<std::pair<int32_t, double>> cov;
  int32_t level = 1;
};

class MmeTest : public TvnTest {
 protected:
  using Rec = MmeRec;

  // ---------------------------------------------------------------- model
  // nq traits, krand covariance matrices of random effects (largest order
  // mfit), up to mrand random effects per trait, lim1 covariable equations.
  void traits(int32_t nq, int32_t krand, int32_t mrand, int32_t mfit, int32_t lim1) {
    auto& n = numbers;
    n.nq = nq;
    n.krand = krand;
    n.mrand = mrand;
    n.mfit = std::max(mfit, nq);
    n.lim1 = lim1;
    n.mreg = std::max(lim1, 1);
    for (auto* v : {&n.nfix, &n.nfxx, &n.nfr, &n.nrand, &n.neff}) {
      v->alloc(nq);
      v->fill(0);
    }
    auto& m = model;
    m.anal_type = options.randreg ? (nq > 1 ? 4 : 3) : (nq > 1 ? 2 : 1);
    m.kkfit.alloc_b(Bounds{0, krand});
    m.krfit.alloc_b(Bounds{0, krand});
    m.kkfit(0) = m.krfit(0) = nq;
    m.nnq.alloc(std::max(krand, 1));
    m.kovrnd.alloc(std::max(krand, 1));
    m.kovrnd.fill("NRM");
    m.diagonal.alloc_b(Bounds{0, krand});
    m.identity.alloc_b(Bounds{0, krand});
    m.ksigam.alloc(std::max(krand, 1) + 2);
    m.kranno.alloc(std::max(krand, 1), nq);
    m.ksfit.alloc(std::max(krand, 1), nq);
    m.kkmeta.alloc_b(Bounds{0, krand});
    m.mean.alloc(nq);
    const int32_t mr = std::max(mrand, 1);
    for (auto* a : {&m.nranno, &m.nranno2, &m.add_sigam, &m.kzfit}) {
      a->alloc(mr, nq);
      a->fill(0);
    }
    m.mark_sigam.alloc(mr, nq);
    m.mark_sigam.fill(-1);
    m.covrand.alloc(mr, nq);
    m.covrand.fill("NRM");
    m.random.alloc(mr, nq);
    m.iqrun.alloc(nq, mr);
    width_.assign(static_cast<size_t>(mr * nq), 0);
    mmequations.cv_minus = 0;
  }
  // The same for random regression on one control variable.
  void rreg_traits(int32_t nq, int32_t krand, int32_t mrand, int32_t mfit, int32_t lim1) {
    options.randreg = true;
    traits(nq, krand, mrand, mfit, lim1);
    numbers.mmeta = 1;
  }
  // One trait with a fixed effect, a covariable and the regression of one
  // random effect on nfun basis functions of one control variable.
  void rreg_one_trait(int32_t nfun) {
    rreg_traits(1, 1, 1, nfun, 1);
    fixed(1, 1);
    covariables(1, 1);
    matrix(1, nfun, nfun);
    random(1, 1, 1, 1, nfun);
    model.ksfit(1, 1) = nfun;
    model.kkmeta(0) = model.kkmeta(1) = 1;
  }
  void fixed(int32_t t, int32_t nfix, bool mean = false) {
    numbers.nfix(t) = nfix;
    numbers.nfxx(t) = nfix + (mean ? 1 : 0);
    model.mean(t) = mean;
  }
  void covariables(int32_t t, int32_t n) { numbers.nfr(t) = n; }
  // Covariance matrix m of order `order` with `rank` equations per level.
  void matrix(int32_t m, int32_t order, int32_t rank) {
    model.kkfit(m) = order;
    model.krfit(m) = rank;
  }
  // Random effect j of trait t with matrix m, trait row q in it, `width`
  // design columns.
  void random(int32_t t, int32_t j, int32_t m, int32_t q, int32_t width = 1,
              const std::string& code = "NRM", const std::string& name = "animal") {
    numbers.nrand(t) = std::max(numbers.nrand(t), j);
    model.nranno(j, t) = m;
    model.covrand(j, t) = code;
    model.random(j, t) = name;
    model.iqrun(t, j) = q;
    if (m >= 1) {
      model.kranno(m, t) = j;
      model.nnq(m) += 1;
    }
    width_[static_cast<size_t>((t - 1) * std::max(numbers.mrand, 1) + j - 1)] = width;
  }
  // Sizes, design positions (dpositions), the subject arrays, the block and
  // the accumulators; equations ahead of the covariables none, the new
  // number of an equation its old one.
  void finish_model(int32_t mobs, int32_t maxnr) {
    auto& n = numbers;
    for (int32_t t = 1; t <= n.nq; ++t) {
      int32_t w = n.nfxx(t);
      for (int32_t j = 1; j <= n.nrand(t); ++j) w += width_[static_cast<size_t>((t - 1) * std::max(n.mrand, 1) + j - 1)];
      n.neff(t) = w;
    }
    n.mobs = mobs;
    n.mobx = mobs;
    n.maxnr = maxnr;
    const bool groups = geneticgroups.gengroups && !geneticgroups.ggphantoms;
    n.maxnrgg = maxnr + (groups ? n.nq * geneticgroups.maxngg1 : 0);
    dpositions();
    auto& d = datavecs;
    d.ynq.alloc(mobs);
    d.yvec.alloc(mobs);
    d.xcov.alloc(n.mreg, mobs);
    d.icov.alloc(n.mreg, mobs);
    d.ieqnr.alloc(std::max(n.meff, 1), mobs);
    d.iraand.alloc(std::max(n.mrand, 1), mobs);
    d.imeta.alloc(std::max(n.mmeta, 1), mobs);
    d.igroup.alloc(mobs);
    d.jvec.alloc(std::max(n.maxnrgg, 1));
    d.genprops.alloc(std::max(geneticgroups.maxngg1, 1));
    d.ieqgen.alloc(std::max(geneticgroups.maxngg1, 1));
    alloc_qhq(n.maxnrgg);
    n.nsrow = 100;
    n.ndimrow = static_cast<int32_t>(sparse.row.ubound());
    sparse.dia.alloc(n.nsrow);
    sparse.xrhs.alloc(n.nsrow - 1);
    sparse.xhx.alloc(std::max(n.lim1, 1), std::max(n.lim1, 1));
    orders.ieqnew.alloc(n.nsrow - 1);
    for (int32_t e = 1; e < n.nsrow; ++e) orders.ieqnew(e) = e;
    randomvars.sigs.alloc(n.mfit, n.mfit, std::max(n.krand, 1));
  }

  // Random regression: residual variances by steps, the step of each level
  // of the control variable (levels 1..).
  void steps_of_levels(const std::vector<int32_t>& steps) {
    model.rr_resvar = "HET";
    model.me_runno.alloc(static_cast<int64_t>(steps.size()));
    model.rr_resteps = 1;
    for (size_t v = 0; v < steps.size(); ++v) {
      model.me_runno(static_cast<int32_t>(v + 1)) = steps[v];
      model.rr_resteps = std::max(model.rr_resteps, steps[v]);
    }
  }

  // Basis functions of the random-regression effects on one control
  // variable: phi(v, i) the value of function i at level v.
  static void basis_values(const Dense& phi) {
    const int32_t nv = phi.rows(), ni = phi.cols();
    phimat.kkphi.alloc(4, 1);
    phimat.kkphi(1, 1) = 1;
    phimat.phi.alloc(nv, ni, 1);
    phimat.llphi.alloc(nv, ni, 1);
    for (int32_t v = 1; v <= nv; ++v)
      for (int32_t i = 1; i <= ni; ++i) {
        phimat.phi(v, i, 1) = phi(v, i);
        phimat.llphi(v, i, 1) = phi(v, i) != 0.0;
      }
  }

  // ------------------------------------------------------------ residuals
  // Residual matrix of the traits and the matrix shared by repeated records;
  // subjects' inverses computed record by record (nothing stored).
  void residuals(const Dense& se, const Dense& sr = {}) {
    const int32_t nq = numbers.nq;
    auto& rv = residualvars;
    rv.sige.alloc(nq, nq);
    rv.sigr.alloc(nq, nq);
    for (int32_t i = 1; i <= nq; ++i)
      for (int32_t j = 1; j <= nq; ++j) {
        rv.sige(i, j) = se(i, j);
        rv.sigr(i, j) = sr.empty() ? 0.0 : sr(i, j);
      }
    rv.detres.alloc(std::max(parameters.maxcombi, 1));
    numbers.mobx = 0;
  }

  // -------------------------------------------------------------- subject
  // The subject's records (sorted by trait), nr equations of its effects;
  // its combination is added to the list.
  void subject(const std::vector<Rec>& recs, int32_t nr) {
    auto& d = datavecs;
    d.nobs = d.kobs = static_cast<int32_t>(recs.size());
    d.nr = d.nrgg = nr;
    d.ieqnr.fill(0);
    d.xcov.fill(0.0);
    d.icov.fill(0);
    std::vector<int32_t> counts(static_cast<size_t>(numbers.nq), 0);
    for (int32_t r = 1; r <= d.nobs; ++r) {
      const Rec& x = recs[static_cast<size_t>(r - 1)];
      d.ynq(r) = x.t;
      d.yvec(r) = x.y;
      d.imeta(1, r) = x.level;
      for (size_t i = 0; i < x.pos.size(); ++i) d.ieqnr(static_cast<int32_t>(i + 1), r) = x.pos[i];
      for (size_t c = 0; c < x.cov.size(); ++c) {
        d.icov(static_cast<int32_t>(c + 1), r) = x.cov[c].first;
        d.xcov(static_cast<int32_t>(c + 1), r) = x.cov[c].second;
      }
      ++counts[static_cast<size_t>(x.t - 1)];
    }
    for (int32_t p = 1; p <= nr; ++p) d.jvec(p) = p;
    auto& c = combinations;
    if (!c.nqcombi.allocated()) c.nqcombi.alloc(numbers.nq, 20);
    const int32_t h = ++c.ncombi;
    for (int32_t t = 1; t <= numbers.nq; ++t) c.nqcombi(t, h) = counts[static_cast<size_t>(t - 1)];
    d.icombi = h;
  }
  // Explicit genetic groups of the subject's animal, proportions per group.
  void groups_of_subject(const std::vector<double>& props) {
    auto& d = datavecs;
    d.ngg1 = static_cast<int32_t>(props.size());
    for (int32_t g = 1; g <= d.ngg1; ++g) d.genprops(g) = props[static_cast<size_t>(g - 1)];
    d.nrgg = d.nr + d.ngg1 * model.krfit(geneticgroups.krndggrp);
    for (int32_t p = d.nr + 1; p <= d.nrgg; ++p) d.jvec(p) = p;
  }

  // The leading block of dv.zig of the current subject (its diagonal alone
  // when it is held so).
  static Dense zig_block() {
    const int32_t n = datavecs.nobs;
    return Dense::of(n, n, [](int i, int j) { return zig_at(ddvecs, i, j); });
  }

  // ------------------------------------------------------------- the pass
  void clear_accumulators() {
    sparse.qhq.fill(0.0);
    sparse.dia.fill(0.0);
    sparse.xrhs.fill(0.0);
    sparse.xhx.fill(0.0);
  }
  // Multivariate analyses: residual inverse, incidences, rows into the block.
  void pass_muv() {
    dvec_combs_muv(options.principal);
    int32_t status = 9;
    get_rinv_muv(0, datavecs.icombi, datavecs.nobs, status);
    ASSERT_EQ(status, 0);
    get_dvec_muv(0, datavecs.icombi);
    rows(false);
  }
  // Random regression analyses.
  void pass_rreg() {
    bool nodep = true;
    get_rinv_rreg(1, 0, false, true, false, nodep);
    EXPECT_FALSE(nodep);
    get_dvec_rreg(options.principal);
    rows(true);
  }
  void rows(bool rreg) {
    clear_accumulators();
    for (int32_t k = 1; k <= datavecs.nobs; ++k) {
      const int32_t t = datavecs.ynq(k);
      if (rreg) get_row_rreg(k, t, sparse.row, sparse.lrow);
      else get_row(k, t, sparse.row, sparse.lrow);
      row2qhq(k, t, sparse.row, sparse.lrow);
    }
  }

  // ---------------------------------------------------------------- check
  // The block, y'R^-1y, the covariable block and right-hand sides against
  // A = W'R^-1W of the explicit design W (records x (1 + lim1 + nrgg)).
  void expect_block(const Dense& W, const Dense& R) {
    const Dense A = transpose(W) * gauss_jordan_inverse(R) * W;
    const int32_t lim1 = numbers.lim1, nrgg = datavecs.nrgg;
    ASSERT_EQ(A.rows(), 1 + lim1 + nrgg);
    double scale = 0;
    for (double v : A.data()) scale = std::max(scale, std::fabs(v));
    // A(1 + m, 1 + c): m, c = 0 the observations, then the equations
    const auto a = [&](int32_t m, int32_t c) { return A(m + 1, c + 1); };
    double worst = 0;
    for (int32_t p = 1; p <= nrgg; ++p)
      for (int32_t m = 0; m <= lim1 + nrgg; ++m) {
        const double want = a(m, lim1 + p);
        worst = std::max(worst, std::fabs(sparse.qhq(m, p) - want));
        EXPECT_NEAR(sparse.qhq(m, p), want, 1e-9 * (1 + scale)) << "block row " << m << " column " << p;
      }
    EXPECT_NEAR(sparse.dia(numbers.nsrow), a(0, 0), 1e-9 * (1 + scale)) << "y'R^-1y";
    for (int32_t dcol = 1; dcol <= lim1; ++dcol) {
      EXPECT_NEAR(sparse.xrhs(dcol), a(0, dcol), 1e-9 * (1 + scale)) << "xrhs " << dcol;
      for (int32_t m = 1; m <= dcol; ++m)
        EXPECT_NEAR(sparse.xhx(m, dcol), a(m, dcol), 1e-9 * (1 + scale)) << "xhx " << m << "," << dcol;
    }
    EXPECT_LT(roundings(worst, scale, A.rows()), 1e3);
  }

  std::vector<int32_t> width_;
};

}  // namespace tvn::test
