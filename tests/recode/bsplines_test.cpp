// B-spline covariables: basis rows against hand-worked values, the knots,
// the sorted lists of distinct values, the set-up across traits and its
// stops.
#include <cmath>
#include <string>
#include <vector>

#include "recode/covbases.h"
#include "bases_fixture.h"

namespace tvn {
namespace {

using test::BasesTest;

class Bspline : public BasesTest {
 protected:
  // One spline with the integer values lo..hi, its basis of degree d and r
  // functions evaluated through the knot placement.
  void spline_over(int32_t lo, int32_t hi, int32_t d, int32_t r) {
    auto& sp = ssplines;
    sp = ssplines_t{};
    sp.nbspl = 1;
    const int32_t n = hi - lo + 1;
    sp.bsp_nlev.alloc(1);
    sp.bsp_codes.alloc(n, 1);
    for (int32_t v = 1; v <= n; ++v) sp.bsp_codes(v, 1) = lo + v - 1;
    sp.bsp_nlev(1) = n;
    sp.bsplmap.alloc(2, 1, 1);
    sp.bsplmap(1, 1, 1) = sp.bsplmap(2, 1, 1) = 1;
    model.covar.alloc(1, 1);
    model.covar(1, 1) = "x(3,BSP)";
    sp.bspmat.alloc(r + d + 1, n, 1);
    knots = bspknots_uniform(1, d, r);
    bspline_coeffs(1, d, static_cast<int32_t>(knots.extent()), n, knots);
  }
  // Basis functions 1..r at value x.
  std::vector<double> row(int32_t x, int32_t r) const {
    const int32_t v = x - ssplines.bsp_codes(1, 1) + 1;
    std::vector<double> b;
    for (int32_t i = 1; i <= r; ++i) b.push_back(ssplines.bspmat(i, v, 1));
    return b;
  }
  Vec<double> knots;
};

void expect_row(const std::vector<double>& got, const std::vector<double>& want, int32_t x) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "x=" << x << " i=" << i;
}

// Known rows of uniform quadratic and cubic splines, and for every degree
// rows that are non-negative and sum to 1 over the whole range, the
// largest value included.
TEST_F(Bspline, RowsOfKnownCasesSumToOneEverywhere) {
  spline_over(10, 50, 2, 5);
  const double h = 40.0 / 3.0;
  const std::vector<double> want_knots = {10 - 2 * h, 10 - h, 10, 10 + h, 10 + 2 * h, 50, 50 + h, 50 + 2 * h};
  ASSERT_EQ(knots.extent(), 8);
  for (int k = 1; k <= 8; ++k) EXPECT_NEAR(knots(k), want_knots[static_cast<size_t>(k - 1)], 1e-12);
  expect_row(row(10, 5), {0.5, 0.5, 0, 0, 0}, 10);
  expect_row(row(30, 5), {0, 0.125, 0.75, 0.125, 0}, 30);
  expect_row(row(50, 5), {0, 0, 0, 0.5, 0.5}, 50);

  spline_over(1, 6, 3, 4);
  expect_row(row(1, 4), {1.0 / 6, 2.0 / 3, 1.0 / 6, 0}, 1);
  expect_row(row(6, 4), {0, 1.0 / 6, 2.0 / 3, 1.0 / 6}, 6);

  spline_over(0, 9, 0, 3);  // three indicator functions over 0..3, 3..6, 6..9
  expect_row(row(0, 3), {1, 0, 0}, 0);
  expect_row(row(3, 3), {0, 1, 0}, 3);
  expect_row(row(9, 3), {0, 0, 1}, 9);

  struct Case {
    int32_t lo, hi, d, r;
  };
  for (const Case c : {Case{10, 50, 2, 5}, Case{1, 6, 3, 4}, Case{0, 9, 0, 3}, Case{-7, 12, 1, 2},
                       Case{-7, 12, 1, 6}, Case{3, 40, 3, 9}, Case{0, 1, 2, 3}, Case{5, 99, 0, 1}}) {
    spline_over(c.lo, c.hi, c.d, c.r);
    for (int32_t x = c.lo; x <= c.hi; ++x) {
      double sum = 0;
      for (double b : row(x, c.r)) {
        EXPECT_GE(b, 0.0) << "d=" << c.d << " r=" << c.r << " x=" << x;
        sum += b;
      }
      EXPECT_NEAR(sum, 1.0, 1e-12) << "d=" << c.d << " r=" << c.r << " x=" << x;
      // the truncated function beyond the r basis functions vanishes
      const int32_t v = x - c.lo + 1;
      for (int32_t i = c.r + 1; i <= c.r + c.d + 1; ++i) EXPECT_EQ(ssplines.bspmat(i, v, 1), 0.0);
    }
  }
}

// Degenerate splines stop: as many or fewer functions than the degree, and
// a covariable with a single value.
TEST_F(Bspline, DegenerateSplinesStop) {
  EXPECT_STOP(spline_over(1, 9, 2, 2), "B-Splines: Invalid no. of knots           1");
  EXPECT_NE(screen_text().find("\n ... no. of regression coefficients specified =           2"),
            std::string::npos);
  EXPECT_NE(screen_text().find("\n ... degree of fit                            =           2"),
            std::string::npos);
  clear_screen();
  EXPECT_STOP(spline_over(1, 9, 3, 1), "B-Splines: Invalid no. of knots          -1");
  clear_screen();
  EXPECT_STOP(spline_over(4, 4, 1, 3), "has fewer than two distinct values - no spline can be fitted");
}

// Values are rounded halves away from zero and kept ascending without
// repeats; a list beyond its capacity stops.
TEST_F(Bspline, DistinctValueListAndItsCapacity) {
  ssplines.bsp_codes.alloc(5, 2);
  ssplines.bsp_nlev.alloc(2);
  int32_t n = 0;
  for (double x : {2.5, -2.5, 2.4, 2.0, 7.0, -2.6, 2.49999})
    add2covlst(n, 2, x);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(ssplines.bsp_codes(1, 2), -3);
  EXPECT_EQ(ssplines.bsp_codes(2, 2), 2);
  EXPECT_EQ(ssplines.bsp_codes(3, 2), 3);
  EXPECT_EQ(ssplines.bsp_codes(4, 2), 7);
  ssplines.bsp_nlev(2) = n;
  EXPECT_EQ(bspline_level(2, 2.6), 3);
  EXPECT_EQ(bspline_level(2, -3.2), 1);
  EXPECT_EQ(bspline_level(2, 4.0), 0);
  add2covlst(n, 2, 0.0);
  EXPECT_EQ(n, 5);
  EXPECT_STOP(add2covlst(n, 2, 100.0), "bsp_codes too small            6           5");
}

// Two traits share the spline of "x": one set of values from both traits,
// its numbers of functions and degree from the first; the table of values
// spans the rounded range (1.4 .. 3.6 holds 1, 2, 3, 4: four values).
TEST_F(Bspline, SplineSharedByTwoTraits) {
  const std::string par =
      "ANALYSIS MUV 2\nDATA data.dat\n TR1 trait\n TR1 y1\n TR1 x\n TR2 trait\n TR2 y2\n TR2 x\n"
      "END\nMODEL\n COV x(3,BSPL)\n TR y1 1\n TR y2 2\nEND\n"
      "VAR residual 2\n 1.0 0.0 1.0\n";
  prepare(par, "1 5.0 1.4\n1 6.0 2.2\n2 3.0 3.6\n2 4.0 2.6\n1 5.5 2.0\n");
  setup_bsplines();
  EXPECT_EQ(ssplines.nbspl, 1);
  EXPECT_EQ(ssplines.bsplno(1, 1), 1);
  EXPECT_EQ(ssplines.bsplno(1, 2), 1);
  EXPECT_EQ(ssplines.bsplnn(1), 2);
  EXPECT_EQ(ssplines.bsplmap(1, 2, 1), 1);
  EXPECT_EQ(ssplines.bsplmap(2, 2, 1), 2);
  EXPECT_EQ(ssplines.bsplreg(1), 4);
  EXPECT_EQ(ssplines.bspldeg(1), 1);
  ASSERT_EQ(ssplines.bsp_nlev(1), 4);
  for (int v = 1; v <= 4; ++v) EXPECT_EQ(ssplines.bsp_codes(v, 1), v);
  EXPECT_GE(ssplines.bsp_codes.extent(1), 4);
  // r = 4, d = 1: knots 0, 1, 2, 3, 4, 5 (three intervals over 1..4)
  EXPECT_TRUE(shown(" FX bspknots:    0.00000       1.00000       2.00000       3.00000       4.00000       5.00000\n"))
      << screen_text();
  for (int v = 1; v <= 4; ++v)
    for (int i = 1; i <= 4; ++i) EXPECT_NEAR(ssplines.bspmat(i, v, 1), i == v ? 1.0 : 0.0, 1e-12);
}

// One model for all traits: the traits share the spline of trait 1 with its
// degree; the values come from the records holding all traits. The knots
// of more than eight go on over further lines from column 12.
TEST_F(Bspline, SplineOfAnEqualModel) {
  prepare("ANALYSIS MUV 2\nDATA data.dat\n y1\n y2\n x\nEND\n"
          "MODEL EQUAL\n COV x(7,BSPC)\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
          "VAR residual 2\n 1.0 0.0 1.0\n",
          "5 -9 1\n6 3 2\n-9 4 3\n5.5 4.5 5\n7 2 6\n");
  setup_bsplines();
  EXPECT_EQ(ssplines.nbspl, 1);
  EXPECT_EQ(ssplines.bsplno(1, 2), 1);
  EXPECT_EQ(ssplines.bspldeg(1), 3);
  ASSERT_EQ(ssplines.bsp_nlev(1), 5);
  EXPECT_EQ(ssplines.bsp_codes(5, 1), 6);
  // r = 8, d = 3: 6 knots over 1..6 and 3 on each side, spacing 1
  EXPECT_TRUE(shown(" FX bspknots:   -2.00000      -1.00000       0.00000       1.00000       2.00000       3.00000"
                    "       4.00000       5.00000\n"
                    "              6.00000       7.00000       8.00000       9.00000\n"))
      << screen_text();
}

// A covariable name with two types, or a spline with two degrees, stops:
// x a linear spline of trait 1 and of the given kind in trait 2.
std::string spline_and(const std::string& cov2) {
  return "ANALYSIS MUV 2\nDATA data.dat\n TR1 trait\n TR1 y1\n TR1 x\n TR2 trait\n TR2 y2\n TR2 x\n"
         "END\nMODEL\n COV x(3,BSPL) 1\n COV " + cov2 + " 2\n TR y1 1\n TR y2 2\nEND\n"
         "VAR residual 2\n 1.0 0.0 1.0\n";
}
const std::string kSplineData = "1 5.0 1\n1 6.0 2\n2 3.0 3\n2 4.0 4\n1 5.5 5\n2 1.0 6\n";

TEST_F(Bspline, TypeMismatchAcrossTraitsStops) {
  prepare(spline_and("x(3,POL)"), kSplineData);
  EXPECT_STOP(setup_bsplines(), "Error : mismatch in covariable type across traits");
  EXPECT_TRUE(shown("       covariable     : \"x\""));
  EXPECT_TRUE(shown("       covariable type: \"BSP\""));
}

TEST_F(Bspline, DegreeMismatchAcrossTraitsStops) {
  prepare(spline_and("x(3,BSPQ)"), kSplineData);
  EXPECT_STOP(setup_bsplines(), "Error : mismatch in covariable degree across traits");
  EXPECT_TRUE(shown("       degree      =           1"));
}

}  // namespace
}  // namespace tvn
