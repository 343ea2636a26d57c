// Record counts and raw means per level from the passes over the data
// file: records of another trait never count, every trait of a record
// holding all traits counts, the first-n-records option limits the counts,
// interaction codes are formed as in the first scan, and a code that is no
// level stops the run naming the effect, at the first table in file order.
#include <string>
#include <vector>

#include "fixsoln_fixture.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::FixSolnTest;
using test::read_file;
using test::Level;

class RawMeans : public FixSolnTest {
 protected:
  std::string run(const std::string& par, const std::string& data, int neq) {
    set_up(par, data);
    set_solutions(std::vector<double>(static_cast<size_t>(neq), 1.0));
    write_fixsolns();
    return read_file("FixSolutions.out");
  }
};

// Trait 1: herd 1 has 12, herd 2 has 14 and 10; trait 2: herd 1 has 22,
// herd 2 has 20 and 18 (its missing record not counted).
TEST_F(RawMeans, RecordsOfAnotherTraitNeverCount) {
  const std::string f = run(test::kTwoPar, test::kTwoData, 7);
  EXPECT_EQ(levels_of(f, 1, "herd"), (std::vector<Level>{{1, 1, 12.0}, {2, 2, 12.0}}));
  EXPECT_EQ(levels_of(f, 2, "herd"), (std::vector<Level>{{1, 1, 22.0}, {2, 2, 19.0}}));
  // the mean of trait 2 with the records and mean of the first scan
  EXPECT_NE(f.find("  0  Overall Mean                      1     1.00000         1.00000            3"
                   "     20.000"),
            std::string::npos)
      << f;
  EXPECT_NE(read_file("Curve_age_y1.dat"), "");
  EXPECT_NE(read_file("Curve_age_y2.dat"), "");
}

// All traits in one record: each trait present counts for its own table
// (trait 1: herd 1 10, 12; herd 2 14; trait 2: herd 1 20; herd 2 30, 34).
TEST_F(RawMeans, EveryTraitOfARecordHoldingAllTraits) {
  const std::string f = run(test::kEqualPar, test::kEqualData, 6);
  EXPECT_EQ(levels_of(f, 1, "herd"), (std::vector<Level>{{1, 2, 11.0}, {2, 1, 14.0}}));
  EXPECT_EQ(levels_of(f, 2, "herd"), (std::vector<Level>{{1, 1, 20.0}, {2, 2, 32.0}}));
}

// Only the first three records used: herd 1 has 10 and 12, herd 2 has 14;
// pen 7 has 10 and 12, pen 8 has 14.
TEST_F(RawMeans, FirstRecordsOnly) {
  options.nreconly = true;
  datafile.nr_only = 3;
  const std::string f = run(test::kOnePar, test::kOneData, 3);
  EXPECT_EQ(levels_of(f, 1, "herd"), (std::vector<Level>{{1, 2, 11.0}, {2, 1, 14.0}}));
  EXPECT_EQ(levels_of(f, 1, "pen", true), (std::vector<Level>{{7, 2, 11.0}, {8, 1, 14.0}}));
}

// The interaction herd*pen has the codes herd * 100 + pen of the first scan
// (raw means as written, to 5 digits).
TEST_F(RawMeans, InteractionCodes) {
  std::string par = test::kOnePar;
  par.replace(par.find(" FIX herd\n"), 10, " FIX herd*pen\n");
  const std::string f = run(par, test::kOneData, 6);
  EXPECT_EQ(levels_of(f, 1, "herd*pen"),
            (std::vector<Level>{{107, 2, 11.0}, {208, 3, 16.667}, {507, 1, 9.0}}));
}

// Codes far apart (found in a table over their range with holes, or by
// search when the range is too wide for one) count as the small codes do;
// a code between them that is no level stops the run.
TEST_F(RawMeans, CodesFarApart) {
  const std::vector<std::vector<int>> cases = {{3, 400, 900}, {3, 40000, 900000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[2]);
    std::string data;
    const int herd[7] = {0, 0, 1, 2, 2, 1, 1};
    const char* rest[7] = {"10 ", "12 ", "14 ", "9 ", "-9 ", "20 ", "16 "};
    const char* tail[7] = {" 2 7\n", " 3 7\n", " 3 8\n", " 4 7\n", " 2 8\n", " 4 8\n", " 5 8\n"};
    for (int r = 0; r < 7; ++r) data += rest[r] + std::to_string(c[static_cast<size_t>(herd[r])]) + tail[r];
    const std::string f = run(test::kOnePar, data, 4);
    EXPECT_EQ(levels_of(f, 1, "herd"), (std::vector<Level>{{c[0], 2, 11.0}, {c[1], 3, 16.667}, {c[2], 1, 9.0}}));
    TearDown();
    SetUp();
    set_up(test::kOnePar, data);
    set_solutions(std::vector<double>(4, 1.0));
    test::write_file(dir() / "data.dat", "10 " + std::to_string(c[0] + 1) + " 2 7\n");
    EXPECT_STOP(write_fixsolns(), "      Could not find code for fixed effect \"herd\"           1");
    TearDown();
    SetUp();
  }
}

// A data file whose codes differ from those of the first scan.
struct Stray {
  const char* label;
  const char* data;
  const char* message;
};

class StrayCode : public test::CaseTest<FixSolnTest, Stray> {};

TEST_P(StrayCode, StopsNamingTheEffect) {
  set_up(test::kOnePar, test::kOneData);
  set_solutions({0.5, 1.0, 2.0, 6.0});
  test::write_file(dir() / "data.dat", GetParam().data);
  EXPECT_STOP(write_fixsolns(), GetParam().message);
  EXPECT_NE(screen_text().find("      Code in data file =           3"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayCode,
    ::testing::Values(
        Stray{"fixed", "10 3 2 7\n", "      Could not find code for fixed effect \"herd\"           1"},
        Stray{"extra", "10 1 2 3\n", "      Could not find code for extra effect \"pen\"           1"}),
    test::named_by([](const Stray& c) { return c.label; }));

// Stray codes in both traits, the one of trait 2 in the earlier record:
// the tables go trait by trait, so the stop names the code of trait 1.
TEST_F(RawMeans, StrayCodesStopAtTheFirstTableInOrder) {
  set_up(test::kTwoPar, test::kTwoData);
  set_solutions(std::vector<double>(7, 1.0));
  test::write_file(dir() / "data.dat", "1 12 1 3\n2 20 4 5\n1 14 3 5\n2 22 1 4\n");
  EXPECT_STOP(write_fixsolns(), "      Could not find code for fixed effect \"herd\"           1");
  EXPECT_NE(screen_text().find("      Code in data file =           3"), std::string::npos) << screen_text();
  EXPECT_EQ(screen_text().find("      Code in data file =           4"), std::string::npos) << screen_text();
}

}  // namespace
}  // namespace tvn
