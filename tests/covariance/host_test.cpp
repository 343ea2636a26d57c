// g_inverse and rinverse on the matrices the parameterisation builds from
// the parameter vector itself.
#include <cmath>

#include "covinv_fixture.h"

namespace tvn::test {
namespace {

TEST_F(CovFixture, HostsReadTheParameterVector) {
  covariance_model(1, 2, 1);
  matrix_order(0, 1);
  matrix_order(1, 2);
  estimates.para_form(1) = "Variance";
  estimates.change2logs.alloc_b(Bounds{0, 1});
  estimates.nparm = 4;
  estimates.nrparm = estimates.nrparm1 = 1;
  estimates.parlogs.alloc(4);
  // residual variance 2.5; factor of the random effect [[2, 0], [1, 1.5]],
  // so Sigma = [[4, 2], [2, 3.25]] with determinant 9
  double x[4] = {2.5, 2.0, 1.0, 1.5};
  randomvars.sigs.alloc(2, 2, 1);
  randomvars.detran.alloc(1);
  int32_t kc = 0;
  bool fail = true;
  g_inverse(x, 4, 0, kc, fail);
  ASSERT_FALSE(fail);
  EXPECT_NEAR(randomvars.sigs(1, 1, 1), 3.25 / 9, 1e-12);
  EXPECT_NEAR(randomvars.sigs(1, 2, 1), -2 / 9.0, 1e-12);
  EXPECT_NEAR(randomvars.sigs(2, 2, 1), 4 / 9.0, 1e-12);
  EXPECT_NEAR(randomvars.detran(1), std::log(9.0), 1e-12);

  numbers.mobs = numbers.mobx = 2;
  combinations.ncombi = 1;
  combinations.nqcombi.alloc(1, 1);
  combinations.nqcombi(1, 1) = 2;
  combinations.nncombi.alloc(1);
  residualvars.eei.alloc(2, 2, 1);
  residualvars.detres.alloc(1);
  residualvars.zzdiag.alloc(1);
  bool ifail = true;
  rinverse(x, 4, 0, ifail);
  ASSERT_FALSE(ifail);
  EXPECT_DOUBLE_EQ(residualvars.eei(2, 2, 1), 0.4);
  EXPECT_NEAR(residualvars.detres(1), 2 * std::log(2.5), 1e-12);
}

}  // namespace
}  // namespace tvn::test
