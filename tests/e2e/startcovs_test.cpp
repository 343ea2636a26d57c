// Whole runs with imperfect or relocated starting values: a matrix that is
// not positive definite stops the run before the set-up; the matrices of a
// starting-values file give the run of the same lines in the parameter file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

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

}  // namespace
