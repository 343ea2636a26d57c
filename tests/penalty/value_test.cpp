// Values of the penalties and what one evaluation adds to -2 log L.
#include <cmath>

#include "pen_fixture.h"
#include "penalty/specfun.h"

namespace tvn::test {
namespace {

using Penalty = PenFixture;

TEST_F(Penalty, CanonicalEigenvaluesEqualOrAloneGiveZero) {
  struct Case {
    const char* form;
    bool bothlogs;
    std::vector<double> lambda;
  };
  const Case cases[] = {
      {"ORIGINAL", false, {0.4, 0.4, 0.4}}, {"LOGARITH", false, {0.4, 0.4, 0.4}},
      {"LOGARITH", true, {0.4, 0.4, 0.4}},  {"ORIGINAL", false, {0.7}},
      {"LOGARITH", true, {0.7}},            {"BETAORDS", false, {0.7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form) + (c.bothlogs ? " both logs, m = " : ", m = ") +
                 std::to_string(c.lambda.size()));
    reset_records();
    canon(static_cast<int32_t>(c.lambda.size()), 0, "CANEIG", c.form, "LOGARITH");
    penalties.bothlogs = c.bothlogs;
    penalties.lambda_low = 0.1;
    penalties.lambda_upp = 0.9;
    penalties.lrange_set = true;
    auto x = canon_x(c.lambda);
    double pen = -1;
    bool invalid = true;
    can1_penalise(penalties, pen, x.data(), invalid, parvec_source());
    EXPECT_FALSE(invalid);
    EXPECT_NEAR(pen, 0.0, 1e-12);
    EXPECT_NEAR(penalties.caneig(1), c.lambda[0], 1e-12);
  }
}

TEST_F(Penalty, CanonicalEigenvalueKeptAsObtainedButClampedForTheValue) {
  // matrix route: G = diag(0.99995, 0.5), R = I - G, so P = I and the
  // canonical eigenvalues are the diagonal of G
  matrices({2, 2}, "CANEIG", 1.0);
  penalties.pen_form = "ORIGINAL";
  give(0, {{5e-5, 0}, {0, 0.5}});
  give(1, {{0.99995, 0}, {0, 0.5}});
  const double v = value();
  EXPECT_NEAR(penalties.caneig(1), 0.99995, 1e-12);
  EXPECT_NEAR(penalties.caneig(2), 0.5, 1e-12);
  EXPECT_NEAR(v, 2 * std::pow((0.9999 - 0.5) / 2, 2), 1e-12);
  // an eigenvalue of 0 on the log scale is used as small
  penalties.pen_form = "LOGARITH";
  give(0, {{1, 0}, {0, 0.5}});
  give(1, {{0, 0}, {0, 0.5}});
  EXPECT_NEAR(value(), 2 * std::pow((std::log(1e-4) - std::log(0.5)) / 2, 2), 1e-9);
  // a phenotypic matrix that is not positive definite: an invalid point
  give(0, {{-1, 0}, {0, 0.5}});
  give(1, {{0.5, 0}, {0, 0.5}});
  bool invalid = false;
  value(invalid);
  EXPECT_TRUE(invalid);
}

// G = T L T' and R = T (I - L) T' have the canonical eigenvalues L whatever
// T, and traits in other units (the rows of T scaled by c) leave them
// unchanged: the eigenvalues and the penalty are those of L at every scale,
// also with traits of scales 1e8 apart.
TEST_F(Penalty, CanonicalEigenvaluesDoNotDependOnTheUnitsOfTheTraits) {
  const std::vector<double> lam = {0.8, 0.35, 0.02};
  const Dense t0 = Dense::of(3, 3, [](int i, int j) {
    const double v[3][3] = {{1.0, 0.6, -0.3}, {0.2, 1.5, 0.4}, {-0.5, 0.3, 0.9}};
    return v[i - 1][j - 1];
  });
  const std::vector<std::vector<double>> scales = {
      {1, 1, 1}, {1e-3, 1, 1}, {1e3, 1, 1}, {1e-4, 1, 1e4}, {30, 1e-2, 7}};
  for (const auto& c : scales) {
    SCOPED_TRACE(::testing::PrintToString(c));
    matrices({3, 3}, "CANEIG", 1.0);
    penalties.pen_form = "LOGARITH";
    const Dense t = Dense::of(3, 3, [&](int i, int j) { return c[i - 1] * t0(i, j); });
    const Dense l = Dense::of(3, 3, [&](int i, int j) { return i == j ? lam[i - 1] : 0.0; });
    const Dense iml = Dense::of(3, 3, [&](int i, int j) { return i == j ? 1 - lam[i - 1] : 0.0; });
    give(0, t * iml * transpose(t));
    give(1, t * l * transpose(t));
    const double v = value();
    double mean = 0;
    for (double x : lam) mean += std::log(x) / 3;
    double want = 0;
    for (double x : lam) want += std::pow(std::log(x) - mean, 2);
    for (int i = 1; i <= 3; ++i) EXPECT_NEAR(penalties.caneig(i), lam[i - 1], 1e-12 * lam[i - 1]) << i;
    EXPECT_NEAR(v, want, 1e-10 * want);
  }
}

TEST_F(Penalty, OrderStatisticsOfThreeEigenvaluesAndTheirRange) {
  canon(3, 0, "CANEIG", "BETAORDS", "ORIGINAL");
  penalties.lambda_low = 0.2;
  penalties.lambda_upp = 0.8;
  penalties.lrange_set = true;
  penalties.ceig_min = 1e-8;
  penalties.ceig_max = 1 - 1e-8;
  auto x = canon_x({0.8, 0.5, 0.2});
  double pen = 0;
  bool invalid = true;
  can1_penalise(penalties, pen, x.data(), invalid, parvec_source());
  const double s = numbers.small;
  EXPECT_NEAR(pen, -(2 * std::log(s) + 2 * std::log(0.5) + 2 * std::log(s)), 1e-9);
  // no range, or one of no width: the stop of the penalised run
  penalties.lrange_set = false;
  EXPECT_STOP(can1_penalise(penalties, pen, x.data(), invalid, parvec_source()),
              "Penalty form \"BETAORDS\" but range not set!");
  penalties.lrange_set = true;
  penalties.lambda_low = penalties.lambda_upp = 0.5;
  EXPECT_STOP(can1_penalise(penalties, pen, x.data(), invalid, parvec_source()), "but range not set!");
  penalties.pen_form = "SQUARES ";
  EXPECT_STOP(can1_penalise(penalties, pen, x.data(), invalid, parvec_source()),
              "unknown form of penalty on canonical eigenvalues");
}

TEST_F(Penalty, BetaPenaltyOnCanonicalEigenvalues) {
  // the value is minus the log of the Beta density with mode at the mean
  canon(3, 2, "KANEIG", "", "ORIGINAL");
  penpac.xness.alloc_b(Bounds{0, 1});
  penpac.xness.fill(12.0);
  const std::vector<double> lam = {0.7, 0.45, 0.2};
  auto x = canon_x(lam);
  double pen = 0;
  bool invalid = true;
  can_penalise(penalties, penpac, 0, pen, x.data(), invalid);
  const double mu = (0.7 + 0.45 + 0.2) / 3, a = 10 * mu + 1, b = 10 * (1 - mu) + 1;
  double logf = 0;
  for (double l : lam)
    logf += (a - 1) * std::log(l) + (b - 1) * std::log(1 - l) - (std::lgamma(a) + std::lgamma(b) - std::lgamma(12.0));
  EXPECT_NEAR(pen, -logf, 1e-10);
  // iopt 0 leaves the derivatives alone
  EXPECT_FALSE(penpac.d1pen.allocated());

  struct Case {
    double n;
    std::vector<double> lambda;
    const char* scale;
    bool zero_value;
  };
  // n = 2 is the uniform density; all eigenvalues 0.5 give a zero gradient
  const Case cases[] = {{2.0, {0.7, 0.45, 0.2}, "ORIGINAL", true},
                        {2.0, {0.7, 0.45, 0.2}, "LOGARITH", true},
                        {9.0, {0.5, 0.5, 0.5}, "ORIGINAL", false},
                        {9.0, {0.5, 0.5, 0.5}, "LOGARITH", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + c.scale);
    penalties.can_form = c.scale;
    penpac.xness.fill(c.n);
    x = canon_x(c.lambda);
    can_penalise(penalties, penpac, 1, pen, x.data(), invalid);
    for (int32_t p = 1; p <= estimates.nparm; ++p) EXPECT_NEAR(penpac.d1pen(p), 0.0, 1e-10) << p;
    if (!c.zero_value) continue;
    EXPECT_NEAR(pen, 0.0, 1e-12);
    for (double d : penpac.d2pen.vec()) EXPECT_NEAR(d, 0.0, 1e-10);
  }
  // the first random effect in another form
  estimates.para_form(1) = "Variance";
  EXPECT_STOP(can_penalise(penalties, penpac, 1, pen, x.data(), invalid), "can_penal");
}

TEST_F(Penalty, InverseWishartValuesAndWeights) {
  const Dense t = {{4, 1}, {1, 2}};  // |T| = 7
  struct Case {
    const char* kind;
    bool kldiv;
    double ptune;
    Dense sigma;
    double value;  // of the one penalised matrix
  };
  const Case cases[] = {
      // Sigma = T: w ln|T| + q, w = (mfit + 1 + tau) / tau = 4 for tau = 1
      {"COVARM", false, 1.0, t, 4 * std::log(7.0) + 2},
      {"COVARM", true, 1.0, t, std::log(7.0) + 2},
      {"COVARM", false, 3.0, t, 2 * std::log(7.0) + 2},
      // Sigma = I: w ln 1 + tr(T)
      {"COVARM", false, 1.0, {{1, 0}, {0, 1}}, 6},
      // correlations of a matrix with the target I
      {"CORREL", false, 1.0, {{4, 0}, {0, 9}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " tau " + std::to_string(c.ptune));
    reset_records();
    matrices({2, 2, 1}, c.kind, c.ptune);
    penalties.kulleib = c.kldiv;
    penalise(1);
    target(std::string(c.kind) == "CORREL" ? Dense{{1, 0}, {0, 1}} : t);
    give(0, {{1, 0}, {0, 1}});
    give(1, c.sigma);
    give(2, {{3}});
    EXPECT_NEAR(value(), c.value, 1e-12);
    EXPECT_DOUBLE_EQ(penalties.ffwish, c.kldiv ? 1.0 : (3 + c.ptune) / c.ptune);
    // only the penalised matrix has slices
    EXPECT_EQ(penalties.pensig(1, 1, 1), c.sigma(1, 1));
    EXPECT_EQ(penalties.pensig(1, 1, 0), 0.0);
    EXPECT_EQ(penalties.pensiginv(1, 1, 2), 0.0);
  }
  // a penalised residual and a matrix of order 1 < mfit, an unpenalised
  // matrix between them: the leading block of T alone
  reset_records();
  matrices({2, 2, 1}, "COVARM", 1.0);
  penalise(0);
  penalise(2);
  target(t);
  give(0, t);
  give(1, {{1, 0}, {0, 1}});
  give(2, {{3}});
  EXPECT_NEAR(value(), (4 * std::log(7.0) + 2) + (4 * std::log(3.0) + 4.0 / 3), 1e-12);
  EXPECT_DOUBLE_EQ(penalties.pensiginv(1, 1, 2), 1.0 / 3);
  EXPECT_EQ(penalties.pensiginv(2, 2, 2), 0.0);
  EXPECT_DOUBLE_EQ(penalties.penprod(1, 2, 2), 1.0 / 3);
  EXPECT_EQ(penalties.pensig(1, 1, 1), 0.0);
}

TEST_F(Penalty, MatrixNotPositiveDefiniteIsAnInvalidPointNotAJump) {
  matrices({2, 2}, "COVARM", 1.0);
  penalise(1);
  target({{1, 0}, {0, 1}});
  give(0, {{1, 0}, {0, 1}});
  // as the smallest eigenvalue e = 1 - r goes to 0, w ln e + tr(...) grows
  double last = -1e300;
  for (double e : {1e-2, 1e-4, 1e-6, 1e-7, 1e-9}) {
    const double r = 1 - e;
    give(1, {{1, r}, {r, 1}});
    const double v = value();
    const double exact = 4 * std::log(1 - r * r) + 2 / (1 - r * r);
    EXPECT_NEAR(v / exact, 1.0, 1e-6) << e;
    EXPECT_GT(v, last) << e;
    last = v;
  }
  give(1, {{1, 1.0001}, {1.0001, 1}});
  bool invalid = false;
  value(invalid);
  EXPECT_TRUE(invalid);
  std::vector<double> x(4, 0.0);
  double m2 = 5.0;
  add_penalty(penalties, penpac, x.data(), 1, 2, m2, invalid, source());
  EXPECT_TRUE(invalid);
  EXPECT_EQ(m2, 5.0);
}

TEST_F(Penalty, CorrelationsNeedEveryVarianceOnItsOwn) {
  const Dense cases[] = {Dense{{-2.0}}, Dense{{-1, 0.5}, {0.5, -4}}, Dense{{1, 0}, {0, 0}}};
  int32_t i = 0;
  for (const auto& s : cases) {
    SCOPED_TRACE(i++);
    reset_records();
    const int32_t q = s.rows();
    matrices({q, q}, "CORREL", 1.0);
    penalise(1);
    target(q == 1 ? Dense{{1}} : Dense{{1, 0}, {0, 1}});
    give(0, q == 1 ? Dense{{1}} : Dense{{1, 0}, {0, 1}});
    give(1, s);
    clear_screen();
    EXPECT_STOP(value(), "Variance zero or negative?");
    EXPECT_NE(screen_text().find("\"COV2COR\": Error calculating correlation matrix"), std::string::npos);
  }
}

TEST_F(Penalty, WhatOneEvaluationAddsToMinusTwoLogL) {
  struct Case {
    const char* kind;
    bool kldiv;
    int32_t q;
    double scale;
  };
  const Case cases[] = {{"COVARM", false, 3, 1.0 / 3}, {"COVARM", true, 3, 1.0 / 3},
                        {"CORREL", false, 3, 0.1 / 3}, {"CORREL", true, 3, 1.0 / 3},
                        {"CORREL", false, 1, 0.1},     {"COVARM", false, 1, 1.0}};
  std::vector<double> x(4, 0.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " q = " + std::to_string(c.q) + (c.kldiv ? " KLDIV" : ""));
    reset_records();
    matrices({2, 2}, c.kind, 2.5);
    penalties.kulleib = c.kldiv;
    penalise(1);
    target({{1, 0}, {0, 1}});
    give(0, {{1, 0}, {0, 1}});
    give(1, {{2, 0.5}, {0.5, 1}});
    const double pen = value();
    EXPECT_NEAR(added(x, c.q), 2.5 * c.scale * pen, 1e-12);
    EXPECT_DOUBLE_EQ(penalties.penscale, c.scale);
    EXPECT_DOUBLE_EQ(penalties.penpen, pen);
    // tuning factor 0: exact REML, the state of the last evaluation kept
    penalties.ptune = 0;
    penalties.penpen = penalties.penscale = -7;
    EXPECT_EQ(added(x, c.q), 0.0);
    EXPECT_EQ(penalties.penpen, -7);
    EXPECT_EQ(penalties.penscale, -7);
  }
  // Beta-type: added as it stands
  reset_records();
  canon(2, 0, "KANEIG", "", "ORIGINAL");
  penpac.xness.alloc_b(Bounds{0, 1});
  penpac.xness.fill(6.0);
  penalties.ptune = 6.0;
  auto xc = canon_x({0.6, 0.3});
  double pen = 0;
  bool invalid = true;
  can_penalise(penalties, penpac, 0, pen, xc.data(), invalid);
  EXPECT_NEAR(added(xc, 2), pen, 1e-14);
  // a kind the program does not know is an internal error, never a zero
  penalties.penchoice = "SQUARE";
  EXPECT_STOP(added(xc, 2), "internal error - unknown kind of penalty");
}

TEST_F(Penalty, CorrelationPenaltyAtItsOwnTargetIsNegativeAndAccepted) {
  // A = T, r = 0.9, tau = 1, w = 4: 4 ln 0.19 + 2 = -4.64
  matrices({2, 2}, "CORREL", 1.0);
  penalise(1);
  target({{1, 0.9}, {0.9, 1}});
  give(0, {{1, 0}, {0, 1}});
  give(1, {{4, 0.9 * 6}, {0.9 * 6, 9}});
  std::vector<double> x(4, 0.0);
  const double pen = 4 * std::log(0.19) + 2;
  EXPECT_NEAR(pen, -4.64, 0.005);
  EXPECT_NEAR(added(x, 2), 0.05 * pen, 1e-12);
  EXPECT_NEAR(penalties.penpen, pen, 1e-12);
  EXPECT_NEAR(penalties.pencorr(1, 2, 1), 0.9, 1e-14);
  EXPECT_DOUBLE_EQ(penalties.penss(2, 2, 1), 1.0 / 3);
}

TEST_F(Penalty, RescaledTraitsShiftTheCovariancePenaltyByAConstant) {
  // Sigma and T times c^2: the value moves by w q ln c^2, whatever its sign
  matrices({2, 2}, "COVARM", 0.5);
  penalise(1);
  const Dense s = {{2, 0.6}, {0.6, 1.5}}, t = {{1.8, 0.4}, {0.4, 1.2}};
  give(0, {{1, 0}, {0, 1}});
  std::vector<double> x(4, 0.0);
  const double w = (2 + 1 + 0.5) / 0.5;
  double base = 0;
  for (double c : {1.0, 10.0, 0.1, 0.01}) {
    SCOPED_TRACE(c);
    Dense sc = s, tc = t;
    for (double& v : sc.data()) v *= c * c;
    for (double& v : tc.data()) v *= c * c;
    give(1, sc);
    target(tc);
    const double v = value();
    if (c == 1.0) base = v;
    EXPECT_NEAR(v - base, w * 2 * std::log(c * c), 1e-9 * std::max(1.0, std::abs(v)));
    EXPECT_NEAR(added(x, 2), 0.5 * 0.5 * v, 1e-9 * std::max(1.0, std::abs(v)));
  }
  EXPECT_LT(penalties.penpen, 0.0);  // c = 0.01: accepted
}

}  // namespace
}  // namespace tvn::test
