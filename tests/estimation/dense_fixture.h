// Small animal models (a three-generation pedigree, one or two traits with
// some records missing) whose likelihood evaluations are bound to the dense
// REML, with the bookkeeping of the likelihood stage (counters, best point,
// "BestPoint"), and the optimum of the dense REML found on its own by Newton
// steps on the covariance scale.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/records.h"
#include "covariance/covariance.h"
#include "covariance/param.h"
#include "covariance/param_fixture.h"
#include "estimation/likefns.h"
#include "estimation/dense_bind.h"
#include "support/dense_reml.h"
#include "support/xorshift.h"

namespace tvn::test {

// Normal deviates from a fixed seed (xorshift and Box-Muller).
struct normals {
  xorshift g{88172645463325252ULL};
  double uniform() { return g.uni(); }
  double next() { return g.gauss(); }
};

// Lower Cholesky factor of a small symmetric matrix (full, by columns).
inline std::vector<double> lower_factor(std::vector<double> a, int n) {
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < j; ++k) a[j * n + j] -= a[k * n + j] * a[k * n + j];
    a[j * n + j] = std::sqrt(a[j * n + j]);
    for (int i = j + 1; i < n; ++i) {
      for (int k = 0; k < j; ++k) a[j * n + i] -= a[k * n + i] * a[k * n + j];
      a[j * n + i] /= a[j * n + j];
    }
    for (int i = 0; i < j; ++i) a[j * n + i] = 0;
  }
  return a;
}

// An animal model with q traits: 100 animals in three generations, records
// on the 84 of generations 2 and 3 (trait 1 missing on every 7th, trait 2 on
// every 4th), fixed effects a mean and sex per trait, simulated with the
// covariance matrices G and R (upper triangles by rows).
inline dense_model animal_model(int q, const std::vector<double>& g, const std::vector<double>& r) {
  normals z;
  const int na = 100;
  std::vector<int> sire(na, 0), dam(na, 0);
  auto pick = [&](int first, int last, int parity) {
    for (;;) {
      const int a = first + static_cast<int>(z.uniform() * (last - first + 1));
      if (a % 2 == parity) return a;
    }
  };
  for (int i = 17; i <= na; ++i) {
    const int lo = i <= 56 ? 1 : 17, hi = i <= 56 ? 16 : 56;
    sire[i - 1] = pick(lo, hi, 1);
    dam[i - 1] = pick(lo, hi, 0);
  }
  dense_model m;
  m.q = q;
  dense_effect ani;
  ani.t = q;
  ani.a = dense_nrm(sire, dam);
  // breeding values: (L_A (x) L_G) deviates
  std::vector<double> af(ani.a.data());
  const std::vector<double> la = lower_factor(af, na), lg = lower_factor(dense_detail::full_of(g, q), q);
  const std::vector<double> lr = lower_factor(dense_detail::full_of(r, q), q);
  std::vector<double> dev(static_cast<size_t>(na) * q), u(static_cast<size_t>(na) * q, 0.0);
  for (auto& d : dev) d = z.next();
  for (int l = 0; l < na; ++l)
    for (int i = 0; i < q; ++i)
      for (int k = 0; k <= l; ++k)
        for (int j = 0; j <= i; ++j) u[l * q + i] += la[k * na + l] * lg[j * q + i] * dev[k * q + j];
  struct rec {
    int animal, trait;
    double y;
  };
  std::vector<rec> recs;
  for (int a = 17; a <= na; ++a) {
    std::vector<double> e(q), d(q);
    for (auto& x : d) x = z.next();
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) e[i] += lr[j * q + i] * d[j];
    for (int t = 1; t <= q; ++t) {
      if ((t == 1 && q > 1 && a % 7 == 0) || (t == 2 && a % 4 == 0)) continue;
      const double fixed = 100.0 * t + (a % 2 == 0 ? 5.0 * t : 0.0);
      recs.push_back({a, t, fixed + u[(a - 1) * q + t - 1] + e[t - 1]});
    }
  }
  const int n = static_cast<int>(recs.size());
  m.x = Dense(n, 2 * q);
  ani.z = Dense(n, na * q);
  for (int i = 0; i < n; ++i) {
    const rec& c = recs[i];
    m.y.push_back(c.y);
    m.subject.push_back(c.animal);
    m.trait.push_back(c.trait);
    m.x(i + 1, 2 * (c.trait - 1) + 1) = 1;
    m.x(i + 1, 2 * c.trait) = c.animal % 2 == 0 ? 1 : 0;
    ani.z(i + 1, (c.animal - 1) * q + c.trait) = 1;
  }
  m.effects.push_back(ani);
  return m;
}

class DenseRemlFixture : public ParamFixture {
 protected:
  dense_model dm;
  dense_reml_t last;      // the last evaluation with derivative matrices

  // The evaluation of the covariance matrices (upper triangles) bound to the
  // likelihood routines; the dense REML of dm unless a test sets another.
  std::function<dense_reml_t(const std::vector<std::vector<double>>&)> target;
  std::vector<std::vector<double>> points;  // the parameter vector of every evaluation

  // The parameter vector of the model from the starting matrices r and g
  // ("Variance" form), with the likelihood bound to the dense REML.
  void start(int q, const std::vector<double>& r, const std::vector<double>& g) {
    setup(q, {r, g}, {q, q});
    covs2parvec(true);
    ASSERT_EQ(estimates.nparm, dm.ncomp());
    bind();
  }

