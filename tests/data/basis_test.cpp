// Normalised Legendre polynomials and the random-regression basis functions:
// known coefficients and rows, shared basis sets, basis files written and
// read back, eigenvector bases, and the bases that cannot be formed.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "data/scan.h"
#include "support/cases.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

// Fills the global model, level and option tables by hand, runs setup_legendre() or phimatrix() on
// them, and checks the coefficients, basis values, messages and .baf files that come out. A test
// calls control() first, since it allocates mrrfit and the level codes, then rr(), which raises
// mrrfit for the effects it lists, and then phimatrix(). On return model.kkmeta no longer holds
// the control variable of an effect but the number of its basis set, which is the third index of
// phimat.phi. Stops are recognised by their message text, and files are looked up in the directory
// of the test.
class BasisTest : public TvnTest {
 protected:
  // One control variable "age" with the given codes; effects are added by rr().
  void control(const std::vector<int32_t>& codes, const std::string& name = "age") {
    numbers.mmeta = 1;
    model.rrcontrol.alloc(1);
    model.rrcontrol(1) = name;
    levels.mm_nlev.alloc(1);
    levels.mm_nlev(1) = static_cast<int32_t>(codes.size());
    // An empty list of codes still gives one row, so mm_codes is allocated with a usable extent.
    levels.mm_maxlev = std::max<int32_t>(static_cast<int32_t>(codes.size()), 1);
    levels.mm_codes.alloc(levels.mm_maxlev, 1);
    for (size_t i = 0; i < codes.size(); ++i) levels.mm_codes(static_cast<int64_t>(i) + 1, 1) = codes[i];
    model.mrrfit.alloc(1);
    // No effects exist until rr() sets the count.
    numbers.krand = 0;
  }
  struct Eff {
    // c is the number of the control variable, or 0 for an effect without one; nfit is the number
    // of functions the effect itself asks for.
    int32_t c, type, degree, nfit;
    const char* name;
  };
  void rr(const std::vector<Eff>& effs) {
    const int32_t kr = static_cast<int32_t>(effs.size());
    numbers.krand = kr;
    // These three arrays run from 0 to kr, while rrtype and rrdegree start at 1; the loop below
    // fills entries 1 to kr in all of them and leaves entry 0 as allocated.
    model.kkmeta.alloc_b(Bounds{0, kr});
    model.rrtype.alloc(kr);
    model.rrdegree.alloc(kr);
    model.kkfit.alloc_b(Bounds{0, kr});
    model.krandom.alloc_b(Bounds{0, kr});
    for (int32_t k = 1; k <= kr; ++k) {
      const Eff& e = effs[static_cast<size_t>(k - 1)];
      model.kkmeta(k) = e.c;
      model.rrtype(k) = e.type;
      model.rrdegree(k) = e.degree;
      model.kkfit(k) = e.nfit;
      model.krandom(k) = e.name;
      // mrrfit keeps the largest nfit among the effects on one control variable: nfit of 3, 5 and
      // 2 on "age" give 5. An effect with c = 0 has no entry to raise.
      if (e.c > 0) model.mrrfit(e.c) = std::max(model.mrrfit(e.c), e.nfit);
    }
  }
  // l is the level, i the function and j the basis set, all counted from 1.
  double phi(int l, int i, int j = 1) const { return phimat.phi(l, i, j); }
  // The newline that ends the last line adds no empty element, so the size can be compared
  // directly with the number of levels.
  std::vector<std::string> lines(const std::string& f) const {
    std::vector<std::string> v;
    std::istringstream s(read_file(dir() / f));
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
  }
};

// ------------------------------------------------------------ Legendre table

