// AI-REML on small animal models bound to the dense REML: the optimum of the
// dense REML is reached from reasonable starting values.
#include <cmath>
#include <filesystem>
#include <functional>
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
    double logl = start_logl();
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


TEST_F(AiRemlTest, NormLeavesOutParametersHeldFixed) {
  // the residual variance held at 90: its gradient never vanishes, and only
  // the norm criterion can end the iterates
  dm = test::animal_model(1, {30}, {70});
  setup(1, {{90}, {15}}, {1, 1});
  fixparameters.fixedrand.alloc_b(Bounds{0, 1});
  fixparameters.samerand.alloc_b(Bounds{0, 1});
  fixparameters.fix_ivarno.alloc_b(Bounds{0, 1}, Bounds{0, 1});
  fixparameters.fixedrand(0) = true;
  fixparameters.fix_ivarno(0, 0) = -99;
  covs2parvec(true);
  ASSERT_TRUE(fixparameters.fixcovparm(1));
  bind();
  maximise.aiconv_like = 0;
  maximise.aiconv_norm = 1e-6;
  double logl = start_logl();
  int32_t iter = 0;
  ai_reml(15, iter, logl);
  EXPECT_TRUE(maximise.converged);
  EXPECT_NE(screen_text().find("*** AIREML has converged: Norm gradients <"), std::string::npos);
  double m2 = 0;
  const auto opt = dense_optimum({90, 30}, m2, {true, false});
  bool invalid = false;
  const auto est = flat(covs_of(estimates.parvec.data(), invalid));
  EXPECT_NEAR(est[0], 90, 1e-10);
  EXPECT_NEAR(est[1], opt[1], 1e-5 * opt[1]);
}

TEST_F(AiRemlTest, NoIterateAllowed) {
  dm = test::animal_model(1, {30}, {70});
  start(1, {90}, {15});
  double logl = start_logl();
  int32_t iter = 0;
  ai_reml(0, iter, logl);
  EXPECT_EQ(iter, 0);
  EXPECT_NE(screen_text().find("*** AIREML : No convergence"), std::string::npos);
  const std::string it = test::read_file("Iterates");
  EXPECT_EQ(it.find(" AI    0"), 0u);
  EXPECT_NE(it.find(" AI: Max. no. of iterates reached - not converged!"), std::string::npos);
}

TEST_F(AiRemlTest, LogDiagonalsSwitchedBeforeTheEvaluation) {
  dm = test::animal_model(1, {30}, {70});
  start(1, {90}, {15});
  double logl = start_logl();
  const double u = estimates.parbest(2);
  estimates.change2logs(1) = true;
  options.verbose = true;
  points.clear();
  int32_t iter = 0;
  ai_reml(1, iter, logl);
  ASSERT_FALSE(points.empty());
  EXPECT_NEAR(points[0][1], std::log(u), 1e-12);
  EXPECT_TRUE(estimates.logdiagonals(1));
  EXPECT_FALSE(estimates.logdiagonals(0));
  EXPECT_NE(screen_text().find(ff(" Switch to log diagonal for RE", 1)), std::string::npos);
}

// Two successive switches to log-scale Cholesky diagonals, first of a
// diagonal genetic matrix, then of the residual matrix: each switch restarts
// from the best point with every parameter on its own scale, so the point
// evaluated first holds the best point's covariance matrices (to four units
// in the last place: the logarithm and its inverse) and no diagonal is taken
// to its logarithm twice.
TEST_F(AiRemlTest, TwoSuccessiveSwitchesKeepEveryParameterOnItsScale) {
  dm = test::animal_model(2, {30, 0, 20}, {70, 15, 50});
  setup(2, {{60, 10, 60}, {20, 30}}, {2, 2}, {false, true});
  // the dense REML of the five parameters: the genetic covariance left out
  target = [this](const std::vector<std::vector<double>>& covs) {
    const test::dense_reml_t d = test::dense_reml(dm, covs);
    test::dense_reml_t r = d;
    const int keep[5] = {0, 1, 2, 3, 5};
    r.devl1.assign(5, 0.0);
    r.devl2.assign(15, 0.0);
    for (int a = 0; a < 5; ++a) {
      r.devl1[a] = d.devl1[keep[a]];
      for (int b = a; b < 5; ++b)
        r.devl2[test::dense_detail::hpos(a, b, 5)] = d.devl2[test::dense_detail::hpos(keep[a], keep[b], 6)];
    }
    return r;
  };
  covs2parvec(true);
  ASSERT_EQ(estimates.nparm, 5);
  bind();
  double logl = start_logl();
  int32_t iter = 0;
  for (const int32_t k : {1, 0}) {
    SCOPED_TRACE(k);
    bool invalid = false;
    const auto before = covs_of(estimates.parbest.data(), invalid);
    estimates.change2logs(k) = true;
    const size_t first = points.size();
    ai_reml(1, iter, logl);
    ASSERT_GT(points.size(), first);
    const auto at = covs_of(points[first].data(), invalid);
    EXPECT_FALSE(invalid);
    for (size_t m = 0; m < before.size(); ++m)
      for (size_t e = 0; e < before[m].size(); ++e) EXPECT_DOUBLE_EQ(at[m][e], before[m][e]) << m << " " << e;
    EXPECT_TRUE(estimates.logdiagonals(k));
  }
  EXPECT_TRUE(estimates.logdiagonals(1));
}

