// Ten animals with records of one or two traits: a covariable and a herd
// effect per trait and the animal effect, subjects written through the
// recoded-data writer, equations in a shuffled order. The mixed model
// matrix M is formed by hand, factorised, and put into each storage of the
// factor; the known answers come from the explicit inverse of M.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/extlibs.h"
#include "common/packed.h"
#include "output/outlier.h"
#include "support/dense.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {

// The relationship inverse of animals 1..10.
inline Dense ten_animals() {
  return pedigree_ainv({{0, 0}, {0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {3, 5}, {4, 0}, {6, 7}, {0, 5}});
}

class OutlierCase : public MmeBuildTest {
 protected:
  static constexpr int32_t nanim = 10;

  // Old equations: covariables 1..nq, herds h = 1, 2 of trait t at
  // nq + nq (h-1) + t, animals at 3nq + nq (a-1) + t.
  int32_t cov_eq(int32_t t) const { return t; }
  int32_t herd_eq(int32_t h, int32_t t) const { return nq_ + nq_ * (h - 1) + t; }
  int32_t anim_eq(int32_t a, int32_t t) const { return 3 * nq_ + nq_ * (a - 1) + t; }

  // code: covariance structure of the animal effect; its inverse structure
  // Ainv (the identity for "IDE") enters M.
  void build(int32_t nq, const std::string& code) {
    nq_ = nq;
    traits(nq, 1, 1, nq, nq);
    for (int32_t t = 1; t <= nq; ++t) {
      fixed(t, 1);
      covariables(t, 1);
      random(t, 1, 1, t, 1, code, "animal");
    }
    matrix(1, nq, nq);
    finish_model(nq, 2 * nq);
    Se_ = nq == 1 ? Dense{{6.0}} : Dense{{6.0, 2.0}, {2.0, 9.0}};
    Sa_ = nq == 1 ? Dense{{2.5}} : Dense{{2.5, 0.8}, {0.8, 3.0}};
    residuals(Se_);
    model.kovrnd(1) = code;
    model.krandom.alloc_b(Bounds{0, 1});
    model.krandom(1) = "animal";
    effect_arrays(1);
    effect_levels(1, nanim, 3 * nq);
    sigma_inverse(1, Sa_);
    Ainv_ = code == "IDE" ? Dense::identity(nanim) : ten_animals();

    neq_ = 13 * nq;
    std::vector<int32_t> new_of(static_cast<size_t>(neq_));
    std::iota(new_of.begin(), new_of.end(), 1);
    std::shuffle(new_of.begin(), new_of.end(), std::mt19937(20240611u));
    equations(new_of);

    // animals 3..10 have records: herd by parity of the animal, covariable
    // values and observations made up; with two traits some subjects have
    // one trait only
    subjects_.clear();
    for (int32_t a = 3; a <= nanim; ++a) {
      std::vector<HandRec> recs;
      for (int32_t t = 1; t <= nq; ++t) {
        if (nq == 2 && ((a == 4 && t == 2) || (a == 7 && t == 1))) continue;
        const int32_t h = a % 2 + 1;
        recs.push_back(HandRec{t, 1.5 * a - t, {herd_eq(h, t), anim_eq(a, t)}, cov_eq(t), 0.25 * a + t, 1, {}});
      }
      subjects_.push_back(recs);
    }
    write_subjects(subjects_, Se_);
    hand_kron(Ainv_, gauss_jordan_inverse(Sa_), 3 * nq, nq);

    // M in the factor's numbering, its inverse and its lower Cholesky factor
    M_ = Dense(neq_);
    for (int32_t a = 1; a <= neq_; ++a)
      for (int32_t b = 1; b <= neq_; ++b) M_(nnew(a), nnew(b)) = hand(a, b);
    Minv_ = gauss_jordan_inverse(M_);
    L_ = cholesky(M_);

    // solutions, made up, in the factor's numbering
    solutions.solsave.alloc_b(Bounds{0, neq_});
    for (int32_t e = 1; e <= neq_; ++e) solutions.solsave(nnew(e)) = 0.37 * e - 2.1 + 0.05 * e * e / neq_;
  }

  // The factor in storage "sparse" (its pattern of order neq + 1, the last
  // row the right-hand side, filled with values that must be left out),
  // "dpotrf", "dpptrf" or "dpftrf" (factorised there by LAPACK).
  cfactor_t storage(const std::string& how) {
    const int32_t n = neq_;
    cfactor_t f;
    f.n = how == "sparse" ? n + 1 : n;
    if (how == "sparse") {
      // the pattern of the factor's non-zeros, as a symbolic factorisation gives it
      std::set<entry> pat;
      for (int32_t j = 1; j <= n; ++j) {
        for (int32_t i = j + 1; i <= n; ++i)
          if (L_(i, j) != 0.0) pat.insert({i, j});
        pat.insert({n + 1, j});
      }
      pattern_of(sparse, n + 1, pat);
      for (int32_t j = 1; j <= n; ++j) {
        sparse.dia(j) = L_(j, j);
        for (int32_t i = j + 1; i <= n; ++i)
          if (L_(i, j) != 0.0) sparse.xspars(factor_pos(sparse, i, j)) = L_(i, j);
        sparse.xspars(factor_pos(sparse, n + 1, j)) = 1e3 + j;
      }
      sparse.dia(n + 1) = 7.0;
      f.sparse = &sparse;
      return f;
    }
    densemme = densemme_t{};
    densemme.how_factor = how;
    std::vector<double> full = M_.colmajor(n);
    int info = 0;
    const int nn = n;
    if (how == "dpotrf") {
      densemme.zhzfull.alloc(n, n);
      std::copy(full.begin(), full.end(), densemme.zhzfull.data());
      dpotrf_("L", &nn, densemme.zhzfull.data(), &nn, &info, 1);
    } else {
      densemme.dense_pack = true;
      densemme.zdense.alloc(static_cast<int64_t>(n) * (n + 1) / 2);
      if (how == "dpptrf") {
        dtrttp_("L", &nn, full.data(), &nn, densemme.zdense.data(), &info, 1);
        EXPECT_EQ(info, 0);
        dpptrf_("L", &nn, densemme.zdense.data(), &info, 1);
      } else {
        dtrttf_("N", "L", &nn, full.data(), &nn, densemme.zdense.data(), &info, 1, 1);
        EXPECT_EQ(info, 0);
        dpftrf_("N", "L", &nn, densemme.zdense.data(), &info, 1, 1);
      }
    }
    EXPECT_EQ(info, 0) << how;
    f.dense = &densemme;
    return f;
  }

  // The relationship inverse of the animal effect in the source asked for:
  // "NRM in core", "NRM file", "GIN dense", "GIN sparse" (in core).
  void source(const std::string& src) {
    if (src == "NRM in core") {
      geninverse.nrmcore(1) = true;
      nrm_incore(1, Ainv_);
    } else if (src == "NRM file") {
      write_nrm_file(1, Ainv_);
    } else if (src == "GIN dense" || src == "GIN sparse") {
      gin_incore(1, Ainv_, src == "GIN dense");
    }
  }

  // ---- the known answers from the explicit inverse of M
  double minv(int32_t i, int32_t j) const { return Minv_(i, j); }
  double sinv(int32_t i, int32_t j) const { return gauss_jordan_inverse(Sa_)(i, j); }
  double ainv(int32_t l, int32_t m) const { return Ainv_(l, m); }
  // (G^-1)((l,i),(m,j))
  double ginv(int32_t l, int32_t i, int32_t m, int32_t j) const { return ainv(l, m) * sinv(i, j); }
  // T_ii = (G^-1)_ii - g'M^-1 g of coefficient i of level l
  double brute_t(int32_t l, int32_t i) const {
    double q = 0;
    for (int32_t m1 = 1; m1 <= nanim; ++m1)
      for (int32_t j1 = 1; j1 <= nq_; ++j1)
        for (int32_t m2 = 1; m2 <= nanim; ++m2)
          for (int32_t j2 = 1; j2 <= nq_; ++j2)
            q += ginv(l, i, m1, j1) * minv(nnew(anim_eq(m1, j1)), nnew(anim_eq(m2, j2))) * ginv(l, i, m2, j2);
    return ginv(l, i, l, i) - q;
  }
  // (G^-1 u-hat) of coefficient i of level l
  double brute_gu(int32_t l, int32_t i) const {
    double s = 0;
    for (int32_t m = 1; m <= nanim; ++m)
      for (int32_t j = 1; j <= nq_; ++j) s += ginv(l, i, m, j) * solutions.solsave(nnew(anim_eq(m, j)));
    return s;
  }
  // P_ii of the records of subject s (0-based): (R^-1 - R^-1 W M^-1 W'R^-1)_ii
  std::vector<double> brute_p(size_t s) const {
    const auto& recs = subjects_[s];
    const int n = static_cast<int>(recs.size());
    const auto rec = [&](int a) -> const HandRec& { return recs[static_cast<size_t>(a - 1)]; };
    const Dense Ri = gauss_jordan_inverse(Dense::of(n, n, [&](int a, int b) { return Se_(rec(a).t, rec(b).t); }));
    // W in the factor's numbering
    Dense W(n, neq_);
    for (int a = 1; a <= n; ++a) {
      for (int32_t e : rec(a).eqs) W(a, nnew(e)) += 1.0;
      W(a, nnew(rec(a).cov_eq)) += rec(a).x;
    }
    std::vector<double> p;
    for (int i = 1; i <= n; ++i) {
      // t = W' R^-1 e_i
      std::vector<double> t(static_cast<size_t>(neq_) + 1, 0.0);
      for (int a = 1; a <= n; ++a)
        for (int32_t e = 1; e <= neq_; ++e) t[static_cast<size_t>(e)] += W(a, e) * Ri(a, i);
      double q = 0;
      for (int32_t e = 1; e <= neq_; ++e)
        for (int32_t f = 1; f <= neq_; ++f) q += t[static_cast<size_t>(e)] * minv(e, f) * t[static_cast<size_t>(f)];
      p.push_back(Ri(i, i) - q);
    }
    return p;
  }

  int32_t nq_ = 1, neq_ = 0;
  Dense Se_, Sa_, Ainv_, Minv_;
  Dense M_, L_;
  std::vector<std::vector<HandRec>> subjects_;
};

}  // namespace tvn::test
