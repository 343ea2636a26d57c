// Evaluation objects of the likelihood side by side: two objects at two
// parameter vectors, their evaluations, AI matrices and gradients
// interleaved, against the dense REML of each point and against the same
// object evaluated alone; the penalty and the best point of an object's own
// search state.
#include <cmath>

#include "loglike_fixture.h"
#include "support/likeobject.h"

namespace tvn::test {
namespace {

using ContextTest = LoglikeTest;

struct result_t {
  double m2 = 0;
  std::vector<double> grad, ai;
};

result_t results_of(const likeobject& o, double m2) {
  result_t r;
  r.m2 = m2;
  for (int32_t p = 1; p <= estimates.nparm; ++p) r.grad.push_back(o.dr.devl1(p));
  for (int64_t p = 1; p <= o.dr.devl2.size(); ++p) r.ai.push_back(o.dr.devl2(p));
  return r;
}

TEST_F(ContextTest, TwoObjectsInterleavedEqualTheDenseRemlAndThemselvesAlone) {
  for (const deriv_route_t& r : deriv_routes) {
    SCOPED_TRACE(r.what);
    restart();
    make_model(2, true);
    pedigree_arrays();
    const covset c0 = start_covs();
    // every matrix changed, its variances in the order of the first point's
    // (the parameter vector orders the traits of a matrix by them)
    const covset c1 = {{2.2, -0.5, 5.0}, {2.6, -0.4, 1.2}, {1.1}};
    const std::vector<double> x1 = point(c1), x0 = point(c0);
    route_storage(r);

    // each point alone, on an object of its own
    std::vector<result_t> alone;
    for (const auto* x : {&x0, &x1}) {
      likeobject o;
      const double m2 = o.m2logl(*x, 1);
      o.ai_and_gradient();
      alone.push_back(results_of(o, m2));
    }

    // both, every step of one followed by the same step of the other
    likeobject a, b;
    likectx_t ca = a.ctx(), cb = b.ctx();
    const searchstate_t sa = a.search(), sb = b.search();
    const double ma = a.m2logl(x0, 1), mb = b.m2logl(x1, 1);
    average_info(ca, sa);
    average_info(cb, sb);
    derivatives_mmm(ca, sa);
    derivatives_mmm(cb, sb);
    const std::vector<result_t> both = {results_of(a, ma), results_of(b, mb)};

    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "first point" : "second point");
      const dense_reml_t ref = dense_reml(dm_, i == 0 ? c0 : c1);
      ASSERT_TRUE(ref.valid);
      const result_t& o = both[static_cast<size_t>(i)];
      const result_t& s = alone[static_cast<size_t>(i)];
      EXPECT_NEAR(o.m2, ref.m2logl, 1e-9 * std::fabs(ref.m2logl));
      EXPECT_EQ(o.m2, s.m2);
      ASSERT_EQ(o.grad.size(), ref.devl1.size());
      ASSERT_EQ(o.ai.size(), ref.devl2.size());
      for (size_t p = 0; p < o.grad.size(); ++p) {
        EXPECT_NEAR(o.grad[p], ref.devl1[p], 1e-8 * (1 + std::fabs(ref.devl1[p]))) << "gradient " << p + 1;
        EXPECT_EQ(o.grad[p], s.grad[p]) << "gradient " << p + 1;
      }
      double scale = 0;
      for (double v : ref.devl2) scale = std::max(scale, std::fabs(v));
      for (size_t p = 0; p < o.ai.size(); ++p) {
        EXPECT_NEAR(o.ai[p], ref.devl2[p], 1e-9 * scale) << "AI element " << p + 1;
        EXPECT_EQ(o.ai[p], s.ai[p]) << "AI element " << p + 1;
      }
    }
    // the analysis' records took no part
    EXPECT_EQ(likelihoods.ncall, 0);
    EXPECT_EQ(estimates.xbest, -5e35);
  }
}

// The best point and the cache belong to the search state: an object's
// evaluations raise its own best point (the solutions of that point kept
// with it) and answer a point evaluated before from its own cache, the
// analysis' best point and counters untouched.
TEST_F(ContextTest, BestPointAndCacheOfAnObjectsOwnSearch) {
  restart();
  make_model(1, true);
  const covset c0 = start_covs();
  const covset c1 = {{2.0}, {2.5}, {0.4}};
  std::vector<double> x1 = point(c1), x0 = point(c0);
  sparse_storage(false);
  likeobject o;
  const double m0 = o.m2logl(x0, 0), m1 = o.m2logl(x1, 0);
  const bool first_better = m0 < m1;
  EXPECT_DOUBLE_EQ(o.est.xbest, -0.5 * std::min(m0, m1));
  for (int32_t i = 1; i <= estimates.nparm; ++i)
    EXPECT_EQ(o.est.parbest(i), (first_better ? x0 : x1)[static_cast<size_t>(i - 1)]);
  EXPECT_TRUE(o.sol.solsave.allocated());
  EXPECT_EQ(o.lk.ncall, 2);
  // the first point again: from the cache, no new factor
  const int32_t factors = o.lk.nfactor;
  EXPECT_EQ(o.m2logl(x0, 0), m0);
  EXPECT_EQ(o.lk.nfactor, factors);
  EXPECT_EQ(o.lk.lcall, 3);
  EXPECT_EQ(likelihoods.ncall, 0);
  EXPECT_EQ(likelihoods.nlogl, 0);
  EXPECT_EQ(estimates.xbest, -5e35);
}

}  // namespace
}  // namespace tvn::test
