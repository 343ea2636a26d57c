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
