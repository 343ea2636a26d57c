// "FixSolutions.out" of small analyses against hand-computed answers: the
// record counts, raw means and deviations from the average solution (levels
// outside the system counted as 0), the standard errors and marks, the
// layouts with and without standard errors, the header widths and the
// trailer, and the rule that governs the raw means.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "fixsoln_fixture.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::FixSolnTest;
using test::read_file;

class FixSolns : public FixSolnTest {};

// The end of the tables of the one-trait data: subclass counts of herd and
// the extra effect pen (7: 10, 12, 9; 8: 14, 20, 16).
const std::string kOneTail =
    "     No. of subclasses with only 1 record  =       1\n"
    "     No. of subclasses with only 2 records =       1\n"
    "\n"
    " Extra effects for trait no.     1   \"y\"\n"
    "     Effect             Orig.code  Level  No.recs   Raw_Mean\n"
    "  1  pen                        7      1        3     10.333    \n"
    "  1  pen                        8      2        3     16.667    \n";

// Solutions 0.5 (age), herd -1.96, removed, 7.96; the average over all
// three levels is (-1.96 + 0 + 7.96) / 3 = 2. Records per herd: 1: 10, 12;
// 2: 14, 20, 16; 5: 9 (the missing record is not counted).
TEST_F(FixSolns, CountsMeansAndDeviationsWithStandardErrors) {
  set_up(test::kOnePar, test::kOneData);
  set_solutions({0.5, -1.96, 5.0, 7.96}, {0.04, 1.0, 9.9, 4.0}, {3});
  solutions.setzero.alloc(4);
  solutions.setzero(3) = true;
  write_fixsolns();
  EXPECT_FALSE(options.wide_output);  // forced for the call only
  const std::string f = read_file("FixSolutions.out");
  EXPECT_EQ(FixSolnTest::body(f, " Covariables"),
            std::string(" Covariables for trait no.       1   \"y\"\n") +
                "     Covariable                     Reg.coeff    Solution        S.Error\n"
                "  1  age(1)                                 1    0.500000        0.200000    \n"
                "\n"
                " Fixed effects for trait no.     1   \"y\"\n"
                "     Effect             Orig.code  Level    Solution         S.Error        SolSum=0      No.recs   Raw_Mean\n"
                "  1  herd                       1      1    -1.96000         1.00000        -3.96000            2     11.000       \n"
                "  1  herd                       2      2     0.00000         0.00000        -2.00000            3     16.667    ** \n"
                "  1  herd                       5      3     7.96000         2.00000         5.96000            1     9.0000       \n"
                "  1  herd                                    2.00000    \n" +
                kOneTail);
  EXPECT_NE(f.find("\n  \n **  marks effects which have been set to zero for the analysis \n  \n"
                   "======== end of file "),
            std::string::npos);
  EXPECT_EQ(f.find("not calculated"), std::string::npos);
}

// Without standard errors the deviation takes the columns of the standard
// error; a non-positive inverse diagonal is shown as it stands.
TEST_F(FixSolns, LayoutWithoutStandardErrors) {
  set_up(test::kOnePar, test::kOneData);
  set_solutions({0.5, 1.0, 2.0, 6.0});
  write_fixsolns();
  EXPECT_EQ(FixSolnTest::body(read_file("FixSolutions.out"), " Covariables"),
            std::string(" Covariables for trait no.       1   \"y\"\n") +
                "     Covariable                     Reg.coeff    Solution\n"
                "  1  age(1)                                 1    0.500000    \n"
                "\n"
                " Fixed effects for trait no.     1   \"y\"\n"
                "     Effect             Orig.code  Level    Solution        SolSum=0      No.recs   Raw_Mean\n"
                "  1  herd                       1      1     1.00000        -2.00000            2     11.000       \n"
                "  1  herd                       2      2     2.00000        -1.00000            3     16.667       \n"
                "  1  herd                       5      3     6.00000         3.00000            1     9.0000       \n"
                "  1  herd                                    3.00000    \n" +
                kOneTail);
}

