// A single-trait animal model (a herd effect, the animal with its pedigree)
// set up for the EM iterates as an analysis leaves it: recoded data on file,
// equations, the relationship inverse in core with its Mendelian-sampling
// weights, the parameter vector from the starting matrices. Each evaluation
// of the bound likelihood returns -2 log L of the dense REML of the same
// model, forms the covariance inverses (residual derivative products
// included), builds the dense mixed model matrix and factorises it, so that
// the EM step finds the factor and the right-hand side where the likelihood
// stage leaves them.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/extlibs.h"
#include "common/packed.h"
#include "common/records.h"
#include "covariance/covariance.h"
#include "covariance/covinv.h"
#include "covariance/param.h"
#include "estimation/likefns.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"
#include "estimation/dense_bind.h"
#include "support/dense_reml.h"
#include "support/mme_build_fixture.h"
#include "support/xorshift.h"

namespace tvn::test {

class EmFixture : public MmeBuildTest {
 protected:
  int32_t nherd = 2, nanim = 0;
  std::vector<int> sire, dam;
  dense_model dm;
  dense_reml_t last;
  int evaluations = 0;
  std::vector<double> trace;  // log L of every evaluation with the factor kept

  struct rec {
    int32_t level, herd;
    double y;
  };

  // Animals 1..na: 12 founders, then offspring of two generations with
  // random parents of the generations before; records on every animal from
  // `first` on, simulated from s2a and s2e around herd means 10 and 14;
  // starting values r0 (residual) and g0 (animal).
  void make(int32_t na, int32_t first, double s2a, double s2e, double r0, double g0) {
    const Dense a = random_pedigree(na);
    // breeding values by the pedigree recursion, Mendelian sampling from d_i
    std::vector<double> u(na);
    for (int i = 0; i < na; ++i) {
      const int s = sire[i] - 1, d = dam[i] - 1;
      const double di = 1.0 / dinv_[i];
      u[i] = (s >= 0 ? 0.5 * u[s] : 0.0) + (d >= 0 ? 0.5 * u[d] : 0.0) + std::sqrt(di * s2a) * gauss();
    }
    std::vector<rec> recs;
    for (int32_t an = first; an <= na; ++an) {
      const int32_t h = 1 + an % 2;
      recs.push_back({an, h, (h == 1 ? 10.0 : 14.0) + u[an - 1] + std::sqrt(s2e) * gauss()});
    }
    setup_model(na, 2, recs, a, "NRM", r0, g0);
  }

  // The balanced one-way model y_ij = mu + a_i + e_ij (a groups of n, the
  // group effect with an identity structure) with the values y.
  void make_oneway(int32_t groups, int32_t n, const std::vector<double>& y, double r0, double g0) {
    std::vector<rec> recs;
    for (int32_t g = 1; g <= groups; ++g)
      for (int32_t j = 1; j <= n; ++j) recs.push_back({g, 1, y[static_cast<size_t>((g - 1) * n + j - 1)]});
    Dense a(groups, groups);
    for (int32_t g = 0; g < groups; ++g) a(g + 1, g + 1) = 1;
    setup_model(groups, 1, recs, a, "IDE", r0, g0);
  }

