// Iterative BLUP runs of the executable: their solution files against
// those of the direct BLUP-only run of the same model, the run that stops
// at its iterate limit, the listing run, and the refused pair variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"
#include "support/solvit_models.h"

namespace tvn::test {
namespace {

std::unique_ptr<RunDir> model_dir(const model_files& files) {
  auto d = std::make_unique<RunDir>();
  for (const auto& [name, text] : files) d->write(name, text);
  return d;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream w(line);
  std::vector<std::string> out;
  for (std::string x; w >> x;) out.push_back(x);
  return out;
}

bool is_int(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The solutions of a run, keyed by file and line: column 4 of the random
// effects' lines; the solution after the level of fixed-effect lines and
// after the coefficient of covariable lines.
std::map<std::string, double> solutions_of(const RunResult& r, const std::vector<std::string>& effects) {
  std::map<std::string, double> s;
  for (const auto& e : effects) {
    std::istringstream in(r.file("RnSoln_" + e + ".dat"));
    int k = 0;
    for (std::string line; std::getline(in, line);) {
      const auto w = words(line);
      if (w.size() >= 4 && is_int(w[0])) s[e + ":" + std::to_string(++k)] = std::stod(w[3]);
    }
  }
  std::istringstream in(r.file("FixSolutions.out"));
  int k = 0;
  for (std::string line; std::getline(in, line);) {
    const auto w = words(line);
    if (w.size() >= 5 && is_int(w[0]) && is_int(w[2]) && is_int(w[3])) s["fix:" + std::to_string(++k)] = std::stod(w[4]);
    else if (w.size() == 4 && is_int(w[0]) && is_int(w[2])) s["cov:" + std::to_string(++k)] = std::stod(w[3]);
    else if (w.size() >= 5 && is_int(w[0]) && is_int(w[2]) && !is_int(w[3])) s["cov:" + std::to_string(++k)] = std::stod(w[3]);
  }
  return s;
}

TEST(SolvitRun, SolutionFilesEqualThoseOfTheDirectBlupRun) {
  const model_files files = two_trait_model(false);
  const std::vector<std::string> effects = {"animal", "litter", "env"};
  auto d = model_dir(files);
  const RunResult blup = d->run(TAVRIN_EXE, {"--blup", "--threads1"});
  ASSERT_EQ(blup.status, 0) << blup.out;
  const auto want = solutions_of(blup, effects);
  ASSERT_GT(want.size(), 150u);
  double top = 0;
  for (const auto& [k, v] : want) top = std::max(top, std::fabs(v));
  for (const char* opt : {"--solvit12", "--solvita14"}) {
    auto e = model_dir(files);
    const RunResult r = e->run(TAVRIN_EXE, {opt, "--threads1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("NOT converged"), std::string::npos);
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos);
    // the relative residual of the solutions at the head of their file
    const std::string fix = r.file("FixSolutions.out");
    const std::string head = "iterates, relative residual ||b - Kx|| / ||b|| =";
    const size_t at = fix.find(head);
    ASSERT_NE(at, std::string::npos) << fix;
    EXPECT_LT(std::stod(fix.substr(at + head.size(), 12)), 1e-6) << opt;
    const auto got = solutions_of(r, effects);
    ASSERT_EQ(got.size(), want.size()) << opt;
    for (const auto& [k, v] : want) {
      // the files hold 6 (fixed effects) and 8 significant digits
      const double tol = (k.rfind("fix", 0) == 0 || k.rfind("cov", 0) == 0 ? 1e-5 : 2e-7) * top;
      EXPECT_NEAR(got.at(k), v, tol) << opt << " " << k;
    }
    EXPECT_TRUE(r.has("MaxNonZeros"));
    EXPECT_FALSE(r.has("SolvitBlocks.tmp"));  // the block store goes with the run
  }
}

TEST(SolvitRun, EquationsWithoutOffDiagonalElements) {
  auto d = model_dir({{"data.dat", "1.5 1\n2.5 2\n-0.5 3\n"},
                      {"tavrin.par", "ANALYSIS UNI\nDATA data.dat\n  y\n  lev 5\nEND\nMODEL\n  RAN lev IDE\n"
                                     "  TR y\nEND\nVAR residual 1\n  1.0\nVAR lev 1\n  1.0\n"}});
  const RunResult r = d->run(TAVRIN_EXE, {"--solvit", "--threads1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(words(r.file("MaxNonZeros")), std::vector<std::string>{"0"});
  // each solution (y - mean) / 2 of its own equation
  const auto s = solutions_of(r, {"lev"});
  const double mean = (1.5 + 2.5 - 0.5) / 3;
  EXPECT_NEAR(s.at("lev:1"), (1.5 - mean) / 2, 1e-7);
  EXPECT_NEAR(s.at("lev:3"), (-0.5 - mean) / 2, 1e-7);
}

// The single-step fixture with the residual variance at 1e12 and the
// animal variance at 20: the breeding values are near 1e-11 and an iterate
// changes the solutions little long before they solve the equations. The
// change alone does not end the iteration there: every preconditioner
// gives the breeding values of the direct solve, exit status 0.
TEST(SolvitRun, ASmallChangeFarFromTheSolutionDoesNotEndTheIteration) {
  RunDir d(TVN_FIXTURES, "s1step_small");
  std::string par = file_text(d.path() / "tavrin.par");
  par.replace(par.find("  40.0"), 6, "  1e12");
  d.write("tavrin.par", par);
  const RunResult blup = d.run(TAVRIN_EXE, {"--blup", "--threads1"});
  ASSERT_EQ(blup.status, 0) << blup.out;
  const auto want = solutions_of(blup, {"animal"});
  double top = 0;
  for (const auto& [k, v] : want) top = std::max(top, std::fabs(v));
  ASSERT_GT(top, 1e-12);
  for (const char* opt : {"--s1step", "--s1stepa", "--s1stepc", "--solvita"}) {
    SCOPED_TRACE(opt);
    const RunResult r = d.run(TAVRIN_EXE, {opt, "--threads1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    const auto got = solutions_of(r, {"animal"});
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [k, v] : want) EXPECT_NEAR(got.at(k), v, 1e-3 * top) << k;
  }
}

// Criteria at the rounding floor of the single-step fixture (a relative
// residual of about 1e-15): with the bound 1e-15 ("28": a squared relative
// residual of 1e-30) every solver ends as converged, the residual within
// ten times the bound; with the bound 1e-16 ("30") beyond that, and the
// SSOR solvers end where their recurrences underflow, not at their limit
// of iterates nor as equations "not positive definite": a WARNING and exit
// status 2. The breeding values are those of the direct solve throughout.
TEST(SolvitRun, CriteriaAtTheRoundingFloorEndThereNamingWhatTheyReached) {
  RunDir d(TVN_FIXTURES, "s1step_small");
  const RunResult blup = d.run(TAVRIN_EXE, {"--blup", "--threads1"});
  ASSERT_EQ(blup.status, 0) << blup.out;
  const auto want = solutions_of(blup, {"animal"});
  double top = 0;
  for (const auto& [k, v] : want) top = std::max(top, std::fabs(v));
  for (const char* digits : {"28", "30"}) {
    const bool reached = std::string(digits) == "28";
    for (const std::string opt : {"--s1step", "--s1stepa", "--solvit", "--solvita"}) {
      SCOPED_TRACE(opt + digits);
      const RunResult r = d.run(TAVRIN_EXE, {opt + digits, "--threads1"});
      EXPECT_EQ(r.status, reached ? 0 : 2) << r.out;
      EXPECT_EQ(r.out.find("not positive definite"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("stopped at its limit"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("is far above its criterion") != std::string::npos, !reached) << r.out;
      const auto got = solutions_of(r, {"animal"});
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [k, v] : want) EXPECT_NEAR(got.at(k), v, 1e-7 * top) << k;
    }
  }
}

// Held to 5 iterates: the solutions and the relative residual of a fresh
// product are written, the WARNING names the solver, and the exit status is 2.
TEST(SolvitRun, IterateLimitIsReportedAsNotConverged) {
  auto d = model_dir(bench_model(3000, 50, "SPECIAL\n S1STEP MAXIT 5\nEND\n"));
  const RunResult r = d->run(TAVRIN_EXE, {"--solvit", "--threads1"});
  ASSERT_EQ(r.status, 2) << r.out;
  const std::string head = " Iterative solution \"SOLVIT SSOR PCG\":        5 iterates, relative residual ||b - Kx|| / ||b|| =";
  for (const std::string& s : {r.out, r.log()}) {
    EXPECT_NE(s.find("No. of PCG iterations            6 imprssor   - NOT converged"), std::string::npos) << s;
    EXPECT_NE(s.find("\"SOLVIT\": NOT converged after           5 iterates"), std::string::npos);
    EXPECT_NE(s.find("WARNING: \"SOLVIT SSOR PCG\" stopped at its limit of           5 iterates without converging"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find(head), std::string::npos) << s;
    EXPECT_NE(s.find("did not converge: exit status 2"), std::string::npos);
  }
  EXPECT_TRUE(r.has("RnSoln_animal.dat"));
  // the head of the fixed-effect solutions: the residual, far from 0
  const std::string fix = r.file("FixSolutions.out");
  const size_t at = fix.find(head);
  ASSERT_NE(at, std::string::npos) << fix;
  const double res = std::stod(fix.substr(at + head.size(), 12));
  EXPECT_GT(res, 1e-4);
  EXPECT_LT(res, 1.0);
  EXPECT_NE(fix.find("  - NOT converged", at), std::string::npos);
}

TEST(SolvitRun, ListingRunWritesTheEquationsAndNoSolutionFiles) {
  auto d = model_dir(two_trait_model(true));
  const RunResult r = d->run(TAVRIN_EXE, {"--mmeout", "--threads1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("MMECoeffMatrix.dat"));
  EXPECT_TRUE(r.has("MMEEqNos+Solns.dat"));
  EXPECT_FALSE(r.has("RnSoln_animal.dat"));
  EXPECT_FALSE(r.has("Residuals.dat"));
  std::istringstream in(r.file("MMECoeffMatrix.dat"));
  int64_t lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_NE(r.out.find("No. of elements in coefficient matrix =" + std::string(21 - std::to_string(lines).size(), ' ') +
                       std::to_string(lines)),
            std::string::npos)
      << r.out;
}

TEST(SolvitRun, ListingOfThePairVariantHoldsEveryEquation) {
  auto d = model_dir(fa_model());
  const RunResult r = d->run(TAVRIN_EXE, {"--mmeout", "--sweet1", "--threads1"});
  ASSERT_EQ(r.status, 0) << r.out;
  // litter 16, the pair 2 x 60, dam 60, herd 5 equations
  std::istringstream in(r.file("MMEEqNos+Solns.dat"));
  std::map<std::string, int> per;
  for (std::string l; std::getline(in, l);) {
    const auto w = words(l);
    ASSERT_GE(w.size(), 3u) << l;
    ++per[w[1] == "CF" || w[1] == "SF" ? w[3] : w[2]];
  }
  EXPECT_EQ(per["litter"], 16);
  EXPECT_EQ(per["animal"], 60);
  EXPECT_EQ(per["animal2"], 60);
  EXPECT_EQ(per["dam"], 60);
  EXPECT_EQ(per["herd"], 5);
}

TEST(SolvitRun, PairsBeyondTheRandomEffectsAreRefused) {
  struct Case {
    const char* option;
    const char* message;
  };
  // more pairs than random effects: refused as soon as the parameter file is read
  for (const Case& c : {Case{"--sweet3", "factor-analytic pairs need           6 random effects"},
                        Case{"--sweet2", "pairs with effect           3 but has the structure \"IDE\""}}) {
    auto d = model_dir(fa_model());
    const RunResult r = d->run(TAVRIN_EXE, {"--solvit", c.option, "--threads1"});
    EXPECT_EQ(r.status, 1) << c.option;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(r.has("RnSoln_animal.dat"));
    if (std::string(c.option) == "--sweet3") {
      EXPECT_FALSE(r.has("SumPedigree.out")) << "refused before the pedigree is read";
    }
  }
}

}  // namespace
}  // namespace tvn::test
