// Covariable curves against hand-computed values: polynomials about the
// mean, normalised Legendre polynomials over the range (values above the
// maximum held at 1), B-splines summing to one, user functions, curves per
// level of a nesting effect; the padded end values only where records fall,
// the file names and the faults mended (an empty range, names cut short,
// two covariables writing one file).
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fixsoln_fixture.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::FixSolnTest;
using test::read_file;

// One line of a curve file: [code], value, fitted value, records, raw mean.
struct Point {
  int code, x;
  double y;
  int n;
  double mean;
};

std::vector<Point> points(const std::string& file, bool nested = false) {
  std::vector<Point> out;
  std::istringstream in(read_file(file));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    Point p{0, 0, 0, 0, 0};
    if (nested) l >> p.code;
    if (l >> p.x >> p.y >> p.n >> p.mean) out.push_back(p);
  }
  return out;
}

class Curves : public FixSolnTest {
 protected:
  // The covariable terms in place of " COV age(1)\n" of the one-trait model.
  void run(const std::string& cov, const std::vector<double>& sol,
           const std::string& data = test::kOneData) {
    std::string par = test::kOnePar;
    par.replace(par.find(" COV age(1)\n"), 12, cov);
    set_up(par, data);
    set_solutions(sol);
    write_fixsolns();
  }
  static void expect_points(const std::vector<Point>& got, const std::vector<Point>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].code, want[i].code) << i;
      EXPECT_EQ(got[i].x, want[i].x) << i;
      EXPECT_NEAR(got[i].y, want[i].y, 1e-6 * std::fabs(want[i].y) + 1e-9) << i;
      EXPECT_EQ(got[i].n, want[i].n) << i;
      EXPECT_NEAR(got[i].mean, want[i].mean, 1e-4) << i;
    }
  }
};

// age 2..5 (mean 3.5), trait mean 13.5, slope 0.5; padded 1 and 6 have no
// records and are left out, age 4 has none but lies within: listed as 0.
// Without centring the curve is the regression part alone.
TEST_F(Curves, PolynomialWithinTheRange) {
  const std::string gap = "10 1 2 7\n12 1 3 7\n14 2 3 8\n9 5 5 7\n20 2 5 8\n16 2 5 8\n";
  for (bool centred : {true, false}) {
    options.ycenter = centred;
    run(" COV age(1)\n", {0.5, 0, 0, 0}, gap);
    // ages 2, 3, 3, 5, 5, 5: mean 23 / 6; trait mean 81 / 6
    const double xbar = 23.0 / 6, b = centred ? 13.5 : 0.0;
    auto y = [&](int x) { return b + 0.5 * (x - xbar); };
    expect_points(points("Curve_age.dat"), {{0, 2, y(2), 1, 10},
                                            {0, 3, y(3), 2, 13},
                                            {0, 4, y(4), 0, 0},
                                            {0, 5, y(5), 3, 15}});
    restart();
  }
}

// A range narrowed to 2.6 .. 4.4 puts records on the padded ends 2 and 5:
// both are written. Legendre: xs = -1 + 2 (x - 2.6) / 1.8, held at 1 above
// the maximum, not limited below the minimum; P0 = sqrt(1/2), P1 = sqrt(3/2) xs.
TEST_F(Curves, LegendreEndValuesWithRecords) {
  std::string par = test::kOnePar;
  par.replace(par.find(" COV age(1)\n"), 12, " COV age(-1,LEG)\n");
  set_up(par, test::kOneData);
  set_solutions({1.0, 2.0, 0, 0, 0});
  means.cv_min(1, 1) = 2.6;
  means.cv_max(1, 1) = 4.4;
  write_fixsolns();
  auto y = [](double xs) { return 13.5 + std::sqrt(0.5) + 2.0 * std::sqrt(1.5) * xs; };
  auto xs = [](int x) { return std::min(-1 + 2 * (x - 2.6) / 1.8, 1.0); };
  EXPECT_LT(xs(2), -1.6);
  expect_points(points("Curve_age.dat"), {{0, 2, y(xs(2)), 1, 10},
                                          {0, 3, y(xs(3)), 2, 13},
                                          {0, 4, y(xs(4)), 2, 14.5},
                                          {0, 5, y(1.0), 1, 16}});
}

// A covariable without a range cannot be scaled: a warning, an empty curve
// file, and the run goes on.
TEST_F(Curves, LegendreWithoutRange) {
  std::string par = test::kOnePar;
  par.replace(par.find(" COV age(1)\n"), 12, " COV age(-1,LEG)\n");
  set_up(par, test::kOneData);
  set_solutions({1.0, 2.0, 0, 0, 0});
  means.cv_max(1, 1) = means.cv_min(1, 1);
  write_fixsolns();
  EXPECT_EQ(read_file("Curve_age.dat"), "");
  EXPECT_NE(screen_text().find("no range of values to scale to [-1, 1]"), std::string::npos);
  EXPECT_NE(log_text().find(" ... no curve written to \"Curve_age.dat\""), std::string::npos);
  EXPECT_NE(read_file("FixSolutions.out").find("======== end of file"), std::string::npos);
}

