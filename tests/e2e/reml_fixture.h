// Small animal models written as run directories (pedigree, data and
// parameter file) together with their dense REML: the optimum by Newton
// steps on the exact Hessian of -2 log L, for full-rank covariance matrices
// and for a genetic matrix of rank one, G = lambda lambda'.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"
#include "support/xorshift.h"

namespace tvn::test {

using dense_detail::hpos;

// Animals 1..na: 12 founders, then offspring of random earlier parents.
struct GenPedigree {
  std::vector<int> sire, dam;
  xorshift rng{0x2545F4914F6CDD1DULL};
  double uni() { return rng.uni(); }
  double gauss() { return rng.gauss(); }

  explicit GenPedigree(int na) : sire(na, 0), dam(na, 0) {
    // odd animals are sires, even ones dams
    for (int i = 13; i <= na; ++i) {
      const int top = i <= 40 ? 12 : i - 1;
      sire[i - 1] = 1 + 2 * static_cast<int>(uni() * ((top + 1) / 2));
      dam[i - 1] = 2 + 2 * static_cast<int>(uni() * (top / 2));
    }
  }
  std::string file() const {
    std::ostringstream s;
    for (size_t i = 0; i < sire.size(); ++i) s << i + 1 << ' ' << sire[i] << ' ' << dam[i] << '\n';
    return s.str();
  }
  // Breeding values for q traits with genetic Cholesky factor l (lower).
  std::vector<std::vector<double>> values(const Dense& l) {
    const Dense a = dense_nrm(sire, dam);
    const size_t na = sire.size(), q = static_cast<size_t>(l.rows());
    std::vector<std::vector<double>> u(na, std::vector<double>(q, 0.0));
    for (size_t i = 0; i < na; ++i) {
      const int s = sire[i] - 1, d = dam[i] - 1;
      double di = 1.0;
      if (s >= 0) di -= 0.25 * a(s + 1, s + 1);
      if (d >= 0) di -= 0.25 * a(d + 1, d + 1);
      std::vector<double> z(q);
      for (auto& v : z) v = gauss();
      for (size_t t = 0; t < q; ++t) {
        double m = 0;
        for (size_t c = 0; c <= t; ++c) m += l(static_cast<int>(t) + 1, static_cast<int>(c) + 1) * z[c];
        u[i][t] = (s >= 0 ? 0.5 * u[s][t] : 0.0) + (d >= 0 ? 0.5 * u[d][t] : 0.0) + std::sqrt(di) * m;
      }
    }
    return u;
  }
};

// One record: animal, trait (1..q), herd (1..2), value.
struct GenRecord {
  int animal, trait, herd;
  double y;
};

// The dense model of the records: herds within traits fixed, the animal
// (one value per trait) with the relationship matrix of the pedigree.
inline dense_model dense_of(const GenPedigree& p, const std::vector<GenRecord>& recs, int q, int nherd) {
  dense_model m;
  m.q = q;
  const int n = static_cast<int>(recs.size()), na = static_cast<int>(p.sire.size());
  m.x = Dense(n, q * nherd);
  dense_effect ani;
  ani.a = dense_nrm(p.sire, p.dam);
  ani.t = q;
  ani.z = Dense(n, na * q);
  for (int r = 0; r < n; ++r) {
    const GenRecord& g = recs[static_cast<size_t>(r)];
    m.y.push_back(g.y);
    m.subject.push_back(g.animal);
    m.trait.push_back(g.trait);
    m.x(r + 1, (g.trait - 1) * nherd + g.herd) = 1;
    ani.z(r + 1, (g.animal - 1) * q + g.trait) = 1;
  }
  m.effects.push_back(ani);
  return m;
}

// Components (upper triangles by rows of R0, then G) of a free vector phi.
struct Param {
  std::function<std::vector<double>(const std::vector<double>&)> theta;
  // d theta / d phi (ncomp x nphi) and the second derivatives of theta_c
  std::function<Dense(const std::vector<double>&)> jacobian;
  std::function<Dense(const std::vector<double>&, int c)> hessian;
};

// The components of m as the matrices R0, G_1, G_2, ...
inline std::vector<std::vector<double>> split(const std::vector<double>& th, const dense_model& m) {
  std::vector<std::vector<double>> c;
  auto at = th.begin();
  auto take = [&](int t) {
    c.emplace_back(at, at + t * (t + 1) / 2);
    at += t * (t + 1) / 2;
  };
  take(m.q);
  for (const auto& e : m.effects) take(e.t);
  return c;
}

// Minimises -2 log L over phi by Newton steps with step halving, until the
// gradient or the step vanishes.
inline std::vector<double> dense_optimum(const dense_model& m, const Param& p, std::vector<double> phi,
                                         double& m2) {
  const int np = static_cast<int>(phi.size());
  for (int it = 0; it < 100; ++it) {
    const std::vector<double> th = p.theta(phi);
    const dense_reml_t r = dense_reml(m, split(th, m), true);
    m2 = r.m2logl;
    const int nc = static_cast<int>(th.size());
    const Dense j = p.jacobian(phi);
    std::vector<double> gth(static_cast<size_t>(nc));
    for (int c = 0; c < nc; ++c) gth[static_cast<size_t>(c)] = -2 * r.devl1[static_cast<size_t>(c)];
    Dense hth(nc, nc);
    for (int c = 0; c < nc; ++c)
      for (int d = 0; d < nc; ++d) {
        const int h = c <= d ? hpos(c, d, nc) : hpos(d, c, nc);
        hth(c + 1, d + 1) = -4 * r.devl2[static_cast<size_t>(h)] - r.ei[static_cast<size_t>(h)];
      }
    std::vector<double> g(static_cast<size_t>(np), 0.0);
    Dense h(np, np);
    for (int a = 0; a < np; ++a)
      for (int c = 0; c < nc; ++c) g[static_cast<size_t>(a)] += j(c + 1, a + 1) * gth[static_cast<size_t>(c)];
    double gn = 0;
    for (double v : g) gn += v * v;
    if (std::sqrt(gn) < 1e-10) break;
    for (int a = 0; a < np; ++a)
      for (int b = 0; b < np; ++b) {
        double s = 0;
        for (int c = 0; c < nc; ++c)
          for (int d = 0; d < nc; ++d) s += j(c + 1, a + 1) * hth(c + 1, d + 1) * j(d + 1, b + 1);
        h(a + 1, b + 1) = s;
      }
    if (p.hessian)
      for (int c = 0; c < nc; ++c) {
        const Dense hc = p.hessian(phi, c);
        for (int a = 0; a < np; ++a)
          for (int b = 0; b < np; ++b) h(a + 1, b + 1) += gth[static_cast<size_t>(c)] * hc(a + 1, b + 1);
      }
    // Newton direction by a Cholesky solve; where h is not positive definite
    // the expected information (J' ei J, Fisher scoring), and gradient steps
    // where that is singular too
    const auto solve = [&](Dense l, std::vector<double>& d) {
      double ld = 0;
      if (!factorise(l, ld)) return false;
      const Dense hi = factor_inverse(l);
      for (int a = 0; a < np; ++a) {
        double s = 0;
        for (int b = 0; b < np; ++b) s += hi(a + 1, b + 1) * g[static_cast<size_t>(b)];
        d[static_cast<size_t>(a)] = s;
      }
      return true;
    };
    std::vector<double> d(g);
    if (!solve(h, d)) {
      const Dense f = Dense::of(np, np, [&](int a, int b) {
        double s = 0;
        for (int c = 0; c < nc; ++c)
          for (int e = 0; e < nc; ++e)
            s += j(c + 1, a) * r.ei[static_cast<size_t>(c <= e ? hpos(c, e, nc) : hpos(e, c, nc))] * j(e + 1, b);
        return s;
      });
      if (!solve(f, d))
        for (auto& v : d) v = 0.01 * v;
    }
    // converged: the Newton step is below 1e-10 of the parameters
    double size = 0;
    for (int a = 0; a < np; ++a)
      size = std::max(size, std::fabs(d[static_cast<size_t>(a)]) / (1 + std::fabs(phi[static_cast<size_t>(a)])));
    if (size < 1e-10) break;
    bool moved = false;
    for (int half = 0; half < 50 && !moved; ++half) {
      std::vector<double> t(phi);
      for (int a = 0; a < np; ++a) t[static_cast<size_t>(a)] -= d[static_cast<size_t>(a)];
      const dense_reml_t s = dense_reml(m, split(p.theta(t), m));
      if (s.valid && s.m2logl <= m2 + 1e-12) {
        phi = t;
        moved = true;
      }
      for (auto& v : d) v *= 0.5;
    }
    // no step improves: every later iterate would repeat this one
    if (!moved) break;
  }
  return phi;
}

// Every component free: phi = theta.
inline Param full_rank(int nc) {
  Param p;
  p.theta = [](const std::vector<double>& x) { return x; };
  p.jacobian = [nc](const std::vector<double>&) {
    Dense j(nc, nc);
    for (int c = 0; c < nc; ++c) j(c + 1, c + 1) = 1;
    return j;
  };
  return p;
}

// Two traits, R0 free (3 elements), G = lambda lambda': phi = (r11, r12, r22, l1, l2).
inline Param rank_one() {
  Param p;
  p.theta = [](const std::vector<double>& x) {
    return std::vector<double>{x[0], x[1], x[2], x[3] * x[3], x[3] * x[4], x[4] * x[4]};
  };
  p.jacobian = [](const std::vector<double>& x) {
    Dense j(6, 5);
    for (int c = 0; c < 3; ++c) j(c + 1, c + 1) = 1;
    j(4, 4) = 2 * x[3];
    j(5, 4) = x[4];
    j(5, 5) = x[3];
    j(6, 5) = 2 * x[4];
    return j;
  };
  p.hessian = [](const std::vector<double>&, int c) {
    Dense h(5, 5);
    if (c == 3) h(4, 4) = 2;
    if (c == 4) h(4, 5) = h(5, 4) = 1;
    if (c == 5) h(5, 5) = 2;
    return h;
  };
  return p;
}

}  // namespace tvn::test
