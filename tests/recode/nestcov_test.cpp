// Nested covariables: per-level statistics against hand-worked values, the
// level look-up of a record and its stops, and the Legendre argument.
#include <string>
#include <vector>

#include "recode/covbases.h"
#include "bases_fixture.h"

namespace tvn {
namespace {

using test::BasesTest;

const std::string kCols = " y\n herd 10\n x\n pen 5\n";

class Nested : public BasesTest {
 protected:
  // x nested within herd (codes 3, 7), z = x within pen (codes 1, 2, 4).
  void two_nested() {
    prepare(test::uni_par(" FIX herd\n EXT pen\n COV herd*x(1)\n COV pen*x(-1)\n", "", kCols),
            "10 3 2 1\n"
            "12 3 4 2\n"
            "20 7 5 4\n"
            "14 3 6 4\n"
            "30 7 1 1\n");
  }
};

// Two covariables of one trait nested within different effects, each with
// its own statistics at its own levels; levels beyond an effect's own keep
// the values of a level without records.
TEST_F(Nested, StatisticsPerLevel) {
  two_nested();
  ASSERT_TRUE(options.nestedcov);
  get_cbar_nested();
  const auto& cm = covmeans;
  ASSERT_EQ(cm.cnest_nrec.extent(1), 3);  // pen has three levels, herd two
  struct Want {
    int32_t l, i, n;
    double xbar, xmin, xmax, ybar;
  };
  for (const Want w : {Want{1, 1, 3, 4, 2, 6, 12}, Want{2, 1, 2, 3, 1, 5, 25},
                       Want{3, 1, 0, 0, 1e22, -1e22, 0},  // herd has no third level
                       Want{1, 2, 2, 1.5, 1, 2, 20}, Want{2, 2, 1, 4, 4, 4, 12},
                       Want{3, 2, 2, 5.5, 5, 6, 17}}) {
    EXPECT_EQ(cm.cnest_nrec(w.l, w.i, 1), w.n) << w.l << "," << w.i;
    EXPECT_DOUBLE_EQ(cm.cnest_xbar(w.l, w.i, 1), w.xbar) << w.l << "," << w.i;
    EXPECT_EQ(cm.cnest_xmin(w.l, w.i, 1), w.xmin) << w.l << "," << w.i;
    EXPECT_EQ(cm.cnest_xmax(w.l, w.i, 1), w.xmax) << w.l << "," << w.i;
    EXPECT_DOUBLE_EQ(cm.cnest_ybar(w.l, w.i, 1), w.ybar) << w.l << "," << w.i;
  }
  // the data file is left at its first record
  Vec<double> rec(datrec_width());
  int32_t t = 0;
  ASSERT_EQ(read_datrec(1, rec, t), DatRec::used);
  EXPECT_EQ(rec(1), 10.0);
}

// The level of a record's nesting code; a code that is no level stops with
// the not-found report, also with pre-processed data.
TEST_F(Nested, LevelOfTheNestingCode) {
  two_nested();
  int32_t icol = 0, ieff = 0, lev = 0;
  const std::vector<double> rec = {1.0, 7.4, 2.0, 4.0};
  get_nest_codes(rec.data(), 4, 1, 1, icol, ieff, lev);
  EXPECT_EQ(icol, 2);
  EXPECT_EQ(ieff, 1);
  EXPECT_EQ(lev, 2);
  get_nest_codes(rec.data(), 4, 2, 1, icol, ieff, lev);
  EXPECT_EQ(icol, 4);
  EXPECT_EQ(ieff, -1);
  EXPECT_EQ(lev, 3);
  const std::vector<double> bad = {1.0, 5.0, 2.0, 4.0};
  EXPECT_STOP(get_nest_codes(bad.data(), 4, 1, 1, icol, ieff, lev),
              "       Could not find code for fixed effect \"herd\"           1\n"
              "       Code in data file =           5\n");
  clear_screen();
  const std::vector<double> bad2 = {1.0, 3.0, 2.0, 3.0};
  EXPECT_STOP(get_nest_codes(bad2.data(), 4, 2, 1, icol, ieff, lev),
              "      Could not find code for extra effect \"pen\"           1\n");
  options.datpreproc = true;
  const std::vector<double> pre = {1.0, 2.0, 2.0, 0.0};
  get_nest_codes(pre.data(), 4, 1, 1, icol, ieff, lev);
  EXPECT_EQ(lev, 2);
  for (double code : {0.0, 3.0}) {
    clear_screen();
    const std::vector<double> p = {1.0, code, 2.0, 1.0};
    EXPECT_STOP(get_nest_codes(p.data(), 4, 1, 1, icol, ieff, lev), "Could not find code for fixed effect");
  }
}

// The Legendre argument spans [-1, 1]; an empty range stops.
TEST_F(Nested, LegendreArgumentNeedsARange) {
  model.covar.alloc(1, 1);
  model.covar(1, 1) = "herd*x(2,LEG)";
  EXPECT_DOUBLE_EQ(legendre_arg(2, 2, 6, 1, 1), -1.0);
  EXPECT_DOUBLE_EQ(legendre_arg(6, 2, 6, 1, 1), 1.0);
  EXPECT_DOUBLE_EQ(legendre_arg(5, 2, 6, 1, 1), 0.5);
  EXPECT_STOP(legendre_arg(3, 3, 3, 1, 1),
              "Legendre polynomials: covariable \"herd*x(2,LEG)\" has no range to scale to [-1, 1]");
}

// A nested Legendre covariable of a single value, let through the first scan.
TEST_F(Nested, LegendreCovariableOfASingleValueStops) {
  options.daredevil = true;
  prepare(test::uni_par(" FIX herd\n COV herd*x(2,LEG)\n", "", kCols), "10 3 4 1\n12 7 4 2\n20 7 4 4\n");
  EXPECT_STOP(get_cbar_nested(), "Legendre polynomials: covariable \"herd*x(2,LEG)\" has no range");
}

}  // namespace
}  // namespace tvn
