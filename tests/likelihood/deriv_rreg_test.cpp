// The gradient of a random regression analysis: the animal's regression on
// three basis functions of a control variable (NRM), a herd effect and a
// covariable, residual variances in two steps of the control variable;
// against the dense REML of the same model, in which each record is a
// subject of its own and its residual step plays the part of a trait.
#include <cmath>

#include "deriv_fixture.h"

namespace tvn::test {
namespace {

// basis function i at level v of the control variable
const Dense phi = {{1.0, -1.2, 0.8}, {1.0, -0.5, -0.3}, {1.0, 0.4, -0.5}, {1.0, 1.2, 0.8}};
const std::vector<int32_t> step_of = {1, 1, 2, 2};

class RregDerivTest : public DerivTest {
 protected:
  void SetUp() override {
    DerivTest::SetUp();
    const int32_t na = 12, nherd = 3;
    animal_ = pedigree_effect("NRM", na, 6);
    animal_.cov = {3.0, 0.4, -0.2, 1.5, 0.1, 0.8};
    spec_.eff = {animal_};
    rreg_one_trait(3);
    // records: animals 3..12 at two or three levels each
    uint32_t seed = 41;
    for (int32_t a = 3; a <= na; ++a)
      for (int32_t v = 1; v <= 4; ++v) {
        if ((a + v) % 4 == 0) continue;
        recs_.push_back({a, v, 1 + a % nherd, 1 + pseudo(seed), 20 + 4 * pseudo(seed) + v});
      }
    finish_model(4, 8);
    basis_values(phi);
    steps_of_levels(step_of);
    effect_arrays(1);
    // old equations: covariable 1, herds 2..4, animal l coefficient i at 4 + 3(l-1) + i
    herd0_ = 1;
    start_ = {0, 1 + nherd};
    effect_levels(1, na, start_[1]);
    neq_ = start_[1] + 3 * na;
    std::vector<int32_t> new_of(static_cast<size_t>(neq_));
    for (int32_t e = 1; e <= neq_; ++e) new_of[static_cast<size_t>(e - 1)] = neq_ + 1 - e;
    equations(new_of);
    relationship(1, animal_);
    std::vector<std::vector<HandRec>> subj(static_cast<size_t>(na - 2));
    for (const auto& r : recs_) {
      const int32_t a0 = start_[1] + 3 * (r.animal - 1);
      subj[static_cast<size_t>(r.animal - 3)].push_back(
          HandRec{1, r.y, {herd0_ + r.herd, a0 + 1, a0 + 2, a0 + 3}, 1, r.x, r.level,
                  {1.0, phi(r.level, 1), phi(r.level, 2), phi(r.level, 3)}});
    }
    resid_ = [](const HandRec& a, const HandRec& b) { return a.level == b.level ? 1.0 : 0.0; };
    combinations.nqcombi.alloc(1, static_cast<int64_t>(subj.size()) + 1);
    write_subjects(subj, {{1.0}});
    residualvars.detres.alloc(1);
    // the parameter vector: two residual steps, then the animal's matrix
    parameter_arrays(1, 1);
    model.cov(1, 0) = 2.5;
    model.cov(2, 0) = 4.0;
    for (size_t p = 0; p < animal_.cov.size(); ++p) model.cov(static_cast<int64_t>(p) + 1, 1) = animal_.cov[p];
    options.emalgorithm = false;
    covs2parvec(true);
    x_ = estimates.parvec.vec();
    // the likelihood's work storage holds the residual traces
    residualvars.trres1.alloc(estimates.nrderivs, std::max(combinations.ncombi, 1));
    pattern_of_matrix();
  }

  dense_model reference() const {
    dense_model m;
    m.q = 2;
    const int32_t n = static_cast<int32_t>(recs_.size());
    m.x = Dense(n, 4);
    dense_effect d;
    d.t = 3;
    d.z = Dense(n, 3 * animal_.nlev);
    for (int32_t i = 0; i < n; ++i) {
      const auto& r = recs_[static_cast<size_t>(i)];
      m.y.push_back(r.y);
      m.subject.push_back(i + 1);
      m.trait.push_back(step_of[static_cast<size_t>(r.level - 1)]);
      m.x(i + 1, r.herd) = 1.0;
      m.x(i + 1, 4) = r.x;
      for (int32_t j = 0; j < 3; ++j) d.z(i + 1, 3 * (r.animal - 1) + j + 1) = phi(r.level, j + 1);
    }
    d.a = relationship_matrix(animal_);
    m.effects.push_back(d);
    return m;
  }

  struct rec_t {
    int32_t animal, level, herd;
    double x, y;
  };
  std::vector<rec_t> recs_;
  deff_t animal_;
};

TEST_F(RregDerivTest, GradientEqualsTheDenseReferenceInEveryStorageAndMethod) {
  ASSERT_EQ(estimates.nparm, 8);
  // the covariance components the parameter vector stands for: the
  // residual steps as the dense model's two "traits" (no covariance), then
  // the animal's matrix
  std::vector<std::vector<double>> covs = {{0, 0, 0}, {}};
  {
    const int32_t m = numbers.mfit;
    int32_t ipos = 0;
    std::vector<double> r(2);
    for (int32_t s = 1; s <= 2; ++s) {
      estimates.mestep = s;
      std::vector<double> c(static_cast<size_t>(m) * m, 0.0);
      bool invalid = false;
      parvec2covs(x_.data(), 0, ipos, m, c.data(), invalid);
      chol2resvar(m, c.data());
      r[static_cast<size_t>(s - 1)] = c[0];
    }
    estimates.mestep = 1;
    covs[0] = {r[0], 0.0, r[1]};
    std::vector<double> l(static_cast<size_t>(m) * m, 0.0);
    bool invalid = false;
    parvec2covs(x_.data(), 1, ipos, m, l.data(), invalid);
    for (int32_t i = 0; i < 3; ++i)
      for (int32_t j = i; j < 3; ++j) {
        double z = 0;
        for (int32_t t = 0; t < m; ++t) z += l[t * m + i] * l[t * m + j];
        covs[1].push_back(z);
      }
  }
  EXPECT_NEAR(covs[0][0], 2.5, 1e-12);
  EXPECT_NEAR(covs[0][2], 4.0, 1e-12);
  for (size_t p = 0; p < 6; ++p) EXPECT_NEAR(covs[1][p], animal_.cov[p], 1e-12);
  const dense_model m = reference();
  const dense_reml_t ref = dense_reml(m, covs);
  ASSERT_TRUE(ref.valid);
  // tavrin's parameters: steps 1 and 2, then the animal's six components
  std::vector<double> want = {ref.devl1[0], ref.devl1[2]};
  want.insert(want.end(), ref.devl1.begin() + 3, ref.devl1.end());
  double norm = 0;
  for (double g : want) norm += g * g;
  norm = std::sqrt(norm);
  struct route_t {
    const char* name;
    bool dense, nodes, audiff;
  };
  for (const route_t& r : {route_t{"dense", true, false, false}, route_t{"inwert", false, true, false},
                           route_t{"audiff, columns", false, false, true}, route_t{"audiff, supernodes", false, true, true}}) {
    SCOPED_TRACE(r.name);
    options.supernode2 = r.audiff;
    evaluate(r.dense, r.nodes);
    if (HasFatalFailure()) return;
    derivatives_mmm();
    for (int32_t p = 1; p <= 8; ++p)
      EXPECT_NEAR(derivs.devl1(p), want[static_cast<size_t>(p - 1)], 1e-7 * (1 + norm)) << "parameter " << p;
  }
}

}  // namespace
}  // namespace tvn::test
