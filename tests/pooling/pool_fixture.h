// A pooling run set up as its driver leaves it before the maximisation: the
// model's covariance matrices and their parameter vector, the pseudo
// pedigree, the part estimates with their weights; and a direct dense
// evaluation of -2 log L of the pooled matrices for the tests to compare.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/packed.h"
#include "common/records.h"
#include "covariance/covariance.h"
#include "pooling/pooling.h"
#include "support/builders.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test {

// The coefficient table of one matrix among the members of a pseudo family.
using Table = Dense;

class PoolTest : public TvnTest {
 protected:
  // nq traits, covariance matrices 0..krand of order nq starting at start[k]
  // (residual first), each of full rank unless rank[k] says otherwise.
  void model_of(const std::vector<Dense>& start, const std::vector<int>& rank = {},
                const std::vector<bool>& diag = {}) {
    const int32_t kr = static_cast<int32_t>(start.size()) - 1, nq = start[0].rows();
    options.poolcovs = options.penpool = true;
    options.nologdiags = true;
    covariance_model(kr, nq, nq);
    numbers.mrand = kr;
    model.diagon1.alloc_b(Bounds{0, kr});
    model.krandom.alloc_b(Bounds{0, kr});
    model.cov.alloc_b(Bounds{1, nq * (2 * nq + 1)}, Bounds{0, kr});
    numbers.mxobs.alloc(nq);
    numbers.mxobs.fill(0);
    if (!combinations.pairs.allocated()) {
      combinations.pairs.alloc(nq, nq);
      combinations.pairs.fill(1);
    }
    estimates.logdiagonals.alloc_b(Bounds{0, kr});
    estimates.logdiagonals.fill(false);
    estimates.reorder = false;
    for (int32_t k = 0; k <= kr; ++k) {
      matrix_order(k, nq, rank.empty() ? nq : rank[static_cast<size_t>(k)]);
      model.diagonal(k) = !diag.empty() && diag[static_cast<size_t>(k)];
      model.krandom(k) = k == 0 ? "residual" : "effect" + std::to_string(k);
    }
    numbers.small = plpool.part_small;
    set_covs(start);
    covs2parvec(true);
    free_maps();
    plpool.pseudoped = kr == 0 ? "nonenon" : "pathalf";
    plpool.igen = kr >= 1 ? 1 : -1;
    plpool.ires = 0;
    plpool.lsire = kr == 0 ? 1 : 10;
    plpool.lpro = 4;
    plpool.ldam = 5;
    plpool.nfam = 1;
    family_tables(std::vector<Table>(static_cast<size_t>(kr) + 1, Table::identity(1)), std::vector<int32_t>(kr + 1, 0));
    numbers.mobs = plpool.nfam * numbers.mfit;
  }

  // model.cov from full matrices (the variances of a diagonal one).
  void set_covs(const std::vector<Dense>& m) {
    for (int32_t k = 0; k <= numbers.krand; ++k) {
      const Dense& a = m[static_cast<size_t>(k)];
      int32_t p = 0;
      const bool d = model.diagonal(k);
      for (int32_t i = 1; i <= a.rows(); ++i)
        for (int32_t j = i; j <= (d ? i : a.rows()); ++j) model.cov(++p, k) = a(i, j);
    }
  }
  // The parameter vector of full matrices.
  std::vector<double> params_of(const std::vector<Dense>& m) {
    set_covs(m);
    std::vector<double> x(static_cast<size_t>(estimates.nparm));
    part_covs2parvec(x.data());
    return x;
  }
  // The pooled matrices of a parameter vector.
  std::vector<Dense> matrices_of(std::vector<double> x) {
    const int32_t m = numbers.mfit;
    std::vector<Dense> out;
    std::vector<double> sig(static_cast<size_t>(m) * m), fac(sig.size());
    int32_t pos = 0;
    for (int32_t k = 0; k <= numbers.krand; ++k) {
      bool fail = false;
      part_parvec2covs(x.data(), k, pos, m, sig.data(), fac.data(), fail);
      out.push_back(Dense::from_colmajor(sig.data(), m, m, m));
    }
    return out;
  }

