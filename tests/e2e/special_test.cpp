// Whole runs on parameter files with option blocks: the H-inverse run on a
// minimal parameter file, and a standard analysis whose SPECIAL block asks
// for a feature that is not provided.
#include <gtest/gtest.h>

#include <memory>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::run_fixture;

TEST(SpecialRun, HinverseRunReadsAMinimalFileThroughToTheHinverseStage) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "special_hinv", {"--hinv"});
  // no analysis, data or model block is needed
  EXPECT_EQ(r.out.find("ERROR reading parameter file"), std::string::npos) << r.out;
  for (const char* want :
       {" HACK_NUMBER NSNPS\n overwritten NSNP with          640 MSNP with         650\n",
        " H-inverse file: \"hinverse_all_genotyped_animals_of_the_2024_evaluation.gin\"\n",
        " trying to estimate matrix GAMMA\n",
        " SPECIAL: Fit \"phantom\" parents as genetic groups\n"
        " No. of groups given           :           5\n"
        " Scale factor for proportions  :   1000.0000000000000\n"
        " Colleau's method specified for calculation of A22 - but not needed\n"
        " Working out ancestry proportions for metafounders\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // the count file's override is in the log too
  EXPECT_NE(r.file("TAVRIN.log").find(" overwritten NSNP with          640 MSNP with         650"),
            std::string::npos);
  EXPECT_EQ(r.status, 1);
}

TEST(SpecialRun, ThresholdModelIsRefusedAfterTheBlocksAreRead) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "special_blocks");
  for (const char* want :
       {" Fixing covariances for \"dam\"           2\n",
        " SPECIAL: Fit \"explicit\" genetic groups\n",
        " Threshold model selected\n recompile thresh\n"
        " Programmed (error) stop for \"TAVRIN\" encountered\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_EQ(r.out.find("work in progress"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST(SpecialRun, GibbsRequestIsRefusedOnEveryPath) {
  // the dense branch as well as the sparse one
  for (const char* dense : {"--dense", ""}) {
    SCOPED_TRACE(dense);
    std::unique_ptr<RunDir> d = std::make_unique<RunDir>(TVN_FIXTURES, "parfile_standard");
    std::vector<std::string> args = {"--gibbs"};
    if (*dense) args.push_back(dense);
    const RunResult r = d->run(TAVRIN_EXE, args);
    EXPECT_NE(r.out.find(" recompile gibbs\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("work in progress"), std::string::npos) << r.out;
  }
}

}  // namespace
