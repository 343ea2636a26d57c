// The searches reach the likelihood through the interface of the
// evaluation object they are given, not through the set in force.
#include <cmath>
#include <vector>

#include "common/maximise.h"
#include "estimation/aireml.h"
#include "estimation/em.h"
#include "estimation/likefns.h"
#include "estimation/simplex.h"
#include "likelihood/loglike_fixture.h"
#include "support/likeobject.h"

namespace tvn::test {
namespace {

class SearchObjectTest : public LoglikeTest {
 protected:
  void TearDown() override {
    likefns = likefns_t{};
    LoglikeTest::TearDown();
  }
};

// A simplex search through an evaluation object of its own, the set in
// force left unbound (a call of it would stop the run): the analysis'
// counters and best point untouched, the object's best point that of the
// vertex returned. Through the analysis' object from the same start: the
// same search, point for point.
TEST_F(SearchObjectTest, SimplexThroughAnObjectOfItsOwn) {
  make_model(1, true);
  const std::vector<double> x0 = point(start_covs());
  const int32_t n = estimates.nparm;
  sparse_storage(false);
  options.batchrun = true;
  maximise.simplx_its = 6;
  likeobject o;
  likefns = likefns_t{};
  std::vector<double> xo = x0;
  double fo = 0;
  simplex(fo, xo.data(), n, likefns_of(o.ctx(), o.search()));
  EXPECT_EQ(likelihoods.ncall, 0);
  EXPECT_EQ(estimates.xbest, -5e35);
  EXPECT_GT(o.lk.ncall, n + 1);
  EXPECT_EQ(o.est.xbest, -0.5 * fo);
  const int32_t evaluations = o.lk.ncall;
  EXPECT_LT(fo, o.m2logl(x0, -1));

  likefns = likefns_of(analysis_likectx(), analysis_search());
  std::vector<double> xa = x0;
  double fa = 0;
  simplex(fa, xa.data(), n);
  EXPECT_EQ(xa, xo);
  EXPECT_EQ(fa, fo);
  EXPECT_EQ(likelihoods.ncall, evaluations);
  EXPECT_EQ(estimates.xbest, o.est.xbest);
}

// AI-REML and EM, each on a second object built for the same data and
// started elsewhere, the set in force left unbound: the search keeps its
// parameter vector, best point, derivatives, solutions and factor in the
// object and reaches the optimum of the dense REML (its gradient vanishes
// there); the analysis' parameter vector, best point, counters, derivatives
// and solutions stay as they were.
TEST_F(SearchObjectTest, AiRemlAndEmRunWhollyOnAnObjectOfItsOwn) {
  struct search_case {
    const char* name;
    bool em;
  };
  for (const search_case sc : {search_case{"AI-REML", false}, search_case{"EM", true}}) {
    SCOPED_TRACE(sc.name);
    make_model(1, false);
    // AI-REML on standard deviations, EM on the variances
    options.emalgorithm = sc.em;
    const auto param = [&](double v) { return sc.em ? v : std::sqrt(v); };
    const auto variance = [&](double p) { return sc.em ? p : p * p; };
    const std::vector<double> x0 = point(start_covs());
    ASSERT_EQ(x0, (std::vector<double>{param(3.0), param(2.0)}));  // r, g
    const int32_t n = estimates.nparm;
    sparse_storage(false);
    pedigree_arrays();
    options.batchrun = true;
    maximise.aiconv_like = 1e-10;
    maximise.aiconv_norm = 1e-8;
    maximise.emconv_like = 1e-10;
    maximise.search_type = sc.em ? 5 : 1;
    likeobject o;
    const std::vector<double> x1 = {param(3.5), param(1.2)};
    for (int32_t i = 1; i <= n; ++i) o.est.parvec(i) = x1[static_cast<size_t>(i - 1)];
    const likefns_t lf = likefns_of(o.ctx(), o.search());
    likefns = likefns_t{};
    const estimates_t e0 = estimates;
    const derivs_t d0 = derivs;
    const solutions_t s0 = solutions;

    double m2 = 0, logl = 0;
    call_loglike(lf, &o.est.parvec(1), n, m2, logl, 1);
    int32_t iter = 0;
    if (sc.em) em_algorithm(5000, iter, logl, 0.0, lf);
    else ai_reml(30, iter, logl, lf);
    EXPECT_TRUE(maximise.converged);
    EXPECT_GT(iter, 1);

    const std::vector<double> x = o.est.parvec.vec();
    const covset at = {{variance(x[0])}, {variance(x[1])}};
    const dense_reml_t r = dense_reml(dm_, at, true);
    ASSERT_TRUE(r.valid);
    const double tol = sc.em ? 1e-4 : 1e-6;
    for (size_t c = 0; c < r.devl1.size(); ++c) EXPECT_NEAR(r.devl1[c], 0.0, tol) << "component " << c + 1;
    EXPECT_NEAR(-2 * o.est.xbest, r.m2logl, 1e-6 * std::abs(r.m2logl));
    EXPECT_NE(x, x1);
    EXPECT_TRUE(o.sol.solsave.allocated());

    EXPECT_EQ(estimates.parvec.vec(), e0.parvec.vec());
    EXPECT_EQ(estimates.xbest, e0.xbest);
    EXPECT_EQ(estimates.parbest.vec(), e0.parbest.vec());
    EXPECT_EQ(estimates.parnew.allocated(), e0.parnew.allocated());
    EXPECT_EQ(likelihoods.ncall, 0);
    EXPECT_EQ(derivs.devl1.allocated(), d0.devl1.allocated());
    EXPECT_EQ(derivs.der2.allocated(), d0.der2.allocated());
    EXPECT_EQ(solutions.solns.vec(), s0.solns.vec());
    EXPECT_EQ(solutions.solsave.allocated(), s0.solsave.allocated());
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tvn::test
