// The genomic block Delta = tau G*^-1 - omega A22^-1 against a dense
// computation: G* is the raw G after the modifications in their order
// (scaled to A22 or beta G + alpha J, epsilon I, the blend with A22), A22
// the genotyped block of the tabular A; the identities of the scaling; the
// refused settings.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/geneticgroups.h"
#include "genomic/h22_fixture.h"

namespace tvn::test {
namespace {

TEST_F(H22Test, DeltaIsTauGStarInverseMinusOmegaA22InverseForEverySetting) {
  struct Case {
    const char* what;
    Settings s;
  };
  const std::vector<Case> cases = {
      {"no option (epsilon 0.01)", Settings{}},
      {"epsilon 0.2", with([](Settings& s) { s.eps = 0.2; })},
      {"lambda 0.5", with([](Settings& s) { s.lam = 0.5; })},
      {"lambda 0.5 epsilon 0.2 (blend carries lambda epsilon)", with([](Settings& s) {
         s.lam = 0.5;
         s.eps = 0.2;
       })},
      {"alpha -9", with([](Settings& s) { s.alpha = -9; })},
      {"alpha -19", with([](Settings& s) { s.alpha = -19; })},
      {"alpha -29", with([](Settings& s) { s.alpha = -29; })},
      {"alpha -29 kept", with([](Settings& s) {
         s.alpha = -29;
         s.keep_alpha = true;
       })},
      {"alpha 0.1", with([](Settings& s) { s.alpha = 0.1; })},
      {"beta 0.9", with([](Settings& s) { s.beta = 0.9; })},
      {"scaled to A22", with([](Settings& s) { s.scale = true; })},
      {"tau 1.5 omega 0.8", with([](Settings& s) {
         s.tau = 1.5;
         s.omega = 0.8;
       })},
      {"INDIREC", with([](Settings& s) { s.how_a22 = "INDIREC"; })},
      {"INDIREC lambda 0.5 alpha -19 tau omega", with([](Settings& s) {
         s.how_a22 = "INDIREC";
         s.lam = 0.5;
         s.alpha = -19;
         s.tau = 1.2;
         s.omega = 0.7;
       })},
      {"INDIREC scaled", with([](Settings& s) {
         s.how_a22 = "INDIREC";
         s.scale = true;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    prepare(c.s);
    const Dense g0 = raw_g(), a = a22();
    h22_arithm();
    EXPECT_TRUE(near(dense(hhinverse.g22), expected_delta(c.s, g0, a), 1e-9));
    EXPECT_FALSE(hhinverse.a22.allocated());
    EXPECT_FALSE(hhinverse.a22inv.allocated());
    for (int j = 1; j <= n22(); ++j)
      for (int i = 1; i <= n22(); ++i) ASSERT_EQ(hhinverse.g22(i, j), hhinverse.g22(j, i));
  }
}

// Woodbury: the matrix of the epsilon form or the form blended with A22;
// APY: tau GPY - omega A22^-1 (A22 in APY parts for MISZTA2..4 with
// COLLEAU), in full for MISZTAL and MISZTA4, in parts for MISZTA2, MISZTA3.
TEST_F(H22Test, DeltaInTheWoodburyAndAPYForms) {
  struct Case {
    std::string form, how;
    double eps, lam;
  };
  const std::vector<Case> cases = {
      {"WOODBUR", "COLLEAU", 0.05, 1},   {"WOODBUR", "INDIREC", 0.05, 1}, {"WOODBUR", "COLLEAU", 0, 0.5},
      {"WOODBUR", "INDIREC", 0, 0.5},    {"MISZTAL", "COLLEAU", 0.05, 1}, {"MISZTAL", "INDIREC", 0.05, 0.6},
      {"MISZTAL", "COLLEAU", 0.05, 0.6}, {"MISZTA2", "COLLEAU", 0.05, 1}, {"MISZTA3", "COLLEAU", 0.05, 0.6},
      {"MISZTA4", "COLLEAU", 0.05, 1},   {"MISZTA4", "COLLEAU", 0.05, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form + " " + c.how + " eps " + std::to_string(c.eps) + " lambda " + std::to_string(c.lam));
    restart();
    Settings s;
    s.form = c.form;
    s.how_a22 = c.how;
    s.eps = c.eps;
    s.lam = c.lam;
    s.tau = 1.3;
    s.omega = 0.9;
    prepare(s);
    const Dense g0 = raw_g(), a = a22();
    h22_arithm();
    const int nc = singlestep.nanim33;
    Dense want = expected_delta(s, g0, a);
    if (is_apy_form(c.form)) {
      const bool a_parts = c.how == "COLLEAU" && c.form != "MISZTAL";
      want = scaled(apy_inverse(g_star(s, g0, a), nc), s.tau) -
             scaled(a_parts ? apy_inverse(a, nc) : spd_inverse(a), s.omega);
    }
    if (c.form == "MISZTA2" || c.form == "MISZTA3") {
      ASSERT_FALSE(hhinverse.g22.allocated());
      const Dense core = dense(hhinverse.g22core);
      EXPECT_TRUE(near(core, Dense::of(nc, n22(), [&](int i, int j) { return want(i, j); }), 1e-9));
      for (int k = nc + 1; k <= n22(); ++k) EXPECT_NEAR(hhinverse.g22diag(k), want(k, k), 1e-9 * max_abs(want));
    } else {
      EXPECT_TRUE(near(dense(hhinverse.g22), want, 1e-9));
    }
  }
}

TEST_F(H22Test, LambdaZeroGivesAZeroDeltaWithNeutralFactors) {
  for (const char* how : {"COLLEAU", "INDIREC"}) {
    restart();
    Settings s;
    s.how_a22 = how;
    s.lam = 0;
    prepare(s);
    hhinverse.g22.fill(0.0);  // as the driver leaves it for lambda 0
    h22_arithm();
    EXPECT_LT(max_abs(dense(hhinverse.g22)), 1e-9) << how;
  }
}

TEST_F(H22Test, ScalingMatchesTheMeansOfA22AndCode19ItsDiagonalAndOffDiagonalMeans) {
  Settings s;
  s.scale = true;
  prepare(s);
  const Dense g0 = raw_g(), a = a22();
  scale_gtoa22();
  const Dense g = beta_alpha(g0, hhinverse.hbeta, hhinverse.haa);
  EXPECT_NEAR(mean_diag(g), hhinverse.da22bar, 1e-12);
  EXPECT_NEAR(mean_all(g), hhinverse.a22bar, 1e-12);
  EXPECT_NEAR(mean_diag(g), mean_diag(a), 1e-12);

  restart();
  s = Settings{};
  s.alpha = -19;
  prepare(s);
  const Dense g1 = raw_g(), a1 = a22();
  g22_plusj();
  const Dense gm = dense(hhinverse.g22);
  EXPECT_NEAR(mean_diag(gm), mean_diag(a1), 1e-12);
  EXPECT_NEAR(mean_off(gm), mean_off(a1), 1e-12);
  EXPECT_GT(std::abs(mean_all(gm) - mean_all(g1)), 1e-6);
}

TEST_F(H22Test, TheSameDeltaFromTheNrmInverseInCoreAndInItsFile) {
  for (const char* how : {"COLLEAU", "INDIREC"}) {
    Mat<double> first;
    for (const bool incore : {false, true}) {
      restart();
      Settings s;
      s.how_a22 = how;
      s.lam = 0.7;
      s.incore = incore;
      prepare(s);
      h22_arithm();
      if (!incore) first = hhinverse.g22;
      else EXPECT_TRUE(near(dense(hhinverse.g22), dense(first), 1e-12)) << how;
    }
  }
}

TEST_F(H22Test, TheBlendAndTheSubtractionGiveTheSameBitsOnAnyThreadCount) {
  const int old = omp_get_max_threads();
  Mat<double> first;
  for (const int nt : {1, 3}) {
    omp_set_num_threads(nt);
    restart();
    Settings s;
    s.lam = 0.6;
    prepare(s);
    h22_arithm();
    if (nt == 1) first = hhinverse.g22;
    else
      for (int64_t k = 0; k < first.size(); ++k) ASSERT_EQ(first.data()[k], hhinverse.g22.data()[k]);
  }
  omp_set_num_threads(old);
}

// The same many times at 2, 4, 8 and 15 threads, with A22 by Colleau and
// its inverse from the pedigree: every run gives the bits of one thread.
using H22Stress = H22Test;

TEST_F(H22Stress, EveryRunGivesTheBlockOfOneThread) {
  const int old = omp_get_max_threads();
  const auto block = [&](int nt, const std::string& how) {
    omp_set_num_threads(nt);
    restart();
    Settings s;
    s.how_a22 = how;
    s.lam = 0.6;
    prepare(s);
    h22_arithm();
    omp_set_num_threads(old);
    return hhinverse.g22.vec();
  };
  for (const std::string how : {"COLLEAU", "INDIREC"}) {
    const std::vector<double> first = block(1, how);
    int differ = 0;
    for (const int nt : {2, 4, 8, 15})
      for (int r = 0; r < 4; ++r) differ += block(nt, how) != first;
    EXPECT_EQ(differ, 0) << how << ": runs unlike the one-thread block";
  }
}

TEST_F(H22Test, RefusedAndUndefinedSettingsStop) {
  // lambda 0 with G full and no A22 held
  Settings s;
  s.lam = 0;
  prepare(s);
  hhinverse.a22.clear();
  EXPECT_STOP(g22_add_lambda22(), "needs A22, which is not held");
  // equal means of G leave no scaling factor
  restart();
  prepare(Settings{});
  hhinverse.dgbar = hhinverse.gbar = 0.5;
  EXPECT_STOP(scale_gtoa22(), "the mean diagonal of G equals its overall mean");
  // COLLEAU without A22 or its inverse
  restart();
  prepare(Settings{});
  hhinverse.a22_content = "XXX";
  EXPECT_STOP(h22_arithm(), "\"COLLEAU\" without A22 or its inverse");
  // another how_a22
  restart();
  prepare(Settings{});
  hhinverse.how_a22 = "SOMEHOW";
  EXPECT_STOP(h22_arithm(), "Internal error in the genomic block of the H-inverse: how_a22 SOMEHOW");
  // alpha after the blend
  restart();
  s = Settings{};
  s.alpha = -9;
  s.lam = 0.5;
  prepare(s);
  hhinverse.prelambda = false;
  EXPECT_STOP(h22_arithm(), "HINV: alpha added after the blend of G with A22 (\"POSTLAMBDA\" in \"HinvOverride\")");
}

}  // namespace
}  // namespace tvn::test
