// Set-up of a penalised run, the numbering of random-regression parameters,
// the entry tests of the derivative steps and the printed terms.
#include <string>
#include <vector>

#include "pen_fixture.h"

namespace tvn::test {
namespace {

using PenaltySetup = PenFixture;

TEST_F(PenaltySetup, ArraysOfTheRunAndWhatItRefuses) {
  matrices({2, 2, 1}, "PACPAC", 0.0);
  estimates.nparm = 7;
  penpac.make_target = true;
  maximise.search_type = 9;
  penalty_setup();
  EXPECT_EQ(penalties.pensiginv.lbound(3), -1);
  EXPECT_EQ(penalties.pensiginv.ubound(3), 2);
  EXPECT_EQ(penalties.td00.ubound(3), 7);
  EXPECT_EQ(penpac.d2pen.size(), 28);
  EXPECT_EQ(penpac.d2tau.ubound(3), 28);
  EXPECT_EQ(penpac.ppac.lbound(3), -1);
  // reduced rank, a permanent-environment effect within the residual, an
  // unknown kind or form
  options.principal = true;
  EXPECT_STOP(penalty_setup(), "PC form with penalty");
  options.daredevil = true;
  penalty_setup();
  residualvars.peq_model = true;
  EXPECT_STOP(penalty_setup(), "peq model with penalty");
  residualvars.peq_model = false;
  penalties.penchoice = "XXXXXX";
  EXPECT_STOP(penalty_setup(), "unknown kind of penalty");
  penalties.penchoice = "CANEIG";
  penalties.pen_form = "ORIGINAL";
  penalties.can_form = "LINEAR";
  EXPECT_STOP(penalty_setup(), "unknown scale of canonical eigenvalues");
}

TEST_F(PenaltySetup, RandomRegressionSkipsTheResidualParameters) {
  // residual steps hold 5 parameters (a covariance dropped); effects 1 and 2
  matrices({2, 2, 2}, "COVARM", 1.0);
  options.randreg = true;
  estimates.nrparm = 5;
  estimates.nparm = 11;
  penalise(0);  // not penalised in random regression
  penalise(2);
  target({{1, 0}, {0, 1}});
  give(1, {{2, 0}, {0, 2}});
  give(2, {{1, 0}, {0, 1}});
  std::vector<std::pair<int32_t, int32_t>> asked;
  // the source of the matrices given, noting the matrices asked for
  const auto noting = [&] {
    pensource_t src = source();
    src.covs = [&asked, inner = src.covs](double* x, int32_t k, int32_t& ipos, int32_t n, double* c, bool& inv) {
      asked.emplace_back(k, ipos);
      inner(x, k, ipos, n, c, inv);
    };
    return src;
  };
  double pen = 0;
  bool invalid = true;
  iwish_penalise(penalties, pen, x_.data(), invalid, noting());
  EXPECT_EQ(asked, (std::vector<std::pair<int32_t, int32_t>>{{1, 5}, {2, 8}}));
  EXPECT_NEAR(pen, 2.0, 1e-12);  // effect 2: Sigma = T = I
  // the residual's parameters get no gradient
  estimates.iparnos.alloc(4, 11);
  for (int32_t p = 1; p <= 11; ++p) estimates.iparnos(1, p) = p <= 5 ? 0 : p <= 8 ? 1 : 2;
  penalties.td00.alloc(2, 2, 11);
  penalties.td00.fill(1.0);
  penalties.penscale = 0.5;
  std::vector<double> g(11, 0.0);
  add_pen4der1(penalties, penpac, g.data());
  for (int32_t p = 1; p <= 8; ++p) EXPECT_EQ(g[p - 1], 0.0) << p;
  EXPECT_NE(g[8], 0.0);

  // canonical eigenvalues: the second random effect takes the residual's place
  reset_records();
  matrices({2, 2, 2}, "CANEIG", 1.0);
  options.randreg = true;
  estimates.npreres = 5;
  penalties.pen_form = "ORIGINAL";
  give(1, {{0.6, 0}, {0, 0.2}});
  give(2, {{0.4, 0}, {0, 0.8}});
  asked.clear();
  can1_penalise(penalties, pen, x_.data(), invalid, noting());
  EXPECT_EQ(asked, (std::vector<std::pair<int32_t, int32_t>>{{1, 5}, {2, 8}}));
  EXPECT_NEAR(penalties.caneig(1), 0.6, 1e-12);
  EXPECT_NEAR(penalties.caneig(2), 0.2, 1e-12);
  EXPECT_NEAR(pen, 2 * 0.2 * 0.2, 1e-12);
}

TEST_F(PenaltySetup, DerivativeStepsAtAZeroTuningFactorAndForBetaPenalties) {
  canon(2, 0, "CANEIG", "ORIGINAL", "ORIGINAL");
  penalties.ptune = 0;
  penalties.caneig.alloc(2);
  penalties.caneig(1) = 0.7;
  penalties.caneig(2) = 0.2;
  const int32_t n = estimates.nparm;
  std::vector<double> g(n, 1.0), h(n * (n + 1) / 2, 1.0);
  add_pen4der1(penalties, penpac, g.data());
  add_pen4der2(penalties, penpac, randomvars, h.data());
  for (double v : g) EXPECT_EQ(v, 1.0);
  for (double v : h) EXPECT_EQ(v, 1.0);
  // a Beta penalty on correlations applies at ptune 0: its derivatives as left
  penalties.penchoice = "PACPAC";
  penpac.pacpac = true;
  penpac.d1pen.alloc(n);
  penpac.d2pen.alloc(n * (n + 1) / 2);
  penpac.d1pen.fill(0.25);
  penpac.d2pen.fill(-0.5);
  add_pen4der1(penalties, penpac, g.data());
  add_pen4der2(penalties, penpac, randomvars, h.data());
  for (double v : g) EXPECT_EQ(v, 1.25);
  for (double v : h) EXPECT_EQ(v, 0.5);
  // no Beta penalty on correlations in random regression
  penalties.penchoice = "KORREL";
  double m2 = 0;
  bool invalid = false;
  options.randreg = true;
  EXPECT_STOP(add_penalty(penalties, penpac, x_.data(), 1, 2, m2, invalid, source()), "pac randreg");
}

TEST_F(PenaltySetup, TermsPrintedInDetailsMode) {
  matrices({2, 2}, "COVARM", 2.0);
  penalise(1);
  target({{1, 0}, {0, 1}});
  give(0, {{1, 0}, {0, 1}});
  give(1, {{1, 0}, {0, 1}});
  std::vector<double> x(4);
  added(x, 2);
  EXPECT_EQ(screen_text().find("logL:"), std::string::npos);
  options.details = true;
  added(x, 2);
  EXPECT_NE(screen_text().find(" logL: Tuning factor for penalty  ="), std::string::npos);
  EXPECT_NE(screen_text().find("      Penalty                    ="), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
