// Level code lists: codes from values, sorted insertion, capacities, and
// genetic codes checked against the pruned pedigree.
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/codes.h"
#include "scan_fixture.h"

namespace tvn::test {
namespace {

using scan1st::ListKind;

class LevelsTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    model_of(2, 6);
    random(1, "animal", 4, 1);
    random(2, "animal2", 4, 1);
    levels.fx_nlev.alloc(numbers.mfix, 2);
    levels.fx_codes.alloc(levels.fx_maxlev, numbers.mfix, 2);
    levels.rn_nlev.alloc(numbers.krand);
    levels.rn_codes.alloc(levels.rn_maxlev, numbers.krand);
    datafile.ndatrec = 7;
  }
  void add_fixed(double x) { scan1st::accum_levels(1, 1, ListKind::fixed, x, "herd"); }
};

TEST_F(LevelsTest, CodesEnterTheListSortedOnce) {
  for (double x : {5.0, 3.0, 9.0, 3.0, 5.0}) add_fixed(x);
  EXPECT_EQ(fx_list(1, 1), (std::vector<int32_t>{3, 5, 9}));
  for (double x : {1.0, 4.0, 10.0, 0.0, 7.0, 6.0, 2.0, 8.0}) add_fixed(x);
  EXPECT_EQ(fx_list(1, 1), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(screen_text(), "");
}

// Codes in random order, each many times, against the ascending list of
// the distinct codes: every length of the list met by the search, codes
// below, between and above those in it.
TEST_F(LevelsTest, ManyCodesInAnyOrderGiveTheAscendingDistinctCodes) {
  for (const int32_t span : {1, 2, 7, 64, 1000}) {
    std::mt19937 rng(static_cast<uint32_t>(span));
    std::vector<int32_t> codes(static_cast<size_t>(span) + 1, 0);
    std::set<int32_t> distinct;
    int32_t n = 0;
    for (int32_t k = 0; k < 6 * span; ++k) {
      const int32_t code = -3 + 2 * static_cast<int32_t>(rng() % static_cast<uint32_t>(span));
      scan1st::accum_codelist(code, 1, 1, &n, codes.data(), span, "herd");
      distinct.insert(code);
      ASSERT_EQ(n, static_cast<int32_t>(distinct.size())) << span << " " << k;
    }
    EXPECT_EQ(std::vector<int32_t>(codes.begin(), codes.begin() + n),
              std::vector<int32_t>(distinct.begin(), distinct.end()))
        << span;
  }
  EXPECT_EQ(screen_text(), "");
}

// A list whose codes change under it: started afresh at the same place,
// moved by insertions, or overwritten by another owner. A code is in the
// list only when the list holds it now.
TEST_F(LevelsTest, ListsChangedBetweenCodesAreSearchedAfresh) {
  std::vector<int32_t> codes(8, 0);
  int32_t n = 0;
  const auto add = [&](int32_t code) { scan1st::accum_codelist(code, 1, 1, &n, codes.data(), 8, "herd"); };
  const auto list = [&] { return std::vector<int32_t>(codes.begin(), codes.begin() + n); };
  for (const int32_t c : {30, 10, 20, 10, 30}) add(c);
  EXPECT_EQ(list(), (std::vector<int32_t>{10, 20, 30}));
  add(5);  // every code moves one place on
  for (const int32_t c : {20, 10, 30, 5}) add(c);
  EXPECT_EQ(list(), (std::vector<int32_t>{5, 10, 20, 30}));
  // another owner writes the list: 20 is gone, 25 took its place
  codes[2] = 25;
  add(25);
  add(20);
  EXPECT_EQ(list(), (std::vector<int32_t>{5, 10, 20, 25, 30}));
  // the same place started afresh with other codes
  n = 0;
  for (const int32_t c : {40, 20, 30, 10, 40, 10}) add(c);
  EXPECT_EQ(list(), (std::vector<int32_t>{10, 20, 30, 40}));
  n = 0;
  for (const int32_t c : {7, 5, 7, 5}) add(c);
  EXPECT_EQ(list(), (std::vector<int32_t>{5, 7}));
  EXPECT_EQ(screen_text(), "");
}

TEST_F(LevelsTest, ValuesTruncatedWithAWarningWhenNotWhole) {
  struct Case {
    double x;
    int32_t code;
    bool warn;
  };
  const std::vector<Case> cases = {{12.00005, 12, false}, {12.5, 12, true}, {-0.5, 0, true},
                                   {11.99995, 11, true},  {0.0, 0, false}};
  for (const Case& c : cases) {
    levels.fx_nlev.fill(0);
    clear_screen();
    add_fixed(c.x);
    EXPECT_EQ(fx_list(1, 1), std::vector<int32_t>{c.code}) << c.x;
    const std::string s = screen_text();
    EXPECT_EQ(s.find("Non-integer value for code variable:") != std::string::npos, c.warn) << s;
    if (c.warn) {
      EXPECT_NE(s.find("Effect: \"herd\" Record no.                    7\n ... data file \"" + rtrim(filenames.datfile) + "\"\n"),
                std::string::npos)
          << s;
    }
  }
  EXPECT_NE(log_text().find("Non-integer value for code variable:"), std::string::npos);
}

// The reading-error lines name the record that failed (record 7, 6 read
// successfully before it).
TEST_F(LevelsTest, InvalidCodesStopNamingTheRecord) {
  struct Case {
    ListKind kind;
    double x;
    const char* want;
  };
  const std::vector<Case> cases = {
      {ListKind::fixed, -1.0, " Invalid effect code : herd  -1.0000000000000000               -1\n"},
      {ListKind::random, 0.0, " Invalid effect code : animal   0.0000000000000000                0\n"},
      {ListKind::random, 0.7, "Invalid effect code : animal"},
      {ListKind::fixed, 3e9, "Invalid effect code : herd"},
  };
  for (const Case& c : cases) {
    clear_screen();
    EXPECT_STOP(scan1st::accum_levels(1, 1, c.kind, c.x, c.kind == ListKind::fixed ? "herd" : "animal"),
                c.want);
    EXPECT_NE(screen_text().find("No. of records read successfully so far =       6"), std::string::npos)
        << screen_text();
    EXPECT_NE(screen_text().find("-- the problem is most likely at record =       7"), std::string::npos);
  }
}

// The control variable of a random regression gives the levels its basis
// functions are evaluated at: a whole number (to the tolerance of codes)
// enters its list, any other value stops the run naming the data file, the
// line of the record and the value, and is not cut to its whole part as a
// code is.
TEST_F(LevelsTest, ControlVariableThatIsNotWholeStops) {
  levels.mm_maxlev = 4;
  levels.mm_nlev.alloc(1);
  levels.mm_codes.alloc(4, 1);
  struct Case {
    double x;
    int32_t code;  // -1: a stop
    const char* value;
  };
  const std::vector<Case> cases = {{12.00005, 12, ""}, {0.0, 0, ""},       {12.5, -1, " 12.5,"},
                                   {11.99995, -1, " 11.99995,"}, {-0.5, -1, " -0.5,"}, {0.1, -1, " 0.1,"}};
  for (const Case& c : cases) {
    levels.mm_nlev.fill(0);
    clear_screen();
    if (c.code >= 0) {
      scan1st::accum_levels(1, 1, ListKind::control, c.x, "days");
      EXPECT_EQ(levels.mm_nlev(1), 1) << c.x;
      EXPECT_EQ(levels.mm_codes(1, 1), c.code) << c.x;
      EXPECT_EQ(screen_text(), "") << c.x;
      continue;
    }
    EXPECT_STOP(scan1st::accum_levels(1, 1, ListKind::control, c.x, "days"),
                std::string(": the control variable \"days\" of a random regression is") + c.value +
                    " not a whole number\n");
    EXPECT_EQ(screen_text().rfind(" Data file \"" + rtrim(filenames.datfile) + "\", ", 0), 0u) << screen_text();
    EXPECT_EQ(levels.mm_nlev(1), 0) << c.x;
    EXPECT_NE(screen_text().find("-- the problem is most likely at record =       7"), std::string::npos);
  }
}

TEST_F(LevelsTest, TooManyLevels) {
  levels.fx_maxlev = 3;
  levels.fx_codes.alloc(3, numbers.mfix, 2);
  for (double x : {1.0, 2.0, 3.0, 2.0}) add_fixed(x);
  EXPECT_STOP(add_fixed(0.0), "***** ERROR scanning data: too many levels ! *****");
  for (const char* w : {"  Effect : \"herd\";  Code :            0", "  Trait no. :           1;  Effect no. :           1",
                        "  Record no.                     7", "  Max.  no. of levels allowed :            3"})
    EXPECT_NE(screen_text().find(w), std::string::npos) << w << "\n" << screen_text();
  EXPECT_EQ(screen_text().find("Could you have forgotten"), std::string::npos);

  clear_screen();
  levels.fx_maxlev = 0;
  levels.fx_nlev.fill(0);
  EXPECT_STOP(add_fixed(4.0), "  Could you have forgotten to specify the maximum no. of\n");
  EXPECT_NE(screen_text().find("  levels in the parameter file (description of data) ???\n"), std::string::npos);
}

// Random effects of two traits on one covariance matrix fill one list; the
// report gives trait index 1 and the matrix.
TEST_F(LevelsTest, RandomEffectsShareTheListOfTheirMatrix) {
  scan1st::accum_levels(1, 1, ListKind::random, 8, "animal");
  scan1st::accum_levels(2, 1, ListKind::random, 4, "animal2");
  EXPECT_EQ(rn_list(1), (std::vector<int32_t>{4, 8}));
  levels.rn_maxlev = 2;
  EXPECT_STOP(scan1st::accum_levels(2, 1, ListKind::random, 5, "animal2"),
              "  Trait no. :           1;  Effect no. :           1");
}

TEST_F(LevelsTest, InteractionCodes) {
  mudmap.fx_interact(1, 1) = true;
  mudmap.fx_dcolno2(1, 1) = 5;
  datafile.mlevels(5, 1) = 50;  // codes of the second column below 100
  scan1st::accum_interaction(1, 1, 12, 3, "herd*year");
  scan1st::accum_interaction(1, 1, 3, 12, "herd*year");
  scan1st::accum_interaction(1, 1, 12, 3, "herd*year");
  EXPECT_EQ(fx_list(1, 1), (std::vector<int32_t>{312, 1203}));
  EXPECT_STOP(scan1st::accum_interaction(1, 1, 1, 100, "herd*year"),
              "Invalid code for interaction : herd*year           1         100");
  int32_t code = 0;
  int64_t k = 0;
  EXPECT_FALSE(interaction_code(2147484, 0, 999, code, k));  // beyond 2^31 - 1
  EXPECT_TRUE(interaction_code(2147483, 647, 999, code, k));
  EXPECT_EQ(code, 2147483647);
  EXPECT_EQ(k, 1000);
}

// ------------------------------------------------------------ genetic codes

class PedlistTest : public LevelsTest {
 protected:
  void SetUp() override {
    LevelsTest::SetUp();
    model.covrand(1, 1) = "NRM";
    model.kovrnd(1) = "NRM";
    pedigree(1, {10, 20, 30});
  }
  void check(double x) { scan1st::check_pedlist(1, 1, x, "animal"); }
};

TEST_F(PedlistTest, CodesOfThePedigreeAccepted) {
  check(10);
  check(30);
  check(20.00004);
  EXPECT_EQ(screen_text(), "");
}

TEST_F(PedlistTest, CodesNotInThePedigreeOrNotIdentitiesStop) {
  struct Case {
    double x;
    const char* want;
  };
  const std::vector<Case> cases = {
      {15, "Genetic effect code in data not found in pedigree!"},
      {5, "Genetic effect code in data not found in pedigree list !"},
      {35, "Genetic effect code in data not found in pedigree list !"},
      {0, " invalid effect code : animal   0.0000000000000000                0"},
      {-3, " invalid effect code : animal"},
      {12.7, "Animal identity is not a whole number :   12.699999999999999"},
      {3e10, "Animal identity outside the range of 4-byte integers"},
  };
  for (const Case& c : cases) {
    clear_screen();
    EXPECT_STOP(check(c.x), c.want);
    EXPECT_NE(screen_text().find("-- the problem is most likely at record =       7"), std::string::npos)
        << screen_text();
  }
  EXPECT_NE(screen_text().find("Animal identity"), std::string::npos);
}

// Lists of many identities, dense and sparse, and a list rewritten in
// place between two records: an identity is accepted while the list holds it.
TEST_F(PedlistTest, LargeListsAndAListRewrittenInPlace) {
  for (const int32_t step : {1, 3, 1000}) {
    std::vector<int32_t> ids;
    for (int32_t i = 1; i <= 20000; ++i) ids.push_back(7 + step * i);
    pedigree(1, ids);
    for (const int32_t i : {1, 2, 9999, 20000}) EXPECT_NO_THROW(check(7 + step * i)) << step << " " << i;
    EXPECT_STOP(check(7 + step * 20001), "not found in pedigree list !");
    if (step > 1) EXPECT_STOP(check(8 + step * 500), "not found in pedigree!");
    // the same list, one identity replaced
    pedigreelist.idwec(500, 1) = 8 + step * 500;
    EXPECT_STOP(check(7 + step * 500), "not found in pedigree!");
    EXPECT_NO_THROW(check(8 + step * 500));
    EXPECT_NO_THROW(check(7 + step * 501));
  }
}

TEST_F(PedlistTest, IdentityRule) {
  struct Case {
    double x;
    IdCheck c;
    int32_t id;
  };
  const std::vector<Case> cases = {{12.0, IdCheck::ok, 12},          {12.00009, IdCheck::ok, 12},
                                   {11.99991, IdCheck::ok, 12},      {12.0002, IdCheck::not_integer, 0},
                                   {12.7, IdCheck::not_integer, 0},  {0.0, IdCheck::ok, 0},
                                   {2147483647.0, IdCheck::ok, 2147483647},
                                   {2147483648.0, IdCheck::out_of_range, 0},
                                   {std::nan(""), IdCheck::not_integer, 0}};
  for (const Case& c : cases) {
    int32_t id = 0;
    EXPECT_EQ(animal_identity(c.x, id), c.c) << c.x;
    EXPECT_EQ(id, c.id) << c.x;
  }
}

}  // namespace
}  // namespace tvn::test
