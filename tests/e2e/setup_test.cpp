// A whole run of a small standard analysis through the complete set-up:
// parameter file, data checks, pedigree, relationship inverse, equation
// numbering, the covariable bases, recoding and the model summaries, up to
// the check of the starting values, which refuses a residual variance over
// 5 times the raw variance of its trait.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::expect_in_order;
using tvn::test::run_fixture;


TEST(SetupRun, StandardAnalysisCompletesTheSetUp) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "setup_standard", {"--tex", "tavrin.par"});
  EXPECT_EQ(r.status, 1);
  // the stages in order, then the refusal of the starting values
  expect_in_order(r.out, {" Pedigree file                                     = ped.dat\n",
                          " FX bspknots:    90.0000       100.000       110.000       120.000       130.000       140.000\n",
                          " No. of \"subjects\" in data                         =            5\n",
                          " No. of effect codes/ind. (maxnr)                  =            5\n",
                          " Starting value for variance component exceeds raw variance\n"
                          "    trait no.                   1 wt\n"
                          "    random effect no.           0 residual\n",
                          " Value exceeds 5 times raw value - I cowardly refuse!\n"});
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  for (const char* f : {"nrminvers1.bin", "recoded1.bin", "recoded2.bin", "SumModel.out", "ShortModel.dat", "model.tex"})
    EXPECT_TRUE(r.has(f)) << f;
  const std::string sum = r.file("SumModel.out");
  expect_in_order(sum, {"        Program TAVRIN: Summary of information from Set-up step\n",
                        " Pedigree file          :   \"ped.dat\"\n",
                        " No. of traits          =   2\n",
                        "   1  \"wt\"                5    120.900      2.72672       118.000      125.100    \n",
                        "   1  \"wt\"                5       4\n",
                        "      1          1        3    31.0000         y-bar=  119.233    \n",
                        "      2          2        2    31.0000         y-bar=  82.1500    \n",
                        "   1  \"animal\"            8    NRM\n",
                        "======== end of file "});
  const std::string shortm = r.file("ShortModel.dat");
  expect_in_order(shortm, {"wean(3,BSPL)               5  113.000      12.0416      100.000      130.000    \n",
                           "parity(2,USR)              4  1.75000     0.957427      1.00000      3.00000    \n",
                           "animal                     8    NRM\n", "dam                        2    IDE\n"});
  EXPECT_NE(r.file("model.tex").find("\\newcommand{\\trrb}{ht}\n"), std::string::npos);
  EXPECT_NE(r.file("TAVRIN.log").find(" Value exceeds 5 times raw value - I cowardly refuse!"),
            std::string::npos);
  // the parameter vector is made (its list of components written) and the
  // run goes on through the ordering to the checks before the iterations
  ASSERT_TRUE(r.has("ListofCovs"));
  expect_in_order(r.file("ListofCovs"), {"   1  COVS Z 1 1           40.000000    \n",
                                         "   4  COVS A 1 1           20.000000    \n",
                                         "   7  COVS B 1 1           5.0000000    \n",
                                         "  10  COVS T 2 2    \n"});
}

}  // namespace
