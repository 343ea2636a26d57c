// Small animal models set up at a parameter point as the likelihood leaves
// them for the average information: the recoded subjects, the covariance
// inverses and their derivative matrices, the mixed model matrix built and
// factorised in compressed storage and the solutions of its equations; and
// the same model for the dense REML reference.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "common/packed.h"
#include "common/records.h"
#include "likelihood/avinf.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "support/dense_reml.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {

struct AiRec {
  int32_t animal, trait, herd;
  double y;
  int32_t dam = 0;    // maternal effect's level (direct-maternal models)
  int32_t level = 1;  // level of the control variable (random regression)
  double x = 0.0;     // value of the covariable (with_covariable)
};

class AvInfoTest : public MmeBuildTest {
 protected:
  // nq traits, herds per trait; animal effect with covariance G (order nq,
  // or 2 nq with a maternal effect), residual R; pedigree sire/dam.
  void setup_model(int32_t nq, int32_t nherd, const std::vector<int>& sire, const std::vector<int>& dam,
                   const std::vector<AiRec>& recs, const Dense& R, const Dense& G, bool maternal = false) {
    nq_ = nq;
    nherd_ = nherd;
    na_ = static_cast<int32_t>(sire.size());
    maternal_ = maternal;
    recs_ = recs;
    R_ = R;
    G_ = G;
    const int32_t kk = maternal ? 2 * nq : nq;
    traits(nq, 1, maternal ? 2 : 1, kk, ncov_);
    for (int32_t t = 1; t <= nq; ++t) {
      fixed(t, 1);
      covariables(t, ncov_);
    }
    // the covariable's equation follows the herds'
    mmequations.cv_minus = ncov_ > 0 ? nq * nherd : 0;
    matrix(1, kk, kk);
    for (int32_t t = 1; t <= nq; ++t) random(t, 1, 1, t, 1, "NRM", "animal");
    if (maternal) {
      // the maternal effect of each trait shares matrix 1, rows nq+1..2nq
      options.sigam = true;
      model.ksigam(1) = true;
      model.kranno2.alloc(1, nq);
      for (int32_t t = 1; t <= nq; ++t) {
        random(t, 2, 0, t, 1, "NRM", "maternal");
        model.nranno2(2, t) = 1;
        model.kranno2(1, t) = 2;
        model.add_sigam(2, t) = nq;
      }
    }
    finish_model(nq, 3 * nq);
    residuals(R);
    residualvars.repeat_resids = "INDESCR";
    common_effect(sire, dam, kk);
    std::vector<std::vector<HandRec>> subjects(static_cast<size_t>(na_));
    for (const auto& r : recs) {
      HandRec h;
      h.t = r.trait;
      h.y = r.y;
      h.eqs = {herd_eq(r.trait, r.herd), animal_eq(r.animal, r.trait)};
      if (maternal) h.eqs.push_back(r.dam > 0 ? animal_eq(r.dam, nq + r.trait) : 0);
      if (ncov_ > 0) {
        h.cov_eq = nq * nherd + 1;
        h.x = r.x;
      }
      subjects[static_cast<size_t>(r.animal - 1)].push_back(h);
    }
    write_all(subjects, recs, R);
  }

