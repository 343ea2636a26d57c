// The H-inverse run up to the counts of the genotyped animals: an animal
// typed as a phantom group stops it before anything is computed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::run_fixture;

TEST(HinverseRun, APhantomGroupTypeInThePedigreeStopsNamingTheAnimal) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "hinv_groups", {"--hinv"});
  const std::string stop = " Animal \"type\" code wrong? animal ID =           4           9\n"
                           " ... a \"phantom\" genetic group has no row among the genotyped animals:\n";
  EXPECT_NE(r.out.find(stop), std::string::npos) << r.out;
  EXPECT_NE(r.log().find(" ... a \"phantom\" genetic group has no row among the genotyped animals:"),
            std::string::npos);
  EXPECT_EQ(r.out.find("marker counts"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST(HinverseRun, GenotypedAnimalsAreCountedBeforeTheUnbuiltSteps) {
  std::unique_ptr<RunDir> d;
  d = std::make_unique<RunDir>(TVN_FIXTURES, "hinv_groups");
  d->write("ped.dat", "# animal sire dam type\n1 0 0 1\n2 0 0 1\n3 1 2 2\n4 1 2 1\n5 3 0 2\n6 3 4 1\n");
  const RunResult r = d->run(TAVRIN_EXE, {"--hinv"});
  tvn::test::expect_in_order(r.out, {" No. of non-genotyped animals                      =            4\n",
                                     " No. of genotyped animals in total                 =            2\n",
                                     " *** TAVRIN is work in progress !\n"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