// B-splines of every order sum to one: equal coefficients c give B + c at
// every distinct value.
TEST_F(Curves, BsplinesSumToOne) {
  run(" COV age(-3,BSPL)\n", {0.75, 0.75, 0.75, 0.75, 0, 0, 0});
  expect_points(points("Curve_age.dat"), {{0, 2, 14.25, 1, 10},
                                          {0, 3, 14.25, 2, 13},
                                          {0, 4, 14.25, 2, 14.5},
                                          {0, 5, 14.25, 1, 16}});
}

// User functions 1 and x: the curve is 13.5 + b1 + b2 x.
TEST_F(Curves, UserFunctions) {
  test::write_file(dir() / "age_USR2.baf", "1 2\n1 3\n1 4\n1 5\n");
  run(" COV age(2,USR)\n", {0.5, 2.0, 0, 0, 0});
  expect_points(points("Curve_age.dat"), {{0, 2, 18.0, 1, 10},
                                          {0, 3, 20.0, 2, 13},
                                          {0, 4, 22.0, 2, 14.5},
                                          {0, 5, 24.0, 1, 16}});
}

// A name with a directory separator stays in the working directory.
TEST_F(Curves, NameWithSlash) {
  std::string par = test::kOnePar;
  par.replace(par.find(" age\n"), 5, " a/g\n");
  par.replace(par.find(" COV age(1)\n"), 12, " COV a/g(1)\n");
  set_up(par, test::kOneData);
  set_solutions({0.5, 0, 0, 0});
  write_fixsolns();
  EXPECT_TRUE(std::filesystem::exists("Curve_a_g.dat"));
}

// Bases shared by two traits over the values of both: trait 1 has the
// values 1, 2 (y 10, 12), trait 2 has 3, 4 (y 20, 22). The rows of a user
// function follow the values of both traits (1 and x: 21 + b1 + b2 x for
// trait 2); a B-spline is listed at every value of both (equal coefficients:
// 11 + 1), without records outside the trait's own.
TEST_F(Curves, BasesSharedByTwoTraits) {
  const std::string par =
      "ANALYSIS MUV 2\nDATA data.dat\n TR1 trait\n TR1 y1\n TR1 x\n TR1 z\n"
      " TR2 trait\n TR2 y2\n TR2 x\n TR2 z\nEND\n"
      "MODEL\n COV x(2,USR)\n COV z(-3,BSPL)\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
      "VAR residual 2\n 1.0 0.1\n 1.0\n";
  test::write_file(dir() / "x_USR2.baf", "1 1\n1 2\n1 3\n1 4\n");
  set_up(par, "1 10 1 1\n1 12 2 2\n2 20 3 3\n2 22 4 4\n");
  std::vector<double> sol(12, 1.0);
  for (int t = 1; t <= 2; ++t) {
    sol[static_cast<size_t>(mudmap.cv_start(1, t))] = 0.5;
    sol[static_cast<size_t>(mudmap.cv_start(1, t) + 1)] = 2.0;
  }
  set_solutions(sol);
  write_fixsolns();
  expect_points(points("Curve_x_y2.dat"), {{0, 3, 27.5, 1, 20}, {0, 4, 29.5, 1, 22}});
  expect_points(points("Curve_z_y1.dat"),
                {{0, 1, 12, 1, 10}, {0, 2, 12, 1, 12}, {0, 3, 12, 0, 0}, {0, 4, 12, 0, 0}});
}

// Types without a curve leave an empty file.
TEST_F(Curves, TypeWithoutCurve) {
  set_up(test::kOnePar, test::kOneData);
  set_solutions({0.5, 0, 0, 0});
  mudmap.cv_type(1, 1) = "SPL";
  write_fixsolns();
  EXPECT_TRUE(std::filesystem::exists("Curve_age.dat"));
  EXPECT_EQ(read_file("Curve_age.dat"), "");
}