TEST_F(BasisTest, LegendreCoefficientsUpToOrderFour) {
  // The argument is the number of polynomials, so 5 gives orders 0 to 4.
  setup_legendre(5);
  const auto& c = legpolynomials.leg_coeffs;
  EXPECT_EQ(legpolynomials.kleg_max, 5);
  // Each row is the ordinary Legendre polynomial times sqrt(n + 1/2). For order 2, (3x^2 - 1)/2
  // times sqrt(2.5) = 1.5811388 gives -0.7905694 and 2.3717082.
  const double want[5][5] = {{0.7071068, 0, 0, 0, 0},
                             {0, 1.2247449, 0, 0, 0},
                             {-0.7905694, 0, 2.3717082, 0, 0},
                             {0, -2.8062430, 0, 4.6770717, 0},
                             {0.7954951, 0, -7.9549513, 0, 9.2807765}};
  for (int o = 0; o < 5; ++o)
    for (int r = 0; r < 5; ++r) {
      // The table has the power as its row and the order as its column, the reverse of want, and
      // both are shifted by one.
      EXPECT_NEAR(c(r + 1, o + 1), want[o][r], 5e-8) << "order " << o << " power " << r;
      // The flags must mark exactly the nonzero coefficients, that is, the powers with the same
      // parity as the order.
      EXPECT_EQ(bool(legpolynomials.lleg_not0(r + 1, o + 1)), want[o][r] != 0.0);
    }
}

// The table must follow the latest call whether it grows, shrinks or becomes empty; nothing of a
// larger earlier table may remain in its extents.
TEST_F(BasisTest, LegendreTableSizesAndRebuild) {
  setup_legendre(1);
  EXPECT_NEAR(legpolynomials.leg_coeffs(1, 1), 0.7071068, 1e-7);
  setup_legendre(0);
  EXPECT_EQ(legpolynomials.kleg_max, 0);
  EXPECT_EQ(legpolynomials.leg_coeffs.size(), 0);
  setup_legendre(5);
  setup_legendre(3);
  EXPECT_EQ(legpolynomials.kleg_max, 3);
  EXPECT_EQ(legpolynomials.leg_coeffs.extent(1), 3);
  EXPECT_EQ(legpolynomials.avec.extent(1), 3);
  // Column 3 is order 2, which has no linear term.
  EXPECT_FALSE(legpolynomials.lleg_not0(2, 3));
}

// Unit norm on [-1, 1] and value sqrt(n + 1/2) at x = 1 for every order,
// also at orders where factorials would overflow.
TEST_F(BasisTest, LegendreNormAndValueAtOneAtHighOrders) {
  const int k = 40;
  setup_legendre(k);
  const auto& c = legpolynomials.leg_coeffs;
  for (int col = 1; col <= k; ++col) {
    double at1 = 0;
    // At x = 1 every power is 1, so the plain sum of a column is the value of the polynomial
    // there.
    for (int r = 1; r <= col; ++r) at1 += c(r, col);
    if (col <= 20) {  // the power form loses digits to cancellation beyond
      // Column col holds order col - 1, so sqrt(n + 1/2) becomes sqrt(col - 0.5).
      EXPECT_NEAR(at1 / std::sqrt(col - 0.5), 1.0, 1e-9) << "order " << col - 1;
    }
    // The norm is summed from integrals of x^(r+s-2) over [-1, 1], which are 2/(r+s-1) when r+s is
    // even and 0 otherwise. For order 0 this is 0.5 * 2 = 1. The double sum also cancels heavily,
    // hence the low bound on col.
    if (col <= 12) {
      double norm = 0;
      for (int r = 1; r <= col; ++r)
        for (int s = 1; s <= col; ++s)
          if ((r + s) % 2 == 0) norm += c(r, col) * c(s, col) * 2.0 / (r + s - 1);
      EXPECT_NEAR(norm, 1.0, 1e-9) << "order " << col - 1;
    }
  }
  // The closed forms for these orders contain 398!, while a double holds factorials only up to
  // 170!. The reference values are therefore formed from logarithms, with lgamma(399) standing for
  // ln 398!.
  setup_legendre(200);
  for (int r = 1; r <= 200; ++r)
    ASSERT_TRUE(std::isfinite(legpolynomials.leg_coeffs(r, 200))) << r;
  // leading coefficient of order 199: sqrt(199.5) binom(398, 199) / 2^199
  const double lead = std::exp(0.5 * std::log(199.5) + std::lgamma(399.0) - 2 * std::lgamma(200.0) -
                               199 * std::log(2.0));
  // The coefficient has about sixty digits before the decimal point, so only a ratio gives a
  // meaningful tolerance.
  EXPECT_NEAR(legpolynomials.leg_coeffs(200, 200) / lead, 1.0, 1e-10);
  // constant term of order 198: -sqrt(198.5) binom(198, 99) / 2^198 (sign (-1)^99)
  const double c0 = std::exp(0.5 * std::log(198.5) + std::lgamma(199.0) - 2 * std::lgamma(100.0) -
                             198 * std::log(2.0));
  EXPECT_NEAR(legpolynomials.leg_coeffs(1, 199) / -c0, 1.0, 1e-10);
}