  // Two traits on animals 1..na of the same kind of pedigree: trait 1 not
  // recorded on every 7th animal, trait 2 on every 4th; herds per trait;
  // starting matrices r0 and g0 (upper triangles).
  void make_two_traits(int32_t na, int32_t first, const std::vector<double>& r0, const std::vector<double>& g0) {
    const Dense a = random_pedigree(na);
    // G = [4 1.5; 1.5 3], R = [6 2; 2 5] by their Cholesky factors
    const double g11 = 2.0, g21 = 0.75, g22 = std::sqrt(3.0 - 0.5625);
    const double r11 = std::sqrt(6.0), r21 = 2.0 / r11, r22 = std::sqrt(5.0 - r21 * r21);
    std::vector<double> u1(na), u2(na);
    for (int i = 0; i < na; ++i) {
      const int s = sire[i] - 1, d = dam[i] - 1;
      const double di = 1.0 / dinv_[i];
      const double z1 = gauss(), z2 = gauss(), f = std::sqrt(di);
      u1[i] = (s >= 0 ? 0.5 * u1[s] : 0.0) + (d >= 0 ? 0.5 * u1[d] : 0.0) + f * g11 * z1;
      u2[i] = (s >= 0 ? 0.5 * u2[s] : 0.0) + (d >= 0 ? 0.5 * u2[d] : 0.0) + f * (g21 * z1 + g22 * z2);
    }
    nanim = na;
    nherd = 2;
    traits(2, 1, 1, 2, 0);
    for (int32_t t = 1; t <= 2; ++t) {
      fixed(t, 1);
      random(t, 1, 1, t, 1, "NRM", "animal");
    }
    matrix(1, 2, 2);
    finish_model(2, 4);
    residuals({{r0[0], r0[1]}, {r0[1], r0[2]}});
    numbers.mobx = 2;
    const int32_t neq = 4 + 2 * na;
    std::vector<int32_t> new_of(neq);
    for (int32_t e = 1; e <= neq; ++e) new_of[e - 1] = e;
    equations(new_of);
    numbers.nsrow = neq;
    effect_arrays(1);
    effect_levels(1, na, 4);
    levels.fx_nlev.alloc(1, 2);
    levels.fx_nlev.fill(2);
    mudmap.fx_start.alloc(1, 2);
    mudmap.fx_start(1, 1) = 0;
    mudmap.fx_start(1, 2) = 2;
    numbers.ncov.alloc(2);
    numbers.ncov.fill(0);
    std::vector<std::vector<HandRec>> subjects;
    struct r2 {
      int32_t an, t, h;
      double y;
    };
    std::vector<r2> recs;
    for (int32_t an = first; an <= na; ++an) {
      const int32_t h = 1 + an % 2;
      const double z1 = gauss(), z2 = gauss();
      const double e1 = r11 * z1, e2 = r21 * z1 + r22 * z2;
      std::vector<HandRec> sub;
      if (an % 7 != 0) {
        recs.push_back({an, 1, h, (h == 1 ? 10.0 : 14.0) + u1[an - 1] + e1});
        sub.push_back(HandRec{1, recs.back().y, {h, 4 + 2 * (an - 1) + 1}, 0, 0.0, 1, {}});
      }
      if (an % 4 != 0) {
        recs.push_back({an, 2, h, (h == 1 ? 20.0 : 17.0) + u2[an - 1] + e2});
        sub.push_back(HandRec{2, recs.back().y, {2 + h, 4 + 2 * (an - 1) + 2}, 0, 0.0, 1, {}});
      }
      if (!sub.empty()) subjects.push_back(sub);
    }
    const int32_t nrec = static_cast<int32_t>(recs.size()), nsub = static_cast<int32_t>(subjects.size());
    combinations.nqcombi.alloc(2, nsub);
    combinations.nncombi.alloc(nsub);
    combinations.nncombi.fill(1);
    dm = dense_model{};
    dm.q = 2;
    dm.x = Dense(nrec, 4);
    dense_effect ani;
    ani.a = a;
    ani.t = 2;
    ani.z = Dense(nrec, 2 * na);
    for (int32_t row = 0; row < nrec; ++row) {
      const r2& r = recs[static_cast<size_t>(row)];
      dm.y.push_back(r.y);
      dm.subject.push_back(r.an);
      dm.trait.push_back(r.t);
      dm.x(row + 1, 2 * (r.t - 1) + r.h) = 1;
      ani.z(row + 1, 2 * (r.an - 1) + r.t) = 1;
    }
    dm.effects.push_back(ani);
    write_subjects(subjects, {{r0[0], r0[1]}, {r0[1], r0[2]}});
    pedigree_inverse(na);
    model.cov.alloc_b(Bounds{1, 40}, Bounds{0, 1});
    for (int32_t p = 1; p <= 3; ++p) {
      model.cov(p, 0) = r0[static_cast<size_t>(p - 1)];
      model.cov(p, 1) = g0[static_cast<size_t>(p - 1)];
    }
    numbers.mxobs.alloc(2);
    numbers.mxobs.fill(1);
    combinations.pairs.alloc(2, 2);
    combinations.pairs.fill(nsub);
    parameters_and_storage();
  }

