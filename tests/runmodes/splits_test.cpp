// Parameter files for subsets of traits: which files and names, the
// script of the bivariate runs, the refusals, and every file read back by
// the parameter-file reader as the intended sub-model.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "common/datafile.h"
#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/randasfix.h"
#include "runmodes/splits.h"
#include "runmodes_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Four traits: herd for all, age for traits 1 and 2 and wean for trait 3,
// an extra effect for trait 4, animal for all and pe for traits 1 and 4.
// data_codes: the codes of the traits in the data file, one per trait.
std::string four_traits(const std::string& runop = "RUNOPTIONS --subset --batch\n",
                        const std::vector<int>& data_codes = {}) {
  std::string t = "# four traits\n" + runop + "COMMENT Four traits of a test\nANALYSIS MUV 4\nPEDS ped.dat\nDATA data.dat\n";
  for (int q = 1; q <= 4; ++q) {
    const std::string tr = "  TR" + std::to_string(q) + " ";
    t += tr + "trait\n" + tr + "y" + std::to_string(q) + "\n" + tr + "animal 100\n" + tr + "herd 4\n";
    if (q <= 3) t += tr + (q == 3 ? "wean\n" : "age\n");
    if (q == 1 || q == 4) t += tr + "pe 200\n";
    if (q == 4) t += tr + "pen 6\n";
  }
  t += "END\nMODEL\n  FIX herd\n  COV age(1,POL) 1 2\n  COV wean(1,POL) 3\n  EXT pen 4\n"
       "  RAN animal NRM\n  RAN pe IDE 1 4\n  SUBJ animal\n";
  for (int q = 1; q <= 4; ++q) {
    const std::string code = data_codes.empty() ? std::to_string(q) : "\"" + std::to_string(data_codes[q - 1]) + "\"->" + std::to_string(q);
    t += "  TR y" + std::to_string(q) + " " + code + " -" + std::to_string(q) + "\n";
  }
  t += "END\nVAR residual 4\n 11 12 13 14\n 22 23 24\n 33 34\n 44\n"
       "VAR animal 4\n 1.1 0.12 0.13 0.14\n 2.2 0.23 0.24\n 3.3 0.34\n 4.4\n"
       "VAR pe 2\n 0.5 0.05\n 0.6\n"
       "ZEROUT\n  herd 3 2\n  herd 4 4\nEND\n"
       "PSEUDOFX 0.25\n  pe 17\nEND\n"
       "SPECIAL\n  SAMPLEAI animal\n# a comment\n  end\n";
  return t;
}

// n traits, each with herd and animal.
std::string n_traits(int n) {
  std::string t = "ANALYSIS MUV " + std::to_string(n) + "\nDATA data.dat\n";
  for (int q = 1; q <= n; ++q) {
    const std::string tr = "  TR" + std::to_string(q) + " ";
    t += tr + "trait\n" + tr + "y" + std::to_string(q) + "\n" + tr + "animal 100\n" + tr + "herd 4\n";
  }
  t += "END\nMODEL\n  FIX herd\n  RAN animal IDE\n";
  for (int q = 1; q <= n; ++q) t += "  TR y" + std::to_string(q) + " " + std::to_string(q) + " -9\n";
  t += "END\nVAR residual " + std::to_string(n) + "\n";
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) t += " " + std::to_string(i == j ? 10.0 * i : 0.1 * i + 0.01 * j) + "\n";
  t += "VAR animal " + std::to_string(n) + "\n";
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) t += " " + std::to_string(i == j ? 1.0 * i : 0.01 * j) + "\n";
  return t;
}

// A term line of a subset file.
std::string term(const char* kw, const char* name, const std::vector<int>& nums) {
  std::string l = std::string("   ") + kw + "  " + padto(name, 20);
  for (int v : nums) l += fmt_i(v, 3);
  return l + "\n";
}
std::string tr_line(const char* name, const std::string& code, int r, int missing) {
  return "   TR   " + padto(name, 20) + "  \"" + code + "\"->" + std::to_string(r) + fmt_i(missing, 12) + "\n";
}

std::string two(int t) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", t);
  return b;
}

