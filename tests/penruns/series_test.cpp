// Penalised series over tuning factors on a small two-trait animal model:
// the unpenalised analysis first, one analysis per factor from the best
// point of the one before, the stop rule, and the files of the series.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bend_fixture.h"
#include "common/runoptions.h"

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
  // the unpenalised analysis reached the REML optimum
  double m2opt = 0;
  dense_optimum(flat({{60, 10, 60}, {20, 5, 30}}), m2opt);
  EXPECT_NEAR(penalties.xlikup0, -0.5 * m2opt, 1e-5);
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

// The penalty holds the log determinant of the correlation matrix with a
// weight (m + 1 + factor) / factor above 1, which at small factors pulls
// the correlation past the target; as the factor grows it approaches it.
TEST_F(Series, CorrelationsApproachThePhenotypicCorrelation) {
  two_traits();
  penalty("CORREL", {0, 10, 100, 10000});
  penalties.read_pentarget = false;
  run_series();
  const std::vector<double> t = numbers_of(read_file("PenTargetMatrix"));
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], 1.0);
  EXPECT_EQ(t[2], 1.0);
  auto off = [&](const std::vector<double>& g) { return std::abs(g[1] / std::sqrt(g[0] * g[2]) - t[1]); };
  const std::vector<block_t> b = best_blocks();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_LT(off(b[1].g), off(b[0].g));
  EXPECT_LT(off(b[2].g), off(b[1].g));
  EXPECT_LT(off(b[2].g), 1e-3);
}

TEST_F(Series, StopRuleEndsTheSeriesAfterTheFactorThatCrossesTheLimit) {
  two_traits();
  penalty("COVARM", {0, 5, 10, 20});
  penalties.limitlogl = true;
  penalties.penliklim = 0.07;  // the drop is 0.03 at factor 5, 0.12 at 10
  penalties.read_pentarget = false;
  run_series();
  EXPECT_EQ(analyses, 3);
  const std::vector<block_t> b = best_blocks();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].tf, 10);
  EXPECT_GT(penalties.xlikup0 - b[1].unpenl, 0.07);
  const std::vector<std::string> pe = lines_of(read_file("PenEstimates.dat"));
  // block 10 whole, then the stop lines, then the trailer
  size_t stop = 0;
  while (stop < pe.size() && pe[stop].find("Reached specified limit for change in log L") == std::string::npos) ++stop;
  ASSERT_LT(stop + 4, pe.size());
  EXPECT_EQ(pe[stop - 1].substr(0, 4), "   2");  // the last row of the animal block
  EXPECT_NE(pe[stop + 1].find("   Tuning factor              ="), std::string::npos);
  EXPECT_NEAR(numbers_of(pe[stop + 1]).back(), 10, 1e-12);
  EXPECT_NEAR(numbers_of(pe[stop + 2]).back(), b[1].unpenl, 1e-9);
  EXPECT_NEAR(numbers_of(pe[stop + 3]).back(), penalties.xlikup0, 1e-9);
  EXPECT_NEAR(numbers_of(pe[stop + 4]).back(), 0.07, 1e-12);
  EXPECT_NE(pe[stop + 6].find("end of file"), std::string::npos);
  EXPECT_NE(screen_text().find("Reached specified limit for change in log L"), std::string::npos);
  // the summary of estimates of the factor that stopped the series
  EXPECT_TRUE(std::filesystem::exists("SumEstimates.out"));
  EXPECT_FALSE(std::filesystem::exists("BestPoint.tau=20.000"));
}

TEST_F(Series, WithoutAZeroFactorNoUnpenalisedAnalysisAndNoMaximum) {
  two_traits();
  penalty("COVARM", {5, 10});
  write_file("PenTargetMatrix", " 80 25\n 65\n");
  run_series();
  EXPECT_EQ(analyses, 2);
  EXPECT_TRUE(evals.front().penalize);
  EXPECT_FALSE(penalties.xlikup0_set);
  const std::vector<std::string> can = lines_of(read_file("PenCanEigvalues.dat"));
  ASSERT_EQ(can.size(), 2u);
  EXPECT_EQ(can[0].substr(0, 12), "  1    5.000");
  EXPECT_EQ(numbers_of(can[0]).size(), 4u);
  const std::string pe = read_file("PenEstimates.dat");
  EXPECT_EQ(pe.find("Maximum log L"), std::string::npos);
  for (const std::string& l : lines_of(pe))
    if (l.rfind("Unpenalized log L = ", 0) == 0) {
      const std::vector<double> v = numbers_of(l);
      ASSERT_EQ(v.size(), 2u);
      EXPECT_EQ(v[0], v[1]);
    }
  EXPECT_FALSE(std::filesystem::exists("SumEstimates.out"));
}