// ------------------------------------------------------------ basis values

TEST_F(BasisTest, LegendreBasisAtScaledCodes) {
  // The range 10 to 50 is mapped linearly onto [-1, 1], so the five levels lie at -1, -0.5, 0, 0.5
  // and 1.
  control({10, 20, 30, 40, 50});
  rr({{1, 1, 0, 4, "animal"}});
  options.legendre = true;
  phimatrix();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NEAR(phi(5, i), std::sqrt(i - 0.5), 1e-12);                         // x = 1
    // Function i has order i - 1, and odd orders change sign at x = -1, so odd i is positive and
    // even i negative.
    EXPECT_NEAR(phi(1, i), (i % 2 ? 1 : -1) * std::sqrt(i - 0.5), 1e-12);      // x = -1
  }
  // Level 2 is x = -0.5, and the linear function is just its coefficient times x.
  EXPECT_NEAR(phi(2, 2), 1.2247449 * -0.5, 1e-7);
  // At x = 0 only the constant term of order 2 is left.
  EXPECT_NEAR(phi(3, 3), -0.7905694, 1e-7);  // x = 0
  const auto f = lines("age_LEG4.baf");
  ASSERT_EQ(f.size(), 5u);
  // A line holds the functions in fields of 14 characters with six decimals, followed by the raw
  // code in a field of 10.
  EXPECT_EQ(f[4], "      0.707107      1.224745      1.581139      1.870829        50");
  EXPECT_EQ(model.kkmeta(1), 1);
}

TEST_F(BasisTest, PowersKeepTheRawCodes) {
  control({100, 200});
  rr({{1, 0, 0, 2, "a"}});
  // The basis is sized by the control variable and not by the effect: the effect asks for two
  // functions, yet three are formed and the file is named POL3.
  model.mrrfit(1) = 3;  // another effect on age has three coefficients
  phimatrix();
  EXPECT_EQ(phi(1, 1), 1.0);
  EXPECT_EQ(phi(1, 2), 100.0);
  // Function i is the code to the power i - 1, unscaled: 100^2 = 10000.
  EXPECT_EQ(phi(1, 3), 10000.0);
  EXPECT_EQ(phi(2, 3), 40000.0);
  EXPECT_EQ(lines("age_POL3.baf")[1], "      1.000000    200.000000  40000.000000       200");
}

TEST_F(BasisTest, PowersOverflowTheFieldInTheFileOnly) {
  control({10000, 20000, 30000});
  rr({{1, 0, 0, 3, "a"}});
  phimatrix();
  EXPECT_EQ(phi(3, 3), 9e8);
  // 900000000.000000 needs 16 characters and the field has 14, so the file gets asterisks while
  // phi keeps the full value.
  EXPECT_EQ(lines("age_POL3.baf")[2], "      1.000000  30000.000000**************     30000");
}

