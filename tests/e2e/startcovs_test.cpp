// Whole runs with imperfect or relocated starting values: a matrix that is
// not positive definite stops the run before the set-up, one that is tiny
// against the raw variances of its traits before the ordering of the
// equations (naming the file of a continuation run it came from); the
// matrices of a starting-values file give the run of the same lines in the
// parameter file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::run_fixture;

// The parameter file of the fixture up to its covariance lines.
std::string model_part(const RunDir& d) {
  std::ifstream f(d.path() / "tavrin.par");
  const std::string par((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return par.substr(0, par.find("VAR residual"));
}

const std::string kVars = "VAR residual 2\n  40.0  5.0\n  30.0\nVAR animal 2\n  20.0 4.0 +\n  15.0\nVAR dam 1\n  5.0\n";

TEST(StartingValues, IndefiniteMatrixStopsBeforeTheSetUp) {
  RunDir d(TVN_FIXTURES, "setup_standard");
  d.write("tavrin.par", model_part(d) + "VAR residual 2\n 40 5 30\nVAR animal 2\n 20 25 15\nVAR dam 1\n 5\n");
  const RunResult r = d.run(TAVRIN_EXE, {"tavrin.par"});
  EXPECT_EQ(r.status, 1);
  const char* msg = " Starting covariance matrix not positive definite: \"animal\" (random effect 1)";
  EXPECT_NE(r.out.find(msg), std::string::npos) << r.out;
  EXPECT_NE(r.file("TAVRIN.log").find(msg), std::string::npos);
  EXPECT_FALSE(r.has("nrminvers1.bin"));
  EXPECT_FALSE(r.has("SumPedigree.out"));
}

TEST(StartingValues, FileGivesTheRunOfTheSameLines) {
  std::unique_ptr<RunDir> d;
  const RunResult plain = run_fixture(d, "setup_standard", {"tavrin.par"});
  ASSERT_TRUE(plain.has("ListofCovs"));
  const std::string want = plain.file("ListofCovs");
  d->write("tavrin.par", model_part(*d) + "STA start.dat\nVAR residual 2\nVAR animal 2\nVAR dam 1\n");
  d->write("start.dat", kVars);
  std::filesystem::remove(d->path() / "ListofCovs");
  const RunResult r = d->run(TAVRIN_EXE, {"tavrin.par"});
  ASSERT_TRUE(r.has("ListofCovs")) << r.out;
  EXPECT_EQ(r.file("ListofCovs"), want);
}

// A starting variance far below the raw variance of its trait (1e-5 against
// about 13): one test, that of every later evaluation, made right after the
// parameter vector of the start, before the equations are ordered; the
// stop says against what it was measured. In a continuation run (AI-REML,
// whose factor pivots are checked as the parameters are made) the stop, or
// the automatic fix of the pivot, says that the values came from "BestPoint".
TEST(StartingValues, TinyVarianceStopsBeforeTheOrderingNamingItsSource) {
  const std::string source = " -> these starting values were read from \"BestPoint\" (continuation run)";
  const struct {
    const char* what;
    bool continuation;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {"parameter file", false, {}, 1,
       {" Starting covariance matrix not safely positive definite: \"animal\" (random effect 1)",
        "   eigenvalues relative to the \"raw\" variances of its traits :"}},
      {"continuation run", true, {"-c", "--norgmod"}, 1,
       {"Matrix of starting values not safely positive definite", "times the \"raw\" variance of its trait,"}},
      {"continuation run, automatic fix", true, {"-c"}, 0, {"   Automatic fix: setting this pivot to"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir d(TVN_FIXTURES, "reml_uni");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--threads1", "tavrin.par"});
    if (c.continuation) {
      d.write("BestPoint", "   -136.85737822253697         2              95\n  3.0\n  0.00001\n");
    } else {
      std::ifstream f(d.path() / "tavrin.par");
      std::string par((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      par.replace(par.find("VAR animal 1\n  2.0"), 18, "VAR animal 1\n  0.00001");
      d.write("tavrin.par", par);
    }
    const RunResult r = d.run(TAVRIN_EXE, args);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& text : {r.out, r.log()}) {
      for (const std::string& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
      EXPECT_EQ(text.find(source) != std::string::npos, c.continuation) << text;
      EXPECT_EQ(text.find("Invalid covariance matrix"), std::string::npos);
    }
    EXPECT_EQ(r.has("eqnsorder.bin"), c.status == 0);
  }
}

}  // namespace
