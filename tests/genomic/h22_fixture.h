// The genomic block of the H-inverse for the tests: the fixture pedigree of
// 25 animals with 12 genotyped and 100 markers, A22 or its inverse and the
// raw G as the run builds them, and Delta = tau G*^-1 - omega A22^-1 built
// densely from the raw G and the tabular A22 by the modifications in their
// order.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/hhinverse.h"
#include "common/mems.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "genomic/a22_fixture.h"
#include "parfile/parfile.h"

namespace tvn::test {

class H22Test : public A22Test {
 protected:
  // few threads: on a loaded machine many wait long for each other at the
  // ends of the small parallel loops
  void SetUp() override {
    A22Test::SetUp();
    threads_ = omp_get_max_threads();
    omp_set_num_threads(std::min(threads_, 2));
  }
  void TearDown() override {
    command_args.clear();
    omp_set_num_threads(threads_);
    A22Test::TearDown();
  }
  // The H-inverse run with these command-line arguments and the parameter
  // file of the directory (selfing allowed); adjust runs before the driver.
  // The exit status of the run.
  static int run_hinv(std::vector<std::string> args, const std::function<void()>& adjust = {}) {
    command_args = std::move(args);
    try {
      runoptions();
      options.batchrun = true;
      read_parfile();
      tweak_options();
      options.selfing = true;
      if (adjust) adjust();
      hinverse();
    } catch (const tavrin_exit& e) {
      return e.status;
    }
    return -1;
  }
  struct Settings {
    std::string how_a22 = "COLLEAU";
    std::string form = "FULLINV";  // the APY forms: the first four genotyped animals the core
    double eps = 0.01, lam = 1, alpha = 0, beta = 1, tau = 1, omega = 1;
    bool scale = false, keep_alpha = false, incore = false;
  };

  // The default settings changed by f.
  template <class F>
  static Settings with(F f) {
    Settings s;
    f(s);
    return s;
  }
  // The settings of a form of the G-inverse with epsilon, lambda, tau and
  // omega, A22 by how.
  static Settings form(const std::string& f, double eps, double lam = 1, double tau = 1, double omega = 1,
                       const std::string& how = "COLLEAU") {
    Settings s;
    s.form = f;
    s.eps = eps;
    s.lam = lam;
    s.tau = tau;
    s.omega = omega;
    s.how_a22 = how;
    return s;
  }

  // The records as the driver leaves them before h22_arithm.
  void prepare(const Settings& s, std::vector<int32_t> types = fixture_types()) {
    hhinverse.apy_form = s.form;
    if (is_apy_form(s.form))
      for (const int k : {1, 7, 9, 10}) types[static_cast<size_t>(k - 1)] = 3;
    build(fixture_pedigree(), types, s.incore);
    set_markers(random_counts(singlestep.nanim22, 100, 7u));
    singlestep.jeqkk.clear();  // as the driver numbers them
    singlestep.jeqkk.alloc(singlestep.nanim22);
    for (int32_t k = 1; k <= numbers.nanim; ++k)
      if (geno(k)) singlestep.jeqkk(singlestep.ieqkk(k)) = k;
    hhinverse_t& h = hhinverse;
    h.how_a22 = s.how_a22;
    h.hepsil = s.eps;
    h.hlambda = s.lam;
    h.halpha = s.alpha;
    h.hbeta = s.beta;
    h.htau = s.tau;
    h.homega = s.omega;
    h.scalegtoa22 = s.scale;
    h.keep_alpha = s.keep_alpha;
    if (s.how_a22 == "COLLEAU") calc_a22(0);
    else if (s.form != "WOODBUR") aa22inv_indirect();
    if (s.form == "WOODBUR") {  // the raw G for the test; the inverse forms none
      const Mat<double> m = mems.xmm2;
      calc_g22();
      g0_ = dense(h.g22);
      h.g22.clear();
      h.g22_done = false;
      h.ss_denom = -1;
      mems.xmm2 = m;
      return;
    }
    if (is_apy_form(s.form)) h.need_gmeans = true;  // G full first, for the test
    calc_g22();
    g0_ = dense(h.g22core.allocated() ? apy_full() : h.g22);
  }
  // The full G of the APY parts: the core rows in both triangles and the
  // non-core diagonal (the non-core off-diagonal elements, which the APY
  // inverse does not read, zero).
  static Mat<double> apy_full() {
    const hhinverse_t& h = hhinverse;
    const int64_t n = singlestep.nanim22, nc = singlestep.nanim33;
    Mat<double> g(n, n);
    g.fill(0.0);
    for (int64_t j = 1; j <= n; ++j)
      for (int64_t i = 1; i <= nc; ++i) g(i, j) = g(j, i) = h.g22core(i, j);
    for (int64_t k = nc + 1; k <= n; ++k) g(k, k) = h.g22diag(k);
    return g;
  }
  // The APY inverse of g with the first nc animals the core.
  static Dense apy_inverse(const Dense& g, int nc) {
    const int n = g.rows();
    const Dense gcc = Dense::of(nc, nc, [&](int i, int j) { return g(i, j); });
    const Dense ci = spd_inverse(gcc);
    Dense r(n);
    for (int j = 1; j <= nc; ++j)
      for (int i = 1; i <= nc; ++i) r(i, j) = ci(i, j);
    for (int k = nc + 1; k <= n; ++k) {
      std::vector<double> b(static_cast<size_t>(n + 1), 0.0);
      double m = g(k, k);
      for (int i = 1; i <= nc; ++i) {
        double w = 0;
        for (int c = 1; c <= nc; ++c) w += ci(i, c) * g(c, k);
        b[static_cast<size_t>(i)] = -w;
        m -= g(k, i) * w;
      }
      b[static_cast<size_t>(k)] = 1;
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) r(i, j) += b[static_cast<size_t>(i)] * b[static_cast<size_t>(j)] / m;
    }
    return r;
  }
  int n22() const { return singlestep.nanim22; }
  Dense raw_g() const { return g0_; }
  // The genotyped block of the tabular A of the fixture pedigree.
  static Dense a22() { return genotyped_block(tabular_nrm(fixture_pedigree())); }

