// The builds of a random regression analysis: one trait with a covariable
// and a herd effect, the animal's regression on three basis functions of a
// control variable with three levels (NRM), residual variances in two steps;
// both builds against the matrix formed by hand.
#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

// basis function i at level v of the control variable
const Dense phi = {{1.0, -1.2, 0.8}, {1.0, 0.0, -0.4}, {1.0, 1.2, 0.8}};
const Dense Sa = {{4.0, 0.5, -0.2}, {0.5, 2.0, 0.1}, {-0.2, 0.1, 1.0}};
const double step_var[2] = {5.0, 8.0};  // levels 1, 2: step 1; level 3: step 2
// animals 1 and 2 unrelated, 3 their offspring
const Dense Ainv = {{1.5, 0.5, -1.0}, {0.5, 1.5, -1.0}, {-1.0, -1.0, 2.0}};

class RregBuildTest : public MmeBuildTest {
 protected:
  void SetUp() override {
    MmeBuildTest::SetUp();
    rreg_one_trait(3);
    finish_model(2, 8);
    basis_values(phi);
    steps_of_levels({1, 1, 2});
    auto& rv = residualvars;
    rv.eevec.alloc(1, 2);
    rv.eevec(1, 1) = step_var[0];
    rv.eevec(1, 2) = step_var[1];
    rv.detres.alloc(1);
    effect_arrays(1);
    effect_levels(1, 3, 3);
    geninverse.nrmcore(1) = true;
    nrm_incore(1, Ainv);
    sigma_inverse(1, Sa);

    // old equations: covariable 1, herds 2 and 3, animal l coefficient i at 3 + 3(l-1) + i
    equations({12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
    resid_ = [](const HandRec& a, const HandRec& b) {
      return a.level == b.level ? step_var[a.level == 3 ? 1 : 0] : 0.0;
    };
    const auto rec = [](double y, int32_t herd, int32_t animal, double x, int32_t level) {
      const int32_t a = 3 + 3 * (animal - 1);
      return HandRec{
          1, y, {herd, a + 1, a + 2, a + 3}, 1, x, level, {1.0, phi(level, 1), phi(level, 2), phi(level, 3)}};
    };
    write_subjects({{rec(10.0, 2, 1, 0.7, 1), rec(12.0, 2, 1, 1.1, 3)}, {rec(8.0, 3, 3, 0.2, 2)}}, {{0.0}});
    hand_kron(Ainv, gauss_jordan_inverse(Sa), 3, 3);
  }
};

TEST_F(RregBuildTest, BothBuildsEqualTheHandMatrix) {
  full_pattern(sparse, numbers.nsrow);
  bool redo = true, invalid = true;
  build_mmm(redo, invalid);
  ASSERT_FALSE(redo);
  ASSERT_FALSE(invalid);
  expect_sparse(sparse, C_);
  const double logdet = 2 * std::log(step_var[0]) + std::log(step_var[1]);
  EXPECT_NEAR(residualvars.detres(1), logdet, 1e-12);

  options.dense_mme = true;
  dense_storage("dpptrf");
  build_dense(invalid);
  ASSERT_FALSE(invalid);
  expect_dense(densemme, C_);
  EXPECT_NEAR(residualvars.detres(1), logdet, 1e-12);
}

}  // namespace
}  // namespace tvn::test