TEST_F(BasisTest, BsplineRowsOfDegreesTwoAndThree) {
  control({10, 20, 30, 40, 50});
  // Five functions of degree 2 span 5 - 2 = 3 intervals, each 40/3 = 13.3333 wide on the range 10
  // to 50.
  rr({{1, 2, 2, 5, "a"}});
  phimatrix();
  // Codes 10 and 50 fall on knots, where two quadratic splines share the weight equally; code 30
  // is the middle of the centre interval, which gives 0.125, 0.75 and 0.125.
  const double want[3][5] = {{0.5, 0.5, 0, 0, 0}, {0, 0.125, 0.75, 0.125, 0}, {0, 0, 0, 0.5, 0.5}};
  const int lev[3] = {1, 3, 5};
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(phi(lev[r], i + 1), want[r][i], 1e-12) << r << i;
  // B-splines add up to 1 at any point of the range, the end points included.
  for (int l = 1; l <= 5; ++l) {
    double s = 0;
    for (int i = 1; i <= 5; ++i) s += phi(l, i);
    EXPECT_NEAR(s, 1.0, 1e-12) << l;
  }
  EXPECT_NE(screen_text().find("RR bspknots: "), std::string::npos);
  // The first knot lies two intervals below the range: 10 - 2 * 13.3333 = -16.6667.
  EXPECT_NE(screen_text().find("-16.6667"), std::string::npos);
  EXPECT_EQ(lines("age_BSPQ5.baf").size(), 5u);
}

// Degrees 0 to 3, and the file each writes (degree 2 unchecked).
class BsplineRows : public CaseTest<BasisTest, std::pair<int, const char*>> {};

TEST_P(BsplineRows, SumToOneForEveryDegree) {
  const auto& [d, file] = GetParam();
  // With four functions, degree d leaves 4 - d intervals: four for degree 0, down to a single one
  // for degree 3.
  control({1, 2, 3, 4, 5, 6});
  rr({{1, 2, d, 4, "a"}});
  phimatrix();
  for (int l = 1; l <= 6; ++l) {
    double s = 0;
    for (int i = 1; i <= 4; ++i) s += phi(l, i);
    EXPECT_NEAR(s, 1.0, 1e-12) << "degree " << d << " level " << l;
  }
  // For the cubic case code 1 is the lower knot of the only interval, where the uniform cubic
  // weights are 1/6, 2/3, 1/6 and 0.
  if (d == 3) {
    EXPECT_NEAR(phi(1, 1), 1.0 / 6, 1e-12);
    EXPECT_NEAR(phi(1, 2), 2.0 / 3, 1e-12);
    EXPECT_NEAR(phi(1, 3), 1.0 / 6, 1e-12);
    EXPECT_NEAR(phi(1, 4), 0.0, 1e-12);
  }
  if (d == 0) {
    EXPECT_EQ(phi(6, 4), 1.0);  // the top code closes the last interval
  }
  // A null file name means that only the values are checked.
  if (file) {
    EXPECT_EQ(lines(file).size(), 6u);
  }
}

INSTANTIATE_TEST_SUITE_P(Basis, BsplineRows,
                         ::testing::Values(std::pair<int, const char*>{0, "age_BSP04.baf"},
                                           std::pair<int, const char*>{1, "age_BSPL4.baf"},
                                           std::pair<int, const char*>{2, nullptr},
                                           std::pair<int, const char*>{3, "age_BSPC4.baf"}),
                         named_by([](const std::pair<int, const char*>& c) {
                           return "degree" + std::to_string(c.first);
                         }));

TEST_F(BasisTest, SetsSharedByControlVariableTypeAndDegree) {
  control({1, 2, 3, 4, 5, 6});
  // All effects on "age" share mrrfit = 5, so the first two need the same powers and use one set
  // although they ask for 3 and 5 functions. A different type opens a new set, and the effect
  // without a control variable gets none.
  rr({{1, 0, 0, 3, "a"}, {1, 0, 0, 5, "b"}, {1, 1, 0, 2, "c"}, {0, 0, 0, 1, "d"}, {1, 8, 0, 2, "e"}});
  options.legendre = true;
  phimatrix();
  EXPECT_EQ(phimat.nphi, 3);
  EXPECT_EQ(model.kkmeta(1), 1);
  EXPECT_EQ(model.kkmeta(2), 1);
  EXPECT_EQ(model.kkmeta(3), 2);
  // 0 stays 0: without a control variable there is no basis set to point to.
  EXPECT_EQ(model.kkmeta(4), 0);
  EXPECT_EQ(model.kkmeta(5), 3);
  EXPECT_EQ(phimat.kkphi(4, 2), 3);
  EXPECT_EQ(phimat.phi.extent(2), 5);
  // The fifth power function at code 6 is 6^4 = 1296.
  EXPECT_EQ(phi(6, 5, 1), 1296.0);
  EXPECT_EQ(phi(4, 5, 3), 1.0);
  EXPECT_TRUE(bool(phimat.llphi(4, 5, 3)));
  // both names: a Legendre basis of five functions, no file for "ONE"
  EXPECT_EQ(lines("age_POL5.baf").size(), 6u);
  EXPECT_EQ(lines("age_LEG5.baf").size(), 6u);
}

