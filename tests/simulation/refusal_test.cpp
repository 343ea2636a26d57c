// Models the simulation refuses, each before a file of the run is written.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "common/geneticgroups.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/options.h"
#include "common/residualvars.h"
#include "sim_fixture.h"

namespace tvn {
namespace {

using test::SimTest;

// Baseline model for the tests below: one trait, herd fixed, animal random with an NRM covariance.
// Apart from the setting a case changes, refuse_models accepts it, so a stop can be put down to
// that one change.
const char* const kPar =
    "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  herd 5\nEND\n"
    "MODEL\n  FIX herd\n  RAN animal NRM\n  TR y -9\nEND\n"
    "VAR residual 1\n  1.5\nVAR animal 1\n  1.0\n";
const char* const kData = "1.5 3 1\n2.5 4 1\n3.5 5 2\n4.5 6 2\n";
// Each animal with its two parents, 0 where unknown. Animals 1 and 2 have no record in kData and
// enter through the pedigree alone.
const char* const kPed = "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 3 4\n6 0 2\n";

// One refused setting: set changes the global records once the baseline is loaded, and msg is the
// text expected at the stop.
struct Refusal {
  const char* name;
  std::function<void()> set;
  const char* msg;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }


class Refused : public SimTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, BeforeAnyFileIsWritten) {
  prepare(kPar, kData, kPed);
  // Must follow prepare, whose set-up fills the same records from the parameter file and could
  // overwrite the change.
  GetParam().set();
  EXPECT_STOP(simulate_data(), GetParam().msg);
  // Both the final and the ".part" name are looked for, so a replicate file begun but not finished
  // also fails the test.
  for (const char* f : {"SimData001.dat", "SimData001.dat.part", "recoded5.bin", "RandomSeeds"})
    EXPECT_FALSE(std::filesystem::exists(dir() / f)) << f;
}

// Heading of the feature refusals. The case messages leave it out, so the two tests after them
// check that it comes directly before the reason.
const char* const kLine1 = " Simulation of data for given data structure: Model not available\n";

INSTANTIATE_TEST_SUITE_P(
    Simulation, Refused,
    ::testing::Values(
        Refusal{"GeneticGroups", [] { geneticgroups.gengroups = true; }, " Feature not implemented: Explicit genetic groups"},
        Refusal{"Gin", [] { model.kovrnd(1) = "GIN"; }, " Feature not implemented: GIN relationship matrix"},
        Refusal{"Weights", [] { options.weighted = true; }, " Feature not implemented: Weighted data"},
        Refusal{"Peq", [] { residualvars.peq_model = true; }, " Feature not implemented: PEQ model for Rajdom Regression"},
        Refusal{"EqualModelTwoTraits",
                [] {
                  // The refusal concerns the combination, and kPar has a single trait, so the
                  // number of traits is raised as well.
                  options.equal_model = true;
                  numbers.nq = 2;
                },
                " Feature not implemented: Equal model for multivariate data"},
        Refusal{"SireModel", [] { options.siremodel = true; }, " Feature not implemented: Sire model"},
        Refusal{"SocialWithoutRandomRegression", [] { options.socialint = true; },
                " Feature not implemented: Social effects without random regression"},
        Refusal{"OtherStructure", [] { model.kovrnd(1) = "HIN"; },
                " Cannot simulate data for this random effect :\n animal           1 with covariance structure  HIN"},
        // a sex-linked effect, which the relationship set-up relabels "NRM"
        Refusal{"SexLinked", [] { nnrminverse.inbrcode(1) = "SEX"; },
                " Cannot simulate data for this random effect :\n animal           1 with covariance structure  SEX"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SimTest, RefusalsStartWithTheirFirstLine) {
  prepare(kPar, kData, kPed);
  options.weighted = true;
  EXPECT_STOP(sim::refuse_models(), std::string(kLine1) + " Feature not implemented: Weighted data\n");
}

// The developer switch lets a refused feature through, with a warning.
TEST_F(SimTest, DeveloperSwitchWarnsAndGoesOn) {
  prepare(kPar, kData, kPed);
  options.weighted = options.pexil = true;
  // Called without EXPECT_STOP: a stop throws tavrin_exit, which would fail the test here.
  sim::refuse_models();
  EXPECT_NE(screen_text().find(std::string(kLine1) + " Feature not implemented: Weighted data\n"
                               " WARNING: developer switch set - the simulation goes on regardless\n"),
            std::string::npos)
      << screen_text();
}

}  // namespace
}  // namespace tvn