  // An evaluation with derivatives at x into store.
  void derivatives_at(std::vector<double>& x, poolstore_t& store, double& f) {
    PartLike ev(plpool, itsum, store.view());
    plpool.part_derivs = true;
    double l = 0;
    ev(static_cast<int32_t>(x.size()), x.data(), f, l);
    plpool.part_derivs = false;
  }

  // The maps of the scoring step: the estimated parameters are free.
  void free_maps() {
    const int32_t n = estimates.nparm;
    derivs.nparm2 = 0;
    derivs.fixpar.alloc(n);
    derivs.fixpos.alloc(n);
    derivs.vixpos.alloc(n);
    for (int32_t i = 1; i <= n; ++i) {
      const bool free = estimates.notfixed(i);
      derivs.fixpar(i) = !free;
      if (free) {
        derivs.fixpos(i) = ++derivs.nparm2;
        derivs.vixpos(derivs.nparm2) = i;
      }
    }
  }

  // A family design: nfam members, the coefficient table of every matrix
  // 0..krand, and the slot map.
  void family_tables(const std::vector<Table>& tables, const std::vector<int32_t>& kq) {
    const int32_t kr = numbers.krand, nf = tables[0].rows();
    plpool.nfam = nf;
    plpool.nff = nf * (nf + 1) / 2;
    plpool.pseucov.alloc_b(Bounds{1, plpool.nff}, Bounds{0, kr});
    for (int32_t k = 0; k <= kr; ++k)
      for (int32_t a = 1; a <= nf; ++a)
        for (int32_t b = a; b <= nf; ++b) plpool.pseucov(ihmssf(a, b, nf), k) = tables[static_cast<size_t>(k)](a, b);
    plpool.kqvec.alloc_b(Bounds{0, kr});
    for (int32_t k = 0; k <= kr; ++k) plpool.kqvec(k) = kq[static_cast<size_t>(k)];
    numbers.mobs = nf * numbers.mfit;
  }

