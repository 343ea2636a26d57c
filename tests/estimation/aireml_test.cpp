// AI-REML on small animal models bound to the dense REML: the optimum of the
// dense REML is reached from reasonable starting values.
#include <cmath>
#include <string>
#include <vector>

#include "common/records.h"
#include "dense_fixture.h"
#include "estimation/aireml.h"
#include "estimation/likefns.h"

namespace tvn {
namespace {

class AiRemlTest : public test::DenseRemlFixture {
 protected:
  // AI-REML from the starting matrices; the estimates against the dense
  // optimum. Returns the printed iterates.
  int32_t converge(int q, const std::vector<double>& g, const std::vector<double>& r,
                   const std::vector<double>& g0, const std::vector<double>& r0) {
    dm = test::animal_model(q, g, r);
    start(q, r0, g0);
    // criteria for 5 significant digits: log L is flat at the optimum
    maximise.aiconv_like = 1e-9;
    maximise.aiconv_norm = 1e-7;
    double m2 = 0, logl = 0;
    call_loglike(estimates.parvec.data(), estimates.nparm, m2, logl, 1);
    int32_t iter = 0;
    ai_reml(15, iter, logl);
    EXPECT_TRUE(maximise.converged);
    EXPECT_LE(iter, 15);
    double m2opt = 0;
    const std::vector<double> opt = dense_optimum(flat({r, g}), m2opt);
    bool invalid = false;
    const std::vector<double> est = flat(covs_of(estimates.parvec.data(), invalid));
    EXPECT_FALSE(invalid);
    for (size_t c = 0; c < opt.size(); ++c)
      EXPECT_NEAR(est[c], opt[c], 1e-5 * std::max(std::abs(opt[c]), 1.0)) << "component " << c + 1;
    EXPECT_NEAR(-2 * estimates.xbest, m2opt, 1e-4);
    return iter;
  }
};

TEST_F(AiRemlTest, UnivariateAnimalModelReachesDenseOptimum) {
  const int32_t iter = converge(1, {30}, {70}, {15}, {90});
  // one record per printed iterate, the start included, then the report
  const std::string it = test::read_file("Iterates");
  EXPECT_EQ(it.find(" AI    0"), 0u);
  EXPECT_NE(it.find(" AI" + std::string(5 - std::to_string(iter).size(), ' ') + std::to_string(iter)), std::string::npos);
  EXPECT_NE(it.find("*** AIREML seems to have converged: Change in log L <"), std::string::npos);
}

TEST_F(AiRemlTest, TwoTraitAnimalModelReachesDenseOptimum) {
  converge(2, {30, 10, 20}, {70, 15, 50}, {20, 0, 30}, {60, 10, 60});
}

}  // namespace
}  // namespace tvn