  static double mean_all(const Dense& x) {
    double s = 0;
    for (int j = 1; j <= x.cols(); ++j)
      for (int i = 1; i <= x.rows(); ++i) s += x(i, j);
    return s / (static_cast<double>(x.rows()) * x.rows());
  }
  static double mean_diag(const Dense& x) { return dense_trace(x) / x.rows(); }
  static double mean_off(const Dense& x) {
    const double n = x.rows();
    return (mean_all(x) * n * n - dense_trace(x)) / (n * (n - 1));
  }
  static Dense beta_alpha(const Dense& g, double beta, double alpha) {
    return Dense::of(g.rows(), g.cols(), [&](int i, int j) { return beta * g(i, j) + alpha; });
  }
  static double max_abs(const Dense& x) {
    double m = 0;
    for (int j = 1; j <= x.cols(); ++j)
      for (int i = 1; i <= x.rows(); ++i) m = std::max(m, std::abs(x(i, j)));
    return m;
  }
  // a = b relative to the size of b.
  static ::testing::AssertionResult near(const Dense& a, const Dense& b, double tol) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return ::testing::AssertionFailure() << "other order";
    const double d = max_abs(a - b), s = std::max(max_abs(b), 1.0);
    if (d <= tol * s) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "largest difference " << d << " for elements up to " << s;
  }

  // G* from the raw G g0 and A22 a in the order of the modifications.
  static Dense g_star(const Settings& s, const Dense& g0, const Dense& a) {
    const double n = g0.rows();
    const double gbar = mean_all(g0), dgbar = mean_diag(g0), abar = mean_all(a), dabar = mean_diag(a);
    Dense g = g0;
    if (s.scale) {
      const double beta = (dabar - abar) / (dgbar - gbar);
      g = beta_alpha(g0, beta, dabar - beta * dgbar);
    } else if (s.alpha != 0 || s.beta != 1) {
      double alpha = s.alpha, beta = s.beta;
      if (s.alpha == -9 || s.alpha == -29) {
        alpha = abar - gbar;
        beta = s.alpha == -29 ? 1 - alpha / 2 : 1;
      } else if (s.alpha == -19) {
        const double oa = (n * abar - dabar) / (n - 1), og = (n * gbar - dgbar) / (n - 1);
        beta = (dabar - oa) / (dgbar - og);
        alpha = dabar - beta * dgbar;
      }
      if (alpha < 0 && !s.keep_alpha) alpha = 0;
      g = beta_alpha(g0, beta, alpha);
    }
    for (int i = 1; i <= g.rows(); ++i) g(i, i) += s.eps;
    if (s.lam < 1)
      g = Dense::of(g.rows(), g.cols(), [&](int i, int j) { return s.lam * g(i, j) + (1 - s.lam) * a(i, j); });
    return g;
  }
  static Dense scaled(const Dense& x, double f) {
    return Dense::of(x.rows(), x.cols(), [&](int i, int j) { return f * x(i, j); });
  }
  static Dense expected_delta(const Settings& s, const Dense& g0, const Dense& a) {
    return scaled(spd_inverse(g_star(s, g0, a)), s.tau) - scaled(spd_inverse(a), s.omega);
  }

 private:
  Dense g0_;
  int threads_ = 1;
};

}  // namespace tvn::test
