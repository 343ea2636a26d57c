// Steps from factorisations of a modified AI matrix: the modified Cholesky
// factorisation of Schnabel and Eskow (a diagonal added just large enough
// for a positive definite matrix of bounded condition) and the partial
// Cholesky factorisation of Forsgren, Gill and Murray (the Schur complement
// replaced by the identity once the pivots become small).
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/derivs.h"
#include "common/freefmt.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/units.h"
#include "estimation/newton.h"

namespace tvn {

namespace {

// A column-major n x n matrix addressed from 1.
struct full_t {
  int32_t ld;
  double* a;
  double& operator()(int32_t i, int32_t j) const { return a[(j - 1) * static_cast<size_t>(ld) + i - 1]; }
};

// Symmetric interchange of rows and columns j < i of the lower triangle
// (rows left of column j included) and of the permutation.
void swap_sym(full_t A, int32_t n, int32_t j, int32_t i, int32_t* p) {
  if (i == j) return;
  for (int32_t k = 1; k < j; ++k) std::swap(A(j, k), A(i, k));
  for (int32_t k = j + 1; k < i; ++k) std::swap(A(k, j), A(i, k));
  for (int32_t k = i + 1; k <= n; ++k) std::swap(A(k, j), A(k, i));
  std::swap(A(j, j), A(i, i));
  std::swap(p[j - 1], p[i - 1]);
}

// One column of the Cholesky factorisation and the update of the rest.
void chol_step(full_t A, int32_t n, int32_t j) {
  A(j, j) = std::sqrt(A(j, j));
  for (int32_t i = j + 1; i <= n; ++i) A(i, j) /= A(j, j);
  for (int32_t k = j + 1; k <= n; ++k)
    for (int32_t i = k; i <= n; ++i) A(i, k) -= A(i, j) * A(k, j);
}

// d.hess of order n as a full matrix
std::vector<double> full_hess(int32_t n, const derivs_t& d) {
  std::vector<double> a(static_cast<size_t>(n) * n);
  full_t A{n, a.data()};
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) A(i, j) = A(j, i) = d.hess(ihmssf(i, j, n));
  return a;
}

// Solves L L' x = grad(P), damps a dominating element, and scatters the
// step to d.newtsteps.
void factor_step(const std::vector<double>& a, const std::vector<int32_t>& p, int32_t n, derivs_t& d) {
  full_t L{n, const_cast<double*>(a.data())};
  std::vector<double> y(n + 1), z(n + 1);
  for (int32_t i = 1; i <= n; ++i) {
    double s = d.grad(p[i - 1]);
    for (int32_t j = 1; j < i; ++j) s -= L(i, j) * y[j];
    y[i] = s / L(i, i);
  }
  for (int32_t i = n; i >= 1; --i) {
    double s = y[i];
    for (int32_t j = i + 1; j <= n; ++j) s -= L(j, i) * z[j];
    z[i] = s / L(i, i);
  }
  std::vector<double> x(n + 1);
  for (int32_t i = 1; i <= n; ++i) x[p[i - 1]] = z[i];
  // the largest element, 0.8 of it when it exceeds 25 times all before it
  double v = 0, u = 0;
  int32_t c = 0;
  for (int32_t i = 1; i <= n; ++i)
    if (std::abs(x[i]) > v) {
      u = v;
      v = std::abs(x[i]);
      c = i;
    }
  if (c > 0 && v / u > 25) x[c] *= 0.8;
  d.newtsteps.fill(0.0);
  for (int32_t i = 1; i <= n; ++i) d.newtsteps(d.vixpos(i)) = x[i];
}

}  // namespace

