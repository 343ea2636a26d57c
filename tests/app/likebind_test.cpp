// The maximisers' evaluations bound to the likelihood stage, and what the
// single-evaluation run keeps: log L at the starting values, as the dense
// REML gives it, and the matrices of the point in "LogLikeOnly".
#include <fstream>
#include <string>

#include "app/likebind.h"
#include "covariance/param.h"
#include "estimation/likefns.h"
#include "likelihood/loglike_fixture.h"

namespace tvn::test {
namespace {

class LikeBindTest : public LoglikeTest {
 protected:
  void TearDown() override {
    likefns = likefns_t{};
    LoglikeTest::TearDown();
  }
};

TEST_F(LikeBindTest, SingleEvaluationRunWritesLogLikeOnly) {
  make_model(2, true);
  std::vector<double> x = point(start_covs());
  sparse_storage(true);
  likefns = likefns_t{};
  bind_likelihood();
  double m2 = 0, l = 0;
  call_loglike(x.data(), estimates.nparm, m2, l, 0);
  const double want = dense_m2(start_covs());
  EXPECT_NEAR(m2, want, 1e-10 * want);
  EXPECT_EQ(likelihoods.ncall, 1);
  // the evaluation made the start the best point, which the run writes
  EXPECT_EQ(estimates.xbest, l);
  writebestpoint(-1, 0);
  std::ifstream f("LogLikeOnly");
  double stored = 0;
  int32_t nparm = 0;
  f >> stored >> nparm;
  EXPECT_NEAR(stored, l, 1e-6 * std::fabs(l));
  EXPECT_EQ(nparm, estimates.nparm);
  // the covariance matrices of the point follow: the residual first
  std::string rest;
  std::getline(f, rest);
  double r11 = 0;
  f >> r11;
  EXPECT_NEAR(r11, start_covs()[0][0], 1e-10);
}

TEST_F(LikeBindTest, BindingKeepsMembersAlreadySet) {
  int32_t calls = 0;
  likefns = likefns_t{};
  likefns.loglike = [&](double*, int32_t, double& m2, double& l, int32_t) {
    ++calls;
    m2 = 2.0;
    l = -1.0;
  };
  bind_likelihood();
  double m2 = 0, l = 0;
  call_loglike(nullptr, 0, m2, l, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(l, -1.0);
  // the members left empty go to the likelihood stage; a bound one stays
  EXPECT_TRUE(static_cast<bool>(likefns.derivatives));
  EXPECT_TRUE(static_cast<bool>(likefns.average_info));
  int32_t dcalls = 0;
  likefns.derivatives = [&] { ++dcalls; };
  bind_likelihood();
  call_derivatives();
  EXPECT_EQ(dcalls, 1);
}

}  // namespace
}  // namespace tvn::test