// One residual variance s with log L given as a function of s.
class AiRemlSyntheticTest : public AiRemlTest {
 protected:
  void variance(double s0, std::function<void(double s, test::dense_reml_t& r)> f) {
    setup(1, {{s0}}, {1});
    covs2parvec(true);
    target = [f](const std::vector<std::vector<double>>& covs) {
      test::dense_reml_t r;
      r.valid = true;
      r.devl1.assign(1, 0.0);
      r.devl2.assign(1, 0.0);
      f(covs[0][0], r);
      return r;
    };
    bind();
  }
};

TEST_F(AiRemlSyntheticTest, LowerFullStepAcceptedUnlessStrict) {
  // log L = -(s - 9)^2 with an AI matrix too small: the full step from s = 4
  // overshoots to s = 16.7, lower by 33.8
  auto f = [](double s, test::dense_reml_t& r) {
    r.m2logl = 2 * (s - 9) * (s - 9);
    r.devl1[0] = -2 * (s - 9);
    r.devl2[0] = -1.2;
  };
  for (bool strict : {false, true}) {
    reset_records();
    options.batchrun = true;
    points.clear();
    std::filesystem::remove("Iterates");
    variance(4, f);
    options.strict_ai = strict;
    double logl = start_logl();
    int32_t iter = 0;
    ai_reml(1, iter, logl);
    EXPECT_EQ(iter, 1);
    const std::string it = test::read_file("Iterates");
    const std::string rec = it.substr(it.find(" AI    1"), 120);
    const double change = std::stod(rec.substr(22, 10));
    // not strict: accepted lower, no line search (start, iterate start, full step)
    EXPECT_EQ(change < 0, !strict) << rec;
    if (!strict) {
      EXPECT_EQ(points.size(), 3u);
      EXPECT_FALSE(maximise.converged);
      for (int32_t j = 1; j <= 4; ++j) EXPECT_EQ(maximise.cchanges(3, j), 0.0);  // no history shift
    } else {
      EXPECT_GT(points.size(), 3u);
    }
  }
}

TEST_F(AiRemlSyntheticTest, FailedLineSearchEndsTheIterates) {
  // valid only for s < 4.5: the overshooting step and its reductions are invalid
  variance(4, [](double s, test::dense_reml_t& r) {
    r.valid = s < 4.5;
    r.m2logl = 2 * (s - 9) * (s - 9);
    r.devl1[0] = -2 * (s - 9);
    r.devl2[0] = -0.02;
  });
  double logl = start_logl();
  int32_t iter = 0;
  ai_reml(5, iter, logl);
  EXPECT_EQ(iter, 0);
  EXPECT_NE(screen_text().find("line search failed"), std::string::npos);
  EXPECT_EQ(screen_text().find("*** AIREML : No convergence"), std::string::npos);
  EXPECT_NE(test::read_file("Iterates").find(" AI: Could not locate better point - not converged? norm ="), std::string::npos);
  EXPECT_EQ(estimates.parvec(1), 2.0);  // the best point: the start
}

TEST_F(AiRemlSyntheticTest, SecondDerivativeTermsFromIterate222) {
  // log L = s rises without end: every iterate is accepted, none converges
  for (int32_t its : {221, 222}) {
    reset_records();
    options.batchrun = true;
    variance(4, [](double s, test::dense_reml_t& r) {
      r.m2logl = -2 * s;
      r.devl1[0] = 1;
      r.devl2[0] = -1;
    });
    double logl = start_logl();
    int32_t iter = 0;
    ai_reml(its, iter, logl);
    EXPECT_EQ(iter, its);
    // the terms 2 g of the last Jacobian
    EXPECT_EQ(derivs.der22(1), its == 222 ? 2.0 : 0.0);
  }
}

// The automatic limit counts the iterates that take the full Newton step;
// those whose step is cut short (here the predicted gain of the steep log L
// is capped) count towards max(20, 5 x parameters). A limit given counts
// every iterate.
TEST_F(AiRemlSyntheticTest, AutomaticLimitCountsFullStepsAndCapsTheShortenedOnes) {
  const struct {
    bool automatic;
    double slope;  // of -2 log L in s: 1 full steps, 1e5 every step cut short
    int32_t iterates;
  } cases[] = {{false, 1, 3}, {true, 1, 3}, {false, 1e5, 3}, {true, 1e5, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.automatic) + " " + std::to_string(c.slope));
    reset_records();
    options.batchrun = true;
    const double b = c.slope;
    variance(4, [b](double s, test::dense_reml_t& r) {
      r.m2logl = -2 * b * s;
      r.devl1[0] = b;
      r.devl2[0] = -1;
    });
    maximise.aireml_auto = c.automatic;
    maximise.aireml_its = 3;
    double logl = start_logl();
    int32_t iter = 0;
    ai_reml(3, iter, logl);
    EXPECT_EQ(iter, c.iterates);
    EXPECT_EQ(aireml_terms.cut < 1, c.slope > 1);
    EXPECT_TRUE(maximise.at_limit);
    EXPECT_FALSE(maximise.converged);
    EXPECT_EQ(maximise.limit_cut, c.automatic ? 20 : 0);
  }
}

TEST_F(AiRemlTest, UnboundLikelihoodStepIsAnInternalError) {
  likefns = likefns_t{};
  int32_t n = 0;
  EXPECT_STOP(call_average_info(n), "Internal error: no routine bound for the likelihood step \"average_info\"");
}

}  // namespace
}  // namespace tvn