TEST_F(BasisTest, IdentityAndLevelsBeyondTheVariable) {
  // two control variables: levels of the shorter one stay 0 beyond its own
  numbers.mmeta = 2;
  // The tables are filled here directly because control() handles a single variable; rr() still
  // needs mrrfit allocated for both.
  model.rrcontrol.alloc(2);
  model.rrcontrol(1) = "age";
  model.rrcontrol(2) = "dim";
  levels.mm_nlev.alloc(2);
  levels.mm_nlev(1) = 3;
  levels.mm_nlev(2) = 2;
  levels.mm_codes.alloc(3, 2);
  // "dim" gets a code at level 3 although it has only two levels, so the zero expected there shows
  // that mm_nlev ends the fill, not a missing code.
  for (int l = 1; l <= 3; ++l) levels.mm_codes(l, 1) = 10 * l, levels.mm_codes(l, 2) = l;
  model.mrrfit.alloc(2);
  rr({{1, -1, 0, 3, "a"}, {2, 0, 0, 2, "b"}});
  phimatrix();
  for (int l = 1; l <= 3; ++l)
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(phi(l, i, 1), l == i ? 1.0 : 0.0);
  // The first power function is 1 at any code, so a 0 here can only mean that the level was left
  // out.
  EXPECT_EQ(phi(3, 1, 2), 0.0);
  EXPECT_FALSE(bool(phimat.llphi(3, 1, 2)));
  EXPECT_TRUE(bool(phimat.llphi(2, 1, 2)));
}

