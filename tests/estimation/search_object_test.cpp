// The searches reach the likelihood through the interface of the
// evaluation object they are given, not through the set in force.
#include <vector>

#include "common/maximise.h"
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

}  // namespace
}  // namespace tvn::test
