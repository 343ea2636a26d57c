// Which files the random-effect writer makes and which levels go where:
// phantom groups, whole file names, animal types, abandoned diagonal files,
// the order of the lines, and the combinations whose parts are still to come.
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/densemme.h"
#include "common/numbers.h"
#include "common/options.h"
#include "output/output.h"
#include "output/randsoln.h"
#include "solfiles.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> file_lines(const std::string& name) {
  std::istringstream in(read_file(name));
  std::vector<std::string> l;
  for (std::string s; std::getline(in, s);) l.push_back(s);
  return l;
}

class SolutionFiles : public TvnTest {};

TEST_F(SolutionFiles, PhantomGroupsGoToTheirOwnFileWithTheirRunningNumbers) {
  Eff e{"animal", "NRM", 1000};
  for (int h = 1; h <= 1000; ++h) e.ids.push_back(5000 + h);
  e.sol.assign(1000, 0.0);
  e.sol[980] = 2.5;  // level 981, the first group
  load_effects({e});
  geneticgroups.gengroups = geneticgroups.ggphantoms = true;
  geneticgroups.gkrand = 1;
  geneticgroups.rr_ggroups = "ggroups             ";
  singlestep.nan_type(9) = 20;
  write_randsolns();

  const std::string head =
      header({{1, " Run_No."}, {9, "   Original_ID"}, {23, " Tr"}, {26, "     Solution   "},
              {42, "  Inbr_%"}});
  const auto animals = file_lines("RnSoln_animal.dat");
  ASSERT_EQ(animals.size(), 981u);
  EXPECT_EQ(animals[0], head);
  EXPECT_EQ(animals[1], lead(1, 5001, 1) + g18("0.0000000") + "   0.000" + " " + "   ");
  EXPECT_EQ(animals[980], lead(980, 5980, 1) + g18("0.0000000") + "   0.000" + " " + "   ");
  const auto groups = file_lines("RnSoln_ggroups.dat");
  ASSERT_EQ(groups.size(), 21u);
  EXPECT_EQ(groups[0], head);
  EXPECT_EQ(groups[1], lead(981, 5981, 1) + g18("2.5000000") + "   0.000" + " " + "   ");
  EXPECT_EQ(groups[20], lead(1000, 6000, 1) + g18("0.0000000") + "   0.000" + " " + "   ");
  EXPECT_NE(screen_text().find("   1  animal                  1000  zero soln.s     999"),
            std::string::npos)
      << screen_text();
}

TEST_F(SolutionFiles, ExplicitGroupEffectLeavesTheGroupFileAsTheAnimalsWroteIt) {
  load_effects({{"animal", "NRM", 3, 1, 1, {1}, {11, 12, 91}, {1, 2, 3}},
                {"ggroups", "IDE", 1, 1, 1, {1}, {91}, {7}}});
  geneticgroups.gengroups = geneticgroups.ggphantoms = true;
  geneticgroups.gkrand = 1;
  geneticgroups.krndggrp = 2;
  geneticgroups.rr_ggroups = "ggroups";
  singlestep.nan_type(9) = 1;
  write_randsolns();
  const auto groups = file_lines("RnSoln_ggroups.dat");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1], lead(3, 91, 1) + g18("3.0000000") + "   0.000" + " " + "   ");
  EXPECT_NE(screen_text().find("   2  ggroups                    1  zero soln.s       0"),
            std::string::npos);
}

// Names of 20 characters: every file name keeps the whole effect name.
TEST_F(SolutionFiles, FileNamesKeepLongEffectNamesWhole) {
  const std::string name = "abcdefghijklmnopqrst";
  load_effects({{name, "IDE", 1, 1, 1, {1}, {3}, {1}, {0.5}}});
  options.principal = true;
  estimates.para_form.fill("Cholesky");
  estimates.nparm = 1;
  estimates.parvec.alloc(1);
  estimates.parvec(1) = 1.0;
  estimates.parlogs.alloc(1);
  estimates.change2logs.alloc_b(Bounds{0, 1});
  write_randsolns();
  EXPECT_TRUE(fs::exists("RnSoln_" + name + ".dat"));
  EXPECT_TRUE(fs::exists("RnSoln_" + name + "-tr.dat"));

  restart();
  load_effects({{name, "IDE", 1, 2, 2, {1, 0, 1}, {3}, {1, 2}, {0.5, 0.5}}});
  options.randreg = true;
  solutions.solserrors = true;
  hold_inverse(2, {{1, 1, 0.5}, {2, 2, 0.5}, {1, 2, 0.25}});
  write_randsolns();
  EXPECT_TRUE(fs::exists("RRCovars_" + name + ".dat"));

  // one coefficient: no covariances to write
  restart();
  load_effects({{"rr1", "IDE", 1, 1, 1, {1}, {3}, {1}, {0.5}}});
  options.randreg = true;
  solutions.solserrors = true;
  hold_inverse(1, {{1, 1, 0.5}});
  write_randsolns();
  EXPECT_TRUE(fs::exists("RnSoln_rr1.dat"));
  EXPECT_FALSE(fs::exists("RRCovars_rr1.dat"));
}

