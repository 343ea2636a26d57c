// Dense checks of a maximum at the edge of the parameter space of a
// covariance matrix: a row of the matrix whose conditional variance given the
// other rows is held at a floor. Along that edge the gradient of log L is
// normal to it; the constrained maximum is found by Newton steps in the
// Cholesky factor with the held row last.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "e2e/reml_support.h"

namespace tvn::test {

// A matrix among the components theta: G(1,1) at 0-based position first,
// its upper triangle by rows, order t.
struct matrix_at {
  int first = 0, t = 1;
  Dense of(const std::vector<double>& theta) const {
    return Dense::from_upper(t, {theta.begin() + first, theta.begin() + first + t * (t + 1) / 2});
  }
};

// The fit of the gradient g of log L over the components of matrix a to the
// normal of the edge where the conditional variance c_x = 1 / (G^-1)_xx of
// one row x is held: g = lambda dc_x/dG + residual. The row of the smallest
// residual; lambda < 0 when log L rises as c_x falls.
struct edge_fit {
  int row = 0;
  double residual = 1e300, lambda = 0;
};

inline edge_fit edge_normal(const matrix_at& a, const std::vector<double>& theta, const std::vector<double>& g) {
  const Dense gi = spd_inverse(a.of(theta));
  edge_fit best;
  for (int x = 1; x <= a.t; ++x) {
    std::vector<double> dc, gr;
    for (int i = 1; i <= a.t; ++i)
      for (int j = i; j <= a.t; ++j) {
        dc.push_back((i == j ? 1 : 2) * gi(i, x) * gi(j, x) / (gi(x, x) * gi(x, x)));
        gr.push_back(g[static_cast<size_t>(a.first) + dc.size() - 1]);
      }
    double gd = 0, dd = 0;
    for (size_t k = 0; k < dc.size(); ++k) gd += gr[k] * dc[k], dd += dc[k] * dc[k];
    double res = 0;
    for (size_t k = 0; k < dc.size(); ++k) res += std::pow(gr[k] - gd / dd * dc[k], 2);
    if (std::sqrt(res) < best.residual) best = {x, std::sqrt(res), gd / dd};
  }
  return best;
}

// The components theta as functions of free parameters phi: components held
// (fixed) keep their value; each matrix with a row at the edge is G = P' L L' P
// with that row last in P, its free parameters the elements of L but the last
// diagonal, which keeps its value; the other components stand as they are.
class edge_parameters {
 public:
  struct held_row {
    matrix_at m;
    int row;  // 1-based
  };
  edge_parameters(const std::vector<double>& theta, const std::vector<int>& fixed, const std::vector<held_row>& rows)
      : theta0_(theta), rows_(rows) {
    const int nc = static_cast<int>(theta.size());
    kind_.assign(static_cast<size_t>(nc), 0);
    for (int c : fixed) kind_[static_cast<size_t>(c)] = 1;
    for (const held_row& h : rows) {
      for (int c = h.m.first; c < h.m.first + h.m.t * (h.m.t + 1) / 2; ++c) kind_[static_cast<size_t>(c)] = 2;
      const Dense l = cholesky(permuted(h, h.m.of(theta)));
      for (int i = 1; i <= h.m.t; ++i)
        for (int j = 1; j <= i; ++j) lfirst_.push_back(l(i, j));
    }
    for (int c = 0; c < nc; ++c)
      if (kind_[static_cast<size_t>(c)] == 0) phi0_.push_back(theta[static_cast<size_t>(c)]);
    size_t at = 0;
    for (const held_row& h : rows)
      for (int i = 1; i <= h.m.t; ++i)
        for (int j = 1; j <= i; ++j, ++at)
          if (i < h.m.t || j < h.m.t) phi0_.push_back(lfirst_[at]);
  }
  const std::vector<double>& start() const { return phi0_; }

  std::vector<double> theta(const std::vector<double>& phi) const {
    std::vector<double> th = theta0_;
    size_t p = 0;
    for (size_t c = 0; c < th.size(); ++c)
      if (kind_[c] == 0) th[c] = phi[p++];
    size_t at = 0;
    for (const held_row& h : rows_) {
      const int t = h.m.t;
      Dense l(t, t);
      for (int i = 1; i <= t; ++i)
        for (int j = 1; j <= i; ++j, ++at) l(i, j) = i < t || j < t ? phi[p++] : lfirst_[at];
      const Dense g = unpermuted(h, l * transpose(l));
      int c = h.m.first;
      for (int i = 1; i <= t; ++i)
        for (int j = i; j <= t; ++j) th[static_cast<size_t>(c++)] = g(i, j);
    }
    return th;
  }