class Splits : public RunModeTest {
 protected:
  // The run mode on the parameter file, with the subset type of "--subset<type>".
  int split(const std::string& par, int type, const std::string& typed = "") {
    write_file(dir() / "ped.dat", "1 0 0\n");
    write_file(dir() / "tavrin.par", par);
    command_args.clear();
    runoptions();
    front(par);
    options.bivarsplits = true;
    model.subset_type = type;
    std::istringstream in(typed);
    std::streambuf* old = std::cin.rdbuf(in.rdbuf());
    const int status = run(split_analyses);
    std::cin.rdbuf(old);
    return status;
  }
  // A written file through the reader, in fresh records.
  void read_back(const std::string& name) {
    restart();
    filenames.parfile = name;
    read_parfile();
    tweak_options();
    model2mudmap();
  }
  std::vector<std::string> par_files() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      if (e.path().extension() == ".par" && e.path().filename() != "tavrin.par") v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  bool closed() const {
    return shown(" Parameter file(s) for analyses of subsets have been set up \n") &&
           shown(" -- Check them carefully - this option  does NOT work 100\\%!\n");
  }
  // Names of the terms of one kind of running trait r.
  static std::vector<std::string> names(const Array<std::string, 2>& a, int32_t count, int32_t r) {
    std::vector<std::string> v;
    for (int32_t j = 1; j <= count; ++j) v.push_back(rtrim(a(j, r)));
    return v;
  }
  static double cov(int32_t k, int32_t i, int32_t j) { return model.cov(ihmssf(i, j, model.kkfit(k)), k); }
};

TEST_F(Splits, FourTraitsGiveSixBivariateFilesAndTheScript) {
  ASSERT_EQ(split(four_traits(), 2), 0) << screen_text();
  EXPECT_EQ(par_files(), (std::vector<std::string>{"biv_01+02.par", "biv_01+03.par", "biv_01+04.par", "biv_02+03.par",
                                                   "biv_02+04.par", "biv_03+04.par"}));
  const auto s = lines_of(read_file(dir() / "run_bivar.sh"));
  ASSERT_GE(s.size(), 9u);
  EXPECT_EQ(s[0], "#!/usr/bin/env bash");
  EXPECT_EQ(s[4], "for ((  i = 1 ;  i <=  3;  i++  ))");
  EXPECT_EQ(s[6], "    for (( j = i+1 ;  j <=  4;  j++  ))");
  EXPECT_EQ(s[8], "         printf -v parfile 'biv_%02d+%02d.par' \"$i\" \"$j\"");
  EXPECT_EQ(s[11], "             tavrin \"$parfile\" ");
  EXPECT_TRUE(closed());
}

// The file of traits 3 and 4 read back: the terms of either trait with their
// running numbers, the matrices cut to the pair, the zero-out entry of
// trait 4, the pseudo-fixed level of pe, the SPECIAL section.
TEST_F(Splits, BivariateFileReadBackAsTheSubModel) {
  ASSERT_EQ(split(four_traits(), 2), 0) << screen_text();
  const std::string text = read_file(dir() / "biv_03+04.par");
  EXPECT_TRUE(text.starts_with("# Bivariate subset : traits  3 and  4\nRUNOPTIONS --batch\nCOMMENT  Four traits of a test\n"))
      << text;
  EXPECT_NE(text.find(tr_line("y3", "3", 1, -3)), std::string::npos) << text;
  EXPECT_NE(text.find(" \n# SPECIAL section copied from *.par file WITHOUT adjustments!\nSPECIAL\n   SAMPLEAI animal\n"
                      "# a comment\n   end\n"),
            std::string::npos)
      << text;
  read_back("biv_03+04.par");
  EXPECT_EQ(numbers.nq, 2);
  EXPECT_EQ(rtrim(model.trait(1)), "y3");
  EXPECT_EQ(rtrim(model.trait(2)), "y4");
  EXPECT_EQ(datafile.missvalue(2), -4);
  EXPECT_EQ(names(model.covar, numbers.ncov(1), 1), (std::vector<std::string>{"wean(1,POL)"}));
  EXPECT_EQ(numbers.ncov(2), 0);
  EXPECT_EQ(names(model.fixed, numbers.nfix(2), 2), (std::vector<std::string>{"herd"}));
  EXPECT_EQ(numbers.next(1), 0);
  EXPECT_EQ(names(model.extra, numbers.next(2), 2), (std::vector<std::string>{"pen"}));
  EXPECT_EQ(names(model.random, numbers.nrand(1), 1), (std::vector<std::string>{"animal"}));
  EXPECT_EQ(names(model.random, numbers.nrand(2), 2), (std::vector<std::string>{"animal", "pe"}));
  ASSERT_EQ(numbers.krand, 2);
  EXPECT_EQ(rtrim(model.covrand(1, 2)), "NRM");
  EXPECT_EQ(model.kkfit(0), 2);
  EXPECT_EQ(cov(0, 1, 1), 33);
  EXPECT_EQ(cov(0, 1, 2), 34);
  EXPECT_EQ(cov(0, 2, 2), 44);
  EXPECT_EQ(cov(1, 1, 2), 0.34);
  // pe of traits 1 and 4: order 1 with the variance of trait 4
  EXPECT_EQ(model.kkfit(2), 1);
  EXPECT_EQ(cov(2, 1, 1), 0.6);
  EXPECT_EQ(rtrim(model.subjname(1)), "animal");
  EXPECT_EQ(rtrim(model.subjname(2)), "animal");
  ASSERT_EQ(mmequations.naddzer, 1);
  EXPECT_EQ(mmequations.iaddzer(1, 1), 4);
  EXPECT_EQ(mmequations.iaddzer(2, 1), 2);
  ASSERT_EQ(randasfix.npsfix, 1);
  EXPECT_EQ(randasfix.psfixcode(1), 17);
  EXPECT_EQ(randasfix.psfixfact, 0.25);
  EXPECT_EQ(rtrim(ssimulation.rr_aimat), "animal");
}

