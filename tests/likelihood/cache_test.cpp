// The bookkeeping of the evaluations: the cache of recent points and its
// look-up, reuse of the factor held, the counters, the best point and
// "BestPoint", the validation evaluation and invalid points.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/estimates.h"
#include "common/maximise.h"
#include "common/penalties.h"
#include "common/solutions.h"
#include "loglike_fixture.h"
#include "support/likeobject.h"
#include "ordering/ordering.h"

namespace tvn::test {
namespace {

class CacheTest : public LoglikeTest {
 protected:
  void SetUp() override {
    LoglikeTest::SetUp();
    make_model(2, false);
    x0_ = point(start_covs());
    sparse_storage(false);
  }
  struct counts {
    int32_t lcall, ncall, nfactor, nreuse, nlogl;
    bool operator==(const counts&) const = default;
  };
  static counts now() {
    const auto& l = likelihoods;
    return {l.lcall, l.ncall, l.nfactor, l.nreuse, l.nlogl};
  }
  // index (0-based) of a parameter of the animal matrix off its diagonal
  static size_t genetic_covariance() {
    for (int32_t p = 1; p <= estimates.nparm; ++p)
      if (estimates.iparnos(1, p) == 1 && estimates.iparnos(2, p) != estimates.iparnos(3, p))
        return static_cast<size_t>(p - 1);
    ADD_FAILURE() << "no covariance parameter";
    return 0;
  }
  static double first_value(const std::string& file) {
    std::ifstream f(file);
    double v = 0;
    f >> v;
    return v;
  }
  std::vector<double> x0_;
};

// What a second evaluation of a point does, by the kind of evaluation and run.
TEST_F(CacheTest, SecondEvaluationOfAPoint) {
  struct Case {
    const char* what;
    int32_t iopt;
    bool penalised;
    counts change;  // of lcall, ncall, nfactor, nreuse, nlogl
  };
  const std::vector<Case> cases = {
      {"plain: found in the cache", 0, false, {1, 0, 0, 0, 0}},
      {"no look-up: the factor reused, equal log L not stored again", -1, false, {1, 0, 0, 1, 0}},
      {"with derivative matrices: reused", 1, false, {1, 0, 0, 1, 0}},
      {"penalised run: no look-up", 0, true, {1, 0, 0, 1, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    likelihood_storage();
    options.penalize = c.penalised;
    penalties.ptune = 0.0;  // no penalty applies
    options.verbose = true;
    const double l1 = eval(x0_, 1);
    const counts before = now();
    clear_screen();
    const double l2 = eval(x0_, c.iopt);
    const counts d = now(), b = before;
    EXPECT_EQ(l2, l1);
    EXPECT_EQ((counts{d.lcall - b.lcall, d.ncall - b.ncall, d.nfactor - b.nfactor, d.nreuse - b.nreuse,
                      d.nlogl - b.nlogl}),
              c.change);
    // no progress line without a new factor
    EXPECT_EQ(screen_text().find("***log L"), std::string::npos);
    EXPECT_EQ(c.iopt == 0 && !c.penalised, screen_text().find("logl found") != std::string::npos);
    if (c.penalised) { EXPECT_EQ(estimates.xbest00, l1); }
  }
}

// The sparse inverse overwrites the factor held and marks it gone itself:
// the next evaluation at the same point factorises again and gives the same
// log L, whichever inverse took the storage.
TEST_F(CacheTest, InverseInPlaceOfTheFactorIsNotReused) {
  for (const bool nodes : {false, true}) {
    SCOPED_TRACE(nodes ? "supernodes" : "columns");
    likelihood_storage();
    const double l1 = eval(x0_, 1);
    if (nodes) {
      count_nodes(sparse, numbers.nsrow);
      takainv_nodes(sparse, numbers.nsrow, 1, nullptr);
    } else {
      takaha_inverse(sparse, numbers.nsrow, 1, nullptr);
    }
    EXPECT_TRUE(inverse_held(likelihoods));
    const counts before = now();
    EXPECT_EQ(eval(x0_, 1), l1);
    EXPECT_EQ(now().nfactor, before.nfactor + 1);
    EXPECT_EQ(now().nreuse, before.nreuse);
  }
}

// An evaluation that reuses the factor held gives the solutions of its
// back-solution, also when they were changed since; a new factor gives its own.
TEST_F(CacheTest, ReusedFactorGivesItsSolutions) {
  likelihood_storage();
  eval(x0_, 1);
  const std::vector<double> first = solutions.solns.vec();
  const auto held = [] { return solutions.solns.vec(); };
  eval(x0_, -1);
  EXPECT_EQ(held(), first);
  solutions.solns(1) += 1.0;
  solutions.solns(numbers.nsrow - 1) = 0.0;
  eval(x0_, 1);
  EXPECT_EQ(held(), first);
  std::vector<double> x1 = x0_;
  x1[genetic_covariance()] *= 0.5;
  eval(x1, -1);
  EXPECT_NE(held(), first);
  const std::vector<double> second = held();
  eval(x1, 1);
  EXPECT_EQ(held(), second);
}

// A point found in the cache answers with its stored log L: no build, no
// factor, no reuse counted.
TEST_F(CacheTest, CachedPointAnswersWithoutTheData) {
  std::vector<double> x1 = x0_;
  x1[0] *= 1.1;
  eval(x1, -1);  // the point's residual components into the cache
  auto& l = likelihoods;
  l.likesav(0, 1) = -123.25;
  eval(x0_, 1);  // another factor held
  const counts before = now();
  EXPECT_EQ(eval(x1, 0), -123.25);
  EXPECT_EQ(now().nfactor, before.nfactor);
  EXPECT_EQ(now().nreuse, before.nreuse);
  EXPECT_EQ(now().ncall, before.ncall);
}

// The model with its records in other units (scale 1e-3: a weight in
// tonnes instead of kilograms), the starting matrices scaled alike.
class NewPointTest : public CacheTest, public ::testing::WithParamInterface<double> {
 protected:
  void SetUp() override {
    LoglikeTest::SetUp();
    const double scale = GetParam();
    make_model(2, false, false, 0, scale);
    covset c = start_covs();
    for (auto& m : c)
      for (double& v : m) v *= scale * scale;
    x0_ = point(c);
    sparse_storage(false);
  }
};

// A point is the one whose factor is held only when its parameters are
// equal, however small the difference (the traits in small units, the last
// steps of a search): the second of two points evaluated in turn has the
// value of a fresh evaluation, and a reused factor takes the point as its key.
TEST_P(NewPointTest, SecondOfTwoNearbyPointsIsAFreshEvaluation) {
  const size_t p = genetic_covariance();
  struct Case {
    const char* what;
    size_t element;
    double factor;  // of the element of x0
    bool newfactor;
  };
  const std::vector<Case> cases = {{"1e-7 apart", p, 1 + 1e-7, true},
                                   {"the same again", p, 1 + 1e-7, false},
                                   {"a residual parameter 1e-7 apart", 0, 1 + 1e-7, true}};
  std::vector<double> x = x0_;
  eval(x, -1);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    x[k.element] = x0_[k.element] * k.factor;
    const counts before = now();
    const double l = eval(x, -1);
    EXPECT_EQ(now().nfactor - before.nfactor, k.newfactor ? 1 : 0);
    EXPECT_EQ(now().nreuse - before.nreuse, k.newfactor ? 0 : 1);
    likeobject fresh;
    fresh.lk.current.fill(0.0);
    EXPECT_EQ(l, -0.5 * fresh.m2logl(x, -1));
  }
}

INSTANTIATE_TEST_SUITE_P(TraitScales, NewPointTest, ::testing::Values(1.0, 1e-3, 3e-3));

// A point in another parameterisation of the matrices of the factor held
// (the animal matrix's diagonal on the log scale, whose exponential gives
// back the value bit for bit) reuses the factor, gives the same log L and
// still counts as an evaluation of a new point; other matrices, or a factor
// invalidated since, get a new factor.
TEST_F(CacheTest, SameMatricesInLogScaleReuseTheFactor) {
  // the diagonals of the animal matrix's factor on the log scale, and the
  // natural point whose diagonals are their exponentials
  std::vector<double> xnat = x0_, xlog = x0_;
  size_t p = 0;
  for (int32_t i = 1; i <= estimates.nparm; ++i)
    if (estimates.iparnos(1, i) == 1 && estimates.iparnos(2, i) == estimates.iparnos(3, i)) {
      p = static_cast<size_t>(i - 1);
      xlog[p] = std::log(x0_[p]);
      xnat[p] = std::exp(xlog[p]);
    }
  ASSERT_GT(p, 0u);
  const double l0 = eval(xnat, 1);
  estimates.logdiagonals(1) = true;
  struct Case {
    const char* what;
    double value;
    bool invalidate, newfactor;
  };
  const std::vector<Case> cases = {{"the same matrices", xlog[p], false, false},
                                   {"again, now the key", xlog[p], false, false},
                                   {"other matrices", xlog[p] + 1e-3, false, true},
                                   {"back: the key is the last factor's", xlog[p], false, true},
                                   {"factor invalidated", xlog[p], true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> x = xlog;
    x[p] = c.value;
    if (c.invalidate) likelihoods.current.fill(0.0);
    const counts before = now();
    const double l = eval(x, -1);
    EXPECT_EQ(now().nfactor - before.nfactor, c.newfactor ? 1 : 0);
    EXPECT_EQ(now().ncall - before.ncall, c.what == cases[1].what ? 0 : 1);
    if (c.value == xlog[p]) { EXPECT_EQ(l, l0); }
  }
  // the log-scale key then serves the natural point of the same matrices
  estimates.logdiagonals(1) = false;
  const counts before = now();
  EXPECT_EQ(eval(xnat, -1), l0);
  EXPECT_EQ(now().nfactor, before.nfactor);
  EXPECT_EQ(now().ncall, before.ncall + 1);
}

// With 200 points stored the 20 oldest go and the new one is column 181;
// an evaluation with the log L of the newest column is not stored.
TEST_F(CacheTest, FullCacheDropsTheOldestTwenty) {
  auto& l = likelihoods;
  const int32_t n = estimates.nparm;
  for (int32_t j = 1; j <= 200; ++j)
    for (int32_t i = 0; i <= n; ++i) l.likesav(i, j) = -1000.0 - j - 0.001 * i;
  l.nlogl = 200;
  l.xlast = l.likesav(0, 200);
  const double ll = eval(x0_, -1);
  EXPECT_EQ(l.nlogl, 181);
  EXPECT_EQ(l.likesav(0, 1), -1021.0);
  EXPECT_EQ(l.likesav(n, 180), -1200.0 - 0.001 * n);
  EXPECT_EQ(l.likesav(0, 181), ll);
  for (int32_t i = 1; i <= estimates.nrparm; ++i) EXPECT_EQ(l.likesav(i, 181), residualvars.varvecres(i));
  for (int32_t i = estimates.nrparm + 1; i <= n; ++i) EXPECT_EQ(l.likesav(i, 181), x0_[i - 1]);
  likelihoods.current.fill(0.0);
  eval(x0_, -1);
  EXPECT_EQ(l.nlogl, 181);
}

// Only a log L above the best so far is a new best point, which rewrites
// "BestPoint" and keeps the solutions.
TEST_F(CacheTest, BestPointOnlyForAHigherLogL) {
  const double l0 = eval(x0_, 1);
  EXPECT_TRUE(likelihoods.improved);
  EXPECT_EQ(estimates.xbest, l0);
  EXPECT_EQ(estimates.parbest.vec(), x0_);
  EXPECT_NEAR(first_value("BestPoint"), l0, 1e-6 * std::fabs(l0));
  std::filesystem::remove("BestPoint");
  likelihoods.current.fill(0.0);
  eval(x0_, -1);
  EXPECT_FALSE(likelihoods.improved) << "equal log L";
  EXPECT_FALSE(std::filesystem::exists("BestPoint"));
  estimates.xbest = l0 - 1.0;
  eval(x0_, -1);
  EXPECT_TRUE(likelihoods.improved);
  EXPECT_TRUE(std::filesystem::exists("BestPoint"));
  // a lower point changes nothing
  std::vector<double> far = x0_;
  for (double& v : far) v *= 3.0;
  const double lf = eval(far, 0);
  ASSERT_LT(lf, l0);
  EXPECT_FALSE(likelihoods.improved);
  EXPECT_EQ(estimates.parbest.vec(), x0_);
}

// The validation evaluation leaves no trace but its value.
TEST_F(CacheTest, ValidationEvaluationZeroesItsTerms) {
  const double l0 = eval(x0_, 1);
  estimates.xbest = -5e35;
  std::filesystem::remove("BestPoint");
  const counts before = now();
  likelihoods.current.fill(0.0);
  std::vector<double> x = x0_;
  x[0] *= 1.2;
  const double lv = eval(x, -2);
  EXPECT_NE(lv, l0);
  EXPECT_GT(lv, -1e35);
  EXPECT_EQ(likelihoods.detc, 0.0);
  EXPECT_EQ(likelihoods.ypy, 0.0);
  for (double v : residualvars.detres) EXPECT_EQ(v, 0.0);
  for (double v : randomvars.detran) EXPECT_EQ(v, 0.0);
  for (double v : likelihoods.current) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(now().ncall, before.ncall);
  EXPECT_EQ(now().nlogl, before.nlogl);
  EXPECT_EQ(estimates.xbest, -5e35);
  EXPECT_FALSE(std::filesystem::exists("BestPoint"));
}

// The searches that move one parameter at a time make a new factor for
// every point.
TEST_F(CacheTest, OneParameterSearchesNeverReuseTheFactor) {
  for (int32_t st : {2, 3, 8, 9, 10}) {
    SCOPED_TRACE(st);
    maximise.search_type = st;
    const counts before = now();
    eval(x0_, -1);
    eval(x0_, -1);
    EXPECT_EQ(now().nfactor - before.nfactor, 2);
    for (double v : likelihoods.current) EXPECT_EQ(v, 0.0);
  }
}

// An invalid point: the preset values, the key of the factor zeroed,
// nothing counted, cached or taken as best.
// (Covariance matrices by their elements: the same log L as by factors.)
TEST_F(CacheTest, InvalidPointIsNotAnError) {
  const double lf = eval(x0_, 1);
  options.emalgorithm = true;
  std::vector<double> x = point(start_covs());
  likelihood_storage();
  EXPECT_NEAR(eval(x, 1), lf, 1e-12 * std::fabs(lf));
  const counts before = now();
  const double best = estimates.xbest;
  x = point({{3.0, 0.8, 4.0}, {2.0, 3.0, 1.5}});  // animal matrix not positive definite
  double m2 = 0;
  EXPECT_EQ(eval(x, 0, &m2), -1.0e36);
  EXPECT_EQ(m2, 1.0e36);
  for (double v : likelihoods.current) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(now().ncall, before.ncall);
  EXPECT_EQ(now().nlogl, before.nlogl);
  EXPECT_EQ(estimates.xbest, best);
}

TEST_F(CacheTest, TenThousandthCallOfAnIterateStops) {
  likelihoods.lcall = 9998;
  eval(x0_, 1);
  EXPECT_STOP(eval(x0_, 1), "Too many likelihoods per iterate - emergency stop");
}

// The developer trace: one line per new factor, appended.
TEST_F(CacheTest, DeveloperTraceOfNewFactors) {
  options.pexil = true;
  const double l = eval(x0_, 1);
  eval(x0_, -1);  // reused: no line
  std::vector<double> x = x0_;
  x[0] *= 1.1;
  eval(x, -1);
  std::ifstream f("logL.dat");
  int32_t count = 0;
  double v = 0;
  int64_t secs = 0;
  ASSERT_TRUE(f >> count >> v >> secs);
  EXPECT_EQ(count, 1);
  EXPECT_NEAR(v, l, 1e-6);
  ASSERT_TRUE(f >> count >> v >> secs);
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(f >> count);
}

}  // namespace
}  // namespace tvn::test
