// Residual-variance classes of random regressions and social-interaction
// groups.
#include <string>
#include <vector>

#include "scan_fixture.h"

namespace tvn::test {
namespace {

// ------------------------------------------------------------ residual classes

class MeClassTest : public ScanTest {
 protected:
  // Residual control variable 1 with the given values; no random regressions.
  void levels_of(const std::vector<int32_t>& v, const char* resvar, int32_t steps) {
    numbers.krand = 0;
    numbers.mmeta = 1;
    // The subscript of this array starts at 0, so it is allocated with explicit bounds; the
    // residual control variable is entered under subscript 0.
    model.kkmeta.alloc_b(Bounds{0, 0});
    model.kkmeta(0) = 1;
    model.mrrfit.alloc(1);
    levels.mm_nlev.alloc(1);
    levels.mm_nlev(1) = static_cast<int32_t>(v.size());
    // At least one row is allocated, so an empty v still gives a valid array while mm_nlev(1)
    // stays 0. The codes are stored from subscript 1, hence the shift in the loop.
    levels.mm_codes.alloc(std::max<int32_t>(static_cast<int32_t>(v.size()), 1), 1);
    for (size_t i = 0; i < v.size(); ++i) levels.mm_codes(static_cast<int64_t>(i) + 1, 1) = v[i];
    model.rr_resvar = resvar;
    model.rr_resteps = steps;
    // Allocated here but not filled: a test with intervals writes its bounds after this call, row
    // 1 the lower bound, row 2 the upper, one column per step.
    model.me_range.alloc(2, steps);
  }
  std::vector<int32_t> classes() const { return model.me_runno.vec(); }
};

// Four steps are declared, yet with "HOM" the three levels all fall in class 1 and me_range is
// never filled.
TEST_F(MeClassTest, HomogeneousGivesClassOne) {
  levels_of({3, 5, 9}, "HOM", 4);
  mm2ages();
  EXPECT_EQ(classes(), (std::vector<int32_t>{1, 1, 1}));
}

// Both bounds belong to their interval. The value 10 lies in 1-10 and in 10-20 and gets class 1,
// the earlier column; 20, an upper bound, still gets class 2.
TEST_F(MeClassTest, IntervalsFirstMatchWins) {
  levels_of({1, 10, 15, 20}, "HET", 2);
  model.me_range(1, 1) = 1, model.me_range(2, 1) = 10;
  model.me_range(1, 2) = 10, model.me_range(2, 2) = 20;
  mm2ages();
  EXPECT_EQ(classes(), (std::vector<int32_t>{1, 1, 2, 2}));
}

TEST_F(MeClassTest, ValuesOutsideEveryInterval) {
  levels_of({5, 21}, "HET", 2);
  model.me_range(1, 1) = 1, model.me_range(2, 1) = 10;
  model.me_range(1, 2) = 10, model.me_range(2, 2) = 20;
  EXPECT_STOP(mm2ages(), "  ... no interval found for value           21\n");
  EXPECT_NE(screen_text().find("Definition of ME variance function incomplete"), std::string::npos);

  // The count below must not include the line for 21 written by the first half of the test.
  clear_screen();
  std::vector<int32_t> v;
  // The values are 101 to 170, all outside the single interval 1-10. Misses are listed one by one
  // before the stop, but not without end: 62 lines are expected, the last for 162, the 62nd value,
  // and none for 163 to 170.
  for (int i = 1; i <= 70; ++i) v.push_back(100 + i);
  levels_of(v, "HET", 1);
  model.me_range(1, 1) = 1, model.me_range(2, 1) = 10;
  EXPECT_STOP(mm2ages(), "  ... no interval found for value          162\n");
  EXPECT_EQ(count(screen_text(), "no interval found"), 62);
}

TEST_F(MeClassTest, ClassesFromAFile) {
  levels_of({10, 20, 30}, "IND", 3);
  // The reader has to pass over the blank line and the text after the two numbers, and to leave
  // alone the line for 40, which follows the last of the three levels. The classes are then 1, 3
  // and 2 for 10, 20 and 30.
  write_file(dir() / "MEVariances", "10 1 comment\n\n20 3\n30 2\n40 1\n");
  options.details = true;
  mm2ages();
  EXPECT_EQ(classes(), (std::vector<int32_t>{1, 3, 2}));
  // The blank line does not count: 20 is reported as level 2, with class 3.
  EXPECT_NE(screen_text().find(" mm2ages           2          20          20           3"), std::string::npos)
      << screen_text();
}

TEST_F(MeClassTest, ClassFileErrors) {
  struct Case {
    const char* file;  // nullptr: none
    const char* want;
  };
  // The file must give the levels in the order of the level list, one line for each, with a class
  // from 1 to the number of steps. So 30 in second place clashes with level 20, a file that ends
  // early fails at level 3, classes 0 and 4 fail against the limit 3, and an unreadable class
  // fails at level 2.
  const std::vector<Case> cases = {
      {"10 1\n30 2\n20 3\n", "   ... levels do not match           2          20          30"},
      {"10 1\n20 3\n", "   ... current level no.           3          30"},
      {"10 1\n20 0\n30 1\n", "   ... running no. out of range           2          20           0           3"},
      {"10 1\n20 4\n30 1\n", "   ... running no. out of range           2          20           4           3"},
      {"10 1\n20 x\n30 1\n", "   ... current level no.           2          20"},
      {nullptr, "\"MEVariances\""},
  };
  for (const Case& c : cases) {
    clear_screen();
    // Without the removal the last case, which has no file, would read the one left by the case
    // before it.
    std::filesystem::remove(dir() / "MEVariances");
    if (c.file) write_file(dir() / "MEVariances", c.file);
    levels_of({10, 20, 30}, "IND", 3);
    EXPECT_STOP(mm2ages(), c.want);
    if (c.file) {
      EXPECT_NE(screen_text().find("Error reading running no.s for ME variances"), std::string::npos);
    }
  }
}

TEST_F(MeClassTest, OtherClassFileName) {
  levels_of({10, 20}, "IND", 2);
  filenames.me_varfile = "classes.txt";
  write_file(dir() / "classes.txt", "10 2\n20 1\n");
  mm2ages();
  EXPECT_EQ(classes(), (std::vector<int32_t>{2, 1}));
}

// ------------------------------------------------------------ social groups

// Records "trait subject y pen animal"; the group effect is fixed effect 1
// (pen, column 4), the social effect random effect 1 (animal, column 5).
class SocialTest : public ScanTest {
 protected:
  // Tests start from one trait; a test that needs more calls setup again before lists, which takes
  // its dimensions from numbers.
  void SetUp() override {
    ScanTest::SetUp();
    setup(1);
  }
  void setup(int32_t nq) {
    model_of(nq, 5);
    options.socialint = true;
    auto& se = socialeffects;
    se.ksocial.alloc(nq);
    se.lsocial.alloc(nq);
    se.social.alloc(numbers.mrand, nq);
    se.mxsgsize = 3;
    for (int32_t t = 1; t <= nq; ++t) {
      fixed(t, "pen", 4);
      random(t, "animal", 5, 1);
      // A positive lsocial picks a fixed effect as the group effect, here number 1; a negative one
      // picks an extra effect, as ExtraGroupEffectCodeNotFound does with -1.
      se.ksocial(t) = 1;
      se.lsocial(t) = 1;
    }
    numbers.mobs = 1;
    numbers.mfix = numbers.mrand = 1;
  }
  // Level lists as the first scan leaves them.
  void lists(const std::vector<std::vector<int32_t>>& pens, const std::vector<int32_t>& animals) {
    const int32_t nq = numbers.nq;
    levels.fx_nlev.alloc(numbers.mfix, nq);
    levels.fx_codes.alloc(levels.fx_maxlev, numbers.mfix, nq);
    for (int32_t t = 1; t <= nq; ++t) {
      // pens needs one list per trait. The place of a pen in its list becomes its group number,
      // and the place of an animal in the shared list its running number, so the expected values
      // in the tests are places and not codes.
      const auto& p = pens[static_cast<size_t>(t - 1)];
      levels.fx_nlev(1, t) = static_cast<int32_t>(p.size());
      for (size_t i = 0; i < p.size(); ++i) levels.fx_codes(static_cast<int64_t>(i) + 1, 1, t) = p[i];
    }
    levels.rn_nlev.alloc(numbers.krand);
    levels.rn_codes.alloc(levels.rn_maxlev, numbers.krand);
    levels.rn_nlev(1) = static_cast<int32_t>(animals.size());
    for (size_t i = 0; i < animals.size(); ++i) levels.rn_codes(static_cast<int64_t>(i) + 1, 1) = animals[i];
  }
  void collect() {
    Vec<double> dvec(datrec_width());
    open_datfile(1);
    collect_socgroups(1, datrec_width(), dvec);
    close_datfile(1);
  }
  // Only the first nmates(g, t) entries of the group are read; the array has room for more.
  std::vector<int32_t> mates(int32_t g, int32_t t = 1) const {
    std::vector<int32_t> v;
    for (int32_t n = 1; n <= socialeffects.nmates(g, t); ++n) v.push_back(socialeffects.idmates(n, g, t));
    return v;
  }
};

// Pen 8 is second in its list, so group 2 receives animal 103 (number 3) from the first record and
// 101 (number 1) from the third. The fourth record repeats 103 and adds nothing. Group 1 holds
// only animal 1, and the mean size is (1 + 2) / 2 = 1.5.
TEST_F(SocialTest, MembersByGroupInDataOrder) {
  lists({{7, 8}}, {101, 102, 103});
  data("1 1 5 8 103\n1 2 6 7 101\n1 3 7 8 101\n1 4 8 8 103\n");
  options.verbose = true;
  collect();
  EXPECT_EQ(mates(1), (std::vector<int32_t>{1}));
  EXPECT_EQ(mates(2), (std::vector<int32_t>{3, 1}));  // an individual with two records in it once
  EXPECT_EQ(socialeffects.nsgroups(1), 2);
  EXPECT_DOUBLE_EQ(socialeffects.sgrbar(1), 1.5);
  EXPECT_EQ(socialeffects.mxmates, 2);
  EXPECT_TRUE(bool(socialeffects.social(1, 1)));
  // The 2 in brackets is the largest group found, not the limit mxsgsize, which is 3.
  EXPECT_EQ(numbers.maxnr, 2 * 1 * (100 + 2));
  EXPECT_NE(screen_text().find(" No. of social groups"), std::string::npos);
  EXPECT_NE(screen_text().find(" Maximum group size"), std::string::npos);
  EXPECT_EQ(datavecs.igroup.extent(1), 1);
  EXPECT_EQ(datafile.ndatrec, 0);  // rewound for the caller's pass
}

TEST_F(SocialTest, EquationEstimate) {
  lists({{7}}, {101, 102, 103});
  std::string d;
  for (int i = 0; i < 3; ++i) d += "1 1 5 7 10" + std::to_string(i + 1) + "\n";
  data(d);
  // Raised only after lists has sized its arrays by mfix. The first factor of the estimate goes
  // from 2 to 4, and the last term is now 3, for the three animals in pen 7.
  numbers.mfix = numbers.mrand = 2;
  numbers.mobs = 80;
  collect();
  EXPECT_EQ(numbers.maxnr, 4 * (113 + 3));
}

// The size of a group counts its individuals, not their records.
TEST_F(SocialTest, GroupTooLarge) {
  lists({{7}}, {101, 102, 103, 104});
  // Six records but three animals, which just meets the limit of 3. The second data set has a
  // fourth animal, 104, and stops.
  data("1 1 5 7 101\n1 2 5 7 102\n1 3 5 7 101\n1 4 5 7 103\n1 5 5 7 102\n1 6 5 7 103\n");
  collect();
  EXPECT_EQ(mates(1), (std::vector<int32_t>{1, 2, 3}));
  data("1 1 5 7 101\n1 2 5 7 102\n1 3 5 7 103\n1 4 5 7 104\n");
  EXPECT_STOP(collect(), "Maximum size given for social group excceded!           3");
}

TEST_F(SocialTest, GroupsOfTwoTraitsSizedByTheLargerEffect) {
  setup(2);
  // Pen 8 is level 2 for trait 1 and pen 6 is level 6 for trait 2. The group dimension is shared
  // and takes the larger count, 8, while nsgroups counts only groups with members, one for each
  // trait.
  lists({{7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}}, {101});
  data("1 1 5 8 101\n2 1 5 6 101\n");
  collect();
  EXPECT_EQ(socialeffects.nmates.extent(1), 8);
  EXPECT_EQ(mates(2, 1), (std::vector<int32_t>{1}));
  EXPECT_EQ(mates(6, 2), (std::vector<int32_t>{1}));
  EXPECT_EQ(socialeffects.nsgroups(1), 1);
  EXPECT_EQ(socialeffects.nsgroups(2), 1);
}

TEST_F(SocialTest, CodesNotFound) {
  struct Case {
    bool preproc;
    const char* records;
    const char* want;
  };
  // With datpreproc set the data columns hold running numbers instead of codes, so they are
  // checked against the range 1 to the number of levels: pen 3 of 2 and animal 4 of 3 fail, and so
  // does 0. Otherwise the code is looked up, and pen 9 or animal 104 is missing from its list.
  const std::vector<Case> cases = {
      {false, "1 1 5 9 101\n", "      Could not find code for fixed effect \"pen\""},
      {false, "1 1 5 7 104\n", "      Could not find code for random effect \"animal\""},
      {true, "1 1 5 0 1\n", "      Could not find code for fixed effect \"pen\""},
      {true, "1 1 5 3 1\n", "      Code in data file =           3"},       // beyond 2 pens
      {true, "1 1 5 1 4\n", "      Could not find code for random effect"},  // beyond 3 animals
      {true, "1 1 5 1 0\n", "      Could not find code for random effect"},
  };
  for (const Case& c : cases) {
    clear_screen();
    lists({{7, 8}}, {101, 102, 103});
    options.datpreproc = c.preproc;
    data(c.records);
    EXPECT_STOP(collect(), c.want);
  }
}

TEST_F(SocialTest, ExtraGroupEffectCodeNotFound) {
  extra(1, "pen2", 4);
  socialeffects.lsocial(1) = -1;
  lists({{7}}, {101});
  levels.ex_maxlev = 5;
  levels.ex_nlev.alloc(numbers.mext, 1);
  levels.ex_codes.alloc(5, numbers.mext, 1);
  levels.ex_nlev(1, 1) = 1;
  levels.ex_codes(1, 1, 1) = 7;
  data("1 1 5 9 101\n");
  EXPECT_STOP(collect(), " code not found for social group           9");
}

TEST_F(SocialTest, GeneticSocialEffectLevelsAreAnimalsOfThePedigree) {
  model.covrand(1, 1) = "NRM";
  model.kovrnd(1) = "NRM";
  lists({{7}}, {});
  pedigree(1, {50, 60, 70});
  // lists was given no animals and set this count to 0; it must match the three identities of the
  // pedigree, from which the running numbers come: 70 is number 3 and 50 is number 1.
  levels.rn_nlev(1) = 3;
  data("1 1 5 7 70\n1 2 5 7 50\n");
  collect();
  EXPECT_EQ(mates(1), (std::vector<int32_t>{3, 1}));
  clear_screen();
  data("1 1 5 7 60.5\n");
  EXPECT_STOP(collect(), "Animal identity is not a whole number");
}

}  // namespace
}  // namespace tvn::test