// age nested within herd: per level its own range (padded, every value
// written), records of that level only, its covariable and trait means.
// herd 1: ages 2, 3 (y 10, 12); herd 2: 3, 4, 5 (14, 20, 16); herd 5: 4 (9).
TEST_F(Curves, NestedPolynomialPerLevel) {
  run(" COV herd*age(1)\n", {1.0, 2.0, -1.0, 0, 0, 0});
  auto p = [](int code, int x, double ybar, double xbar, double b, int n, double m) {
    return Point{code, x, ybar + b * (x - xbar), n, m};
  };
  expect_points(points("Curve_herd*age.dat", true),
                {p(1, 1, 11, 2.5, 1, 0, 0), p(1, 2, 11, 2.5, 1, 1, 10), p(1, 3, 11, 2.5, 1, 1, 12),
                 p(1, 4, 11, 2.5, 1, 0, 0), p(2, 2, 50.0 / 3, 4, 2, 0, 0),
                 p(2, 3, 50.0 / 3, 4, 2, 1, 14), p(2, 4, 50.0 / 3, 4, 2, 1, 20),
                 p(2, 5, 50.0 / 3, 4, 2, 1, 16), p(2, 6, 50.0 / 3, 4, 2, 0, 0),
                 p(5, 3, 9, 4, -1, 0, 0), p(5, 4, 9, 4, -1, 1, 9), p(5, 5, 9, 4, -1, 0, 0)});
  // the coefficients level by level in the solutions file
  EXPECT_NE(read_file("FixSolutions.out").find("  1  herd*age(1)                  3         1    -1.00000    \n"),
            std::string::npos);
}

// A level of the nesting effect without records of the covariable (its
// range still at the start values) has no curve lines.
TEST_F(Curves, NestedLevelWithoutRecords) {
  std::string par = test::kOnePar;
  par.replace(par.find(" COV age(1)\n"), 12, " COV herd*age(1)\n");
  set_up(par, test::kOneData);
  set_solutions({1.0, 2.0, -1.0, 0, 0, 0});
  covmeans.cnest_nrec(3, 1, 1) = 0;
  covmeans.cnest_xmin(3, 1, 1) = 1e22;
  covmeans.cnest_xmax(3, 1, 1) = -1e22;
  write_fixsolns();
  const std::vector<Point> p = points("Curve_herd*age.dat", true);
  ASSERT_EQ(p.size(), 9u);
  EXPECT_EQ(p.back().code, 2);
}

// A nested covariable of another type: its description per level instead.
TEST_F(Curves, NestedOtherType) {
  run(" COV herd*age(1,LEG)\n", {1.0, 2.0, -1.0, 0, 0, 0});
  const std::string c = read_file("Curve_herd*age.dat");
  EXPECT_NE(c.find("Nested curve no. =    2  Code         2         2         6\n"
                   " Basis function     =LEG\n"
                   " Mean covariable    =   4.0000000000000000     \n"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find(" Regression coeff.s =   2.0000000000000000     \n"
                   "  Writing out of curve for nested covariable disabled\n"),
            std::string::npos)
      << c;
}

// Names: the covariable (and trait, with several traits) in full, however
// long; a name taken by the curve of another trait's covariable ("c" of
// "a_weaning_weight", "c_a" of "weaning_weight") gets a number, with a note.
TEST_F(Curves, FileNamesInFullAndNeverShared) {
  const std::string par =
      "ANALYSIS MUV 2\nDATA data.dat\n"
      " TR1 trait\n TR1 a_weaning_weight\n TR1 c\n TR1 birthweight_of_da\n"
      " TR2 trait\n TR2 weaning_weight\n TR2 c_a\n TR2 birthweight_of_da\nEND\n"
      "MODEL\n COV c(1) 1\n COV c_a(1) 2\n COV birthweight_of_da(1)\n"
      " TR a_weaning_weight 1 -9\n TR weaning_weight 2 -9\nEND\n"
      "VAR residual 2\n 1.0 0.1\n 1.0\n";
  set_up(par, "1 10 1 4\n1 12 2 5\n2 20 3 6\n2 22 4 8\n");
  set_solutions(std::vector<double>(4, 1.0));
  write_fixsolns();
  for (const char* f :
       {"Curve_c_a_weaning_weight.dat", "Curve_c_a_weaning_weight-2.dat",
        "Curve_birthweight_of_da_a_weaning_weight.dat", "Curve_birthweight_of_da_weaning_weight.dat"})
    EXPECT_TRUE(std::filesystem::exists(f)) << f;
  // trait 2: c_a 3 and 4 (y 20, 22)
  expect_points(points("Curve_c_a_weaning_weight-2.dat"), {{0, 3, 20.5, 1, 20}, {0, 4, 21.5, 1, 22}});
  expect_points(points("Curve_c_a_weaning_weight.dat"), {{0, 1, 10.5, 1, 10}, {0, 2, 11.5, 1, 12}});
  EXPECT_NE(log_text().find(" Curve of covariable \"c_a(1)\" of trait \"weaning_weight\" written to "
                            "\"Curve_c_a_weaning_weight-2.dat\""),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace tvn
