// Whole runs of standard analyses through the data mapping, the data
// checks, the pedigree, the first data scan and the relationship inverses,
// up to the first stage not yet built.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::expect_in_order;
using tvn::test::run_fixture;

TEST(ScanRun, StandardAnalysisReachesTheStartingValueCheck) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "scan_standard", {"-v", "tavrin.par"});
  EXPECT_EQ(r.status, 1);
  expect_in_order(r.out, {
      " Data file appers to be sorted correctly",
      " Pruned pedigree for random effect no.           1",
      " No. of \"subjects\" in data                         =            3\n",
      " Maximum no. of records/individual =               =            2          399\n",
      " NRM Inverse no. :           1  \"animal\"",
      " Starting value for variance component exceeds raw variance\n",
      " Value exceeds 5 times raw value - I cowardly refuse!\n",
  });
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_TRUE(r.has("nrminvers1.bin"));
  EXPECT_NE(r.file("TAVRIN.log").find(" Value exceeds 5 times raw value - I cowardly refuse!"),
            std::string::npos);
}

TEST(ScanRun, QuietRunPrintsNoScanSummary) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "scan_standard");
  EXPECT_EQ(r.status, 1);
  // the only count of subjects is the recoding pass's, followed by its count of combinations
  const std::string subjects = "No. of \"subjects\" in data";
  EXPECT_EQ(r.out.find(subjects), r.out.rfind(subjects)) << r.out;
  EXPECT_NE(r.out.find(subjects + "                         =            3\n No. of combinations"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" Value exceeds 5 times raw value - I cowardly refuse!\n"), std::string::npos) << r.out;
}

// Animal and permanent environmental effect share one Legendre basis on age:
// one basis file of the larger number of functions. Ten records carry little
// information on ten parameters: the run writes its results and ends
// unconverged at its automatic limit of iterates (1.4 x 10 full Newton steps
// or 5 x 10 steps cut short), with exit status 2.
TEST(ScanRun, RandomRegressionWritesItsBasisFile) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "scan_randreg", {"-v", "tavrin.par"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  expect_in_order(r.out, {" No. of \"subjects\" in data                         =            4\n",
                          " NRM Inverse no. :", " Starting AI-REML Iterates", " \"TAVRIN\" has finished !"});
  EXPECT_EQ(r.file("age_LEG3.baf"),
            "      0.707107     -1.224745      1.581139        10\n"
            "      0.707107     -0.408248     -0.527046        20\n"
            "      0.707107      0.408248     -0.527046        30\n"
            "      0.707107      1.224745      1.581139        40\n");
  EXPECT_FALSE(r.has("age_LEG2.baf"));
  // the AI iterates switch to log-scale diagonals, their steps there
  // limited, and end unconverged: the final point, where the AI matrix and
  // the solutions are formed, is the best point, on the scale in force
  EXPECT_NE(r.out.find("Newton step shortened: a log-scale parameter by"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** AIREML : No convergence"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stopped at its automatic limit of          14 full Newton steps or          50 steps cut short, "
                       "without converging"),
            std::string::npos)
      << r.out;
  std::istringstream best(r.file("BestPoint")), avinfo(r.file("AvInfoParms"));
  double lbest = 0, lfinal = 0;
  best >> lbest;
  avinfo >> lfinal;
  EXPECT_EQ(lfinal, lbest);
}

}  // namespace