  void bind() {
    start_clocks();
    options.aireml = true;
    if (!target) target = [this](const std::vector<std::vector<double>>& covs) { return dense_reml(dm, covs); };
    likefns.loglike = [this](double* x, int32_t n, double& m2, double& l, int32_t iopt) {
      ++likelihoods.lcall;
      likelihoods.improved = false;
      m2 = 1e36;
      l = -1e36;
      points.emplace_back(x, x + n);
      bool invalid = false;
      const auto covs = covs_of(x, invalid);
      if (invalid) return;
      const dense_reml_t res = target(covs);
      if (!res.valid) return;
      ++likelihoods.ncall;
      m2 = res.m2logl;
      l = -0.5 * m2;
      if (iopt != 0) last = res;
      keep_if_best(l, x, n);
    };
    likefns.derivatives = [this] { put_gradient(last); };
    // a parameter held fixed has a zero row and column
    likefns.average_info = [this](int32_t&) {
      const int32_t np = estimates.nparm;
      for (int32_t c = 1; c <= np; ++c)
        for (int32_t d = c; d <= np; ++d) {
          const bool held = fixparameters.fixcovparm(c) || fixparameters.fixcovparm(d);
          derivs.devl2(ihmssf(c, d, np)) = held ? 0.0 : last.devl2[ihmssf(c, d, np) - 1];
        }
    };
  }

  // log L at the parameter vector, as the estimation driver evaluates the start
  double start_logl() {
    double m2 = 0, l = 0;
    call_loglike(estimates.parvec.data(), estimates.nparm, m2, l, 1);
    return l;
  }

  // the covariance matrices (upper triangles) at the parameter vector x
  std::vector<std::vector<double>> covs_of(double* x, bool& invalid) {
    std::vector<std::vector<double>> covs;
    int32_t ipos = 0;
    estimates.mestep = 1;
    for (int32_t k = 0; k <= numbers.krand; ++k) {
      if (k == 1) ipos = estimates.nrparm;
      bool bad = false;
      const std::vector<double> c = back(k, ipos, bad, x);
      invalid = invalid || bad;
      const int32_t m = numbers.mfit, q = model.kkfit(k);
      std::vector<double> u;
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i; j <= q; ++j) u.push_back(c[(j - 1) * m + i - 1]);
      covs.push_back(u);
    }
    return covs;
  }
  static std::vector<double> flat(const std::vector<std::vector<double>>& covs) {
    std::vector<double> v;
    for (const auto& c : covs) v.insert(v.end(), c.begin(), c.end());
    return v;
  }
  std::vector<std::vector<double>> split(const std::vector<double>& theta) const {
    std::vector<std::vector<double>> covs;
    size_t p = 0;
    for (int t : {dm.q, dm.effects[0].t}) {
      covs.emplace_back(theta.begin() + p, theta.begin() + p + t * (t + 1) / 2);
      p += t * (t + 1) / 2;
    }
    return covs;
  }

  // The optimum of the dense REML on its own: Newton steps with the exact
  // Hessian 2 AI - ei of -2 log L from theta, halved while they do not lower
  // -2 log L, until the gradient vanishes; components marked in held stay.
  std::vector<double> dense_optimum(std::vector<double> theta, double& m2, std::vector<bool> held = {}) {
    const int nc = dm.ncomp();
    held.resize(nc, false);
    for (int it = 0; it < 60; ++it) {
      const dense_reml_t r = dense_reml(dm, split(theta), true);
      m2 = r.m2logl;
      double gn = 0;
      for (int c = 0; c < nc; ++c) gn += held[c] ? 0.0 : r.devl1[c] * r.devl1[c];
      if (std::sqrt(gn) < 1e-10) break;
      // H d = g with H = -4 devl2 - ei, g = -2 devl1 (gradient of -2 log L)
      std::vector<double> h(static_cast<size_t>(nc) * nc), d(nc);
      for (int c = 0; c < nc; ++c) {
        d[c] = held[c] ? 0.0 : -2 * r.devl1[c];
        for (int e = 0; e < nc; ++e) {
          const int k = dense_detail::hpos(c, e, nc);
          h[static_cast<size_t>(e) * nc + c] = held[c] || held[e] ? (c == e ? 1.0 : 0.0) : -4 * r.devl2[k] - r.ei[k];
        }
      }
      for (int c = 0; c < nc; ++c)
        for (int i = c + 1; i < nc; ++i) {
          const double f = h[static_cast<size_t>(c) * nc + i] / h[static_cast<size_t>(c) * nc + c];
          for (int e = c; e < nc; ++e) h[static_cast<size_t>(e) * nc + i] -= f * h[static_cast<size_t>(e) * nc + c];
          d[i] -= f * d[c];
        }
      for (int c = nc - 1; c >= 0; --c) {
        for (int e = c + 1; e < nc; ++e) d[c] -= h[static_cast<size_t>(e) * nc + c] * d[e];
        d[c] /= h[static_cast<size_t>(c) * nc + c];
      }
      double step = 1;
      for (int half = 0; half < 40; ++half, step *= 0.5) {
        std::vector<double> t = theta;
        for (int c = 0; c < nc; ++c) t[c] -= step * d[c];
        const dense_reml_t s = dense_reml(dm, split(t));
        if (s.valid && s.m2logl <= m2 + 1e-12) {
          theta = t;
          break;
        }
      }
    }
    return theta;
  }
};

}  // namespace tvn::test
