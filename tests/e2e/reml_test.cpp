// Whole REML runs of small animal models: the estimates written equal the
// maximum of a dense REML computed here, within a few AI-REML iterates.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/reml_support.h"

namespace {

using namespace tvn::test;

struct RemlCase {
  const char* fixture;
  int q;
  std::vector<std::string> args;
  std::vector<std::vector<double>> start;  // the parameter file's starting values
};

class RemlRun : public ::testing::TestWithParam<RemlCase> {};

TEST_P(RemlRun, EstimatesAreTheDenseRemlMaximum) {
  const RemlCase& c = GetParam();
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, c.fixture, c.args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" \"TAVRIN\" has finished !"), std::string::npos);
  for (const char* f : {"Iterates", "AvInfoParms", "AvInfoCovs", "SumEstimates.out", "BestPoint"})
    EXPECT_TRUE(r.has(f)) << f;
  const int iterates = ai_iterates(r) - 1;  // the first line is the starting point
  EXPECT_GE(iterates, 1);
  EXPECT_LE(iterates, 15);

  const dense_model m = animal_model_of(r.file("ped.dat"), r.file("data.dat"), c.q, 4);
  std::vector<double> theta = flat(c.start);
  const double m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); },
                                 theta);
  expect_same_estimates(sum_estimates(r.file("SumEstimates.out")), theta);
  // the likelihood: -2 log L of the program's best point against the dense maximum
  EXPECT_NEAR(-2 * best_logl(r), m2, 1e-4) << r.file("BestPoint");
}

INSTANTIATE_TEST_SUITE_P(
    AnimalModels, RemlRun,
    ::testing::Values(RemlCase{"reml_uni", 1, {}, {{3.0}, {2.0}}},
                      // AI-REML until log L changes by less than 1e-8
                      RemlCase{"reml_two", 2, {"--aireml30,0.00000001", "tavrin.par"},
                               {{3.0, 0.5, 1.5}, {2.0, 0.5, 1.0}}}),
    [](const auto& i) { return std::string(i.param.fixture); });

// The search types on one small animal model reach one optimum: the default
// search, EM iterates handing over to AI-REML, AI-REML alone, and the
// derivative-free simplex and Powell searches. The likelihood is flat near
// its maximum: the derivative-free searches end where -2 log L is within
// 1e-4 of it, their estimates within a few tenths of a percent.
TEST(RemlSearch, AllSearchTypesReachTheDenseMaximum) {
  std::unique_ptr<RunDir> d;
  const RunResult ref = run_fixture(d, "reml_uni");
  ASSERT_EQ(ref.status, 0) << ref.out;
  const dense_model m = animal_model_of(ref.file("ped.dat"), ref.file("data.dat"), 1, 4);
  std::vector<double> theta = {3.0, 2.0};
  const double m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); },
                                 theta);
  const struct {
    const char* option;
    double rel;  // tolerance of the estimates
    const char* says;
  } searches[] = {
      {"", 5e-5, " *** AI iterate     1"},
      {"--emai", 5e-5, " *** EM round       1"},
      {"--aireml", 5e-5, " *** AI iterate     1"},
      {"--simplex", 1e-2, " Starting DF search using SIMPLEX"},
      {"--powell", 1e-2, " IT=    1 DIR=   1"},
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.option);
    std::vector<std::string> args;
    if (*s.option) args.push_back(s.option);
    args.push_back("tavrin.par");
    std::unique_ptr<RunDir> dd;
    const RunResult r = run_fixture(dd, "reml_uni", args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(s.says), std::string::npos) << r.out;
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), theta.size());
    for (size_t c = 0; c < got.size(); ++c) EXPECT_NEAR(got[c], theta[c], s.rel * theta[c]) << c + 1;
    EXPECT_NEAR(-2 * best_logl(r), m2, 1e-4);
  }
}

}  // namespace