// Animal types describe the animals of the genomic effect: its lines carry
// them, those of other effects do not. Without the diagonal of its
// relationship matrix a general inverse's accuracy is not known ("n/a").
TEST_F(SolutionFiles, AnimalTypesOnlyForTheAnimalsTheyDescribe) {
  // effect 1 the genomic effect of a single-step run, its animals of these types
  auto single_step = [](const std::vector<int32_t>& types) {
    options.s1step = true;
    singlestep.krndgin = 1;
    singlestep.itvec.alloc(static_cast<int64_t>(types.size()));
    for (size_t i = 0; i < types.size(); ++i) singlestep.itvec(static_cast<int64_t>(i) + 1) = types[i];
  };
  load_effects({{"ssgin", "GIN", 3, 1, 1, {1}, {501, 502, 503}, {1, 2, 3}, {1, 1, 1}},
                {"herd", "IDE", 2, 1, 1, {4}, {1, 2}, {0.5, 1}, {1, 1}}});
  single_step({1, 2, 9});
  solutions.solserrors = true;
  write_randsolns();
  EXPECT_EQ(read_file("RnSoln_ssgin.dat"),
            lines({header_with(head_se(), 66, "    Type"),
                   lead(1, 501, 1) + g18("1.0000000") + g18("1.0000000") + "     n/a" + "   1",
                   lead(2, 502, 1) + g18("2.0000000") + g18("1.0000000") + "     n/a" + "   2",
                   lead(3, 503, 1) + g18("3.0000000") + g18("1.0000000") + "     n/a" + "   9"}));
  EXPECT_EQ(read_file("RnSoln_herd.dat"),
            lines({header(head_se()),
                   lead(1, 1, 1) + g18("0.50000000") + g18("1.0000000") + "   0.866",
                   lead(2, 2, 1) + g18("1.0000000") + g18("1.0000000") + "   0.866"}));

  // without standard errors the types show as the labels of the lines
  restart();
  load_effects({{"ssgin", "GIN", 3, 1, 1, {1}, {501, 502, 503}, {1, 2, 3}}});
  single_step({1, 3, 7});
  write_randsolns();
  EXPECT_EQ(read_file("RnSoln_ssgin.dat"),
            lines({header_with(head_plain(), 43, "Type"), lead(1, 501, 1) + g18("1.0000000") + " " + "NOG",
                   lead(2, 502, 1) + g18("2.0000000") + " " + "COR",
                   lead(3, 503, 1) + g18("3.0000000") + " " + "xxx"}));
}

TEST_F(SolutionFiles, DiagonalFileWithAGapIsAbandoned) {
  load_effects({{"gmat", "GIN", 3, 1, 1, {1}, {101, 102, 103}, {1, 2, 3}, {0.25, 0.25, 0.25}}});
  solutions.solserrors = true;
  write_file("gmat.hdiags", "1 101 1.25 2 T\n2 102 1.5 2 T\n4 103 2.0 2 T\n");
  write_file("gmat.gdiags", "1 101 1.25\n2 102 1.5\n3 103 2.0\n");  // not looked at
  write_randsolns();
  EXPECT_NE(screen_text().find("read error \"gmat.hdiags\" - abandoned"), std::string::npos);
  EXPECT_NE(log_text().find("read error \"gmat.hdiags\" - abandoned"), std::string::npos);
  EXPECT_EQ(read_file("RnSoln_gmat.dat"),
            lines({header(head_se()),
                   lead(1, 101, 1) + g18("1.0000000") + g18("0.50000000") + "     n/a",
                   lead(2, 102, 1) + g18("2.0000000") + g18("0.50000000") + "     n/a",
                   lead(3, 103, 1) + g18("3.0000000") + g18("0.50000000") + "     n/a"}));
}

TEST_F(SolutionFiles, LinesByLevelThenTraitAndZeroSolutionsCounted) {
  // 3 levels of 2 traits; an equation left out of the system reads 0
  load_effects({{"pe", "IDE", 3, 2, 2, {1, 0, 1}, {4, 5, 6}, {1, 2, 3, 0, 5, 6}}});
  orders.ieqnew(3) = 0;
  options.rnsol_head = false;
  write_randsolns();
  const auto l = file_lines("RnSoln_pe.dat");
  ASSERT_EQ(l.size(), 6u);
  const std::string want[6][2] = {{lead(1, 4, 1), "1.0000000"}, {lead(1, 4, 2), "2.0000000"},
                                  {lead(2, 5, 1), "0.0000000"}, {lead(2, 5, 2), "0.0000000"},
                                  {lead(3, 6, 1), "5.0000000"}, {lead(3, 6, 2), "6.0000000"}};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(l[i], want[i][0] + g18(want[i][1]) + " " + "   ");
  EXPECT_NE(screen_text().find("   1  pe                         6  zero soln.s       2"),
            std::string::npos)
      << screen_text();
}

// Elements of the inverse for the sampling errors of solutions come from
// the store in use: the dense matrix (full or packed lower triangle, either
// order of the indices) or the sparse pattern, zero outside it.
TEST_F(SolutionFiles, InverseElementsFromTheStoreInUse) {
  numbers.nsrow = 3;
  options.dense_mme = true;
  densemme.dense_pack = false;
  densemme.zhzfull.alloc(3, 3);
  densemme.zhzfull.fill(0.0);
  densemme.zhzfull(1, 1) = 4.0;
  densemme.zhzfull(2, 1) = 0.5;
  densemme.zhzfull(2, 2) = 3.0;
  EXPECT_EQ(inverse_element(1, 2), 0.5);
  EXPECT_EQ(inverse_element(2, 1), 0.5);
  EXPECT_EQ(inverse_element(2, 2), 3.0);
  EXPECT_EQ(inverse_element(0, 2), 0.0);
  // packed lower triangle, column by column: (1,1) (2,1) (3,1) (2,2) (3,2) (3,3)
  densemme.dense_pack = true;
  densemme.how_factor = "dpptrf";
  densemme.zdense.alloc(6);
  for (int k = 1; k <= 6; ++k) densemme.zdense(k) = 10.0 * k;
  EXPECT_EQ(inverse_element(3, 1), 30.0);
  EXPECT_EQ(inverse_element(2, 3), 50.0);
  EXPECT_EQ(inverse_element(2, 2), 40.0);
}

}  // namespace
}  // namespace tvn::test
