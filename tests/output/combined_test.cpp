// The files that combine solutions: total breeding values with explicit
// genetic groups, genomic plus polygenic solutions, factor-analytic pairs
// and marker effects, against files laid out by hand; solution files out of
// order or unreadable.
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "output/allsolns.h"
#include "output/combined.h"
#include "output/fasolns.h"
#include "output/output.h"
#include "solfiles.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

const std::string sol_head = header(head_plain());

// ------------------------------------------------------------- totals

// Three animals and two groups of one trait: animal 1 all of group 1, animal
// 2 half of each, animal 3 of no group.
void groups_model() {
  load_effects({{"animal", "NRM", 3, 1, 1, {1}, {11, 12, 13}}, {"ggroups", "IDE", 2, 1, 1, {1}, {91, 92}}});
  auto& gg = geneticgroups;
  gg.gengroups = true;
  gg.gkrand = 1;
  gg.krndggrp = 2;
  gg.nggroups = 2;
  gg.gprops_all.alloc(2, 3);
  gg.gprops_all(1, 1) = 1.0;
  gg.gprops_all(1, 2) = gg.gprops_all(2, 2) = 0.5;
  model.trait.alloc(1);
  model.trait(1) = "weight";
}
const std::string animal_file = lines({sol_head, "1 11 1 0.5", "2 12 1 1.25", "3 13 1 -0.75"});
const std::string group_file = lines({sol_head, "1 91 1 2.0", "2 92 1 -1.0"});
const std::string totals_head = " Run_No.   Original_ID Tr     Solution        Q_g-hat            a-hat   ";
const std::string totals = lines({totals_head, lead(1, 11, 1) + g18("2.5000000") + g18("2.0000000") + g18("0.50000000"),
                                  lead(2, 12, 1) + g18("1.7500000") + g18("0.50000000") + g18("1.2500000"),
                                  lead(3, 13, 1) + g18("-0.75000000") + g18("0.0000000") + g18("-0.75000000")});

class Totals : public TvnTest {};

TEST_F(Totals, GroupsWeightedByTheirProportionsPlusTheAnimal) {
  groups_model();
  write_file("RnSoln_animal.dat", animal_file);
  write_file("RnSoln_ggroups.dat", group_file);
  options.pymix_out = true;
  open_allsolns();
  write_totalebv();
  close_allsolns();
  EXPECT_EQ(read_file("RnSoln_animal+GGRP.dat"), totals);
  EXPECT_NE(read_file("AllSolutions.dat").find(allsolns_line({"RND", 1, 1, 1, 2, 12, 1.75, 0.0, "weight", "animal+GGRP"})),
            std::string::npos);

  // without header lines: none skipped, none written
  restart();
  groups_model();
  options.rnsol_head = false;
  write_file("RnSoln_animal.dat", "1 11 1 0.5\n");
  write_file("RnSoln_ggroups.dat", "1 91 1 2.0\n2 92 1 -1.0\n");
  write_totalebv();
  EXPECT_EQ(read_file("RnSoln_animal+GGRP.dat"), lines({lead(1, 11, 1) + g18("2.5000000") + g18("2.0000000") +
                                                        g18("0.50000000")}));

  // with covariances between effects the name ends before a "+"
  restart();
  groups_model();
  model.krandom(1) = "animal+mat";
  options.sigam = true;
  write_file("RnSoln_animal+mat.dat", animal_file);
  write_file("RnSoln_ggroups.dat", group_file);
  write_totalebv();
  EXPECT_EQ(read_file("RnSoln_animal+GGRP.dat"), totals);
}

TEST_F(Totals, WrittenAfterTheSolutionFiles) {
  groups_model();
  solutions.solsave(1) = 0.5;
  solutions.solsave(4) = 2.0;  // group 1
  write_randsolns();
  const std::string got = read_file("RnSoln_animal+GGRP.dat");
  EXPECT_NE(got.find(lead(1, 11, 1) + g18("2.5000000") + g18("2.0000000") + g18("0.50000000")), std::string::npos)
      << got;
}

struct Fault {
  const char* label;
  std::function<void()> setup;
  std::string msg;   // on the screen
  bool stops;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.label; }

class TotalsFaults : public CaseTest<TvnTest, Fault> {};

