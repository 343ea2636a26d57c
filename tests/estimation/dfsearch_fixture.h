// The derivative-free searches against known functions: the REML -2 log L of
// the balanced one-way random model in closed form, and small functions of
// the test's own. The likelihood seam is bound to the function; every
// evaluation is recorded, and the best point is kept as the likelihood does.
#pragma once

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "common/triord.h"
#include "estimation/likefns.h"
#include "support/tvn_test.h"

namespace tvn::test {

// a groups of n records each, with the between- and within-group mean squares.
struct OneWay {
  int a, n;
  double msb, msw;
  double ssb() const { return (a - 1) * msb; }
  double ssw() const { return a * (n - 1) * msw; }
  // REML -2 log L (without 2 pi) at the residual and group variances: log|V|
  // + log|X'V^-1 X| + y'Py from the eigenvalues se + n sa and se of V.
  double m2logl(double se, double sa) const {
    const double l1 = se + n * sa;
    return (a - 1) * std::log(l1) + a * (n - 1) * std::log(se) + ssw() / se + ssb() / l1 +
           std::log(double(a) * n);
  }
  // The same on the parameter scale of the "Variance" form: each 1 x 1
  // matrix by its Cholesky factor, se = x1^2, sa = x2^2; no residual variance
  // is not a valid point.
  double f(const double* x) const {
    if (x[0] == 0.0) return failed_fvalue;
    return m2logl(x[0] * x[0], x[1] * x[1]);
  }
  // REML estimates (se, sa): MSW and (MSB - MSW)/n, or with MSB < MSW the
  // group variance at its bound 0 and se = (SSB + SSW)/(N - 1).
  std::pair<double, double> optimum() const {
    if (msb > msw) return {msw, (msb - msw) / n};
    return {(ssb() + ssw()) / (a * n - 1), 0.0};
  }
};

// The analyses the searches must solve, each with its starting variances.
struct RemlCase {
  const char* what;
  OneWay m;
  double se0, sa0;
};
inline std::vector<RemlCase> reml_cases() {
  return {
      {"MSB > MSW", {20, 5, 30.0, 10.0}, 15.0, 2.0},
      {"MSB < MSW: group variance at its bound", {20, 5, 8.0, 10.0}, 12.0, 1.0},
  };
}

class DfSearch : public TvnTest {
 protected:
  struct Eval {
    std::vector<double> x;
    double f;
  };

  void TearDown() override {
    likefns = likefns_t{};
    TvnTest::TearDown();
  }

  // nparm parameters, all estimated; the likelihood is fn (failed_fvalue for
  // a point that is not valid).
  void bind(int32_t nparm, std::function<double(const double*)> fn) {
    fn_ = std::move(fn);
    estimates.nparm = nparm;
    estimates.parvec.alloc(nparm);
    estimates.parbest.alloc(nparm);
    estimates.parnames.alloc(nparm);
    estimates.parlogs.alloc(nparm);
    estimates.notfixed.alloc(nparm);
    estimates.notfixed.fill(true);
    fixparameters.fixcovparm.alloc(nparm);
    for (int32_t i = 1; i <= nparm; ++i) estimates.parnames(i) = "par" + std::to_string(i);
    likefns.loglike = [this](double* x, int32_t np, double& m2, double& l, int32_t) {
      ++likelihoods.lcall;
      m2 = failed_fvalue, l = -failed_fvalue;
      const double f = fn_(x);
      evals.push_back({std::vector<double>(x, x + np), f});
      if (f == failed_fvalue) return;
      m2 = f, l = -0.5 * f;
      if (l > estimates.xbest) {
        estimates.xbest = l;
        for (int32_t i = 1; i <= np; ++i) estimates.parbest(i) = x[i - 1];
      }
    };
  }

  // Records at their start values, nothing evaluated or shown.
  void fresh() {
    reset_records();
    options.batchrun = true;
    evals.clear();
    clear_screen();
  }

  // Bound to the one-way model, at its starting variances.
  void start(const RemlCase& c, double* x) {
    const OneWay m = c.m;
    bind(2, [m](const double* y) { return m.f(y); });
    x[0] = std::sqrt(c.se0);
    x[1] = std::sqrt(c.sa0);
  }

  // x with f = m.f(x) within df of the REML minimum, each parameter within
  // the distance that allows, the group variance near 0 at the bound.
  void expect_reml(const OneWay& m, const double* x, double f, double df) const {
    const auto [se, sa] = m.optimum();
    const double xs[2] = {std::sqrt(se), std::sqrt(sa)};
    EXPECT_EQ(f, m.f(x));
    EXPECT_GE(f - m.f(xs), -1e-9);
    EXPECT_LE(f - m.f(xs), df);
    const double tol = par_tolerance(m, xs, df);
    EXPECT_NEAR(std::abs(x[0]), xs[0], tol);
    EXPECT_NEAR(std::abs(x[1]), xs[1], tol);
    if (sa == 0.0) {
      EXPECT_LE(x[1] * x[1], tol * tol);
    }
  }

  // Tolerance on each parameter for a point whose f lies within df of the
  // minimum at xs: sqrt(2 df / smallest eigenvalue of the Hessian), the
  // Hessian of the 2 x 2 case by central differences.
  double par_tolerance(const OneWay& m, const double* xs, double df) const {
    const double h = 1e-4;
    auto f = [&](double a, double b) {
      const double x[2] = {xs[0] + a, xs[1] + b};
      return m.f(x);
    };
    const double f0 = f(0, 0);
    const double h11 = (f(h, 0) - 2 * f0 + f(-h, 0)) / (h * h);
    const double h22 = (f(0, h) - 2 * f0 + f(0, -h)) / (h * h);
    const double h12 = (f(h, h) - f(h, -h) - f(-h, h) + f(-h, -h)) / (4 * h * h);
    const double lmin = 0.5 * (h11 + h22) - std::sqrt(0.25 * (h11 - h22) * (h11 - h22) + h12 * h12);
    return std::sqrt(2.0 * df / lmin);
  }

  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }

  std::vector<Eval> evals;

 private:
  std::function<double(const double*)> fn_;
};

}  // namespace tvn::test
