// Penalised series over tuning factors on a small two-trait animal model:
// the unpenalised analysis first, one analysis per factor from the best
// point of the one before, the stop rule, and the files of the series.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bend_fixture.h"

namespace tvn::test {
namespace {

class Series : public BendFixture {
 protected:
  void two_traits() { make_model(2, {30, 10, 20}, {70, 15, 50}, {60, 10, 60}, {20, 5, 30}, 76); }
};

// The distance of G from the target, and the spread of the canonical
// eigenvalues, of the blocks of "PenBestPoints.dat".
struct block_t {
  double tf, penl, unpenl, scale;
  std::vector<double> r, g;
};
std::vector<block_t> best_blocks() {
  const std::vector<double> v = numbers_of(read_file("PenBestPoints.dat"));
  std::vector<block_t> b;
  for (size_t i = 0; i + 10 <= v.size(); i += 10)
    b.push_back({v[i], v[i + 1], v[i + 2], v[i + 3], {v[i + 4], v[i + 5], v[i + 6]}, {v[i + 7], v[i + 8], v[i + 9]}});
  return b;
}

TEST_F(Series, UnpenalisedFirstThenEachFactorFromThePreviousBestPoint) {
  two_traits();
  penalty("COVARM", {0, 5, 10});
  penalties.limitlogl = true;
  penalties.penliklim = 1e6;
  penalties.read_pentarget = false;  // "PHENV": the target from the unpenalised estimates
  run_series();
  ASSERT_EQ(analyses, 3);
  // the first analysis without penalty, the others penalised
  EXPECT_FALSE(evals.front().penalize);
  EXPECT_TRUE(evals.back().penalize);
  const std::vector<block_t> b = best_blocks();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].tf, 5);
  EXPECT_EQ(b[1].tf, 10);
  // factor 10 starts from the estimates of factor 5
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(starts[2][c], b[0].r[c], 1e-9 * std::abs(b[0].r[c]) + 1e-12);
    EXPECT_NEAR(starts[2][3 + c], b[0].g[c], 1e-9 * std::abs(b[0].g[c]) + 1e-12);
  }
  // the target: the phenotypic matrix of the unpenalised estimates
  const std::vector<double> t = numbers_of(read_file("PenTargetMatrix"));
  ASSERT_EQ(t.size(), 3u);
  // shrinkage: G moves towards the target as the factor grows, the
  // penalised log L falls below the unpenalised one by the penalty
  auto dist = [&](const block_t& x) {
    return std::hypot(x.g[0] - t[0], x.g[1] - t[1], x.g[2] - t[2]);
  };
  const double d0 = std::hypot(starts[1][3] - t[0], starts[1][4] - t[1], starts[1][5] - t[2]);
  EXPECT_LT(dist(b[0]), d0);
  EXPECT_LT(dist(b[1]), dist(b[0]));
  EXPECT_LT(b[1].unpenl, b[0].unpenl);
  // the unpenalised log L of each block at its estimates, without penalty
  for (const block_t& x : b) {
    const dense_reml_t r = dense_reml(dm, {x.r, x.g});
    EXPECT_NEAR(x.unpenl, -0.5 * r.m2logl, 1e-8);
  }

  const std::vector<std::string> can = lines_of(read_file("PenCanEigvalues.dat"));
  ASSERT_EQ(can.size(), 2u);
  EXPECT_EQ(can[0].substr(0, 3), "  2");
  EXPECT_EQ(can[1].substr(0, 3), "  3");
  // the drop against the unpenalised maximum is the fifth item
  const std::vector<double> c1 = numbers_of(can[0]);
  ASSERT_EQ(c1.size(), 5u);
  EXPECT_NEAR(c1[4], c1[3] - penalties.xlikup0, 2e-3);

  const std::string pe = read_file("PenEstimates.dat");
  EXPECT_NE(pe.find("Penalized estimation: Summary of results"), std::string::npos);
  EXPECT_NE(pe.find(" Penalty form           COVARM"), std::string::npos);
  EXPECT_EQ(std::count(pe.begin(), pe.end(), '\n') > 20, true);
  size_t blocks = 0, maxima = 0;
  for (const std::string& l : lines_of(pe)) {
    blocks += l.rfind("Tuning factor     = ", 0) == 0;
    maxima += l.rfind("Maximum log L     = ", 0) == 0;
  }
  EXPECT_EQ(blocks, 2u);
  EXPECT_EQ(maxima, 2u);
  EXPECT_EQ(pe.find("Reached specified limit"), std::string::npos);
  // the trailer closes the file
  EXPECT_NE(lines_of(pe).back().find(" "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("BestPoint.tau=5.000"));
  EXPECT_TRUE(std::filesystem::exists("BestPoint.tau=10.000"));
  EXPECT_FALSE(std::filesystem::exists("BestPoint.tau=0.000"));
}

}  // namespace
}  // namespace tvn::test