 private:
  // rows of G in the order of the factor: the others as they stand, the held row last
  static std::vector<int> order(const held_row& h) {
    std::vector<int> o;
    for (int i = 1; i <= h.m.t; ++i)
      if (i != h.row) o.push_back(i);
    o.push_back(h.row);
    return o;
  }
  static Dense permuted(const held_row& h, const Dense& g) {
    const std::vector<int> o = order(h);
    return Dense::of(h.m.t, h.m.t, [&](int i, int j) { return g(o[i - 1], o[j - 1]); });
  }
  static Dense unpermuted(const held_row& h, const Dense& g) {
    const std::vector<int> o = order(h);
    Dense r(h.m.t, h.m.t);
    for (int i = 1; i <= h.m.t; ++i)
      for (int j = 1; j <= h.m.t; ++j) r(o[i - 1], o[j - 1]) = g(i, j);
    return r;
  }
  std::vector<double> theta0_, phi0_, lfirst_;
  std::vector<held_row> rows_;
  std::vector<int> kind_;  // 0 free, 1 fixed, 2 in a matrix at the edge
};

// Maximum of log L over the free parameters of par, by Newton steps on the
// Hessian (2 AI + expected information / 2, with the second derivatives of
// the parameterisation) or on the average information where that is not
// negative definite, halved while they do not improve. eval(theta, expected)
// gives the dense REML of the components. theta receives the maximiser;
// returns -2 log L there.
template <class Fn>
double dense_edge_maximum(Fn&& eval, const edge_parameters& par, std::vector<double>& theta) {
  using dense_detail::hpos;
  std::vector<double> phi = par.start();
  const int np = static_cast<int>(phi.size());
  const int nc = static_cast<int>(par.theta(phi).size());
  // theta is at most quadratic in phi: central differences of any step are exact
  const double h = 0.5;
  auto shifted = [&](std::vector<double> p, int a, double da, int b, double db) {
    p[static_cast<size_t>(a)] += da;
    if (b >= 0) p[static_cast<size_t>(b)] += db;
    return par.theta(p);
  };
  dense_reml_t cur = eval(par.theta(phi), true);
  EXPECT_TRUE(cur.valid);
  for (int it = 0; it < 100 && cur.valid; ++it) {
    Dense jac(nc, np);
    for (int a = 0; a < np; ++a) {
      const std::vector<double> up = shifted(phi, a, h, -1, 0), dn = shifted(phi, a, -h, -1, 0);
      for (int c = 0; c < nc; ++c) jac(c + 1, a + 1) = (up[c] - dn[c]) / (2 * h);
    }
    std::vector<double> g(static_cast<size_t>(np), 0.0);
    Dense ai(np, np), hess(np, np);
    for (int a = 0; a < np; ++a) {
      for (int c = 0; c < nc; ++c) g[a] += jac(c + 1, a + 1) * cur.devl1[c];
      for (int b = 0; b < np; ++b) {
        double s = 0, e = 0;
        for (int c = 0; c < nc; ++c)
          for (int d = 0; d < nc; ++d) {
            const size_t at = static_cast<size_t>(hpos(c, d, nc));
            s += jac(c + 1, a + 1) * cur.devl2[at] * jac(d + 1, b + 1);
            e += jac(c + 1, a + 1) * (2 * cur.devl2[at] + 0.5 * cur.ei[at]) * jac(d + 1, b + 1);
          }
        const std::vector<double> pp = shifted(phi, a, h, b, h), pm = shifted(phi, a, h, b, -h),
                                  mp = shifted(phi, a, -h, b, h), mm = shifted(phi, a, -h, b, -h);
        for (int c = 0; c < nc; ++c) e += cur.devl1[c] * (pp[c] - pm[c] - mp[c] + mm[c]) / (4 * h * h);
        ai(a + 1, b + 1) = -s;
        hess(a + 1, b + 1) = -e;
      }
    }
    Dense l;
    const std::vector<double> step = dense_solve(try_cholesky(hess, l) ? hess : ai, g);
    double size = 0;
    for (int a = 0; a < np; ++a) size = std::max(size, std::fabs(step[a]) / (1 + std::fabs(phi[a])));
    if (size < 1e-11) break;
    bool moved = false;
    for (double f = 1; f > 1e-6 && !moved; f /= 2) {
      std::vector<double> p = phi;
      for (int a = 0; a < np; ++a) p[a] += f * step[a];
      const dense_reml_t next = eval(par.theta(p), true);
      if (next.valid && next.m2logl <= cur.m2logl + 1e-12) {
        phi = p;
        cur = next;
        moved = true;
      }
    }
    if (!moved) break;
  }
  theta = par.theta(phi);
  return cur.m2logl;
}

}  // namespace tvn::test
