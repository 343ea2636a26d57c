// "SumEstimates.out" line by line against files laid out by hand from the
// summary's edit descriptors: one single-trait and one two-trait analysis
// with sampling errors, the second with user-defined functions and without
// convergence.
#include <regex>

#include "estsum_fixture.h"

namespace tvn::test {
namespace {

class Golden : public EstSum {
 protected:
  void convergence() {
    const double c[3][4] = {{0.5, 0.1, 1.5, -0.25}, {0.01, 0.001, 0.2, -0.0125}, {0.0001, 0.00001, 0.001, -0.0002}};
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 4; ++j) maximise.cchanges(i, j) = c[i - 1][j - 1];
  }
  void compare(const std::string& golden) {
    const auto want = lines_of(read_file(std::string(TVN_FIXTURES) + "/" + golden));
    auto got = summary();
    // the closing line carries the date and time of the run
    for (std::string& l : got)
      l = std::regex_replace(l, std::regex("=[0-9]{2}-[0-9]{2}-[0-9]{4}=+[0-9]{2}:[0-9]{2}="),
                             "=DD-MM-YYYY==========HH:MM=");
    ASSERT_EQ(got.size(), want.size()) << read_file(dir() / "SumEstimates.out");
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
  }
};

TEST_F(Golden, SingleTrait) {
  model_of(1, {{4}, {1}}, {1, 1});
  model.trait(1) = "weight";
  best_point(-123.456);
  // parameter scale: information 16 and 25; covariance scale: sampling
  // covariances of the residual and animal variances
  ai({{16, 0}, {0, 25}}, {{0.25, 0.05}, {0.05, 0.16}});
  convergence();
  write_estimates();
  compare("univariate.out");
  EXPECT_NE(screen_text().find(" Eigenvalues of AI matrix"), std::string::npos);
}

TEST_F(Golden, TwoTraitsWithUserFunctions) {
  model_of(2, {{4, 2, 4}, {1, 0.5, 1}}, {2, 2});
  model.trait(1) = "milk";
  model.trait(2) = "fat";
  means.nrec(1) = 120;
  means.nrec(2) = 80;
  numbers.nrankx = 4;
  maximise.search_type = 1;
  maximise.converged = false;
  add_sum("R11+G11", {{1, 1.0}, {4, 1.0}});
  add_ratio("h2 milk", 4, 7);
  add_corr("rg", 5, 4, 6);
  best_point(-500.25);
  Dense der2(6), V(6);
  const double info[6] = {16, 25, 4, 100, 64, 1}, var[6] = {0.04, 0.01, 0.09, 0.0025, 0.0016, 0.0049};
  for (int i = 1; i <= 6; ++i) {
    der2(i, i) = info[i - 1];
    V(i, i) = var[i - 1];
  }
  ai(der2, V);
  convergence();
  write_estimates();
  compare("bivariate.out");
}

}  // namespace
}  // namespace tvn::test