  // Animals 1..na from the fixed seed (the same pedigree on every call): 12
  // founders, then offspring of random parents of the generations before;
  // the relationship matrix, and the inverse Mendelian-sampling variances in
  // dinv_.
  Dense random_pedigree(int32_t na) {
    rng_ = xorshift(0x9E3779B97F4A7C15ULL);
    sire.assign(na, 0);
    dam.assign(na, 0);
    for (int i = 13; i <= na; ++i) {
      const int top = i <= 40 ? 12 : 40;
      sire[i - 1] = 1 + static_cast<int>(uni() * top);
      do dam[i - 1] = 1 + static_cast<int>(uni() * top);
      while (dam[i - 1] == sire[i - 1]);
    }
    const Dense a = dense_nrm(sire, dam);
    dinv_.assign(na, 0.0);
    for (int i = 0; i < na; ++i) {
      const int s = sire[i] - 1, d = dam[i] - 1;
      double di = 1.0;
      if (s >= 0 && d >= 0) di = 1 - 0.25 * (a(s + 1, s + 1) + a(d + 1, d + 1));
      else if (s >= 0) di = 1 - 0.25 * a(s + 1, s + 1);
      dinv_[i] = 1.0 / di;
    }
    return a;
  }

  double uni() { return rng_.uni(); }
  double gauss() { return rng_.gauss(); }

  // One record per subject; equations: the herds, then the levels.
  void setup_model(int32_t na, int32_t nh, const std::vector<rec>& recs, const Dense& a,
                   const std::string& kov, double r0, double g0) {
    nanim = na;
    nherd = nh;
    traits(1, 1, 1, 1, 0);
    fixed(1, 1);
    matrix(1, 1, 1);
    random(1, 1, 1, 1, 1, kov, "animal");
    model.kovrnd(1) = kov;
    finish_model(1, 2);
    residuals({{r0}});
    numbers.mobx = 1;
    const int32_t neq = nherd + na;
    std::vector<int32_t> new_of(neq);
    for (int32_t e = 1; e <= neq; ++e) new_of[e - 1] = e;
    equations(new_of);
    // dense storage: the equations only; sparse: the right-hand side last
    numbers.nsrow = sparse_mode ? neq + 1 : neq;
    effect_arrays(1);
    effect_levels(1, na, nherd);
    levels.fx_nlev.alloc(1, 1);
    levels.fx_nlev(1, 1) = nherd;
    mudmap.fx_start.alloc(1, 1);
    mudmap.fx_start(1, 1) = 0;
    numbers.ncov.alloc(1);
    numbers.ncov.fill(0);
    const int32_t nrec = static_cast<int32_t>(recs.size());
    combinations.nqcombi.alloc(1, nrec);
    combinations.nncombi.alloc(nrec);
    combinations.nncombi.fill(1);
    std::vector<std::vector<HandRec>> subjects;
    dm = dense_model{};
    dm.q = 1;
    dm.x = Dense(nrec, nherd);
    dense_effect ani;
    ani.a = a;
    ani.z = Dense(nrec, na);
    for (int32_t row = 0; row < nrec; ++row) {
      const rec& r = recs[static_cast<size_t>(row)];
      subjects.push_back({HandRec{1, r.y, {r.herd, nherd + r.level}, 0, 0.0, 1, {}}});
      dm.y.push_back(r.y);
      dm.subject.push_back(row + 1);
      dm.trait.push_back(1);
      dm.x(row + 1, r.herd) = 1;
      ani.z(row + 1, r.level) = 1;
    }
    dm.effects.push_back(ani);
    write_subjects(subjects, {{r0}});
    if (kov == "NRM") pedigree_inverse(na);
    // the parameter vector from the starting matrices
    model.cov.alloc_b(Bounds{1, 40}, Bounds{0, 1});
    model.cov(1, 0) = r0;
    model.cov(1, 1) = g0;
    numbers.mxobs.alloc(1);
    numbers.mxobs.fill(1);
    combinations.pairs.alloc(1, 1);
    combinations.pairs.fill(nrec);
    parameters_and_storage();
  }