TEST_F(Series, SingleFactorWritesTheSummaryOfEstimates) {
  two_traits();
  penalty("COVARM", {5});
  write_file("PenTargetMatrix", " 80 25\n 65\n");
  const double conv = maximise.aiconv_like;
  run_series();
  EXPECT_EQ(analyses, 1);
  EXPECT_EQ(maximise.aiconv_like, conv);
  EXPECT_EQ(best_blocks().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists("SumEstimates.out"));
  EXPECT_NE(read_file("PenEstimates.dat").find("end of file"), std::string::npos);
}

// The penalty on canonical eigenvalues: line 1 for the unpenalised analysis,
// the criterion on log L tightened, the spread shrinking with the factor.
TEST_F(Series, CanonicalEigenvaluesMoveTogetherAsTheFactorGrows) {
  two_traits();
  penalty("CANEIG", {0, 5, 50});
  const double conv = maximise.aiconv_like;
  run_series();
  EXPECT_EQ(analyses, 3);
  EXPECT_DOUBLE_EQ(maximise.aiconv_like, 0.05 * conv);
  const std::vector<std::string> can = lines_of(read_file("PenCanEigvalues.dat"));
  ASSERT_EQ(can.size(), 3u);
  std::vector<double> spread;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(can[i].substr(0, 3), "  " + std::to_string(i + 1));
    const std::vector<double> v = numbers_of(can[i]);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_GT(v[4], 0.0);
    EXPECT_GT(v[5], 0.0);
    spread.push_back(std::abs(v[4] - v[5]));
  }
  EXPECT_EQ(can[0].substr(3, 9), "     0.00");
  EXPECT_LT(spread[1], spread[0]);
  EXPECT_LT(spread[2], spread[1]);
  // the eigenvalues of the estimates, not the placeholder -1
  EXPECT_EQ(screen_text().find("-1.000000"), std::string::npos);
  EXPECT_NE(screen_text().find("Estimates of canonical eigenvalues"), std::string::npos);
}

TEST_F(Series, StopRuleWithoutZeroFactorRefused) {
  two_traits();
  penalty("COVARM", {5, 10});
  penalties.limitlogl = true;
  EXPECT_STOP(bending(), "First tuning factor must be zero for TAVRIN to stop");
  EXPECT_EQ(analyses, 0);
}

TEST_F(Series, BetaOrdsRangeFromTheUnpenalisedEigenvaluesOrRequired) {
  two_traits();
  penalty("CANEIG", {0, 5}, "BETAORDS");
  run_series();
  // the range of the unpenalised eigenvalues, widened by small
  const std::vector<double> v = numbers_of(lines_of(read_file("PenCanEigvalues.dat"))[0]);
  ASSERT_EQ(v.size(), 6u);
  const double s = numbers.small;
  EXPECT_NEAR(penalties.lambda_low, std::min(v[4], v[5]) - s, 1e-4);
  EXPECT_NEAR(penalties.lambda_upp, std::max(v[4], v[5]) + s, 1e-4);
  EXPECT_NE(read_file("PenEstimates.dat").find("Range for lambdas = "), std::string::npos);

  // a single factor is checked too
  restart();
  two_traits();
  penalty("CANEIG", {5}, "BETAORDS");
  EXPECT_STOP(bending(), "Penalty form \"BETAORDS\" but range not set!");
}

TEST_F(Series, EmOnlySearchReplacedByAiReml) {
  two_traits();
  penalty("COVARM", {5});
  write_file("PenTargetMatrix", " 80 25\n 65\n");
  maximise.search_type = 5;
  run_series();
  EXPECT_EQ(maximise.search_type, 8);
  EXPECT_NE(screen_text().find("the EM algorithm does not allow for the penalty"), std::string::npos);
}

// A series that ends abruptly after its second factor: every block it wrote
// is whole, and the validation run reads them all.
TEST_F(Series, InterruptedSeriesLeavesCompleteBlocks) {
  two_traits();
  penalty("COVARM", {5, 10, 20});
  write_file("PenTargetMatrix", " 80 25\n 65\n");
  const auto search = pen_maximise;
  pen_maximise = [&] {
    if (analyses == 2) throw std::runtime_error("killed");
    search();
  };
  EXPECT_THROW(bending(), std::runtime_error);
  EXPECT_EQ(best_blocks().size(), 2u);
  const std::string pe = read_file("PenEstimates.dat");
  EXPECT_EQ(pe.back(), '\n');
  EXPECT_EQ(pe.find("end of file"), std::string::npos);
  for (const auto& f : std::filesystem::directory_iterator("."))
    EXPECT_NE(f.path().extension(), ".part") << f.path();
  std::vector<std::string> pel = lines_of(pe);
  EXPECT_NE(pel.back().find("   2 "), std::string::npos);
}

