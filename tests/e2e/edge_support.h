// Dense checks of a maximum at the edge of the parameter space of covariance
// matrices: diagonals of their Cholesky factors held at a floor, rows whose
// conditional variances given the rows before them are held. Along that
// edge the gradient over the other parameters vanishes and log L rises as
// the held diagonals fall; the constrained maximum is found by Newton steps
// in the factors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "e2e/reml_support.h"

namespace tvn::test {

// The raw variance of each trait of the records of m.
inline std::vector<double> raw_variances(const dense_model& m) {
  std::vector<double> s(static_cast<size_t>(m.q), 0.0), ss(s), n(s);
  for (size_t r = 0; r < m.y.size(); ++r) {
    const size_t t = static_cast<size_t>(m.trait[r] - 1);
    s[t] += m.y[r];
    ss[t] += m.y[r] * m.y[r];
    n[t] += 1;
  }
  std::vector<double> v;
  for (size_t t = 0; t < s.size(); ++t) v.push_back((ss[t] - s[t] * s[t] / n[t]) / (n[t] - 1));
  return v;
}

// A matrix among the components theta: G(1,1) at 0-based position first,
// its upper triangle by rows, order t.
struct matrix_at {
  int first = 0, t = 1;
  Dense of(const std::vector<double>& theta) const {
    return Dense::from_upper(t, {theta.begin() + first, theta.begin() + first + t * (t + 1) / 2});
  }
};

// The components theta as functions of free parameters phi: components held
// (fixed) keep their value; each matrix with rows held is G = P' L L' P,
// the rows not held first in P, then the rows held in their order, whose
// diagonals of L keep their value; the other elements of L are free, as are
// the other components.
class edge_parameters {
 public:
  struct held_rows {
    matrix_at m;
    std::vector<int> rows;  // 1-based
  };
  edge_parameters(const std::vector<double>& theta, const std::vector<int>& fixed, const std::vector<held_rows>& held)
      : theta0_(theta), held_(held) {
    const int nc = static_cast<int>(theta.size());
    kind_.assign(static_cast<size_t>(nc), 0);
    for (int c : fixed) kind_[static_cast<size_t>(c)] = 1;
    for (const held_rows& h : held) {
      for (int c = h.m.first; c < h.m.first + h.m.t * (h.m.t + 1) / 2; ++c) kind_[static_cast<size_t>(c)] = 2;
      const Dense l = cholesky(permuted(h, h.m.of(theta)));
      for (int i = 1; i <= h.m.t; ++i) {
        if (is_held(h, i)) diag_.push_back(l(i, i));
        for (int j = 1; j <= i; ++j)
          if (i != j || !is_held(h, i)) lfree_.push_back(l(i, j));
      }
    }
    for (int c = 0; c < nc; ++c)
      if (kind_[static_cast<size_t>(c)] == 0) phi0_.push_back(theta[static_cast<size_t>(c)]);
    phi0_.insert(phi0_.end(), lfree_.begin(), lfree_.end());
  }
  const std::vector<double>& start() const { return phi0_; }
  const std::vector<double>& held_diagonals() const { return diag_; }
  // The edge itself: the held diagonals at 0, the matrices of lower rank.
  edge_parameters on_edge() const {
    edge_parameters e = *this;
    std::fill(e.diag_.begin(), e.diag_.end(), 0.0);
    return e;
  }

  // theta of phi, with the held diagonals d (those of the start when null)
  std::vector<double> theta(const std::vector<double>& phi, const std::vector<double>* d = nullptr) const {
    const std::vector<double>& diag = d ? *d : diag_;
    std::vector<double> th = theta0_;
    size_t p = 0, q = 0;
    for (size_t c = 0; c < th.size(); ++c)
      if (kind_[c] == 0) th[c] = phi[p++];
    for (const held_rows& h : held_) {
      const int t = h.m.t;
      Dense l(t, t);
      for (int i = 1; i <= t; ++i)
        for (int j = 1; j <= i; ++j) l(i, j) = i == j && is_held(h, i) ? diag[q++] : phi[p++];
      const Dense g = unpermuted(h, l * transpose(l));
      int c = h.m.first;
      for (int i = 1; i <= t; ++i)
        for (int j = i; j <= t; ++j) th[static_cast<size_t>(c++)] = g(i, j);
    }
    return th;
  }

