// Invert-only runs of the executable: the matrix file named after the
// option, no parameter file, the result files beside the matrix, the
// normal end or a stop.
#include <gtest/gtest.h>

#include <string>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(InvertRun, DenseAndSparseRunsEndNormallyWithTheirFiles) {
  RunDir d;
  d.write("m.dat", "1 1 4\n2 1 2\n2 2 3\n");
  RunResult r = d.run(TAVRIN_EXE, {"--invert", "m.dat"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.log(), " TAVRIN: Run to invert a matrix only"));
  EXPECT_TRUE(has(r.log(), " \"TAVRIN\" has finished !"));
  // the inverse (0.375, -0.25; -0.25, 0.5) to rounding, one line per element
  const std::string inv = r.file("m.dat.inv");
  EXPECT_EQ(inv.rfind(" 1 1 0.375\n 1 2 -0.2", 0), 0u) << inv;
  EXPECT_TRUE(has(inv, "\n 2 2 0.")) << inv;
  EXPECT_EQ(r.file("m.dat.det"), " 2.079441541679836 log determinant of matrix in \"m.dat\"\n");
  EXPECT_FALSE(r.has("Iterates"));
  EXPECT_FALSE(r.has("tavrin.par"));

  d.write("Hinverse.gin", "-1.5 DENSE\n1 1 4\n2 1 2\n2 2 3\n");
  d.write("Hinverse.codes", "1 7001\n2 7002\n");
  r = d.run(TAVRIN_EXE, {"--hdiag", "Hinverse.gin", "--threads2"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string h = r.file("Hinverse.hdiags");
  EXPECT_EQ(h.rfind(" 1 7001 0.375\n 2 7002 0.", 0), 0u) << h;
  EXPECT_TRUE(r.has("Hinverse.gin.det"));
  EXPECT_FALSE(r.has("Hinverse.gin.inv"));
}

TEST(InvertRun, AResultOverTheInputStops) {
  RunDir d;
  d.write("H.hdiags", "1 1 4\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--hdiag", "H.hdiags"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "INVERSION: result file \"H.hdiags\" would overwrite the input matrix file"));
  EXPECT_EQ(r.file("H.hdiags"), "1 1 4\n");
}

}  // namespace

namespace {

// A matrix singular but for roundings (Z Z' of three rows summing to zero):
// the Cholesky modes warn on the screen, in the log and in ".det"; the
// eigenvalue floor of an indefinite matrix gives no condition number.
TEST(InvertRun, ANumericallySingularMatrixIsSaidSoAndNoNegativeConditionIsPrinted) {
  const std::string warning = "WARNING: matrix numerically singular - reciprocal condition number";
  for (const char* option : {"--invert", "--invlapp", "--invlapf"}) {
    SCOPED_TRACE(option);
    RunDir d;
    d.write("m.dat",
            "1 1 0.6525\n2 1 -0.3625\n2 2 0.6525000000000001\n3 1 -0.29\n3 2 -0.29000000000000004\n"
            "3 3 0.5800000000000001\n");
    const RunResult r = d.run(TAVRIN_EXE, {option, "m.dat"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, warning)) << r.out;
    EXPECT_TRUE(has(r.log(), warning));
    EXPECT_TRUE(has(r.file("m.dat.det"), warning)) << r.file("m.dat.det");
    EXPECT_TRUE(has(r.out, "its inverse, rank and log determinant are not to be trusted"));
  }
  // well conditioned: the estimate, no warning
  RunDir w;
  w.write("m.dat", "1 1 4\n2 1 2\n2 2 3\n");
  const RunResult r = w.run(TAVRIN_EXE, {"--invert", "m.dat"});
  EXPECT_TRUE(has(r.out, "Reciprocal condition number (estimate)")) << r.out;
  EXPECT_FALSE(has(r.out, warning));
  EXPECT_EQ(r.file("m.dat.det").find('\n'), r.file("m.dat.det").size() - 1);
  // eigenvalues 3 and -1, floored at 0.5
  RunDir e;
  e.write("n.dat", "1 1 1\n2 1 2\n2 2 1\n");
  const RunResult f = e.run(TAVRIN_EXE, {"--invfig0.5", "n.dat"});
  EXPECT_EQ(f.status, 0) << f.out;
  EXPECT_TRUE(has(f.out, "Input matrix not positive definite - negative eigenvalues"));
  EXPECT_FALSE(has(f.out, "Condition number")) << f.out;
}

}  // namespace