  // A part analysis of the traits tr (1-based, in the part's order) with its
  // estimates of every matrix (order tr.size()) and its weight.
  struct Part {
    std::vector<int> traits;
    std::vector<Dense> est;
    double weight = 1.0;
  };
  void set_parts(const std::vector<Part>& parts) {
    parts_ = parts;
    const int32_t np = static_cast<int32_t>(parts.size()), m = numbers.mfit, kr = numbers.krand;
    itsum.nfiles = np;
    itsum.weights.alloc(std::max(np, 1));
    plpool.itr.alloc_b(Bounds{0, m}, Bounds{1, std::max(np, 1)});
    plpool.pcovs.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr}, Bounds{1, std::max(np, 1)});
    for (int32_t p = 1; p <= np; ++p) {
      const Part& q = parts[static_cast<size_t>(p - 1)];
      itsum.weights(p) = q.weight;
      const int32_t n = static_cast<int32_t>(q.traits.size());
      plpool.itr(0, p) = n;
      for (int32_t i = 1; i <= n; ++i) plpool.itr(i, p) = q.traits[static_cast<size_t>(i - 1)];
      for (int32_t k = 0; k <= kr; ++k)
        for (int32_t i = 1; i <= n; ++i)
          for (int32_t j = 1; j <= n; ++j) plpool.pcovs(i, j, k, p) = q.est[static_cast<size_t>(k)](i, j);
    }
  }
  // Parts cut from full matrices: each part's estimates are the blocks of m
  // at its traits.
  static Part cut(const std::vector<Dense>& m, std::vector<int> traits, double weight = 1.0) {
    Part p{traits, {}, weight};
    const int n = static_cast<int>(traits.size());
    for (const Dense& a : m)
      p.est.push_back(Dense::of(n, n, [&](int i, int j) { return a(traits[i - 1], traits[j - 1]); }));
    return p;
  }

  // ---- the direct dense evaluation
  // Block of a full matrix at the traits of a part.
  static Dense at(const Dense& a, const std::vector<int>& t) {
    const int n = static_cast<int>(t.size());
    return Dense::of(n, n, [&](int i, int j) { return a(t[i - 1], t[j - 1]); });
  }
  static Dense plus(const Dense& a, const Dense& b, double f = 1.0) {
    return Dense::of(a.rows(), a.cols(), [&](int i, int j) { return a(i, j) + f * b(i, j); });
  }
  // The level matrices of the design from the matrices s (0..krand) of one
  // part, each with its degrees of freedom; the family designs with the
  // matrices named in mem and the coefficient tables given.
  std::vector<std::pair<Dense, double>> levels(const std::vector<Dense>& s, const std::vector<int>& mem,
                                               const std::vector<Table>& tables) const {
    const auto& p = plpool;
    const int n = s[0].rows();
    const Dense zero(n);
    const Dense& r = s[static_cast<size_t>(p.ires)];
    const Dense& g = p.igen >= 0 ? s[static_cast<size_t>(p.igen)] : zero;
    const Dense& f = p.icsq >= 0 ? s[static_cast<size_t>(p.icsq)] : zero;
    if (p.pseudoped == "pathalf") {
      const Dense w = plus(r, g, 0.75);
      return {{w, (p.lpro - 1.0) * p.lsire}, {plus(w, g, p.lpro * 0.25), p.lsire - 1.0}};
    }
    if (p.pseudoped == "fullsib") {
      const Dense w = plus(r, g, 0.5);
      const Dense d = plus(w, plus(Dense::of(n, n, [&](int i, int j) { return 0.25 * g(i, j); }), f), p.lpro);
      return {{w, (p.lpro - 1.0) * p.ldam * p.lsire},
              {d, (p.ldam - 1.0) * p.lsire},
              {plus(d, g, p.lpro * p.ldam * 0.25), p.lsire - 1.0}};
    }
    const int nf = tables[0].rows();
    Dense v(nf * n);
    for (int k : mem)
      for (int a = 1; a <= nf; ++a)
        for (int b = 1; b <= nf; ++b)
          for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j)
              v((a - 1) * n + i, (b - 1) * n + j) += tables[static_cast<size_t>(k)](a, b) * s[static_cast<size_t>(k)](i, j);
    return {{v, p.lsire < 2 ? 1.0 : p.lsire - 1.0}};
  }
  // Sum over parts and levels of n_p df w_p (log|V| + tr V^-1 M).
  double dense_m2logl(const std::vector<Dense>& sig, const std::vector<int>& mem = {0},
                      const std::vector<Table>& tables = {}) const {
    double f = 0.0;
    for (const Part& q : parts_) {
      std::vector<Dense> s;
      for (const Dense& a : sig) s.push_back(at(a, q.traits));
      const auto lv = levels(s, mem, tables);
      const auto lm = levels(q.est, mem, tables);
      for (size_t l = 0; l < lv.size(); ++l) {
        const Dense vi = spd_inverse(lv[l].first);
        f += q.traits.size() * lv[l].second * q.weight * (logdet(lv[l].first) + dense_trace(vi * lm[l].first));
      }
    }
    return f;
  }

  std::vector<Part> parts_;
};

// The eigenvalues of the symmetric a, largest first.
inline std::vector<double> eigenvalues_of(const Dense& a) {
  const int n = a.rows();
  std::vector<double> h, e(static_cast<size_t>(n)), v(static_cast<size_t>(n) * n);
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) h.push_back(a(i, j));
  double es = 0;
  int32_t ineg = 0;
  eigem(h.data(), e.data(), 1e-12, 1e-12, es, n, v.data(), n, ineg);
  return e;
}

// A symmetric matrix from its upper triangle by rows.
inline Dense sym(int n, const std::vector<double>& upper) { return Dense::from_upper(n, upper); }

}  // namespace tvn::test