void modchl(int32_t ndim, int32_t n, double* a, int32_t* p, double& t) {
  full_t A{ndim, a};
  // ---- set-up: tolerance, largest diagonal, threshold of phase 1
  double eps = 1;
  while (1 + eps != 1) eps *= 0.5;
  const double tau = std::pow(2 * eps, t);
  bool phase1 = true;
  double delta = 0, gamma = 0;
  std::vector<double> g(n + 1, 0.0), added(n + 1, 0.0);
  for (int32_t i = 1; i <= n; ++i) {
    p[i - 1] = i;
    gamma = std::max(gamma, std::abs(A(i, i)));
    if (A(i, i) < 0) phase1 = false;
  }
  double theta = tau * gamma;
  if (theta < 1e-4) theta *= 5;
  // negated lower Gershgorin bounds of rows j..n of the remaining matrix
  auto gershgorin = [&](int32_t j) {
    for (int32_t i = j; i <= n; ++i) {
      double s = -A(i, i);
      for (int32_t k = j; k < i; ++k) s += std::abs(A(i, k));
      for (int32_t k = i + 1; k <= n; ++k) s += std::abs(A(k, i));
      g[i] = s;
    }
  };
  if (!phase1) gershgorin(1);

  if (n == 1) {
    double e = tau * std::abs(A(1, 1)) - A(1, 1);
    if (e < 0) e = 0;
    if (A(1, 1) == 0) e = tau;
    A(1, 1) = std::sqrt(A(1, 1) + e);
    t = e;
    return;
  }
  for (int32_t j = 1; j <= n - 1; ++j) {
    if (phase1) {
      int32_t imax = j;
      for (int32_t i = j + 1; i <= n; ++i)
        if (A(i, i) > A(imax, imax)) imax = i;
      swap_sym(A, n, j, imax, p);
      if (A(j, j) <= 0) {
        phase1 = false;
      } else {
        double lowest = A(j + 1, j + 1) - A(j + 1, j) * A(j + 1, j) / A(j, j);
        for (int32_t i = j + 2; i <= n; ++i) lowest = std::min(lowest, A(i, i) - A(i, j) * A(i, j) / A(j, j));
        if (lowest < theta) phase1 = false;
      }
      if (phase1) {
        chol_step(A, n, j);
        if (j == n - 1) A(n, n) = std::sqrt(A(n, n));
        continue;
      }
      if (j < n - 1) gershgorin(j);
    }
    if (j < n - 1) {
      int32_t imin = j;
      for (int32_t i = j + 1; i <= n; ++i)
        if (g[i] < g[imin]) imin = i;
      swap_sym(A, n, j, imin, p);
      std::swap(g[j], g[imin]);
      double s = 0;
      for (int32_t i = j + 1; i <= n; ++i) s += std::abs(A(i, j));
      delta = std::max(delta, std::max(0.0, std::max(s, theta) - A(j, j)));
      added[j] = delta;
      A(j, j) += delta;
      if (A(j, j) != s)
        for (int32_t i = j + 1; i <= n; ++i) g[i] += std::abs(A(i, j)) * (s / A(j, j) - 1);
      chol_step(A, n, j);
    } else {
      // the last 2 x 2 block
      const double aa = A(n - 1, n - 1), b = A(n, n - 1), c = A(n, n);
      const double r = std::sqrt((aa - c) * (aa - c) + 4 * b * b);
      const double lo = 0.5 * (aa + c - r), hi = 0.5 * (aa + c + r);
      const double m = std::max((hi - lo) / (1 - tau), gamma);
      delta = std::max({delta, 0.0, tau * m - lo});
      if (delta > 0) {
        A(n - 1, n - 1) += delta;
        A(n, n) += delta;
        added[n - 1] = added[n] = delta;
      }
      A(n - 1, n - 1) = std::sqrt(A(n - 1, n - 1));
      A(n, n - 1) /= A(n - 1, n - 1);
      A(n, n) = std::sqrt(A(n, n) - A(n, n - 1) * A(n, n - 1));
    }
  }
  t = added[n];
}

void eskow_modchol(double& tau) { eskow_modchol(tau, derivs); }

void eskow_modchol(double& tau, derivs_t& d) {
  const int32_t n = d.nparm2;
  std::vector<double> a = full_hess(n, d);
  std::vector<int32_t> p(n);
  tau = options.principal ? 0.6 : 0.5;
  modchl(n, n, a.data(), p.data(), tau);
  factor_step(a, p, n, d);
}

void forsgren_parchol(double& tau) { forsgren_parchol(tau, derivs); }

void forsgren_parchol(double& tau, derivs_t& d) {
  tau = 0;
  const int32_t n = d.nparm2;
  std::vector<double> a = full_hess(n, d);
  std::vector<int32_t> p(n);
  for (int32_t i = 1; i <= n; ++i) p[i - 1] = i;
  full_t A{n, a.data()};
  int32_t done = 0;
  for (int32_t j = 1; j <= n; ++j) {
    int32_t ia = j;
    for (int32_t i = j + 1; i <= n; ++i)
      if (A(i, i) > A(ia, ia)) ia = i;
    const double dmax = A(ia, ia);
    double h = 0;
    for (int32_t k = 1; k < ia; ++k) h = std::max(h, std::abs(A(ia, k)));
    for (int32_t k = ia + 1; k <= n; ++k) h = std::max(h, std::abs(A(k, ia)));
    // a zero pivot in an all-zero row ends the factorisation as a small one
    if (0.998 * h > dmax || dmax <= 0) {
      for (int32_t i = j; i <= n; ++i) {
        A(i, i) = 1;
        for (int32_t k = i + 1; k <= n; ++k) A(k, i) = 0;
      }
      break;
    }
    swap_sym(A, n, j, ia, p.data());
    chol_step(A, n, j);
    done = j;
  }
  screen() << ff("forsgren", n, done) << '\n';
  factor_step(a, p, n, d);
}

}  // namespace tvn
