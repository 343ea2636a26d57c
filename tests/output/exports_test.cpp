// The export records "AllSolutions.dat" / "AllSolutions.BIN" and the LaTeX
// rows "covar.tex" / "fixed.tex" of small analyses: layouts, the order of
// the records, the binary record of 39 bytes, standard errors 0 without
// them, and the t-values with their stars.
#include <string>
#include <vector>

#include "common/recfile.h"
#include "fixsoln_fixture.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::FixSolnTest;
using test::read_file;

class Exports : public FixSolnTest {};

// One trait: the covariable, then the three herd levels (the second left
// out of the system), with standard errors; the random-effect writer
// closes the files.
TEST_F(Exports, AllSolutionsRecords) {
  options.pymix_out = true;
  set_up(test::kOnePar, test::kOneData);
  set_solutions({0.5, -1.96, 5.0, 7.96}, {0.04, 1.0, 9.9, 4.0}, {3});
  write_fixsolns();
  EXPECT_TRUE(allsolns_isopen());
  put_allsolns({"RND", 1, 1, 1, 7, 1234, 0.25, 0.5, "y", "animal"});
  close_allsolns();
  const std::string d = read_file("AllSolutions.dat");
  EXPECT_EQ(d,
            "COV   1   1   1       1           1    0.500000         0.200000       y                     age(1)              \n"
            "FIX   1   1   0       1           1    -1.96000          1.00000       y                     herd                \n"
            "FIX   1   1   0       2           2     0.00000          0.00000       y                     herd                \n"
            "FIX   1   1   0       3           5     7.96000          2.00000       y                     herd                \n"
            "RND   1   1   1       7        1234    0.250000         0.500000       y                     animal              \n");
  EXPECT_EQ(d.find('\n'), 113u);
  RecReader r("AllSolutions.BIN");
  struct Rec {
    std::string type;
    int i[5];
    double sol, se;
  };
  const std::vector<Rec> want = {{"COV", {1, 1, 1, 1, 1}, 0.5, 0.2},
                                 {"FIX", {1, 1, 0, 1, 1}, -1.96, 1.0},
                                 {"FIX", {1, 1, 0, 2, 2}, 0.0, 0.0},
                                 {"FIX", {1, 1, 0, 3, 5}, 7.96, 2.0},
                                 {"RND", {1, 1, 1, 7, 1234}, 0.25, 0.5}};
  for (const Rec& w : want) {
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.record().size(), 39u);
    EXPECT_EQ(r.get_chars(3), w.type);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(r.get<int32_t>(), w.i[k]) << w.type << k;
    EXPECT_DOUBLE_EQ(r.get<double>(), w.sol);
    EXPECT_DOUBLE_EQ(r.get<double>(), w.se);
  }
  EXPECT_FALSE(r.next());
}

// Without standard errors the records carry 0; the mean of a trait is a
// record of its own after the covariables, before the levels.
TEST_F(Exports, MeanRecordsAndNoStandardErrors) {
  options.pymix_out = true;
  set_up(test::kTwoPar, test::kTwoData);
  std::vector<double> sol(7, 0.0);
  sol[static_cast<size_t>(mmequations.neq_mean(2) - 1)] = 20.5;
  set_solutions(sol);
  write_fixsolns();
  close_allsolns();
  const std::string d = read_file("AllSolutions.dat");
  const size_t mean = d.find(
      "FIX   2   0   0       1           0     20.5000          0.00000       y2                    Overall_Mean        \n");
  EXPECT_NE(mean, std::string::npos) << d;
  EXPECT_LT(d.rfind("COV   2   1   1"), mean);
  EXPECT_GT(d.find("FIX   2   1   0       1           1"), mean);
}

// LaTeX rows with standard errors: t-values and stars (|t| = 1.96 none, a
// level outside the system t = 0); the comment line.
TEST_F(Exports, LatexRows) {
  options.texfile = true;
  set_up("COMMENT small test\n" + test::kOnePar, test::kOneData);
  set_solutions({0.5, -1.96, 5.0, 7.96}, {0.04, 1.0, 9.9, 4.0}, {3});
  write_fixsolns();
  EXPECT_EQ(read_file("covar.tex"),
            "%" + padto("small test", 75) + "\n\n"
            "%Covariable&  Nested in& Reg.coeff& Solution& S.Error& t-value  &\\\\\n"
            "age(1)&&      1&   0.5000    &   0.2000    &    2.50&*  \\\\\n");
  EXPECT_EQ(read_file("fixed.tex"),
            "\n%Fixed effects for trait no.     1   \"y\"\n"
            "%Effect&Orig.code&Level&Solution& S.Error&SolSum=0&No.recs&Raw_Mean&t-value\\\\\n"
            "herd&             1&      1&   -1.960    &    1.000    &   -3.960    &        2&    11.0    &     -1.96&   \\\\\n"
            "herd&             2&      2&    0.000    &    0.000    &   -2.000    &        3&    16.7    &      0.00&   \\\\\n"
            "herd&             5&      3&    7.960    &    2.000    &    5.960    &        1&    9.00    &      3.98&***\\\\\n");
}

// Without standard errors only the comment and header lines.
TEST_F(Exports, LatexWithoutStandardErrors) {
  options.texfile = true;
  set_up(test::kOnePar, test::kOneData);
  set_solutions({0.5, -1.96, 5.0, 7.96});
  write_fixsolns();
  EXPECT_EQ(read_file("covar.tex"),
            "%Covariable&  Nested in& Reg.coeff& Solution& S.Error& t-value  &\\\\\n");
  EXPECT_EQ(read_file("fixed.tex"), "\n%Fixed effects for trait no.     1   \"y\"\n");
}

// Stars by |t| against the single-precision values of 1.96, 2.5758 and
// 3.2905, strictly: |t| = 1.96 gets none; 2.5758 and 3.2905 lie above
// their single-precision values.
struct Star {
  double sol, se;
  const char* stars;
};

TEST(Stars, ByTValue) {
  for (const Star& s : {Star{1.96, 1, "   "}, Star{-1.96, 1, "   "}, Star{3.92, 2, "   "},
                        Star{1.9601, 1, "*  "}, Star{-2.57, 1, "*  "}, Star{2.5758, 1, "** "},
                        Star{3.29, 1, "** "}, Star{-3.2905, 1, "***"}, Star{5, 0, "   "},
                        Star{5, -1, "   "}}) {
    const double t = fixsoln::t_value(s.sol, s.se);
    EXPECT_EQ(fixsoln::stars(t), s.stars) << s.sol << " / " << s.se;
  }
  EXPECT_EQ(fixsoln::t_value(5, 0), 0.0);
}

}  // namespace
}  // namespace tvn