  // The gradient of log L over phi and over the held diagonals, from its
  // gradient g over theta at phi (theta is at most quadratic in them:
  // central differences of any step are exact).
  void gradients(const std::vector<double>& phi, const std::vector<double>& g, std::vector<double>& over_phi,
                 std::vector<double>& over_held) const {
    const double h = 0.5;
    auto along = [&](const std::vector<double>& up, const std::vector<double>& dn) {
      double s = 0;
      for (size_t c = 0; c < g.size(); ++c) s += g[c] * (up[c] - dn[c]) / (2 * h);
      return s;
    };
    over_phi.clear();
    over_held.clear();
    for (size_t a = 0; a < phi.size(); ++a) {
      std::vector<double> up = phi, dn = phi;
      up[a] += h;
      dn[a] -= h;
      over_phi.push_back(along(theta(up), theta(dn)));
    }
    for (size_t a = 0; a < diag_.size(); ++a) {
      std::vector<double> up = diag_, dn = diag_;
      up[a] += h;
      dn[a] -= h;
      over_held.push_back(along(theta(phi, &up), theta(phi, &dn)));
    }
  }

 private:
  static bool is_held(const held_rows& h, int i) { return i > h.m.t - static_cast<int>(h.rows.size()); }
  static std::vector<int> order(const held_rows& h) {
    std::vector<int> o;
    for (int i = 1; i <= h.m.t; ++i)
      if (std::find(h.rows.begin(), h.rows.end(), i) == h.rows.end()) o.push_back(i);
    o.insert(o.end(), h.rows.begin(), h.rows.end());
    return o;
  }
  static Dense permuted(const held_rows& h, const Dense& g) {
    const std::vector<int> o = order(h);
    return Dense::of(h.m.t, h.m.t, [&](int i, int j) { return g(o[i - 1], o[j - 1]); });
  }
  static Dense unpermuted(const held_rows& h, const Dense& g) {
    const std::vector<int> o = order(h);
    Dense r(h.m.t, h.m.t);
    for (int i = 1; i <= h.m.t; ++i)
      for (int j = 1; j <= h.m.t; ++j) r(o[i - 1], o[j - 1]) = g(i, j);
    return r;
  }
  std::vector<double> theta0_, phi0_, lfree_, diag_;
  std::vector<held_rows> held_;
  std::vector<int> kind_;  // 0 free, 1 fixed, 2 in a matrix with rows held
};

// The edge a point lies on: of the ways to hold count rows of each matrix
// (in every order), the one where the gradient g of log L over the free
// parameters is smallest; that norm, and the gradient over the held
// diagonals (negative where log L rises as they fall).
struct edge_fit {
  std::vector<edge_parameters::held_rows> held;
  double free_norm = 1e300;
  std::vector<double> over_held;
};

inline edge_fit edge_of(const std::vector<double>& theta, const std::vector<double>& g, const std::vector<int>& fixed,
                        const std::vector<std::pair<matrix_at, int>>& matrices) {
  edge_fit best;
  std::vector<edge_parameters::held_rows> held;
  std::function<void(size_t)> choose = [&](size_t k) {
    if (k == matrices.size()) {
      const edge_parameters par(theta, fixed, held);
      std::vector<double> gp, gh;
      par.gradients(par.start(), g, gp, gh);
      double s = 0;
      for (double x : gp) s += x * x;
      if (std::sqrt(s) < best.free_norm) best = {held, std::sqrt(s), gh};
      return;
    }
    const auto& [m, count] = matrices[k];
    std::vector<int> rows;
    std::function<void()> pick = [&]() {
      if (static_cast<int>(rows.size()) == count) {
        held.push_back({m, rows});
        choose(k + 1);
        held.pop_back();
        return;
      }
      for (int x = 1; x <= m.t; ++x)
        if (std::find(rows.begin(), rows.end(), x) == rows.end()) {
          rows.push_back(x);
          pick();
          rows.pop_back();
        }
    };
    pick();
  };
  choose(0);
  return best;
}

// The figure after "=" on the line of a run's output that holds text; -1
// when there is none.
inline double figure_after(const std::string& out, const std::string& text) {
  const size_t at = out.find(text);
  if (at == std::string::npos) return -1;
  return std::stod(out.substr(out.find('=', at) + 1, 30));
}

// The run's point lies below the maximum along the edge by about as much as
// it says: not further than that (a quarter more), nor by much less than it
// says (a third of it).
inline void expect_said_below_edge(const std::string& out, double below) {
  const double said = figure_after(out, "... log L below the maximum along it by about");
  EXPECT_LT(below, 1.25 * said + 1e-7) << out;
  EXPECT_GT(below, said / 3 - 1e-7) << out;
}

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
