// Running numbers of the genotyped animals and the equation bounds of the
// hybrid marker model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/levels.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "genomic/genomic_fixture.h"
#include "support/run_tavrin.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// One row of the numbering table: ieqkk holds the number expected for the animal at the same
// position in types, and nan22cor the expected size of the APY core.
struct NumberCase {
  std::string label;
  std::string apy_form;
  std::vector<int32_t> types;
  std::vector<int32_t> ieqkk;
  int32_t nan22cor;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label, not the bytes
// of the struct, when a case fails.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.label; }

using Numbering = CaseTest<GenomicTest, NumberCase>;

TEST_P(Numbering, GivesEachAnimalItsNumberWithinItsGroup) {
  const NumberCase& c = GetParam();
  // The form has to be set before animals(), because the numbers are checked right after that call
  // and depend on the form.
  hhinverse.apy_form = c.apy_form;
  animals(ids_from(11, static_cast<int>(c.types.size())), c.types);
  ASSERT_EQ(singlestep.ieqkk.size(), static_cast<int64_t>(c.ieqkk.size()));
  for (size_t i = 0; i < c.ieqkk.size(); ++i) EXPECT_EQ(singlestep.ieqkk(i + 1), c.ieqkk[i]) << "animal " << i + 1;
  EXPECT_EQ(singlestep.nan22cor, c.nan22cor);
}

// Types 1 and 9 share one counter and genotyped animals have another, so 1 2 9 2 1 gives 1 1 2 2
// 3. With an APY form the type 3 animals take the first genotyped numbers and type 2 continues
// after them: 2 3 2 3 gives 3 1 4 2 with a core of 2. Under FULLINV types 2 and 3 count together
// and the core size stays 0.
INSTANTIATE_TEST_SUITE_P(
    Types, Numbering,
    ::testing::Values(
        NumberCase{"groups with the non-genotyped", "FULLINV", {1, 2, 9, 2, 1}, {1, 1, 2, 2, 3}, 0},
        NumberCase{"APY core first", "MISZTAL", {2, 3, 2, 3}, {3, 1, 4, 2}, 2},
        NumberCase{"APY form 4", "MISZTA4", {3, 1, 2}, {1, 1, 2}, 1},
        NumberCase{"full inverse: core like genotyped", "FULLINV", {2, 3, 2, 3}, {1, 2, 3, 4}, 0},
        NumberCase{"code 4 unnumbered", "FULLINV", {1, 4, 2}, {1, ieqkk_none, 1}, 0},
        NumberCase{"no animals", "FULLINV", {}, {}, 0}),
    named_by([](const NumberCase& c) { return c.label; }));

class HybridBounds : public GenomicTest {
 protected:
  // Two random effects: the marker/animal effect from equation 11 and a
  // polygenic effect from equation 41.
  void two_effects() {
    numbers.krand = 2;
    model.krandom.alloc_b(Bounds{0, 2});
    model.krandom(1) = "animal";
    model.krandom(2) = "poly";
    model.kovrnd.alloc(2);
    model.kovrnd(1) = "NRM";
    model.kovrnd(2) = "NRM";
    mudmap.rn_start.alloc(2);
    // The start is the equation before the first one of the effect, so 10 means that the effect
    // begins at equation 11.
    mudmap.rn_start(1) = 10;
    mudmap.rn_start(2) = 40;
    levels.rn_nlev.alloc(2);
    levels.rn_nlev.fill(5);
    singlestep.krndmark = 1;
    singlestep.krndpoly = 2;
    // Differs from the 5 levels above, so the test can tell which count sets the polygenic end: 40
    // + 2 * 7 = 54, not 50.
    mems.nanpoly = 7;
    mems.nsnp = 5;
  }
};

TEST_F(HybridBounds, NonGenotypedAnimalsComeFirstThenTheMarkers) {
  two_effects();
  animals({1, 2, 3, 4, 5}, {1, 1, 2, 1, 2});
  renumber_genos(2);
  EXPECT_EQ(mems.kkmrk0, 10);
  EXPECT_EQ(mems.kkmark, 10 + 2 * 3);
  EXPECT_EQ(mems.neqmark, 16 + 2 * 5);
  EXPECT_EQ(mems.kkpoly0, 40);
  EXPECT_EQ(mems.kkpoly, 40 + 2 * 7);
  expect_in_order(screen_text(), {" Equation no.s for random effects\n", " animal NRM          11           5\n",
                                  " poly NRM          41           5\n",
                                  " start of \"marker/animal\" effect          11\n",
                                  " end of \"marker/animal\" effect            16           3\n",
                                  " end of marker effects                    26           5\n",
                                  " start of add. polygenic effect          41\n",
                                  " end of add. polygenic effect          54           7\n"});
}

TEST_F(HybridBounds, NoGenotypedAnimalsLeaveNoMarkerEquations) {
  two_effects();
  // Has to follow two_effects(), which sets this to 2; with -1 the report has no polygenic lines.
  singlestep.krndpoly = -1;
  animals({1, 2}, {1, 1});
  renumber_genos(1);
  EXPECT_EQ(mems.neqmark, mems.kkmark);
  EXPECT_EQ(mems.nsnp, 0);
  EXPECT_NE(screen_text().find(" Hybrid model chosen but no genotyped animals\n"), std::string::npos);
  EXPECT_EQ(screen_text().find("polygenic"), std::string::npos);
}

// The running number is the position in the list, here 3, and not the number within the group,
// which would be 2 for types 1 2 9.
TEST_F(GenomicTest, APhantomGroupTypeStopsNamingTheAnimal) {
  animals({5, 8, 12, 20}, {1, 2, 9, 2});
  EXPECT_STOP(refuse_group_types(), " ... animal ID =          12   (running no.           3)\n");
  EXPECT_NE(screen_text().find("Animal type code 9 (\"phantom\" genetic group)"), std::string::npos);
}

TEST_F(GenomicTest, TypesWithoutGroupsPass) {
  animals({5, 8, 12}, {1, 2, 3});
  refuse_group_types();
  EXPECT_EQ(screen_text().find("type code 9"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
