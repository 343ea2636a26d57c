// Gradient and average-information terms of the penalties against central
// finite differences of the penalty on -2 log L and of its analytic
// gradient, with ptune * penscale != 1 so that a missing factor shows.
#include <string>
#include <vector>

#include "pen_derivs.h"

namespace tvn::test {
namespace {

using CanonDerivs = PenFixture;

TEST_F(CanonDerivs, EigenvaluePenaltiesOnEveryScale) {
  struct Case {
    const char* kind;
    const char* form;
    bool bothlogs;
    const char* scale;
    std::vector<double> lambda;
  };
  const std::vector<double> lam = {0.72, 0.41, 0.15};
  const std::vector<double> clamped = {0.99995, 0.41, 0.15};
  const Case cases[] = {
      {"CANEIG", "ORIGINAL", false, "ORIGINAL", lam}, {"CANEIG", "ORIGINAL", false, "LOGARITH", lam},
      {"CANEIG", "ORIGINAL", false, "LOGISTIC", lam}, {"CANEIG", "LOGARITH", false, "ORIGINAL", lam},
      {"CANEIG", "LOGARITH", false, "LOGARITH", lam}, {"CANEIG", "LOGARITH", false, "LOGISTIC", lam},
      {"CANEIG", "LOGARITH", true, "ORIGINAL", lam},  {"CANEIG", "LOGARITH", true, "LOGARITH", lam},
      {"CANEIG", "LOGARITH", true, "LOGISTIC", lam},  {"CANEIG", "BETAORDS", false, "ORIGINAL", lam},
      {"CANEIG", "BETAORDS", false, "LOGARITH", lam}, {"CANEIG", "BETAORDS", false, "LOGISTIC", lam},
      {"CANEIG", "ORIGINAL", false, "ORIGINAL", clamped}, {"CANEIG", "LOGARITH", true, "LOGARITH", clamped},
      {"KANEIG", "", false, "ORIGINAL", lam},         {"KANEIG", "", false, "LOGARITH", lam},
      {"KANEIG", "", false, "LOGISTIC", lam},         {"KANEIG", "", false, "LOGARITH", clamped},
  };
  for (const auto& c : cases) {
    for (int32_t npreres : {0, 2}) {
      SCOPED_TRACE(std::string(c.kind) + " " + c.form + (c.bothlogs ? " both logs " : " ") + c.scale +
                   (c.lambda[0] > 0.9999 ? " clamped" : "") + " npreres " + std::to_string(npreres));
      reset_records();
      canon(3, npreres, c.kind, c.form, c.scale);
      penalties.bothlogs = c.bothlogs;
      penalties.lambda_low = 0.1;
      penalties.lambda_upp = 0.8;
      penalties.lrange_set = true;
      penalties.ceig_min = 1e-8;  // wider than the clamp of the penalty
      penalties.ceig_max = 1 - 1e-8;
      penalties.ptune = 2.5;
      if (std::string(c.kind) == "KANEIG") {
        penpac.xness.alloc_b(Bounds{0, 1});
        penpac.xness.fill(7.0);
        penalties.ptune = 7.0;
      }
      // q = 3: ptune * penscale = 2.5 / 3
      const evaluate_t eval = [](const std::vector<double>& theta) {
        std::vector<double> x = theta;
        return penalty_terms(x.data(), 3, parvec_source());
      };
      const auto x = canon_x(c.lambda);
      expect_finite_differences(eval, x, 1e-5);
      if (c.lambda[0] > 0.9999) {
        // the clamped eigenvalue has no derivatives
        const Terms t = eval(x);
        EXPECT_EQ(t.grad[npreres], 0.0);
        EXPECT_EQ(t.ai[ihmii(npreres + 1, estimates.nparm) - 1], 0.0);
      }
    }
  }
}

TEST_F(CanonDerivs, SquaredDeviationsOnTheirOwnScaleHaveAConstantCurvature) {
  // both "ORIGINAL" (or both "LOGARITH"): 2 ptune penscale (I - J/m) on the
  // block of the eigenvalues, whatever their values
  for (const char* f : {"ORIGINAL", "LOGARITH"}) {
    SCOPED_TRACE(f);
    reset_records();
    canon(3, 1, "CANEIG", f, f);
    penalties.ptune = 4.0;
    auto x = canon_x({0.8, 0.3, 0.05});
    const Terms t = penalty_terms(x.data(), 2, parvec_source());
    const int32_t n = estimates.nparm;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) {
        const bool in = i >= 2 && i <= 4 && j <= 4;
        const double want = in ? 2 * 4.0 / 2 * ((i == j ? 1.0 : 0.0) - 1.0 / 3) : 0.0;
        EXPECT_NEAR(t.ai[ihmssf(i, j, n) - 1], want, 1e-12) << i << "," << j;
      }
  }
}

TEST_F(CanonDerivs, DerivativesWithoutTheCanonicalParameterisationAreRefused) {
  canon(2, 0, "CANEIG", "ORIGINAL", "NO-CANON");
  penalties.ptune = 1;
  std::vector<double> g(estimates.nparm);
  EXPECT_STOP(add_pen4der1(penalties, penpac, g.data()), "use a derivative-free search");
  // at set-up, before the first iterate, for a search with derivatives
  clear_screen();
  EXPECT_STOP(refuse_penalty_search(penalties, 8), "only in the canonical parameterisation");
  refuse_penalty_search(penalties, 9);  // Powell: no derivatives needed
  // the correlation penalties have their derivatives: any search
  for (const char* k : {"CORREL", "PACPAC", "KORREL"}) {
    penalties.penchoice = k;
    refuse_penalty_search(penalties, 1);
    refuse_penalty_search(penalties, 10);
  }
  penalties.penchoice = "COVARM";
  penalties.force_check = true;
  refuse_penalty_search(penalties, 3);
}

// ---- covariance-matrix penalty through the covariance stage

TEST_F(CovarmDerivs, EveryParameterisationAndWeight) {
  const std::vector<std::vector<int32_t>> sets = {{1}, {0, 2}};
  for (const char* form : {"Variance", "Cholesky", "Cholesky, log diagonals"})
    for (bool kldiv : {false, true})
      for (const auto& set : sets) {
        SCOPED_TRACE(std::string(form) + (kldiv ? " KLDIV" : "") + " penalised " + std::to_string(set[0]) +
                     (set.size() > 1 ? "+" + std::to_string(set[1]) : ""));
        reset_records();
        model_for(form, kldiv, set);
        const bool elements = std::string(form) == "Variance";
        const std::vector<double> theta = start(elements);
        expect_finite_differences([&](const std::vector<double>& t) { return at(t, elements); }, theta, 1e-5);
        // parameters of unpenalised matrices get nothing
        const Terms t = at(theta, elements);
        for (int32_t p = 1; p <= estimates.nparm; ++p) {
          if (penalties.iirndpen(estimates.iparnos(1, p)) != 0) continue;
          EXPECT_EQ(t.grad[p - 1], 0.0) << p;
        }
      }
}

TEST_F(CovarmDerivs, NoGradientAtThePenaltysOwnMinimiser) {
  // (mfit + 1 + tau) ln|S| + tau tr(S^-1 T) is least at S = tau T / (tau + mfit + 1);
  // the Kullback-Leibler form at S = T
  for (const char* form : {"Variance", "Cholesky"})
    for (bool kldiv : {false, true}) {
      SCOPED_TRACE(std::string(form) + (kldiv ? " KLDIV" : ""));
      reset_records();
      const double f = kldiv ? 1.0 : 0.7 / (0.7 + 3);
      model_for(form, kldiv, {1}, {1.1 * f, 0.3 * f, 0.9 * f});
      std::vector<double> x(estimates.nparm);
      for (int32_t p = 1; p <= estimates.nparm; ++p) x[p - 1] = estimates.parvec(p);
      const Terms t = at(x, false);
      for (double g : t.grad) EXPECT_NEAR(g, 0.0, 1e-12);
      // and a positive curvature there
      for (int32_t p = 4; p <= 6; ++p) EXPECT_GT(t.ai[ihmii(p, estimates.nparm) - 1], 0.0) << p;
    }
}

}  // namespace
}  // namespace tvn::test