  // Pedigree (jdwec, kdwec) and the relationship inverse (I - P)' D^-1
  // (I - P) in core with its Mendelian-sampling weights.
  void pedigree_inverse(int32_t na) {
    auto& pl = pedigreelist;
    pl.jdwec.alloc(na, 1);
    pl.kdwec.alloc(na, 1);
    Dense T = Dense::identity(na), Dinv(na);
    for (int32_t i = 1; i <= na; ++i) {
      pl.jdwec(i, 1) = sire[i - 1];
      pl.kdwec(i, 1) = dam[i - 1];
      if (sire[i - 1] > 0) T(i, sire[i - 1]) -= 0.5;
      if (dam[i - 1] > 0) T(i, dam[i - 1]) -= 0.5;
      Dinv(i, i) = dinv_[i - 1];
    }
    ainv_ = transpose(T) * Dinv * T;
    geninverse.nrmcore(1) = true;
    nrm_incore(1, ainv_);
    nnrminverse.cor_nrmdia.alloc(na, 1);
    for (int32_t i = 1; i <= na; ++i) nnrminverse.cor_nrmdia(i, 1) = dinv_[i - 1];
  }

  // The parameter vector from the starting matrices in model.cov, the
  // storage of the equations and the likelihood bound.
  void parameters_and_storage() {
    model.diagon1.alloc_b(Bounds{0, 1});
    model.krandom.alloc_b(Bounds{0, 1});
    estimates.logdiagonals.alloc_b(Bounds{0, 1});
    estimates.change2logs.alloc_b(Bounds{0, 1});
    options.aireml = false;
    options.dense_mme = !sparse_mode;
    options.batchrun = true;
    covs2parvec(true);
    if (sparse_mode) {
      full_pattern(sparse, numbers.nsrow);
      if (options.supernode) count_nodes(sparse, numbers.nsrow);
      solutions.solns.alloc_b(Bounds{0, numbers.nsrow});
    } else {
      dense_storage("dpotrf");
    }
    pxempc.nsrow2 = numbers.nsrow;
    bind();
  }

  // The covariance matrices (1 x 1 here) at the parameter vector x.
  std::vector<std::vector<double>> covs_of(double* x, bool& invalid) {
    std::vector<std::vector<double>> covs;
    const int32_t m = numbers.mfit;
    int32_t ipos = 0;
    estimates.mestep = 1;
    for (int32_t k = 0; k <= numbers.krand; ++k) {
      if (k == 1) ipos = estimates.nrparm;
      std::vector<double> c(static_cast<size_t>(m) * m, 0.0);
      bool bad = false;
      parvec2covs(x, k, ipos, m, c.data(), bad);
      invalid = invalid || bad;
      const auto& f = estimates.para_form(k);
      if (k == 0) {
        chol2resvar(m, c.data());
      } else if (f == "Variance" || f == "Cholesky") {
        const std::vector<double> l = c;
        for (int32_t i = 0; i < m; ++i)
          for (int32_t j = 0; j < m; ++j) {
            double z = 0;
            for (int32_t t = 0; t < m; ++t) z += l[static_cast<size_t>(t) * m + i] * l[static_cast<size_t>(t) * m + j];
            c[static_cast<size_t>(j) * m + i] = z;
          }
      }
      std::vector<double> u;
      const int32_t q = model.kkfit(k);
      for (int32_t i = 0; i < q; ++i) {
        if (c[static_cast<size_t>(i) * m + i] <= 0) invalid = true;
        for (int32_t j = i; j < q; ++j) u.push_back(c[static_cast<size_t>(j) * m + i]);
      }
      covs.push_back(u);
    }
    return covs;
  }

