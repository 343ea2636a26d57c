// Whole penalised REML runs of a two-trait animal model against the optimum
// of the dense penalised objective computed here: the Beta penalties on the
// genetic correlation ("KORREL", "PACPAC"; of two traits the partial
// autocorrelation is the correlation) towards zero or the phenotypic
// correlation, with the effective sample size as strength, and the
// inverse-Wishart penalty on the genetic covariance matrix towards a target
// ("COVARM"), weighted by the tuning factor over the number of traits.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"
#include "support/textnums.h"

namespace {

using namespace tvn::test;

// Parameter file of the fixture with its penalty line replaced.
std::string par_with(const std::string& penalty) {
  std::ifstream in(std::string(TVN_FIXTURES) + "/pen2_animal/tavrin.par");
  std::stringstream all;
  all << in.rdbuf();
  const std::string par = all.str();
  const size_t at = par.find("  PENALTY ");
  const size_t end = par.find('\n', at);
  return par.substr(0, at) + "  PENALTY " + penalty + par.substr(end);
}

struct pen_run {
  RunResult r;
  std::unique_ptr<RunDir> d;
};

pen_run run_penalised(const std::string& penalty, const std::string& target = "",
                      const std::string& aireml = "--aireml30,0.00000001") {
  pen_run p;
  p.d = std::make_unique<RunDir>(TVN_FIXTURES, "pen2_animal");
  p.d->write("tavrin.par", par_with(penalty));
  if (!target.empty()) p.d->write("PenTargetMatrix", target);
  p.r = p.d->run(TAVRIN_EXE, {"--threads1", aireml, "tavrin.par"});
  return p;
}

dense_model model_of(const RunResult& r) { return animal_model_of(r.file("ped.dat"), r.file("data.dat"), 2, 4); }

const std::vector<double> start = {3.0, 0.5, 1.5, 2.0, 0.5, 1.0};

// components: residual 11 12 22, genetic 11 12 22
double genetic_corr(const std::vector<double>& t) { return t[4] / std::sqrt(t[3] * t[5]); }
double phenotypic_corr(const std::vector<double>& t) {
  return (t[1] + t[4]) / std::sqrt((t[0] + t[3]) * (t[2] + t[5]));
}

// Minus the log density of the genetic correlation rho when (1 + rho)/2 is
// Beta with parameters summing to n: mode at 0, or at the phenotypic
// correlation tau (used as 0.99 beyond it).
double beta_penalty(const std::vector<double>& t, double n, bool phenotypic) {
  const double rho = genetic_corr(t), c = (n - 2) / 2;
  if (!(std::fabs(rho) < 1)) return 1e30;
  const double k0 = (n - 1) * std::log(2.0) - std::lgamma(n);
  if (!phenotypic) return k0 + 2 * std::lgamma(n / 2) - c * (std::log(1 + rho) + std::log(1 - rho));
  double tau = phenotypic_corr(t);
  if (std::fabs(tau) > 0.99) tau = std::copysign(0.99, tau);
  return k0 - c * (1 + tau) * std::log(1 + rho) - c * (1 - tau) * std::log(1 - rho) +
         std::lgamma(1 + c * (1 + tau)) + std::lgamma(1 + c * (1 - tau));
}

struct beta_case {
  const char* keyword;  // on the PENALTY line
  const char* kind;     // as the run names it
  bool phenotypic;
};

// For each kind and target, a run at three effective sample sizes: where the
// dense penalised optimum has positive definite matrices the run reaches it
// (estimates to 5 significant digits, penalised -2 log L), and the genetic
// correlation moves monotonically towards zero or towards the phenotypic
// correlation as the sample size grows.
TEST(PenalisedRun2, BetaPenaltiesOnTheGeneticCorrelationReachTheDenseOptimum) {
  const std::vector<beta_case> cases = {
      {"KORREL", "KORREL", false}, {"KORREL", "KORREL", true}, {"PACORR", "PACPAC", false}, {"PACORR", "PACPAC", true}};
  for (const beta_case& bc : cases) {
    double last = 1e30;
    for (const double ess : {4.0, 20.0, 100.0}) {
      std::ostringstream line;
      line << bc.keyword << (bc.phenotypic ? " PHENV" : "") << " animal " << ess;
      SCOPED_TRACE(line.str());
      const pen_run p = run_penalised(line.str());
      ASSERT_EQ(p.r.status, 0) << p.r.out << p.r.err;
      EXPECT_NE(p.r.out.find(std::string(" Penalized REML: option chosen ") + bc.kind), std::string::npos);
      const dense_model m = model_of(p.r);
      std::vector<double> theta = start;
      const double f = dense_penalised_optimum(
          m, [&](const std::vector<double>& t) { return beta_penalty(t, ess, bc.phenotypic); }, theta);
      const std::vector<double> est = best_point(p.r);
      // At the largest size towards zero the residual takes the covariance
      // and the dense optimum lies past the positive definite residual
      // matrices; the run keeps them positive definite (Cholesky factor) and
      // stops at the boundary, a little above the dense objective.
      const double rdet = est[0] * est[2] - est[1] * est[1];
      EXPECT_GT(rdet, 0);
      if (theta[0] * theta[2] - theta[1] * theta[1] > 0) {
        expect_same_estimates(est, theta);
        EXPECT_NEAR(-2 * best_logl(p.r), f, 1e-4);
      } else {
        EXPECT_TRUE(ess == 100 && !bc.phenotypic);
        EXPECT_LT(rdet, 1e-2 * est[0] * est[2]);
        EXPECT_NEAR(-2 * best_logl(p.r), f, 1e-3);
      }
      const double dist =
          std::fabs(genetic_corr(est) - (bc.phenotypic ? phenotypic_corr(est) : 0.0));
      EXPECT_LT(dist, last) << "ess " << ess;
      last = dist;
    }
  }
}


// tune / q (w ln|G| + tr(G^-1 T)), w = (m + 1 + tune) / tune, for the 2 x 2
// genetic matrix G (components 4..6): its minimum is at tune T / (tune + m + 1).
double covarm_penalty(const std::vector<double>& t, const std::vector<double>& tg, double tune) {
  const double g11 = t[3], g12 = t[4], g22 = t[5], det = g11 * g22 - g12 * g12;
  if (!(g11 > 0 && det > 0)) return 1e30;
  const double tr = (g22 * tg[0] - 2 * g12 * tg[1] + g11 * tg[2]) / det;
  const int m = 2, q = 2;
  return (tune == 0 ? 0.0 : ((m + 1 + tune) * std::log(det) + tune * tr) / q);
}

// "COVARM" at tuning factors 0, 1, 10 and 100 with the target read from
// "PenTargetMatrix": each run equals the dense penalised optimum (tuning
// factor 0: the REML maximum), and the genetic estimate comes ever closer
// to the penalty's own minimiser.
TEST(PenalisedRun2, CovariancePenaltyReachesTheDenseOptimumAndMovesToItsMinimiser) {
  const std::vector<double> tg = {1.2, -0.3, 2.5};
  double last = 1e30;
  for (const double tune : {0.0, 1.0, 10.0, 100.0}) {
    std::ostringstream line;
    line << "COVARM animal " << std::fixed << std::setprecision(1) << tune;
    SCOPED_TRACE(line.str());
    const pen_run p = run_penalised(line.str(), " 1.2 -0.3\n 2.5\n", "--aireml60,0.00000000001");
    ASSERT_EQ(p.r.status, 0) << p.r.out << p.r.err;
    const dense_model m = model_of(p.r);
    std::vector<double> theta = start;
    const double f = dense_penalised_optimum(
        m, [&](const std::vector<double>& t) { return covarm_penalty(t, tg, tune); }, theta);
    const std::vector<double> est = best_point(p.r);
    expect_same_estimates(est, theta);
    EXPECT_NEAR(-2 * best_logl(p.r), f, 1e-4);
    double dist = 0;
    for (int c = 0; c < 3; ++c) {
      const double d = est[3 + c] - tune * tg[c] / (tune + 3);
      dist += d * d;
    }
    EXPECT_LT(dist, last);
    last = dist;
  }
}

// "COVARM PHENV" without a tuning factor 0, for one factor and a series of
// two: the target is the phenotypic covariance matrix of the REML estimates
// (an unpenalised analysis run first, which the run says), so that two runs
// from other starting values give the same target and penalised estimates:
// those of the dense penalised objective with that target, every factor's
// in "PenBestPoints.dat" (penalised log L to 1e-9; the estimates to the 1e-5
// that the end of the search by the norm of its gradient leaves on a flat
// maximum, and those of the two starts alike to 1e-6).
TEST(PenalisedRun2, PhenotypicTargetIsThatOfTheUnpenalisedEstimates) {
  struct Case {
    const char* label;
    std::string penalty;
    std::vector<double> tunes;
  };
  const Case cases[] = {{"one factor", "COVAR PHENV animal 5.0", {5.0}},
                        {"two factors", "COVAR PHENV animal 2\n 1 10", {1.0, 10.0}}};
  const std::string other = "VAR residual 2\n  6.0 -0.5\n  1.5\nVAR animal 2\n  0.5 0.1\n  1.0\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<double> first_blocks;
    for (const bool moved : {false, true}) {
      SCOPED_TRACE(moved ? "other starting values" : "starting values of the fixture");
      RunDir d(TVN_FIXTURES, "pen2_animal");
      std::string par = par_with(c.penalty);
      if (moved) {
        const std::string from = "VAR residual 2\n  3.0 0.5\n  1.5\nVAR animal 2\n  2.0 0.5\n  1.0\n";
        const size_t at = par.find(from);
        ASSERT_NE(at, std::string::npos);
        par.replace(at, from.size(), other);
      }
      d.write("tavrin.par", par);
      const RunResult r = d.run(TAVRIN_EXE, {"--threads1", "--aireml60,0.0000000001", "tavrin.par"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      for (const char* line :
           {" Penalized estimation: the shrinkage target is the phenotypic covariance matrix of the unpenalised "
            "estimates\n",
            "  ... no tuning factor 0 comes first: an unpenalised analysis is run to estimate them\n",
            " Penalized estimation: shrinkage target built from the unpenalised estimates, written to "
            "\"PenTargetMatrix\"\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        // the log pads its lines with blanks
        const std::string text(line);
        EXPECT_NE(r.log().find(text.substr(0, text.size() - 1)), std::string::npos) << line;
      }
      const dense_model m = model_of(r);
      std::vector<double> reml = start;
      dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, reml);
      const std::vector<double> tg = {reml[0] + reml[3], reml[1] + reml[4], reml[2] + reml[5]};
      // the target the run used, that of the dense REML estimates
      const std::vector<double> used = numbers_of_text(r.file("PenTargetMatrix"));
      ASSERT_EQ(used.size(), 3u);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(used[i], tg[i], 1e-6 * std::fabs(tg[i])) << "target " << i + 1;
      // per factor: tuning factor, penalised and unpenalised log L, scale,
      // then the residual and genetic matrices
      const std::vector<double> blocks = numbers_of_text(r.file("PenBestPoints.dat"));
      ASSERT_EQ(blocks.size(), 10 * c.tunes.size()) << r.file("PenBestPoints.dat");
      for (size_t k = 0; k < c.tunes.size(); ++k) {
        SCOPED_TRACE(c.tunes[k]);
        const double* b = &blocks[10 * k];
        EXPECT_EQ(b[0], c.tunes[k]);
        std::vector<double> theta = reml;
        const double f = dense_penalised_optimum(
            m, [&](const std::vector<double>& t) { return covarm_penalty(t, used, c.tunes[k]); }, theta);
        EXPECT_NEAR(-2 * b[1], f, 1e-9 * std::fabs(f));
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(b[4 + i], theta[i], 1e-5 * std::fabs(theta[i])) << "component " << i + 1;
      }
      if (first_blocks.empty()) first_blocks = blocks;
      for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_NEAR(blocks[i], first_blocks[i], 1e-6 * std::fabs(first_blocks[i])) << "number " << i + 1;
    }
  }
}

// A penalised run ("COVARM", one tuning factor) from starting values far
// from its estimates: the limit of AI-REML iterates given holds, below and
// above the 25 the penalised runs take without one. With 3 the run stops
// there (exit status 2, the WARNING naming the limit); with 100 it goes on
// beyond 25 to the dense penalised optimum (exit status 0).
TEST(PenalisedRun2, LimitOfIteratesGivenHolds) {
  const std::vector<double> tg = {1.2, -0.3, 2.5};
  const double tune = 10.0;
  const struct {
    const char* option;
    int status, least, most;
  } cases[] = {{"--aireml3,0.0000000001", 2, 3, 3}, {"--aireml100,0.0000000001", 0, 26, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    RunDir d(TVN_FIXTURES, "pen2_animal");
    std::string par = par_with("COVARM animal 10.0");
    const std::string from = "VAR residual 2\n  3.0 0.5\n  1.5\nVAR animal 2\n  2.0 0.5\n  1.0\n";
    const size_t at = par.find(from);
    ASSERT_NE(at, std::string::npos);
    par.replace(at, from.size(), "VAR residual 2\n  30.0 5.0\n  15.0\nVAR animal 2\n  0.02 0.005\n  0.01\n");
    d.write("tavrin.par", par);
    d.write("PenTargetMatrix", " 1.2 -0.3\n 2.5\n");
    const RunResult r = d.run(TAVRIN_EXE, {"--threads1", c.option, "tavrin.par"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const int its = ai_iterates(r) - 1;
    EXPECT_GE(its, c.least) << r.file("Iterates");
    EXPECT_LE(its, c.most) << r.file("Iterates");
    const bool stopped = c.status == 2;
    const std::string warning = " WARNING: the maximisation of log L by \"AI-REML\" stopped at its limit of" +
                                std::string(12 - std::to_string(c.most).size(), ' ') + std::to_string(c.most) +
                                " iterates without converging\n";
    EXPECT_EQ(r.out.find(warning) != std::string::npos, stopped) << warning << r.out;
    if (stopped) continue;
    const dense_model m = model_of(r);
    std::vector<double> theta = start;
    const double f = dense_penalised_optimum(
        m, [&](const std::vector<double>& t) { return covarm_penalty(t, tg, tune); }, theta);
    EXPECT_NEAR(-2 * best_logl(r), f, 1e-9 * std::fabs(f));
    const std::vector<double> est = best_point(r);
    ASSERT_EQ(est.size(), theta.size());
    for (size_t i = 0; i < est.size(); ++i) EXPECT_NEAR(est[i], theta[i], 1e-5 * std::fabs(theta[i])) << i + 1;
  }
}

}  // namespace