TEST_F(BasisTest, FileNamesOfSuccessiveSets) {
  control({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // The number of functions enters the file name without padding, so one and two digits are both
  // tried.
  rr({{1, 2, 3, 12, "a"}});
  phimatrix();
  EXPECT_EQ(lines("age_BSPC12.baf").size(), 12u);
  restart();  // the second set in the same directory
  control({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  rr({{1, 0, 0, 5, "a"}});
  phimatrix();
  EXPECT_EQ(lines("age_POL5.baf").size(), 12u);
}

// ------------------------------------------------------------ user-defined bases

TEST_F(BasisTest, UserBasisReadsAWrittenFileBack) {
  control({10, 20, 30, 40, 50});
  rr({{1, 1, 0, 3, "a"}});
  options.legendre = true;
  phimatrix();
  // Kept in a separate array because the second phimatrix() fills phimat.phi again.
  const Array<double, 3> leg = phimat.phi;
  // Type 9 looks for its input under the USR name. The written lines also carry the code after the
  // three functions, and the reader has to drop it.
  std::filesystem::rename(dir() / "age_LEG3.baf", dir() / "age_USR3.baf");
  restart();  // a second run reads the file of the first
  control({10, 20, 30, 40, 50});
  rr({{1, 9, 0, 3, "a"}});
  phimatrix();
  // The file keeps six decimals, so rounding moves a value by up to half a unit of the last one,
  // 5e-7.
  for (int l = 1; l <= 5; ++l)
    for (int i = 1; i <= 3; ++i) EXPECT_NEAR(phi(l, i), leg(l, i, 1), 5e-7);
}

TEST_F(BasisTest, UserBasisOverSeveralLinesAndWithCommas) {
  control({1, 2});
  rr({{1, 9, 0, 3, "a"}});
  // Each level takes three values, continuing over line ends and blank lines, and then drops the
  // rest of its line. Level 1 gets 1.5, 2 and 3 from three lines, level 2 gets 4, 5 and 6, and the
  // last line is never needed.
  write_file(dir() / "age_USR3.baf", "1.5, 2\n\n3 extra\n4 5 6 7\nignored line\n");
  phimatrix();
  EXPECT_EQ(phi(1, 1), 1.5);
  EXPECT_EQ(phi(1, 3), 3.0);
  EXPECT_EQ(phi(2, 1), 4.0);
  EXPECT_EQ(phi(2, 3), 6.0);
  EXPECT_FALSE(std::filesystem::exists(dir() / "age_USR3.baf.tmp"));
}

struct UserBasisCase {
  const char* file;  // nullptr: no file
  // The first text is the one the stop is checked for; all of them must be on the screen.
  std::vector<const char*> want;
};

// Three levels with two functions each are expected. The line in the message counts levels: a file
// that ends after two rows fails at 3 and echoes the values of row 2, and the empty place between
// two commas makes row 2 fail.
const std::vector<UserBasisCase> kUserBasisCases = {
    {nullptr,
     {"Error opening file with user-defined basis function", " ... check file : \"age_USR2.baf\""}},
    {"x 1\n",
     {"Error reading user-defined basis function", "  ... check file : \"age_USR2.baf\"",
      "  ... error occured at line           1"}},
    {"1 2\n3 4\n",
     {"  ... error occured at line           3",
      "  values read for line           2 :   3.0000000000000000        4.0000000000000000"}},
    {"1 2\n3 , , 4\n5 6\n", {"  ... error occured at line           2"}},
};

using UserBasisError = CaseTest<BasisTest, UserBasisCase>;

TEST_P(UserBasisError, Stops) {
  const UserBasisCase& c = GetParam();
  if (c.file) write_file(dir() / "age_USR2.baf", c.file);
  control({1, 2, 3});
  rr({{1, 9, 0, 2, "a"}});
  EXPECT_STOP(phimatrix(), c.want[0]);
  for (const char* w : c.want) EXPECT_NE(screen_text().find(w), std::string::npos) << w << screen_text();
}

INSTANTIATE_TEST_SUITE_P(Basis, UserBasisError, ::testing::ValuesIn(kUserBasisCases),
                         named_by([](const UserBasisCase& c) { return std::string(c.file ? c.file : "no file"); }));

// ------------------------------------------------------------ eigenvector bases

class EigBasisTest : public BasisTest {
 protected:
  // The covariance file is left to each test; its name is built from the number of levels and the
  // effect name, here RRCovMatrix3animal.dat.
  void SetUp() override {
    BasisTest::SetUp();
    control({1, 2, 3});
    rr({{1, 4, 1, 2, "animal"}});
  }
  // The upper triangle row by row, in the order of the file: 4 2 0, then 3 1, then 2.
  static constexpr double cov[6] = {4, 2, 0, 3, 1, 2};
  // Takes indices from 1 in either order and returns the element of the symmetric matrix, so
  // full(3, 2) and full(2, 3) both give cov[4] = 1.
  double full(int i, int j) const {
    if (i > j) std::swap(i, j);
    static const int pos[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    return cov[pos[i - 1][j - 1]];
  }
};

TEST_F(EigBasisTest, LeadingEigenvectorsOfTheCovarianceMatrix) {
  // The six values may be spread over lines and separated by commas, and text after the sixth is
  // ignored.
  write_file(dir() / "RRCovMatrix3animal.dat", "4 2 0\n3, 1\n2 trailing\n");
  phimatrix();
  EXPECT_NE(screen_text().find("RRCovMatrix3animal.dat"), std::string::npos);
  double lam[2];
  // For a vector of length 1, v'Av is its eigenvalue. The checks use only products that keep their
  // value when v changes sign, so either sign of an eigenvector passes.
  for (int i = 1; i <= 2; ++i) {
    double len = 0, rq = 0;
    for (int l = 1; l <= 3; ++l) {
      len += phi(l, i) * phi(l, i);
      for (int m = 1; m <= 3; ++m) rq += phi(l, i) * full(l, m) * phi(m, i);
    }
    EXPECT_NEAR(len, 1.0, 1e-10);
    lam[i - 1] = rq;
    // A v = lambda v
    for (int l = 1; l <= 3; ++l) {
      double av = 0;
      for (int m = 1; m <= 3; ++m) av += full(l, m) * phi(m, i);
      EXPECT_NEAR(av, rq * phi(l, i), 1e-8);
    }
  }
  // roots of det(A - x I) = (4 - x)(x^2 - 5x + 5) - 4(2 - x); the third is 9 - both
  auto charpol = [](double x) { return (4 - x) * (x * x - 5 * x + 5) - 4 * (2 - x); };
  EXPECT_NEAR(charpol(lam[0]), 0.0, 1e-8);
  EXPECT_NEAR(charpol(lam[1]), 0.0, 1e-8);
  // The trace 4 + 3 + 2 = 9 gives the third eigenvalue, so these two comparisons prove that the
  // largest two were taken, in descending order.
  EXPECT_GT(lam[0], lam[1]);
  EXPECT_GT(lam[1], 9 - lam[0] - lam[1]);
  EXPECT_EQ(lines("age_EIG2.baf").size(), 3u);
}

TEST_F(EigBasisTest, CorrelationVariantScalesBySdev) {
  // Degree selects the variant of the eigenvector basis: 1 uses the covariance matrix as read, 2
  // the correlation matrix derived from it.
  model.rrdegree(1) = 2;
  write_file(dir() / "RRCovMatrix3animal.dat", "4 2 0 3 1 2\n");
  phimatrix();
  // v_i / sd is an eigenvector of the correlation matrix R
  for (int i = 1; i <= 2; ++i) {
    double u[3], len = 0;
    // Dividing by the standard deviation undoes the scaling of the basis, and what remains must
    // have length 1.
    for (int l = 1; l <= 3; ++l) u[l - 1] = phi(l, i) / std::sqrt(full(l, l)), len += u[l - 1] * u[l - 1];
    EXPECT_NEAR(len, 1.0, 1e-10);
    double rq = 0, ru[3] = {0, 0, 0};
    for (int l = 1; l <= 3; ++l)
      for (int m = 1; m <= 3; ++m) {
        const double r = full(l, m) / std::sqrt(full(l, l) * full(m, m));
        ru[l - 1] += r * u[m - 1];
      }
    for (int l = 0; l < 3; ++l) rq += u[l] * ru[l];
    for (int l = 0; l < 3; ++l) EXPECT_NEAR(ru[l], rq * u[l], 1e-8);
  }
}

TEST_F(EigBasisTest, Stops) {
  struct Case {
    int32_t degree, kkfit, mrrfit;
    const char* file;
    const char* want;
  };
  // kkfit and mrrfit must agree, and three levels yield no more than three eigenvectors. In the
  // last case the fourth value, the variance of variable 2, is 0, which cannot scale a
  // correlation.
  const std::vector<Case> cases = {
      {1, 2, 2, nullptr, "Error opening file with covariance matrix among levels"},
      {1, 2, 2, "4 2 0 3 1\n", " ... values needed =                    6  values read =                    5"},
      {1, 2, 2, "4 2 x 3 1 2\n", "Error reading covariance matrix among levels"},
      {1, 3, 2, "4 2 0 3 1 2\n", "PHIMATRIX: EIG - mismatch in order ?"},
      {1, 4, 4, "4 2 0 3 1 2\n", "more than the           3 eigenvectors"},
      {3, 2, 2, "4 2 0 3 1 2\n", "PHIMATRIX - Eig Cholesky form"},
      {7, 2, 2, "4 2 0 3 1 2\n", "invalid type RR EIG           7"},
      {2, 2, 2, "4 2 0 0 1 2\n", "Invalid variance for variable           2"},
  };
  for (const Case& c : cases) {
    // Screen and file are cleared so that no case can pass on what an earlier one left behind.
    clear_screen();
    std::filesystem::remove(dir() / "RRCovMatrix3animal.dat");
    if (c.file) write_file(dir() / "RRCovMatrix3animal.dat", c.file);
    // phimatrix() replaces kkmeta by a set number, so the control variable is entered again before
    // each run.
    model.kkmeta(1) = 1;
    model.rrdegree(1) = c.degree;
    model.kkfit(1) = c.kkfit;
    model.mrrfit(1) = c.mrrfit;
    EXPECT_STOP(phimatrix(), c.want);
  }
  clear_screen();
  model.kkmeta(1) = 1;
  model.rrdegree(1) = 1;
  model.kkfit(1) = model.mrrfit(1) = 2;
  // The effect name becomes part of a file name, where a slash would point into another directory.
  model.krandom(1) = "an/imal";
  EXPECT_STOP(phimatrix(), "Name of random effect must not contain \"/\" : \"an/imal\"");
}

TEST_F(BasisTest, EigFileNameDigits) {
  std::vector<int32_t> codes;
  for (int i = 1; i <= 10; ++i) codes.push_back(i);
  control(codes);
  rr({{1, 4, 1, 1, "ani"}});
  // No file is written here, so the stop itself shows the name that was built, with the level
  // count in two digits.
  EXPECT_STOP(phimatrix(), "RRCovMatrix10ani.dat");
}

TEST_F(BasisTest, EigLevelLimit) {
  std::vector<int32_t> codes(1000);
  for (int i = 0; i < 1000; ++i) codes[static_cast<size_t>(i)] = i;
  control(codes);
  rr({{1, 4, 1, 1, "ani"}});
  EXPECT_STOP(phimatrix(), "too many levels for EIG RR parameterisation        1000");
  // The level count is refused before any covariance file is mentioned.
  EXPECT_EQ(screen_text().find("RRCovMatrix"), std::string::npos);
}

// ------------------------------------------------------------ bases that cannot be formed

struct FormCase {
  std::vector<int32_t> codes;
  int32_t type, degree, nfit;
  const char* name;
  const char* want;
  const char* absent = nullptr;  // a file not written
};

// A single code has no range to scale or to divide into intervals. Two splines of degree 2 would
// leave 2 - 2 = 0 intervals. An identity basis needs one function per level, and here there are 3
// for 4. Type 5 is no known basis. The control variable name starts the .baf name, so a slash in
// it could place the file outside the directory.
const std::vector<FormCase> kFormCases = {
    {{5}, 1, 0, 1, "age", "LEG needs at least 2 distinct values of the control variable"},
    {{5}, 2, 1, 2, "age", "BSP needs at least 2 distinct values"},
    {{1, 2, 3}, 2, 2, 2, "age", "B-splines of degree           2 need more than           2 functions"},
    {{1, 2, 3, 4}, -1, 0, 3, "age", "phi mat: identity           3           1           4"},
    {{1, 2, 3}, 5, 0, 3, "age", "error phi"},
    {{1, 2, 3}, 0, 0, 2, "../age", "Name of control variable must not contain \"/\" : \"../age\"",
     "../age_POL2.baf"},
};

using UnformedBasis = CaseTest<BasisTest, FormCase>;

TEST_P(UnformedBasis, Stops) {
  const FormCase& c = GetParam();
  options.legendre = true;
  control(c.codes, c.name);
  rr({{1, c.type, c.degree, c.nfit, "a"}});
  EXPECT_STOP(phimatrix(), c.want);
  if (c.absent) {
    // The path leads to the parent directory, so this shows that the stop came before the file was
    // written there.
    EXPECT_FALSE(std::filesystem::exists(dir() / c.absent));
  }
}

INSTANTIATE_TEST_SUITE_P(Basis, UnformedBasis, ::testing::ValuesIn(kFormCases),
                         named_by([](const FormCase& c) { return std::string(c.want); }));

}  // namespace
}  // namespace tvn::test