  // The animal's random regression on the basis functions phi (phi(v, c):
  // function c at level v of the control variable) in each of the traits of
  // the residual matrix R (homogeneous; records of one level of an animal
  // covary by it), covariance G of the coefficients of all traits in trait
  // order. With maternal (one trait), a maternal regression on the same
  // functions shares G (direct coefficients first).
  void setup_rreg(int32_t nherd, const std::vector<int>& sire, const std::vector<int>& dam,
                  const std::vector<AiRec>& recs, const Dense& phi, const Dense& R, const Dense& G,
                  bool maternal = false) {
    const int32_t nq = R.rows();
    nq_ = nq;
    nherd_ = nherd;
    na_ = static_cast<int32_t>(sire.size());
    recs_ = recs;
    R_ = R;
    G_ = G;
    phi_ = phi;
    rreg_ = true;
    maternal_ = maternal;
    const int32_t kk = G.rows(), kz = maternal ? kk / 2 : kk / nq;
    rreg_traits(nq, 1, maternal ? 2 : 1, kk, 0);
    matrix(1, kk, kk);
    for (int32_t t = 1; t <= nq; ++t) {
      fixed(t, 1);
      random(t, 1, 1, t, kz);
      model.ksfit(1, t) = kz;
    }
    if (maternal) {
      options.sigam = true;
      random(1, 2, 0, 1, kz, "NRM", "maternal");
      model.ksigam(1) = true;
      model.nranno2(2, 1) = 1;
      model.kranno2.alloc(1, 1);
      model.kranno2(1, 1) = 2;
      model.kzfit(1, 1) = model.kzfit(2, 1) = kz;
      model.add_sigam(2, 1) = kz;
    }
    model.kkmeta(0) = model.kkmeta(1) = 1;
    finish_model(8 * nq, 3 + kk);
    basis_values(phi);
    model.rr_resvar = "HOM";
    auto& rv = residualvars;
    rv.eevec.alloc(nq * (nq + 1) / 2, 1);
    for (int32_t i = 1; i <= nq; ++i)
      for (int32_t j = i; j <= nq; ++j) rv.eevec(ihmssf(i, j, nq), 1) = R(i, j);
    rv.detres.alloc(1);
    rv.trres1.alloc(nq * (nq + 1) / 2, 1);
    estimates.para_form.alloc_b(Bounds{0, 1});
    estimates.para_form(0) = estimates.para_form(1) = "Variance";
    common_effect(sire, dam, kk);
    std::vector<std::vector<HandRec>> subjects(static_cast<size_t>(na_));
    for (const auto& r : recs) {
      HandRec h;
      h.t = r.trait;
      h.y = r.y;
      h.level = r.level;
      h.eqs = {herd_eq(r.trait, r.herd)};
      h.w = {1.0};
      for (int32_t c = 1; c <= kz; ++c) {
        h.eqs.push_back(animal_eq(r.animal, (r.trait - 1) * kz + c));
        h.w.push_back(phi(r.level, c));
      }
      for (int32_t c = 1; maternal && c <= kz; ++c) {
        h.eqs.push_back(r.dam > 0 ? animal_eq(r.dam, kz + c) : 0);
        h.w.push_back(phi(r.level, c));
      }
      subjects[static_cast<size_t>(r.animal - 1)].push_back(h);
    }
    write_all(subjects, recs, R);
    int32_t p = 0;
    for (int32_t i = 1; i <= nq; ++i)
      for (int32_t j = i; j <= nq; ++j) {
        ++p;
        estimates.iparnos(2, p) = i;
        estimates.iparnos(3, p) = j;
        estimates.iparnos(4, p) = 1;
      }
  }
  // The animal effect's arrays, relationship inverse, Mendelian diagonal
  // and the equations (herds, then animal levels; new order shuffled).
  void common_effect(const std::vector<int>& sire, const std::vector<int>& dam, int32_t kk) {
    const int32_t nq = nq_, nherd = nherd_;
    effect_arrays(1);
    effect_levels(1, na_, nq * nherd + ncov_);
    sigma_inverse(1, G_);
    model.krandom.alloc_b(Bounds{0, 1});
    model.krandom(1) = "animal";
    pedigreelist.jdwec.alloc(na_, 1);
    pedigreelist.kdwec.alloc(na_, 1);
    for (int32_t a = 1; a <= na_; ++a) {
      pedigreelist.jdwec(a, 1) = sire[a - 1];
      pedigreelist.kdwec(a, 1) = dam[a - 1];
    }
    A_ = dense_nrm(sire, dam);
    const Dense Ainv = gauss_jordan_inverse(A_);
    geninverse.nrmcore(1) = true;
    nrm_incore(1, Ainv);
    nnrminverse.cor_nrmdia.alloc(na_, 1);
    // Mendelian-sampling diagonal as the inverse's builder leaves it: 1/d
    for (int32_t a = 1; a <= na_; ++a) {
      const int s = sire[a - 1], d = dam[a - 1];
      double dd = 1.0;
      if (s > 0 && d > 0) dd = 0.5 - 0.25 * ((A_(s, s) - 1) + (A_(d, d) - 1));
      else if (s > 0) dd = 0.75 - 0.25 * (A_(s, s) - 1);
      else if (d > 0) dd = 0.75 - 0.25 * (A_(d, d) - 1);
      nnrminverse.cor_nrmdia(a, 1) = 1.0 / dd;
    }
    // equations: herds, then animal levels; new order shuffled
    const int32_t neq = nq * nherd + ncov_ + (per_level_ > 0 ? per_level_ : kk) * na_;
    std::vector<int32_t> new_of(static_cast<size_t>(neq));
    for (int32_t e = 1; e <= neq; ++e) new_of[e - 1] = (e * 7) % neq + 1;
    if (neq % 7 == 0)
      for (int32_t e = 1; e <= neq; ++e) new_of[e - 1] = neq + 1 - e;
    equations(new_of);
  }
  // The subjects (records of an animal) through the recoded-data writer
  // with the levels of their random effects, then the parameters.
  void write_all(std::vector<std::vector<HandRec>>& subjects, const std::vector<AiRec>& recs, const Dense& R) {
    std::vector<std::vector<HandRec>> nonempty;
    std::vector<std::vector<AiRec>> levels_of;
    for (int32_t a = 1; a <= na_; ++a) {
      auto& s = subjects[static_cast<size_t>(a - 1)];
      if (s.empty()) continue;
      std::stable_sort(s.begin(), s.end(), [](const HandRec& x, const HandRec& y) { return x.t < y.t; });
      nonempty.push_back(s);
      std::vector<AiRec> rr;
      for (int32_t t = 1; t <= nq_; ++t)
        for (const auto& r : recs)
          if (r.animal == a && r.trait == t) rr.push_back(r);
      levels_of.push_back(rr);
    }
    // levels of the random effects of each record, as the recoding leaves them
    on_subject_ = [&](int32_t i) {
      const auto& rr = levels_of[static_cast<size_t>(i - 1)];
      for (size_t h = 0; h < rr.size(); ++h) {
        datavecs.iraand(1, static_cast<int32_t>(h + 1)) = rr[h].animal;
        if (maternal_) datavecs.iraand(2, static_cast<int32_t>(h + 1)) = rr[h].dam;
      }
    };
    write_subjects(nonempty, R);
    on_subject_ = nullptr;
    parameters_();
  }
  int32_t herd_eq(int32_t t, int32_t h) const { return (t - 1) * nherd_ + h; }
  int32_t animal_eq(int32_t a, int32_t row) const {
    const int32_t per = per_level_ > 0 ? per_level_ : G_.rows();
    return nq_ * nherd_ + ncov_ + (a - 1) * per + row;
  }

