// Whole runs on parameter files: a complete standard analysis reads through
// to the check of the starting values (which refuses its residual variance
// of the second trait, over 5 times the raw variance); a broken file stops
// with its message.
#include <gtest/gtest.h>

#include <memory>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::run_fixture;

TEST(ParfileRun, CompleteAnalysisReadsThroughToTheStartingValueCheck) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "parfile_standard");
  EXPECT_EQ(r.out.find("ERROR reading parameter file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Starting value for variance component exceeds raw variance\n"
                       "    trait no.                   2 ht\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" Value exceeds 5 times raw value - I cowardly refuse!\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST(ParfileRun, VerboseEchoesTheFileAndWhatItDescribes) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "parfile_standard", {"-v", "tavrin"});
  for (const char* want :
       {" Parameter file opened : \"tavrin.par\"\n", " **ANALYSIS MUV 2**\n",
        " Analysis type =           2  \"MUV 2\"\n", " No. of traits =           2\n",
        " Pedigree file : \"ped.dat\"\n", " Data file : \"data.dat\"\n",
        "  Data - column :        5  \"herd\"        20\n",
        " Trait no.           2  \"ht\"  Missing value          -9\n", " **20.0 4.0 +**\n",
        " End of parameter file reached :          33 lines read\n",
        // the model is mapped (a note on the redundant "POL"), the data checked, then the
        // starting values are refused
        " Option \"POL\" redundant\n", " Data file appers to be sorted correctly\n",
        " Value exceeds 5 times raw value - I cowardly refuse!\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_EQ(r.out.find("**# Two traits"), std::string::npos);  // comment lines are not echoed
  EXPECT_EQ(r.status, 1);
}

TEST(ParfileRun, MissingCovarianceMatrixStops) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "parfile_nocovmat");
  EXPECT_NE(r.out.find(" No covariance matrix for random effect given in MODEL: \"dam\" ??\n"
                       " ***** ERROR reading parameter file : Missing covariance matrix\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Current line"), std::string::npos);
  EXPECT_NE(r.err.find(" Exit TAVRIN"), std::string::npos);
  EXPECT_NE(r.file("TAVRIN.log").find("Missing covariance matrix"), std::string::npos);
  EXPECT_EQ(r.status, 1);
}

TEST(ParfileRun, MissingParameterFile) {
  RunDir d;
  const RunResult r = d.run(TAVRIN_EXE, {});
  EXPECT_NE(r.out.find(" Can not open parameter file !\n ... tried to open \"tavrin.par\" but failed !"),
            std::string::npos)
      << r.out;
}

}  // namespace