TEST_F(Series, StartingCorrelationsAdjustedUnlessNorgmod) {
  for (bool norgmod : {false, true}) {
    SCOPED_TRACE(norgmod);
    restart();
    starts.clear();
    command_args = norgmod ? std::vector<std::string>{"--norgmod"} : std::vector<std::string>{};
    runoptions();
    options.batchrun = true;
    command_args.clear();
    const double c = 0.999 * std::sqrt(20.0 * 30.0);
    make_model(2, {30, 10, 20}, {70, 15, 50}, {60, 10, 60}, {20, c, 30}, 76);
    penalty("COVARM", {5});
    write_file("PenTargetMatrix", " 80 25\n 65\n");
    run_series();
    ASSERT_EQ(starts.size(), 1u);
    // the analysis starts from correlation 0.99, the variances kept
    const double r = starts[0][4] / std::sqrt(starts[0][3] * starts[0][5]);
    EXPECT_NEAR(r, norgmod ? 0.999 : 0.99, 1e-10);
    EXPECT_NEAR(starts[0][3], 20, 1e-10);
    EXPECT_NEAR(starts[0][5], 30, 1e-10);
    EXPECT_EQ(screen_text().find("Matrix \"animal\" modified - shrinkage factor =") == std::string::npos, norgmod);
  }
}

// A maximisation that reaches no valid point: the factor is reported as
// failed, nothing is evaluated at or written for it, and the series goes on.
TEST_F(Series, FactorWithoutValidPointReportedAndSkipped) {
  two_traits();
  penalty("COVARM", {5, 10});
  write_file("PenTargetMatrix", " 80 25\n 65\n");
  const auto search = pen_maximise;
  pen_maximise = [&] {
    if (analyses++ == 0) return;  // no evaluation at all
    search();
  };
  run_series();
  EXPECT_NE(screen_text().find("Penalized estimation: no valid estimates for tuning factor           1"),
            std::string::npos);
  EXPECT_NE(log_text().find("no valid estimates"), std::string::npos);
  const std::vector<block_t> b = best_blocks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].tf, 10);
  // the one fresh evaluation is that of factor 10
  int fresh_evals = 0;
  for (const eval_t& e : evals) fresh_evals += e.iopt == -2;
  EXPECT_EQ(fresh_evals, 1);
}

// A single factor whose maximisation reaches no valid point: reported as
// failed, and no summary of estimates written for it.
TEST_F(Series, SingleFactorWithoutValidPointWritesNoSummary) {
  two_traits();
  penalty("COVARM", {5});
  write_file("PenTargetMatrix", " 80 25\n 65\n");
  pen_maximise = [&] { ++analyses; };  // no evaluation at all
  run_series();
  EXPECT_EQ(analyses, 1);
  EXPECT_NE(screen_text().find("Penalized estimation: no valid estimates for tuning factor           1"),
            std::string::npos);
  EXPECT_TRUE(best_blocks().empty());
  EXPECT_FALSE(std::filesystem::exists("SumEstimates.out"));
  EXPECT_NE(read_file("PenEstimates.dat").find("end of file"), std::string::npos);
}

// The whole "PenEstimates.dat" of small runs against files checked by hand;
// a fixed search (the start and the start scaled by 0.9 and 1.1) makes the
// estimates exact. The closing line's date is not compared.
TEST_F(Series, GoldenSummaryFiles) {
  for (const char* kind : {"CANEIG", "COVARM"}) {
    SCOPED_TRACE(kind);
    restart();
    std::filesystem::remove("PenEstimates.dat");
    two_traits();
    penalty(kind, {0, 5, 20});
    penalties.read_pentarget = false;
    pen_maximise = [this] {
      const int32_t n = estimates.nparm;
      std::vector<double> x(&estimates.parvec(1), &estimates.parvec(1) + n);
      for (double f : {1.0, 0.9, 1.1}) {
        std::vector<double> y = x;
        for (double& v : y) v *= f;
        double m2 = 0, l = 0;
        call_loglike(y.data(), n, m2, l, 0);
      }
    };
    run_series();
    std::vector<std::string> got = lines_of(read_file("PenEstimates.dat"));
    std::vector<std::string> want =
        lines_of(read_file(std::string(TVN_FIXTURES) + "/PenEstimates." + kind + ".dat"));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].find("end of file") == std::string::npos) { EXPECT_EQ(got[i], want[i]) << "line " << i + 1; }
  }
}

}  // namespace
}  // namespace tvn::test
