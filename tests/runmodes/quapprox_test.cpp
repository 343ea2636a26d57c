// The quadratic approximation of log L: the parabolas of hand-computed
// cases, the choice of the triplet, the refusals, and the copies of the
// parameter file and of "HinvOverride" with the new value.
#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/pedigreelist.h"
#include "common/socialeffects.h"
#include "runmodes/quapprox.h"
#include "runmodes_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

struct ParabolaCase {
  const char* label;
  double x[3], f[3];
  double vertex, se;
};
class Parabola : public ::testing::TestWithParam<ParabolaCase> {};

TEST_P(Parabola, VertexAndStandardError) {
  const ParabolaCase& c = GetParam();
  bool fail = true;
  EXPECT_NEAR(quapprox(c.x, c.f, fail), c.vertex, 1e-12);
  EXPECT_FALSE(fail);
  EXPECT_NEAR(quapprse(c.x, c.f), c.se, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Parabola,
    ::testing::Values(ParabolaCase{"symmetric", {0.2, 0.4, 0.6}, {-100, -99, -100}, 0.4, 1 / std::sqrt(50.0)},
                      ParabolaCase{"skewed", {0.2, 0.4, 0.6}, {-100, -99, -99.2}, 0.7 / 1.5, 1 / std::sqrt(30.0)},
                      // f = -50 (x - 0.4)^2 at 0.1, 0.3 and 0.8
                      ParabolaCase{"known curvature", {0.1, 0.3, 0.8}, {-4.5, -0.5, -8.0}, 0.4, 0.1}),
    tvn::test::named_by([](const ParabolaCase& c) { return c.label; }));

// The factors of the known-curvature case moved and scaled, x -> k x + m,
// and its log likelihoods moved by l: the vertex moves with the factors,
// k 0.4 + m, and the standard error is k 0.1, to rounding of the factors,
// however large or small k, m and l are (no square of a factor is formed).
TEST(ParabolaScale, VertexAndErrorFollowTheFactorsWhateverTheirScale) {
  const struct {
    double k, m, l;
  } cases[] = {{1, 0, 0}, {1e200, 0, 0}, {1e-200, 0, 0}, {-1e150, 0, 0}, {1, 1e8, 0}, {1e3, -1e12, 0},
               {1e100, 1e110, 0}, {1, 0, -1e12}, {1e-5, 0.25, 1e9}, {2e307, 0, 0}, {1e307, 1.6e308, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " m " << c.m << " l " << c.l);
    double x[3] = {0.1, 0.3, 0.8}, f[3] = {-4.5, -0.5, -8.0};
    for (int i = 0; i < 3; ++i) {
      x[i] = c.k * x[i] + c.m;
      f[i] += c.l;
    }
    // the points in ascending order of the factor, as the run takes them
    if (x[0] > x[2]) {
      std::swap(x[0], x[2]);
      std::swap(f[0], f[2]);
    }
    bool fail = true;
    const double v = quapprox(x, f, fail), se = quapprse(x, f);
    ASSERT_FALSE(fail);
    const double want = c.k * 0.4 + c.m;
    // the factors carry rounding of their size; log L of its own
    const double tol = 1e-12 * (std::abs(c.k) + std::abs(c.m)) + 1e-15 * std::abs(c.l / 4.5) * std::abs(c.k);
    EXPECT_NEAR(v, want, tol);
    EXPECT_NEAR(se, std::abs(c.k) * 0.1, 1e-10 * std::abs(c.k) + tol);
  }
  // outer factors further apart than the largest double: log L = -50 (u -
  // 0.9)^2 in u = x / 1e308
  const double x[3] = {-1.5e308, 1.0e308, 1.6e308}, f[3] = {-288.0, -0.5, -24.5};
  bool fail = true;
  EXPECT_NEAR(quapprox(x, f, fail), 0.9e308, 1e-12 * 1e308);
  EXPECT_FALSE(fail);
  EXPECT_NEAR(quapprse(x, f), 1e307, 1e-12 * 1e308);
}

TEST(ParabolaFails, CollinearPoints) {
  const double x[3] = {0.2, 0.4, 0.6}, f[3] = {-100, -99, -98};
  bool fail = false;
  EXPECT_EQ(quapprox(x, f, fail), 0.0);
  EXPECT_TRUE(fail);
}

class QuadApprox : public RunModeTest {
 protected:
  void points(const std::string& text) { write_file(dir() / "LogL4Quapprox.dat", text); }
  int quapp() { return run(quad_approx); }
  std::string last() const { return read_file(dir() / "last_qapprox"); }
};

TEST_F(QuadApprox, SymmetricTripletGivesItsVertexAndError) {
  // the best points either side, not the nearest; a third value passed over
  points(" 0.1 -103\n 0.2 -100 x\n 0.6 -100 1.82 lambda\n 0.4 -99\n 0.3 -101\n 0.9 -120\n");
  EXPECT_EQ(quapp(), 0) << screen_text();
  EXPECT_TRUE(shown(" Factor " + fmt_f(0.2, 18, 6) + fmt_f(0.4, 18, 6) + fmt_f(0.6, 18, 6) + "\n")) << screen_text();
  EXPECT_TRUE(shown(" Optimum of parabola at     " + fmt_f(0.4, 10, 6) + "\n"));
  EXPECT_TRUE(shown(" ... change from previous  " + fmt_f(0.0, 10, 6) + "\n"));
  EXPECT_TRUE(shown(" ... approximate std. error" + fmt_f(0.141421, 10, 6) + "\n"));
  EXPECT_EQ(last(), fmt_f(0.4, 12, 5) + fmt_f(0.141421356, 12, 5) + "  quapprox\n");
}

// A parabola of standard error 0.1, log L = -50 (x - v)^2, at 0.2, 0.4 and
// 0.6: the vertex v moves from the middle point by +0.02, -0.07 and +0.07,
// and the standard error is 0.1 whichever way and however far it moves.
TEST_F(QuadApprox, StandardErrorOfTheParabolaForEveryMove) {
  for (const double move : {0.02, -0.07, 0.07}) {
    SCOPED_TRACE(move);
    const double v = 0.4 + move;
    std::string p;
    for (const double x : {0.2, 0.4, 0.6}) p += ff(x, -50 * (x - v) * (x - v)) + "\n";
    points(p);
    clear_screen();
    EXPECT_EQ(quapp(), 0) << screen_text();
    EXPECT_TRUE(shown(" ... change from previous  " + fmt_f(move, 10, 6) + "\n")) << screen_text();
    EXPECT_TRUE(shown(" ... approximate std. error" + fmt_f(0.1, 10, 6) + "\n")) << screen_text();
    EXPECT_EQ(last(), fmt_f(v, 12, 5) + fmt_f(0.1, 12, 5) + "  quapprox\n");
  }
}

// log L = -(u - 4)^2 / 2 at u = 1, 3 and 8 of the factors x = u scale: the
// vertex at 4 scale, one scale from the middle point, its s.e. one scale.
// The screen lines show them and the factors to their digits at every
// scale: in F fields at 1, in the E form where F would show 0.000000 or
// stars.
TEST_F(QuadApprox, ScreenLinesShowTheFactorsAndTheVertexToTheirDigitsAtAnyScale) {
  const struct {
    double scale;
    const char *point, *factors, *vertex, *change, *se;
  } cases[] = {
      {1e-8, "   2 3.0000000E-08           -0.500000\n",
       " Factor      1.0000000E-08     3.0000000E-08     8.0000000E-08\n",
       " Optimum of parabola at      4.0000000E-08\n", " ... change from previous   1.0000000E-08\n",
       " ... approximate std. error 1.0000000E-08\n"},
      {1, "   2    3.000000           -0.500000\n",
       " Factor           1.000000          3.000000          8.000000\n",
       " Optimum of parabola at       4.000000\n", " ... change from previous    1.000000\n",
       " ... approximate std. error  1.000000\n"},
      {1e159, "   2 3.0000000+159           -0.500000\n",
       " Factor      1.0000000+159     3.0000000+159     8.0000000+159\n",
       " Optimum of parabola at      4.0000000+159\n", " ... change from previous   1.0000000+159\n",
       " ... approximate std. error 1.0000000+159\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    std::ostringstream p;
    p.precision(17);
    for (const double u : {1.0, 3.0, 8.0}) p << " " << u * c.scale << " " << -(u - 4) * (u - 4) / 2 << "\n";
    points(p.str());
    clear_screen();
    ASSERT_EQ(quapp(), 0) << screen_text();
    for (const char* l : {c.point, c.factors, c.vertex, c.change, c.se}) EXPECT_TRUE(shown(l)) << l << screen_text();
    EXPECT_EQ(screen_text().find('*'), std::string::npos) << screen_text();
  }
}

TEST_F(QuadApprox, CollinearPointsStopWithoutAFile) {
  points(" 0.2 -100\n 0.4 -99\n 0.6 -98\n 0.8 -97\n 0.3 -100.5\n");
  write_file(dir() / "tavrin.par", "PED ped.dat +SEX0.5\n");
  pedigreelist.dosage = true;
  // the best point is the largest factor: no right point
  EXPECT_EQ(quapp(), 1);
  EXPECT_TRUE(shown(" -> triplet not valid - check points available\n")) << screen_text();
  EXPECT_TRUE(logged("-> triplet not valid - check points available"));
  EXPECT_TRUE(logged(" LogLike"));
  clear_screen();
  points(" 0.2 -100\n 0.4 -99\n 0.6 -98\n 0.8 -98.5\n");
  // middle 0.6, left 0.4, right 0.8: not collinear
  EXPECT_EQ(quapp(), 0);
  clear_screen();
  std::filesystem::remove(dir() / "tvnnew.par");
  std::filesystem::remove(dir() / "last_qapprox");
  // three equal log likelihoods: the first is the middle point
  points(" 0.4 -99\n 0.2 -99\n 0.6 -99\n");
  EXPECT_EQ(quapp(), 1);
  EXPECT_TRUE(shown(" QUAPPROX: approximation failed\n")) << screen_text();
  EXPECT_TRUE(shown(" Optimum of parabola at     " + fmt_f(0.0, 10, 6)));
  EXPECT_FALSE(std::filesystem::exists(dir() / "tvnnew.par"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "last_qapprox"));
}

TEST_F(QuadApprox, MissingPointsFileNamed) {
  EXPECT_EQ(quapp(), 1);
  EXPECT_TRUE(shown(" File \"LogL4Quapprox.dat\" cannot be opened for reading")) << screen_text();
  points("no numbers here\n");
  clear_screen();
  EXPECT_EQ(quapp(), 1);
  EXPECT_TRUE(shown("no points")) << screen_text();
}

struct FactorCase {
  const char* label;
  std::function<void()> in_use;
  std::string line, changed;
};
class NewParfile : public CaseTest<QuadApprox, FactorCase> {};

// "tvnnew.par" is the parameter file with leading blanks removed and the
// one line of the factor changed.
TEST_P(NewParfile, ExactlyTheFactorsLineChanged) {
  const FactorCase& c = GetParam();
  points(" 0.2 -100\n 0.4 -99\n 0.6 -100\n");
  const std::string head = "# series of runs\nANALYSIS MUV 2\n   PED ped.dat\n";
  const std::string tail = "VAR residual 2\n 1 0 1\nEND\n";
  write_file(dir() / "tavrin.par", head + "  " + c.line + "\n" + tail);
  c.in_use();
  EXPECT_EQ(quapp(), 0) << screen_text();
  // "@" stands for the vertex in free format, "E@" for its exponential
  const double x[3] = {0.2, 0.4, 0.6}, f[3] = {-100, -99, -100};
  bool fail = false;
  const double v = quapprox(x, f, fail);
  auto value = [](double d) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
  };
  std::string changed = c.changed;
  if (const size_t p = changed.find("E@"); p != std::string::npos) changed.replace(p, 2, value(std::exp(v)));
  if (const size_t p = changed.find('@'); p != std::string::npos) changed.replace(p, 1, value(v));
  EXPECT_EQ(read_file(dir() / "tvnnew.par"),
            "# series of runs\nANALYSIS MUV 2\nPED ped.dat\n" + changed + "\nVAR residual 2\n1 0 1\nEND\n");
  EXPECT_TRUE(shown(" Written out parameter file \"tvnnew.par\" - check it! \n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewParfile,
    ::testing::Values(
        FactorCase{"dosage", [] { pedigreelist.dosage = true; }, "PEDS ped.dat +SEX0.25 more", "PEDS ped.dat +SEX0.400000"},
        FactorCase{"social", [] {
                     options.socialint = true;
                     socialeffects.i2soc = 17;
                     socialeffects.dilmode = "NBAR";
                   },
                   "SOCIAL soc grp 10 0.5 NBAR", "SOCIAL soc grp 10   0.400000  NBAR"},
        FactorCase{"kernel", [] {
                     geninverse.ggkernel = true;
                     geninverse.krndgk = 1;
                     model.krandom.alloc_b(Bounds{0, 1});
                     model.krandom(1) = "animal";
                   },
                   "KERNEL animal 0.1 extra", "KERNEL animal @"},
        FactorCase{"kernel on the log scale", [] {
                     geninverse.ggkernel = geninverse.log_bandw = true;
                     geninverse.krndgk = 1;
                     model.krandom.alloc_b(Bounds{0, 1});
                     model.krandom(1) = "animal";
                   },
                   "kernel animal -2.3", "kernel animal E@"},
        FactorCase{"metafounder", [] { options.metafounder = true; }, "METAFOUNDER 0.3 0.1", "METAFOUNDER @"},
        FactorCase{"lambda", [] { hhinverse.hlambda = 0.9; }, "HINV lambda 0.9 x", "HINV LAMBDA @"}),
    named_by([](const FactorCase& c) { return c.label; }));

// Points of log L = -(x - 1/3)^2 at 0, 0.5 and 1, each value as printf's
// "%.17g" gives it.
const char* const third = " 0 -0.1111111111111111\n 0.5 -0.027777777777777783\n 1 -0.44444444444444453\n";

// The new value in the shortest text that reads back as the vertex: no
// trailing zeros, no digits beyond those the double needs.
TEST_F(QuadApprox, NewValueInItsShortestText) {
  struct {
    const char* points;
    const char* line;
  } cases[] = {
      {" 0.5 -0.5625\n 1 -0.0625\n 2 -0.5625\n", "METAFOUNDER 1.25"},  // -(x - 1.25)^2: an exact vertex
      {" 0.1 -4.5\n 0.3 -0.5\n 0.8 -8.0\n", "METAFOUNDER 0.4"},
      {" 0.2 -100\n 0.4 -99\n 0.6 -100\n", "METAFOUNDER 0.4"},
      // -(x - 1/3)^2 as printed: a vertex that takes all the digits of a double
      {third, "METAFOUNDER 0.33333333333333326"},
  };
  options.metafounder = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    points(c.points);
    write_file(dir() / "tavrin.par", "METAFOUNDER 0.3\n");
    ASSERT_EQ(quapp(), 0) << screen_text();
    EXPECT_EQ(read_file(dir() / "tvnnew.par"), std::string(c.line) + "\n");
    double x[3], f[3];
    std::istringstream in(c.points);
    for (int i = 0; i < 3; ++i) in >> x[i] >> f[i];
    bool fail = false;
    EXPECT_EQ(std::stod(std::string(c.line).substr(12)), quapprox(x, f, fail));
  }
}

TEST_F(QuadApprox, OtherLinesCopiedUnchanged) {
  points(" 0.2 -100\n 0.4 -99\n 0.6 -100\n");
  write_file(dir() / "tavrin.par", "  PED ped.dat +SEX0.25\nHINV SNPS 500\n");
  hhinverse.hlambda = 0.9;
  EXPECT_EQ(quapp(), 0);
  EXPECT_EQ(read_file(dir() / "tvnnew.par"), "PED ped.dat +SEX0.25\nHINV SNPS 500\n");
  EXPECT_FALSE(shown("Written out parameter file"));
}

TEST_F(QuadApprox, OverrideFileGetsItsLambdaLine) {
  points(" 0.2 -100 lambda\n 0.4 -99 lambda\n 0.6 -100 lambda\n");
  write_file(dir() / "HinvOverride", "# override\n  OUT GIN\nLambda 0.9\n x\nEPSILON 0.01\n");
  EXPECT_EQ(quapp(), 0);
  EXPECT_EQ(read_file(dir() / "HinvOverrideNew"),
            "OUT GIN\nLAMBDA" + fmt_f(0.4, 10, 5) + fmt_f(0.141421356, 10, 5) + "\nEPSILON 0.01\n");
  EXPECT_TRUE(shown("HinvOverrideNew")) << screen_text();
}

// Log-scale bandwidths: the vertex on the bandwidth's own scale, 2.0, is a
// move of ln(2/1.8) = 0.105 from the middle point; the standard error is
// that of the parabola on the bandwidth's scale, log L = -(b - 2)^2:
// 1/sqrt(2).
TEST_F(QuadApprox, LogBandwidthErrorOnTheBandwidthScale) {
  std::string p;
  for (double b : {1.2, 1.8, 2.5}) p += ff(std::log(b), -(b - 2.0) * (b - 2.0)) + "\n";
  points(p);
  write_file(dir() / "HinvOverride", "LAMBDA 0.5\n");
  geninverse.ggkernel = geninverse.log_bandw = true;
  EXPECT_EQ(quapp(), 0) << screen_text();
  EXPECT_TRUE(shown(" Optimum of parabola at     " + fmt_f(2.0, 10, 6) + "\n")) << screen_text();
  EXPECT_TRUE(shown(" ... approximate std. error" + fmt_f(std::sqrt(0.5), 10, 6) + "\n")) << screen_text();
  EXPECT_TRUE(read_file(dir() / "HinvOverrideNew").ends_with(fmt_f(std::sqrt(0.5), 10, 5) + "\n"));
}

TEST_F(QuadApprox, TwoFactorsInUseRefused) {
  points(" 0.2 -100\n 0.4 -99\n 0.6 -100\n");
  pedigreelist.dosage = true;
  hhinverse.hlambda = 0.5;
  EXPECT_EQ(quapp(), 1);
  EXPECT_TRUE(shown(" QUAPPROX: more than one factor in use - which is to be changed?\n")) << screen_text();
  EXPECT_TRUE(shown("dosage-compensation factor"));
  EXPECT_TRUE(shown("H-inverse lambda"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "last_qapprox"));
}

TEST_F(QuadApprox, LineBeyond90ColumnsRefused) {
  points(third);  // a vertex of 19 characters
  write_file(dir() / "tavrin.par", "METAFOUNDER " + std::string(60, '9') + "\n# " + std::string(70, 'a') + "\n");
  write_file(dir() / "tvnnew.par", "earlier\n");
  options.metafounder = true;
  // fits: the value replaces a long word
  EXPECT_EQ(quapp(), 0);
  write_file(dir() / "tavrin.par", "KERNEL animal" + std::string(60, ' ') + "0.1\n");
  geninverse.ggkernel = true;
  options.metafounder = false;
  geninverse.krndgk = 1;
  model.krandom.alloc_b(Bounds{0, 1});
  model.krandom(1) = "animal";
  write_file(dir() / "tvnnew.par", "earlier\n");
  clear_screen();
  EXPECT_EQ(quapp(), 1);
  EXPECT_TRUE(shown(" QUAPPROX: the new line of the parameter file would be longer than 90 columns")) << screen_text();
  EXPECT_EQ(read_file(dir() / "tvnnew.par"), "earlier\n");
}

}  // namespace
}  // namespace tvn::test
