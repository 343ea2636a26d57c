// Validity of the matrices made from a parameter vector, and residual
// elements held at zero with their parameters.
#include <cmath>
#include <vector>

#include "param_fixture.h"

namespace tvn::test {
namespace {

class Validity : public ParamFixture {
 protected:
  bool invalid_of(int32_t k) {
    int32_t ipos = k == 0 ? 0 : estimates.nrparm;
    bool inv = false;
    back(k, ipos, inv);
    return inv;
  }
};

// A matrix that is not positive (semi-)definite as returned is invalid.
TEST_F(Validity, JudgedOnTheMatrixReturned) {
  // "Original" residual, indefinite, its (1,3) covariance held at zero: a
  // positive definite matrix of that pattern exists, the one given is not
  setup(3, {{1, 0.9, 0, 1, 0.9, 1}}, {3});
  combinations.pairs(3, 1) = 0;
  options.emalgorithm = true;
  covs2parvec(true);
  ASSERT_EQ(estimates.para_form(0), "Original");
  EXPECT_TRUE(invalid_of(0));

  // a factor whose product is singular in floating point, in a matrix of
  // order 2 below the largest order 3: no allowance beyond its own rank
  reset_records();
  setup(3, {{9, 0, 0, 9, 0, 9}, {4, 2, 3}}, {3, 2});
  covs2parvec(true);
  EXPECT_FALSE(invalid_of(1));
  const int32_t p = estimates.nrparm;
  estimates.parvec(p + 1) = 1e9;
  estimates.parvec(p + 2) = 1e9;
  estimates.parvec(p + 3) = 1e-3;
  EXPECT_TRUE(invalid_of(1));

  // reduced rank 1 of order 2: one zero eigenvalue is its own
  reset_records();
  setup(3, {{9, 0, 0, 9, 0, 9}, {4, 2, 1}}, {3, 2});
  model.krfit(1) = 1;
  options.principal = true;
  covs2parvec(true);
  EXPECT_EQ(estimates.nnparm(1), 2);
  EXPECT_FALSE(invalid_of(1));

  // canonical pair with a singular transformation
  reset_records();
  setup(2, {{40, 5, 30}, {20, 4, 15}}, {2, 2});
  options.penalize = true;
  penalties.can_form = "ORIGINAL";
  covs2parvec(true);
  EXPECT_FALSE(invalid_of(1));
  estimates.parvec(5) = estimates.parvec(3);  // second column of T = first
  estimates.parvec(6) = estimates.parvec(4);
  EXPECT_TRUE(invalid_of(1));
  EXPECT_TRUE(invalid_of(0));
}

// The residual elements held at zero are those of the step being made.
TEST_F(Validity, HeldElementsOfTheCurrentStep) {
  setup(2, {{1, 1, 1, 1, 1, 1}}, {2});
  estimates.para_form.alloc_b(Bounds{0, 0});
  estimates.para_form(0) = "Original";
  residualvars.fixres.alloc(6);
  residualvars.fixres.fill(false);
  residualvars.fixres(5) = true;  // (1,2) of step 2
  for (int32_t step : {1, 2}) {
    estimates.mestep = step;
    std::vector<double> s(4, 1.0);
    chol2resvar(2, s.data());
    EXPECT_EQ(s[2], step == 2 ? 0.0 : 1.0) << step;
    EXPECT_EQ(s[0], 1.0);
  }
  // a diagonal residual has one flag per variance
  model.diagonal(0) = true;
  residualvars.fixres.fill(false);
  residualvars.fixres(2) = true;  // variance 2 of step 1
  estimates.mestep = 1;
  std::vector<double> s(4, 1.0);
  chol2resvar(2, s.data());
  EXPECT_EQ(s[3], 0.0);
  EXPECT_EQ(s[2], 1.0);
}

// Elements held at zero reach their own parameters through the maps.
TEST_F(Validity, HeldElementsAndTheirParameters) {
  // variances 1, 4, 9 would pivot 3, 2, 1; traits 1 and 2 never recorded
  // together hold (1,2) at zero, so the natural order is kept and that
  // factor entry is zero and held
  setup(3, {{1, 0, 0.5, 4, 1, 9}}, {3});
  combinations.pairs(2, 1) = combinations.pairs(1, 2) = 0;
  covs2parvec(true);
  ASSERT_EQ(estimates.para_form(0), "Variance");
  for (int32_t i = 1; i <= 3; ++i) EXPECT_EQ(estimates.index(i, 0), i);
  EXPECT_EQ(estimates.parvec(2), 0.0);
  for (int32_t p = 1; p <= 6; ++p) EXPECT_EQ(estimates.notfixed(p), p != 2) << p;
  int32_t ipos = 0;
  bool inv = true;
  expect_same(0, back(0, ipos, inv), 3);
  EXPECT_FALSE(inv);

  // random-regression residual without covariances between traits: the
  // parameters are the variances only, and a zero covariance holds none
  reset_records();
  setup(2, {{3, 0, 2}}, {2});
  model.anal_type = 4;
  options.randreg = true;
  combinations.rrmecovs0 = true;
  model.rr_resteps = 1;
  options.emalgorithm = true;
  covs2parvec(true);
  ASSERT_EQ(estimates.nparm, 2);
  EXPECT_TRUE(residualvars.fixres(2));
  EXPECT_FALSE(fixparameters.fixcovparm(1) || fixparameters.fixcovparm(2));
  EXPECT_TRUE(estimates.notfixed(1) && estimates.notfixed(2));
}

// Counts that differ from those of the first call give arrays of their own
// size instead of a stop or a use at the first size.
TEST_F(Validity, CountsChangedBetweenCalls) {
  setup(2, {{40, 5, 30}, {20, 4, 15}}, {2, 2});
  covs2parvec(true);
  ASSERT_EQ(estimates.nparm, 6);
  model.krfit(1) = 1;
  options.principal = true;
  covs2parvec(false);
  EXPECT_EQ(estimates.nparm, 5);
  EXPECT_EQ(estimates.parvec.size(), 5);
  EXPECT_EQ(estimates.parnames(5), "CHOL A 1 2    ");
  EXPECT_EQ(estimates.kparnos.extent(1), 5);
}

}  // namespace
}  // namespace tvn::test