// Traits 2 and 3: no pe, no zero-out entry of these traits but the one of
// trait 2, covariables of each trait with its own running number.
TEST_F(Splits, MatricesAndEntriesOfOtherTraitsLeftOut) {
  ASSERT_EQ(split(four_traits(), 2), 0);
  const std::string text = read_file(dir() / "biv_02+03.par");
  EXPECT_EQ(text.find("VAR  pe"), std::string::npos) << text;
  EXPECT_EQ(text.find("PSEUDOFX"), std::string::npos) << text;
  EXPECT_NE(text.find(term("COV", "age(1,POL)", {1}) + term("COV", "wean(1,POL)", {2}) + term("FIX", "herd", {1, 2})),
            std::string::npos)
      << text;
  read_back("biv_02+03.par");
  EXPECT_EQ(numbers.krand, 1);
  ASSERT_EQ(mmequations.naddzer, 1);
  EXPECT_EQ(mmequations.iaddzer(1, 1), 3);
  EXPECT_EQ(mmequations.iaddzer(2, 1), 1);
  EXPECT_EQ(cov(1, 1, 2), 0.23);
}

TEST_F(Splits, TwelveTraitsGiveTwelveUnivariateFiles) {
  ASSERT_EQ(split(n_traits(12), 1), 0) << screen_text();
  std::vector<std::string> want;
  for (int t = 1; t <= 12; ++t) want.push_back("uni_" + two(t) + ".par");
  EXPECT_EQ(par_files(), want);
  EXPECT_FALSE(std::filesystem::exists(dir() / "run_bivar.sh"));
  read_back("uni_11.par");
  EXPECT_EQ(numbers.nq, 1);
  EXPECT_EQ(model.anal_type, 1);
  EXPECT_EQ(rtrim(model.trait(1)), "y11");
  EXPECT_EQ(datafile.iq_newno(11), 1);
  EXPECT_EQ(model.cov(1, 0), 110);
  EXPECT_EQ(model.cov(1, 1), 11);
}

struct NoFileCase {
  const char* label;
  int type;
};
class NoFile : public CaseTest<Splits, NoFileCase> {};

TEST_P(NoFile, EndsWithTheClosingLines) {
  ASSERT_EQ(split(four_traits(), GetParam().type), 0);
  EXPECT_TRUE(par_files().empty());
  EXPECT_TRUE(closed());
}

INSTANTIATE_TEST_SUITE_P(Cases, NoFile, ::testing::Values(NoFileCase{"subset0", 0}, NoFileCase{"subset100", 100}),
                         named_by([](const NoFileCase& c) { return c.label; }));

struct StopCase {
  const char* label;
  int nq, type;
  std::string typed;
  std::string message;
};
class Stops : public CaseTest<Splits, StopCase> {};