  // Parameters: upper triangles by rows of R and G; derivative matrices of
  // both at the point.
  void parameters_() {
    const int32_t nq = nq_, kk = G_.rows();
    const int32_t nr = nq * (nq + 1) / 2, ng = kk * (kk + 1) / 2;
    auto& e = estimates;
    e.nparm = nr + ng;
    e.nrparm = e.nrdend = e.ngdstrt = nr;
    e.ngdend = e.ngderivs = e.nparm;
    e.nnparm.alloc_b(Bounds{0, 1});
    e.nnparm(0) = nr;
    e.nnparm(1) = ng;
    e.iparnos.alloc(4, e.nparm);
    e.iparnos.fill(0);
    for (int32_t p = nr + 1; p <= e.nparm; ++p) e.iparnos(1, p) = 1;
    auto& rv = residualvars;
    rv.rd0.alloc(nq, nq, nr);
    int32_t p = 0;
    for (int32_t i = 1; i <= nq; ++i)
      for (int32_t j = i; j <= nq; ++j) {
        ++p;
        rv.rd0(i, j, p) = rv.rd0(j, i, p) = 1.0;
      }
    const int32_t m = numbers.mfit;
    auto& gv = randomvars;
    gv.td.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{nr + 1, e.nparm});
    gv.lltd.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{nr + 1, e.nparm});
    gv.td.fill(0.0);
    gv.lltd.fill(false);
    p = nr;
    for (int32_t i = 1; i <= kk; ++i)
      for (int32_t j = i; j <= kk; ++j) {
        ++p;
        // Sigma^-1 dSigma, or dSigma itself in the alternative calculation
        for (int32_t a = 1; a <= kk; ++a)
          for (int32_t b = 1; b <= kk; ++b) {
            double v = 0.0;
            if (options.superai) v = (a == i && b == j) || (a == j && b == i) ? 1.0 : 0.0;
            else v = gv.sigs(a, i, 1) * (b == j ? 1.0 : 0.0) + (i != j ? gv.sigs(a, j, 1) * (b == i ? 1.0 : 0.0) : 0.0);
            gv.td(a, b, p) = v;
            gv.lltd(a, b, p) = std::fabs(v) > 1e-14;
          }
      }
  }

  // Builds and factorises the augmented matrix, then the solutions.
  void factorise() {
    full_pattern(sparse, numbers.nsrow);
    bool redo = true, invalid = true;
    build_mmm(redo, invalid);
    ASSERT_FALSE(redo);
    ASSERT_FALSE(invalid);
    const int32_t n = numbers.nsrow;
    int32_t iflag = 0;
    ggsfct(0, n, iflag, 1e-10, false);
    ASSERT_EQ(iflag, 0);
    // L11' s = (row n of L)
    std::vector<double> w(static_cast<size_t>(n), 0.0);
    for (int32_t j = 1; j < n; ++j) w[j - 1] = stored(sparse, n, j);
    solutions.solns.alloc_b(Bounds{0, n - 1});
    solutions.solns.fill(0.0);
    for (int32_t j = n - 1; j >= 1; --j) {
      double s = w[j - 1];
      for (int32_t i = j + 1; i < n; ++i) s -= stored(sparse, i, j) * solutions.solns(i);
      solutions.solns(j) = s / sparse.dia(j);
    }
  }

  // The same model for the dense REML.
  dense_model dense() const {
    dense_model m;
    m.q = nq_;
    const int32_t n = static_cast<int32_t>(recs_.size());
    m.x = Dense(n, nq_ * nherd_ + ncov_);
    dense_effect ani;
    ani.t = G_.rows();
    ani.a = A_;
    ani.z = Dense(n, na_ * ani.t);
    // records in the order of the subjects written
    std::vector<AiRec> order;
    for (int32_t a = 1; a <= na_; ++a)
      for (int32_t t = 1; t <= nq_; ++t)
        for (const auto& r : recs_)
          if (r.animal == a && r.trait == t) order.push_back(r);
    for (int32_t i = 0; i < n; ++i) {
      const AiRec& r = order[static_cast<size_t>(i)];
      m.y.push_back(r.y);
      // records at different levels of the control variable do not covary
      m.subject.push_back(rreg_ ? 10 * r.animal + r.level : r.animal);
      m.trait.push_back(r.trait);
      m.x(i + 1, herd_eq(r.trait, r.herd)) = 1;
      if (ncov_ > 0) m.x(i + 1, nq_ * nherd_ + 1) = r.x;
      if (rreg_) {
        const int kz = maternal_ ? ani.t / 2 : ani.t / nq_;
        for (int c = 0; c < kz; ++c) {
          const double v = phi_(r.level, c + 1);
          ani.z(i + 1, (r.animal - 1) * ani.t + (r.trait - 1) * kz + c + 1) = v;
          if (maternal_ && r.dam > 0) ani.z(i + 1, (r.dam - 1) * ani.t + kz + c + 1) = v;
        }
      } else {
        ani.z(i + 1, (r.animal - 1) * ani.t + r.trait) = 1;
        if (maternal_ && r.dam > 0) ani.z(i + 1, (r.dam - 1) * ani.t + nq_ + r.trait) = 1;
      }
    }
    m.effects.push_back(ani);
    return m;
  }
  static std::vector<double> upper(const Dense& S) {
    std::vector<double> u;
    for (int i = 1; i <= S.rows(); ++i)
      for (int j = i; j <= S.rows(); ++j) u.push_back(S(i, j));
    return u;
  }
  // derivs.devl2 against the dense AI, scaled
  void expect_dense_ai() {
    const dense_reml_t ref = dense_reml(dense(), {upper(R_), upper(G_)});
    ASSERT_TRUE(ref.valid);
    ASSERT_EQ(derivs.devl2.size(), static_cast<int64_t>(ref.devl2.size()));
    double scale = 0;
    for (double v : ref.devl2) scale = std::max(scale, std::fabs(v));
    for (size_t p = 0; p < ref.devl2.size(); ++p)
      EXPECT_NEAR(derivs.devl2(static_cast<int64_t>(p) + 1), ref.devl2[p], 1e-9 * scale) << "element " << p + 1;
  }

  // The AI matrix of the model that `setup` defines by both routes, the
  // default and the relationship products ("superai"), each from a restart
  // and against the dense AI; `calls` evaluations of it in a row, `check`
  // after each route. Returns derivs.devl2 of the default route, then of the
  // relationship products.
  std::array<Vec<double>, 2> ai_both_routes(const std::function<void()>& setup, int calls = 1,
                                            const std::function<void()>& check = {}) {
    std::array<Vec<double>, 2> got;
    for (const bool superai : {false, true}) {
      SCOPED_TRACE(superai ? "relationship products" : "default");
      restart();
      options.superai = superai;
      setup();
      factorise();
      int32_t n = 0;
      for (int c = 0; c < calls; ++c) average_info(n);
      expect_dense_ai();
      if (check) check();
      got[superai ? 1 : 0] = derivs.devl2;
    }
    return got;
  }

  int32_t nq_ = 1, nherd_ = 1, na_ = 0;
  bool maternal_ = false, rreg_ = false;
  int32_t per_level_ = 0;  // equations per level when not the order of G
  int32_t ncov_ = 0;       // one covariable of all traits, its equation after the herds'
  Dense phi_;
  std::vector<AiRec> recs_;
  Dense R_, G_;
  Dense A_;
};

}  // namespace tvn::test