  void bind() {
    start_clocks();
    likefns.loglike = [this](double* x, int32_t n, double& m2, double& l, int32_t iopt) {
      ++likelihoods.lcall;
      likelihoods.improved = false;
      m2 = 1e36;
      l = -1e36;
      bool invalid = false;
      const auto covs = covs_of(x, invalid);
      if (invalid) return;
      const dense_reml_t res = dense_reml(dm, covs);
      if (!res.valid) return;
      ++evaluations;
      m2 = res.m2logl;
      l = -0.5 * m2;
      if (iopt != 0) {
        last = res;
        factorise(x, n);
        trace.push_back(l);
      }
      keep_if_best(l, x, n);
    };
    likefns.derivatives = [this] { put_gradient(last); };
    likefns.average_info = [this](int32_t&) {
      const int32_t np = estimates.nparm;
      for (int32_t c = 1; c <= np; ++c)
        for (int32_t d = c; d <= np; ++d) derivs.devl2(ihmssf(c, d, np)) = last.devl2[ihmssf(c, d, np) - 1];
    };
  }

  // Covariance inverses at x, the dense matrix built and factorised.
  void factorise(double* x, int32_t n) {
    bool fail = false;
    rinverse(x, n, 1, fail);
    ASSERT_FALSE(fail);
    int32_t kcurr = 0;
    g_inverse(x, n, 1, kcurr, fail);
    ASSERT_FALSE(fail);
    bool invalid = false;
    if (sparse_mode) {
      bool redo = false;
      build_mmm(redo, invalid);
      ASSERT_FALSE(redo || invalid);
      const int32_t ns = numbers.nsrow;
      int32_t iflag = 0;
      ggsfct(0, ns, sparse, iflag, numbers.zero, false);
      ASSERT_EQ(iflag, 0);
      // solutions from the last row of the factor, L^-1 r: back substitution
      auto& so = solutions.solns;
      so(0) = 0.0;
      for (int32_t i = 1; i < ns; ++i) so(i) = stored(sparse, ns, i);
      for (int32_t j = ns - 1; j >= 1; --j) {
        double z = so(j);
        for (int32_t i = j + 1; i < ns; ++i) z -= stored(sparse, i, j) * so(i);
        so(j) = z / sparse.dia(j);
      }
      return;
    }
    build_dense(invalid);
    ASSERT_FALSE(invalid);
    const int ne = numbers.nsrow, ld = static_cast<int>(densemme.zhzfull.extent(1));
    int info = 0;
    dpotrf_("L", &ne, densemme.zhzfull.data(), &ld, &info, 1);
    ASSERT_EQ(info, 0);
  }

  // The dense REML optimum (s2e, s2a) by Newton steps on the exact Hessian.
  std::vector<double> optimum(double& m2) {
    std::vector<double> th = {3.0, 2.0};
    for (int it = 0; it < 60; ++it) {
      const dense_reml_t r = dense_reml(dm, {{th[0]}, {th[1]}}, true);
      m2 = r.m2logl;
      if (std::hypot(r.devl1[0], r.devl1[1]) < 1e-11) break;
      // Hessian of -2 log L: -4 devl2 - ei
      const double h11 = -4 * r.devl2[0] - r.ei[0], h12 = -4 * r.devl2[1] - r.ei[1], h22 = -4 * r.devl2[2] - r.ei[2];
      const double g1 = -2 * r.devl1[0], g2 = -2 * r.devl1[1], det = h11 * h22 - h12 * h12;
      double d1 = (h22 * g1 - h12 * g2) / det, d2 = (h11 * g2 - h12 * g1) / det;
      for (int half = 0; half < 40; ++half, d1 *= 0.5, d2 *= 0.5) {
        const std::vector<double> t = {th[0] - d1, th[1] - d2};
        if (t[0] <= 0 || t[1] <= 0) continue;
        const dense_reml_t s = dense_reml(dm, {{t[0]}, {t[1]}});
        if (s.valid && s.m2logl <= m2 + 1e-12) {
          th = t;
          break;
        }
      }
    }
    return th;
  }

  // The covariance components of the parameter vector.
  std::vector<double> components() {
    bool invalid = false;
    std::vector<double> flat;
    for (const auto& m : covs_of(&estimates.parvec(1), invalid)) flat.insert(flat.end(), m.begin(), m.end());
    return flat;
  }

  bool sparse_mode = false;  // compressed factor storage instead of the dense matrix
  Dense ainv_;
  std::vector<double> dinv_;
  xorshift rng_{0x9E3779B97F4A7C15ULL};
};

}  // namespace tvn::test