TEST_P(Stops, NoFileWritten) {
  const StopCase& c = GetParam();
  EXPECT_EQ(split(n_traits(c.nq), c.type, c.typed), 1);
  EXPECT_TRUE(shown(c.message)) << screen_text();
  EXPECT_TRUE(par_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stops,
    ::testing::Values(StopCase{"bivariate of two traits", 2, 2, "", ff("SPLITS : Invalid option for subsets/no.of traits:", 2, 2)},
                      StopCase{"more than the traits", 3, 4, "", ff("SPLITS : Invalid option for subsets:", 4)},
                      StopCase{"typed number out of range", 4, 3, "1 2 5\n", ff("SPLITS : trait no.", 5, " not between 1 and", 4)},
                      StopCase{"typed number twice", 4, 3, "2 1 2\n", ff("SPLITS : trait no.", 2, " given twice")},
                      StopCase{"typed text", 4, 3, "1 x 2\n", "Programmed (error) stop"}),
    named_by([](const StopCase& c) { return c.label; }));

TEST_F(Splits, MoreThan99TraitsRefused) {
  write_file(dir() / "ped.dat", "1 0 0\n");
  front(n_traits(3));
  numbers.nq = 100;
  model.subset_type = 2;
  EXPECT_EQ(run(split_analyses), 1);
  EXPECT_TRUE(shown(ff("SPLITS : at most 99 traits for subsets, this analysis has", 100))) << screen_text();
}

TEST_F(Splits, ChosenSubsetInTheOrderTyped) {
  ASSERT_EQ(split(n_traits(12), 4, "5 2\n9 12\n"), 0) << screen_text();
  EXPECT_EQ(par_files(), (std::vector<std::string>{"subset_05+02+09+12.par"}));
  EXPECT_TRUE(shown(" Traits selected:\n  1  y5                    5\n  2  y2                    2\n")) << screen_text();
  read_back("subset_05+02+09+12.par");
  ASSERT_EQ(numbers.nq, 4);
  const int full[] = {5, 2, 9, 12};
  for (int r = 1; r <= 4; ++r) {
    EXPECT_EQ(rtrim(model.trait(r)), "y" + std::to_string(full[r - 1])) << r;
    EXPECT_EQ(datafile.iq_newno(full[r - 1]), r) << r;
    EXPECT_EQ(model.cov(ihmii(r, 4), 0), 10.0 * full[r - 1]) << r;
  }
  // element (5, 9) of the full residual matrix is (1, 3) of the subset
  EXPECT_NEAR(cov(0, 1, 3), 0.59, 1e-12);
  EXPECT_NEAR(cov(0, 2, 1), 0.25, 1e-12);
}

// The chosen form keeps extra effects and pseudo-fixed levels.
TEST_F(Splits, ChosenSubsetKeepsExtraEffectsAndPseudoFixedLevels) {
  ASSERT_EQ(split(four_traits(), 3, "4 1 3\n"), 0) << screen_text();
  read_back("subset_04+01+03.par");
  EXPECT_EQ(names(model.extra, numbers.next(1), 1), (std::vector<std::string>{"pen"}));
  ASSERT_EQ(randasfix.npsfix, 1);
  EXPECT_EQ(numbers.krand, 2);
  // pe of traits 4 and 1, in the subset's order
  EXPECT_EQ(model.kkfit(2), 2);
  EXPECT_EQ(cov(2, 1, 1), 0.6);
  EXPECT_EQ(cov(2, 2, 2), 0.5);
  EXPECT_EQ(names(model.random, numbers.nrand(2), 2), (std::vector<std::string>{"animal", "pe"}));
}

// A full file that renumbers its traits: the subsets map the data codes.
TEST_F(Splits, DataCodesOfARenumberingFile) {
  ASSERT_EQ(split(four_traits("", {12, 7, 30, 4}), 2), 0) << screen_text();
  const std::string text = read_file(dir() / "biv_01+03.par");
  EXPECT_NE(text.find(tr_line("y1", "12", 1, -1)), std::string::npos) << text;
  EXPECT_NE(text.find(tr_line("y3", "30", 2, -3)), std::string::npos) << text;
  read_back("biv_01+03.par");
  EXPECT_EQ(datafile.iq_newno(12), 1);
  EXPECT_EQ(datafile.iq_newno(30), 2);
}

// Term and SUBJ lines with more running numbers than fit 90 columns go on
// continuation lines.
TEST_F(Splits, LongTermLinesContinued) {
  std::string par = n_traits(24);
  par.replace(par.find("  RAN animal IDE\n"), 17, "  RAN animal IDE\n  SUBJ animal\n");
  ASSERT_EQ(split(par, 24, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24\n"), 0) << screen_text();
  const std::string name = par_files().at(0);
  for (const auto& l : lines_of(read_file(dir() / name)))
    if (!l.starts_with("#")) {
      EXPECT_LE(l.size(), 90u) << l;
    }
  read_back(name);
  EXPECT_EQ(numbers.nq, 24);
  for (int r = 1; r <= 24; ++r) {
    EXPECT_EQ(numbers.nrand(r), 1) << r;
    EXPECT_EQ(rtrim(model.subjname(r)), "animal") << r;
  }
}

}  // namespace
}  // namespace tvn::test