// Out of order, unreadable and mismatching inputs: a message, and never a
// file cut short.
TEST_P(TotalsFaults, MessageAndNoPartialFile) {
  groups_model();
  write_file("RnSoln_animal.dat", animal_file);
  write_file("RnSoln_ggroups.dat", group_file);
  GetParam().setup();
  if (GetParam().stops) {
    EXPECT_STOP(write_totalebv(), GetParam().msg);
  } else {
    write_totalebv();
    EXPECT_NE(screen_text().find(GetParam().msg), std::string::npos) << screen_text();
    EXPECT_FALSE(fs::exists("RnSoln_animal+GGRP.dat"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TotalsFaults,
    ::testing::ValuesIn(std::vector<Fault>{
        {"groups out of order",
         [] { write_file("RnSoln_ggroups.dat", lines({sol_head, "2 92 1 -1.0", "1 91 1 2.0"})); },
         ff("mismatchgroup solutions: i", 1, 2, " j", 1, 1), false},
        {"orders of fit disagree", [] { model.kkfit(2) = 2; },
         "genetic groups and additive genetic: orders of fit disagree", false},
        {"group file short",
         [] { write_file("RnSoln_ggroups.dat", lines({sol_head, "1 91 1 2.0"})); },
         ff("read error group solutions", 2, 1), true},
        {"group line unreadable",
         [] { write_file("RnSoln_ggroups.dat", lines({sol_head, "1 91 1 2.0", "2 92 1 ******"})); },
         "      line 3 cannot be read: \"2 92 1 ******\"", true},
        {"animal line unreadable",
         [] { write_file("RnSoln_animal.dat", lines({sol_head, "1 11 1 0.5", "2 12 1"})); },
         "***** ERROR : Reading file \"RnSoln_animal.dat\"", true},
        {"animal outside the group proportions",
         [] { write_file("RnSoln_animal.dat", lines({sol_head, "4 14 1 0.5"})); },
         "has no genetic-group proportions", true},
        {"group file missing", [] { fs::remove("RnSoln_ggroups.dat"); },
         "the solution file cannot be opened", true},
    }),
    named_by([](const Fault& f) { return f.label; }));

// --------------------------------------------------- genomic + polygenic

// Four animals of types 1 (no genotypes), 2 (genotyped), 9 (a group) and 3
// (core), one trait; identities equal to the animal numbers.
void poly_setup(const std::string& how) {
  load_effects({{"ganimal", "GIN", 4, 1, 1, {1}, {1, 2, 3, 4}}, {"panimal", "GIN", 4, 1, 1, {1}, {1, 2, 3, 4}}});
  numbers.nanim = 4;
  options.s1step = true;
  auto& ss = singlestep;
  ss.krndgin = 1;
  ss.krndpoly = 2;
  ss.nanim22 = 3;
  ss.itvec.alloc(4);
  ss.ieqkk.alloc(4);
  const int32_t type[4] = {1, 2, 9, 3}, pos[4] = {0, 1, 3, 2};
  for (int32_t a = 1; a <= 4; ++a) {
    ss.itvec(a) = type[a - 1];
    ss.ieqkk(a) = pos[a - 1];
  }
  mems.how_poly = how;
  write_file("RnSoln_ganimal.dat", lines({sol_head, "1 1 1 1.5", "2 2 1 -1.0", "3 3 1 0.25", "4 4 1 2.0"}));
}
std::string poly_line(int a, const std::string& total, const std::string& g, const std::string& p, char mark) {
  return lead(a, a, 1) + g16(total) + g16(g) + g16(p) + "  " + mark;
}

class Polygenic : public TvnTest {};

TEST_F(Polygenic, EveryAnimalInBothFiles) {
  poly_setup("allanis");
  write_file("RnSoln_panimal.dat", lines({sol_head, "1 1 1 0.5", "2 2 1 0.5", "3 3 1 0.0", "4 4 1 -3.0"}));
  poly_model();
  EXPECT_EQ(read_file("RnSoln_g+panimal.dat"),
            lines({poly_line(1, "2.00000", "1.50000", "0.500000", 'N'), poly_line(2, "-0.500000", "-1.00000", "0.500000", 'G'),
                   poly_line(3, "0.250000", "0.250000", "0.00000", 'G'), poly_line(4, "-1.00000", "2.00000", "-3.00000", 'G')}));
  EXPECT_NE(screen_text().find(ff("poly", 1)), std::string::npos);

  // two animals swapped in one file
  write_file("RnSoln_panimal.dat", lines({sol_head, "2 2 1 0.5", "1 1 1 0.5", "3 3 1 0.0", "4 4 1 -3.0"}));
  EXPECT_STOP(poly_model(), "line 2 of \"RnSoln_ganimal.dat\" and line 2 of \"RnSoln_panimal.dat\" differ");
}

TEST_F(Polygenic, GenotypedAnimalsOnly) {
  poly_setup("a22only");
  // identities unlike the running numbers: animals 1..4 are 11..14; the
  // genotyped animals 2 and 4 at positions 1 and 2 of the block, with
  // their own identities
  write_file("RnSoln_ganimal.dat", lines({sol_head, "1 11 1 1.5", "2 12 1 -1.0", "3 13 1 0.25", "4 14 1 2.0"}));
  write_file("RnSoln_panimal.dat", lines({sol_head, "1 12 1 0.5", "2 14 1 -3.0"}));
  poly_model();
  const auto line = [](int a, int id, const std::string& total, const std::string& g, const std::string& p, char mark) {
    return lead(a, id, 1) + g16(total) + g16(g) + g16(p) + "  " + mark;
  };
  EXPECT_EQ(read_file("RnSoln_g+panimal.dat"),
            lines({line(1, 11, "1.50000", "1.50000", "0.00000", 'N'), line(2, 12, "-0.500000", "-1.00000", "0.500000", 'G'),
                   line(3, 13, "0.250000", "0.250000", "0.00000", 'G'), line(4, 14, "-1.00000", "2.00000", "-3.00000", 'G')}));

  // the block in another order than the pedigree's: genotyped animal 4 at
  // position 1, animal 2 at position 2
  singlestep.ieqkk(2) = 2;
  singlestep.ieqkk(4) = 1;
  write_file("RnSoln_panimal.dat", lines({sol_head, "1 14 1 -3.0", "2 12 1 0.5"}));
  poly_model();
  EXPECT_EQ(read_file("RnSoln_g+panimal.dat"),
            lines({line(1, 11, "1.50000", "1.50000", "0.00000", 'N'), line(2, 12, "-0.500000", "-1.00000", "0.500000", 'G'),
                   line(3, 13, "0.250000", "0.250000", "0.00000", 'G'), line(4, 14, "-1.00000", "2.00000", "-3.00000", 'G')}));

  // a polygenic line whose identity is not that of the animal at its position
  write_file("RnSoln_panimal.dat", lines({sol_head, "1 12 1 0.5", "2 14 1 -3.0"}));
  EXPECT_STOP(poly_model(), "polymod");

  // without the positions of the genotyped animals the block cannot be mapped
  singlestep.ieqkk.clear();
  EXPECT_STOP(poly_model(), "the positions of the genotyped animals are not known");
}

TEST_F(Polygenic, EffectsThatDoNotPairGiveNoFile) {
  poly_setup("allanis");
  model.krandom(2) = "poly";
  poly_model();
  model.krandom(2) = "panimal";
  model.kkfit(2) = 2;
  poly_model();
  EXPECT_FALSE(fs::exists("RnSoln_g+panimal.dat"));
  EXPECT_FALSE(fs::exists("RnSoln_g+poly.dat"));
}

// ------------------------------------------------------ factor-analytic

// Common factors "fa" (order 2, one factor) and specific factors "sa"
// (diagonal, variances 4 and 9) on two levels; the specific factor of
// trait 2 of level 2 is not in the system.
void fa_setup() {
  load_effects({{"fa", "IDE", 2, 2, 1, {1, 0, 1}, {7, 8}, {2.0, -1.0}},
                {"sa", "IDE", 2, 2, 2, {4, 9}, {7, 8}, {0.5, 1.0, 0.25, 5.0}}});
  model.diagonal(2) = true;
  orders.ieqnew(6) = 0;
}
const std::vector<double> Lfa = {1.5, 0.5, 0.0, 0.0};

class FactorAnalytic : public TvnTest {};

TEST_F(FactorAnalytic, CommonAndSpecificPartsOnTheTraitScale) {
  fa_setup();
  ffa_model(2, Lfa, 2);
  const auto row = [](int l, int r, std::vector<std::string> v) {
    std::string s = lead(l, 6 + l, r);
    for (const auto& x : v) s += g16(x);
    return s;
  };
  EXPECT_EQ(read_file("RnSoln_f+sa-tr.dat"),
            lines({row(1, 1, {"4.00000", "3.00000", "1.00000", "2.00000", "0.500000"}),
                   row(1, 2, {"4.00000", "1.00000", "3.00000", "0.00000", "1.00000"}),
                   row(2, 1, {"-1.00000", "-1.50000", "0.500000", "-1.00000", "0.250000"}),
                   row(2, 2, {"-0.500000", "-0.500000", "0.00000", "0.00000", "0.00000"})}));

  // a pair with different numbers of levels is no factor-analytic model
  fs::remove("RnSoln_f+sa-tr.dat");
  levels.rn_nlev(2) = 1;
  ffa_model(2, Lfa, 2);
  EXPECT_FALSE(fs::exists("RnSoln_f+sa-tr.dat"));
}

TEST_F(FactorAnalytic, WrittenAfterTheSpecificFactors) {
  fa_setup();
  options.fa_model = true;
  write_randsolns();
  EXPECT_TRUE(fs::exists("RnSoln_sa.dat"));
  EXPECT_TRUE(fs::exists("RnSoln_f+sa-tr.dat"));
}

// ---------------------------------------------------------- marker effects

// Three animals (1 without genotypes, 2 and 3 genotyped) and two markers,
// the marker equations after the animals' own.
void marker_setup() {
  load_effects({{"snp", "IDE", 3, 1, 1, {1}, {31, 32, 33}, {0.7, 9.0, 9.0}}});
  solutions.solsave.clear();
  solutions.solsave.alloc_b(Bounds{0, 5});
  solutions.solsave(1) = 0.7;
  solutions.solsave(4) = 0.2;
  solutions.solsave(5) = -0.1;
  auto& ss = singlestep;
  ss.krndmark = 1;
  ss.nanim22 = 2;
  ss.itvec.alloc(3);
  ss.ieqkk.alloc(3);
  ss.itvec(1) = 1;
  ss.itvec(2) = ss.itvec(3) = 2;
  ss.ieqkk(2) = 1;
  ss.ieqkk(3) = 2;
  mems.nsnp = 2;
  mems.kkmark = 3;
  mems.xmm2.alloc(2, 2);
  mems.xmm2(1, 1) = 1.0;
  mems.xmm2(1, 2) = -1.0;
  mems.xmm2(2, 1) = 0.5;
  mems.xmm2(2, 2) = 2.0;
  mems.xmm2_fac = 1.0 / std::sqrt(2.0);
}
std::string marker_line(int level, int id, const std::string& v, const std::string& label) {
  return lead(level, id, 1) + v + "   0.000" + " " + label;
}

// the marker lines under the names of their columns, the animals' lines
// with the name of their types too
const std::string marker_head = header({{1, " Run_No."}, {9, "   Original_ID"}, {23, " Tr"}, {26, "     Solution   "},
                                        {42, "  Inbr_%"}});
const std::string animal_marker_head = header({{1, " Run_No."}, {9, "   Original_ID"}, {23, " Tr"},
                                               {26, "     Solution   "}, {42, "  Inbr_%"}, {51, "Type"}});

class Markers : public TvnTest {};

TEST_F(Markers, MarkerSolutionsAndBreedingValuesOfTheAnimals) {
  marker_setup();
  write_randsolns();
  EXPECT_EQ(read_file("RnSoln_MarkerEffects.dat"),
            lines({marker_head, marker_line(1, 1, g18("0.14142136"), "   "),
                   marker_line(2, 2, e18("-0.70710678E-001"), "   ")}));
  EXPECT_EQ(read_file("RnSoln_snp.dat"),
            lines({animal_marker_head, marker_line(1, 31, g18("0.70000000"), "NOG"), marker_line(2, 32, g18("0.30000000"), "GEN"),
                   marker_line(3, 33, g18("-0.10000000"), "GEN")}));

  // without genotyped animals only the animals' lines
  restart();
  fs::remove("RnSoln_MarkerEffects.dat");
  marker_setup();
  singlestep.nanim22 = 0;
  write_randsolns();
  EXPECT_FALSE(fs::exists("RnSoln_MarkerEffects.dat"));
  EXPECT_NE(read_file("RnSoln_snp.dat").find(marker_line(1, 31, g18("0.70000000"), "NOG")), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