// Solutions and standard errors of single equations: outside the system 0,
// a non-positive inverse diagonal unchanged.
TEST_F(FixSolns, SolutionAndStandardError) {
  solutions.solsave.alloc_b(Bounds{0, 3});
  solutions.solerrs.alloc(3);
  orders.ieqnew.alloc(4);
  const double sol[] = {1.5, 2.5, 3.5}, var[] = {2.25, 0.0, -0.5};
  for (int p = 1; p <= 3; ++p) {
    solutions.solsave(p) = sol[p - 1];
    solutions.solerrs(p) = var[p - 1];
  }
  orders.ieqnew(1) = 3;
  orders.ieqnew(2) = 2;
  orders.ieqnew(3) = 1;
  orders.ieqnew(4) = 0;
  struct Row {
    int e;
    double sol, se;
  };
  for (const Row& r :
       {Row{1, 3.5, -0.5}, Row{2, 2.5, 0.0}, Row{3, 1.5, 1.5}, Row{4, 0, 0}, Row{5, 0, 0}}) {
    EXPECT_EQ(fixsoln::solution(r.e), r.sol) << r.e;
    EXPECT_EQ(fixsoln::std_error(r.e), r.se) << r.e;
  }
}

// The raw-means passes and the trailer line follow one rule: counts and
// means whenever raw means are on, in solve-only runs too; otherwise "n/a"
// in their columns and the line. The deviations are formed in every case.
struct RawCase {
  const char* label;
  bool solvitonly, raw_means, formed;
};

class RawMeansRule : public test::CaseTest<FixSolnTest, RawCase> {};

TEST_P(RawMeansRule, OneConditionForPassesAndTrailer) {
  const RawCase& c = GetParam();
  set_up(test::kOnePar, test::kOneData);
  set_solutions({0.5, 1.0, 2.0, 6.0});
  options.solvitonly = c.solvitonly;
  options.raw_means = c.raw_means;
  write_fixsolns();
  const std::string f = read_file("FixSolutions.out");
  const std::string herd1 =
      c.formed ? "-2.00000            2     11.000    " : "-2.00000          n/a        n/a    ";
  const std::string pen1 = c.formed ? "1        3     10.333" : "1      n/a        n/a";
  EXPECT_NE(f.find(herd1), std::string::npos) << f;
  EXPECT_NE(f.find(pen1), std::string::npos) << f;
  EXPECT_EQ(f.find(" Raw means & no.s of records not calculated") != std::string::npos, !c.formed);
  // curves only outside solve-only runs
  EXPECT_EQ(std::filesystem::exists("Curve_age.dat"), !c.solvitonly);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawMeansRule,
                         ::testing::Values(RawCase{"estimation", false, true, true},
                                           RawCase{"solve_only", true, true, true},
                                           RawCase{"noraw", false, false, false},
                                           RawCase{"solve_only_noraw", true, false, false}),
                         test::named_by([](const RawCase& c) { return c.label; }));

// Header block: wide layout unless the wider option is given; the comment
// line of the parameter file after it.
TEST_F(FixSolns, HeaderWidthsAndComment) {
  set_up("COMMENT small test\n" + test::kOnePar, test::kOneData);
  set_solutions({0.5, 1.0, 2.0, 6.0});
  for (bool wider : {false, true}) {
    options.wider = wider;
    write_fixsolns();
    const std::string f = read_file("FixSolutions.out");
    const size_t tail = wider ? 72 : 38, rule = wider ? 146 : 112;
    EXPECT_EQ(f.substr(0, 26), "======= Version " + f.substr(16, 10));
    EXPECT_EQ(f.find('\n'), 74 + tail);
    EXPECT_NE(f.find("\n\n        Program TAVRIN: GLS solutions for fixed effects\n" +
                     std::string(rule, '=') + "\n\n " + padto("small test", 75) + "\n\n"),
              std::string::npos)
        << f;
  }
}

}  // namespace
}  // namespace tvn
