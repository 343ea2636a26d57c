// The estimation driver on a small animal model whose likelihood is the
// dense REML: every search reaches the optimum of the dense REML, the
// default search hands over from EM to AI-REML, and the switches of the
// driver (automatic iterate count, single evaluation, no search, invalid
// start, no cycles) do what they say.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "estimation/estimation.h"
#include "em_fixture.h"

namespace tvn::test {
namespace {

std::string slurp(const std::string& name) {
  std::ifstream f(name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class GetEstimates : public EmFixture {
 protected:
  // the animal model, parameters on the scale the search expects
  void model_for(int32_t type) {
    options.emalgorithm = type == 5 || type == 6;
    maximise.search_type = type;
    make(70, 13, 2.0, 3.0, 4.5, 1.0);
    opt_ = optimum(m2_);
  }
  std::vector<double> opt_;
  double m2_ = 0;
};

struct SearchCase {
  int32_t type;
  double tol;     // relative tolerance of the components
  double ltol;    // tolerance of log L
  bool serrors;   // AI matrix at the final point
};

class EverySearch : public GetEstimates, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(EverySearch, ReachesTheDenseOptimum) {
  const SearchCase& c = GetParam();
  model_for(c.type);
  if (c.type == 5) {
    maximise.pxem_its = 5000;
    maximise.emconv_like = 1e-9;
  }
  get_estimates();
  const auto got = components();
  EXPECT_NEAR(got[0], opt_[0], c.tol * opt_[0]) << "residual variance";
  EXPECT_NEAR(got[1], opt_[1], c.tol * opt_[1]) << "animal variance";
  EXPECT_NEAR(estimates.xbest, -0.5 * m2_, c.ltol);
  EXPECT_EQ(options.serrors, c.serrors);
  EXPECT_TRUE(std::filesystem::exists("AvInfoParms"));
  // the penalised runs' AI-REML: at least 25 iterates, twice the parameters
  if (c.type == 8) {
    EXPECT_EQ(maximise.aireml_its, 25);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, EverySearch,
                         ::testing::Values(SearchCase{1, 1e-3, 1e-4, true}, SearchCase{2, 1e-2, 1e-3, false},
                                           SearchCase{3, 1e-2, 1e-3, false}, SearchCase{5, 5e-3, 1e-4, false},
                                           SearchCase{6, 1e-3, 1e-4, true}, SearchCase{9, 1e-2, 1e-3, false},
                                           SearchCase{8, 1e-3, 1e-4, true}, SearchCase{10, 1e-2, 1e-3, false}),
                         [](const auto& i) { return "type" + std::to_string(i.param.type); });

// The default search: EM iterates until one gains less than 2.0, then
// AI-REML continues the numbering of the iterates to convergence.
TEST_F(GetEstimates, DefaultSearchHandsOverFromEmToAireml) {
  model_for(6);
  maximise.pxem_its = 50;
  get_estimates();
  EXPECT_TRUE(maximise.converged);
  EXPECT_TRUE(options.serrors);
  const std::string it = slurp("Iterates");
  const size_t em1 = it.find(" EM    1"), ai = it.find("AI");
  ASSERT_NE(em1, std::string::npos) << it;
  ASSERT_NE(ai, std::string::npos) << it;
  EXPECT_LT(em1, ai);
  // EM stopped early (fewer than 50 iterates), the gain of its last iterate
  // below the hand-over threshold
  EXPECT_EQ(it.find(" EM   50"), std::string::npos);
  EXPECT_FALSE(options.pxem);
  EXPECT_TRUE(options.continew);
  EXPECT_NEAR(estimates.xbest, -0.5 * m2_, 1e-5);
}

// The derivative-free check after AI-REML: Powell's search from the best
// point, AI-REML again when it does not converge, at most two passes; the
// optimum stays where AI-REML found it.
TEST_F(GetEstimates, ForcedCheckOfConvergence) {
  model_for(1);
  penalties.force_check = true;
  get_estimates();
  EXPECT_NE(log_text().find("Forced/automatic check of convergence using DF algorithm"), std::string::npos);
  EXPECT_NEAR(estimates.xbest, -0.5 * m2_, 1e-4);
  EXPECT_TRUE(options.continew);
  EXPECT_EQ(maximise.powell_scale, 0.12);
  EXPECT_TRUE(std::filesystem::exists("directions"));
}

// PX-EM iterates first (the data part kept by the build), then AI-REML
// without the expansion.
TEST_F(GetEstimates, PxemThenAireml) {
  options.pxem = true;
  model_for(6);
  get_estimates();
  EXPECT_TRUE(maximise.converged);
  EXPECT_FALSE(options.pxem);
  EXPECT_NE(slurp("Iterates").find(" PX    1"), std::string::npos);
  EXPECT_NEAR(estimates.xbest, -0.5 * m2_, 1e-4);
}

TEST(AutoAiremlIterates, FromTheNumberOfParameters) {
  const std::vector<std::pair<int32_t, int32_t>> cases = {{1, 10}, {7, 10}, {8, 11}, {10, 14}, {20, 28}};
  for (const auto& [n, its] : cases) EXPECT_EQ(getest_detail::auto_aireml_its(n), its) << n;
}

TEST_F(GetEstimates, AutomaticIteratesOnlyForTypesOneAndSix) {
  model_for(11);
  maximise.aireml_its = 0;
  const std::vector<double> start = {estimates.parvec(1), estimates.parvec(2)};
  get_estimates();
  EXPECT_EQ(maximise.aireml_its, 0);
  EXPECT_EQ(estimates.parvec(1), start[0]);
  EXPECT_EQ(estimates.parvec(2), start[1]);
}

TEST_F(GetEstimates, SingleEvaluationWritesLogLikeOnlyAndEnds) {
  model_for(0);
  try {
    get_estimates();
    FAIL() << "the run goes on";
  } catch (const tavrin_exit& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_NE(screen_text().find("Single log L evaluation:"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("LogLikeOnly"));
  EXPECT_EQ(evaluations, 1);
}

TEST_F(GetEstimates, NoSearchStillEvaluatesTheFinalPoint) {
  for (int32_t type : {4, 12}) {
    SCOPED_TRACE(type);
    model_for(type);
    const std::vector<double> start = {estimates.parvec(1), estimates.parvec(2)};
    const int before = evaluations;
    get_estimates();
    EXPECT_EQ(evaluations, before + 2);  // the start and the final point
    EXPECT_EQ(estimates.parvec(1), start[0]);
    EXPECT_EQ(estimates.parvec(2), start[1]);
    EXPECT_FALSE(options.serrors);
    EXPECT_TRUE(std::filesystem::exists("AvInfoParms"));
    restart();
  }
}

// Search type 7: one evaluation with the factor kept, then the sparse
// inverse within its pattern, the parameters untouched; the final point is
// evaluated afresh. The inverse left equals the dense inverse of the
// coefficient matrix on the pattern's diagonal.
TEST_F(GetEstimates, InverseOnlyLeavesTheSparseInverseAtTheStart) {
  sparse_mode = true;
  model_for(7);
  const std::vector<double> start = {estimates.parvec(1), estimates.parvec(2)};
  const auto inner = likefns.loglike;
  int calls = 0;
  Dense C;
  std::vector<double> inverse;
  likefns.loglike = [&](double* x, int32_t n, double& m2, double& l, int32_t iopt) {
    const int32_t ns = numbers.nsrow;
    if (++calls == 3)  // the final point: what the search left in the storage
      for (int32_t i = 1; i < ns; ++i) inverse.push_back(sparse.dia(i));
    inner(x, n, m2, l, iopt);
    if (calls == 2) {  // the factor the inverse starts from: C = L L'
      C = Dense(ns - 1);
      for (int32_t i = 1; i < ns; ++i)
        for (int32_t j = 1; j <= i; ++j) {
          double v = 0;
          for (int32_t m = 1; m <= j; ++m) v += stored(sparse, i, m) * stored(sparse, j, m);
          C.sym(i, j, v);
        }
    }
  };
  get_estimates();
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(inverse.size(), static_cast<size_t>(C.rows()));
  const Dense Ci = gauss_jordan_inverse(C);
  for (int i = 1; i <= Ci.rows(); ++i)
    EXPECT_NEAR(inverse[static_cast<size_t>(i - 1)], Ci(i, i), 1e-10 * Ci(i, i)) << i;
  EXPECT_EQ(estimates.parvec(1), start[0]);
  EXPECT_EQ(estimates.parvec(2), start[1]);
  EXPECT_FALSE(options.serrors);
}

// The last cycle of the default search when AI-REML does not converge (one
// iterate allowed): three EM iterates, then AI-REML again, until an EM run
// gains less than 0.005 and the trial is given up; without the trial the
// cycle ends after its AI-REML run.
TEST_F(GetEstimates, EmTrialsBetweenAiremlRunsThatDoNotConverge) {
  // the default search with one cycle and one AI-REML iterate; its iterates
  const auto search = [&](bool tryem) {
    restart();
    std::filesystem::remove("Iterates");
    model_for(6);
    maximise.ncycle = 1;
    maximise.pxem_its = 50;
    maximise.aireml_its = 1;
    options.tryem = tryem;
    get_estimates();
    return slurp("Iterates");
  };
  const std::string it = search(true);
  EXPECT_FALSE(options.tryem);
  const size_t ai = it.find(" AI "), em = it.find(" EM ", ai), ai2 = it.find(" AI ", em);
  ASSERT_NE(ai, std::string::npos) << it;
  ASSERT_NE(em, std::string::npos) << it;
  EXPECT_NE(ai2, std::string::npos) << it;
  EXPECT_NEAR(estimates.xbest, -0.5 * m2_, 1e-3);
  const std::string it2 = search(false);
  EXPECT_EQ(it2.find(" EM ", it2.find(" AI ")), std::string::npos) << it2;
}

TEST_F(GetEstimates, NoCyclesRunNeitherEmNorAireml) {
  model_for(6);
  maximise.ncycle = 0;
  const std::vector<double> start = {estimates.parvec(1), estimates.parvec(2)};
  get_estimates();
  EXPECT_EQ(estimates.parvec(1), start[0]);
  EXPECT_EQ(estimates.parvec(2), start[1]);
  EXPECT_FALSE(options.serrors);
}

TEST_F(GetEstimates, InvalidStartStopsWithTheReport) {
  model_for(1);
  likefns.loglike = [](double*, int32_t, double& m2, double& l, int32_t) {
    m2 = 1e36;
    l = -1e36;
  };
  EXPECT_STOP(get_estimates(), "invalid_start");
  const std::string log = log_text();
  EXPECT_NE(log.find("Invalid code returned when trying to compute log L for"), std::string::npos) << log;
  EXPECT_NE(log.find("Vector of parameters:"), std::string::npos);
  EXPECT_NE(log.find("Covariance components for random effect:"), std::string::npos);
}

TEST_F(GetEstimates, PhantomGroupsStopUnlessDaredevil) {
  model_for(4);
  geneticgroups.ggphantoms = true;
  EXPECT_STOP(get_estimates(), "REML for phantom parent groups not implemented (only BLUP)");
}

}  // namespace
}  // namespace tvn::test
