// Dense REML of a linear mixed model: the reference that the likelihood,
// derivative, average-information and maximisation stages are checked
// against. Plain loops in double precision, no library calls.
//
// Model: y = X b + sum_k Z_k u_k + e, records r = 1..n. Random effect k has
// m_k levels with t_k values each; u_k is stored level by level (value i of
// level l at (l-1) t_k + i) with Var(u_k) = A_k (x) G_k. Record r belongs to
// subject subject[r] and trait trait[r] (1..q): records of one subject have
// the residual covariances R0(trait, trait'), records of different subjects
// none (a missing trait is a record left out).
//   V = R + sum_k Z_k (A_k (x) G_k) Z_k',  P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1
//   -2 log L = log|V| + log|X'V^-1 X| + y'Py   (X of full column rank, no 2 pi)
// The components theta are the upper triangles by rows of R0, G_1, G_2, ...;
// with V_c = dV/dtheta_c the results are, as the derivative stages deliver them:
//   devl1(c)   = d log L / d theta_c = -1/2 (tr(P V_c) - y'P V_c P y)
//   devl2(c,d) = -1/2 y'P V_c P V_d P y   (the AI matrix of -2 log L times -1/2)
//   ei(c,d)    = tr(P V_c P V_d)          (expected information of -2 log L; on request)
// so that the Hessian of -2 log L is 2 AI - ei (V is linear in theta).
// Half-stored results: upper triangle by rows, (c,d) at ihmssf(c, d, ncomp).
// dense_reml gives all of them; dense_m2logl the value alone, for the
// searches that need only it.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "support/dense.h"

namespace tvn::test {

// The model's matrices are Dense (support/dense.h), elements from 1.
struct dense_effect {
  Dense z;  // n x (m t): incidences of the effect
  Dense a;  // m x m: relationship matrix among its levels
  int t = 1;  // values per level (order of its covariance matrix)
};

struct dense_model {
  std::vector<double> y;          // n records
  Dense x;                       // n x p fixed effects, full column rank
  std::vector<int> subject, trait;  // per record; traits 1..q
  int q = 1;                      // order of the residual covariance matrix
  // per record, weights of the residuals: the residual covariance of records
  // a and b times sqrt(w_a w_b) (empty: all 1)
  std::vector<double> rweight;
  double rw(int a, int b) const {  // records from 1
    return rweight.empty() ? 1.0 : std::sqrt(rweight[static_cast<size_t>(a - 1)] * rweight[static_cast<size_t>(b - 1)]);
  }
  std::vector<dense_effect> effects;
  // number of components: all upper-triangle elements of R0 and the G_k
  int ncomp() const {
    int c = q * (q + 1) / 2;
    for (const auto& e : effects) c += e.t * (e.t + 1) / 2;
    return c;
  }
};

struct dense_reml_t {
  bool valid = false;   // V and X'V^-1X positive definite
  double m2logl = 1e36;
  std::vector<double> devl1, devl2, ei;
};

// Numerator relationship matrix by the tabular method: sire[i], dam[i] the
// parents of animal i+1 (1-based numbers, 0 unknown), parents before their
// offspring.
inline Dense dense_nrm(const std::vector<int>& sire, const std::vector<int>& dam) {
  const int n = static_cast<int>(sire.size());
  Dense a(n, n);
  for (int i = 1; i <= n; ++i) {
    const int s = sire[static_cast<size_t>(i - 1)], d = dam[static_cast<size_t>(i - 1)];
    for (int j = 1; j < i; ++j) {
      double v = 0;
      if (s > 0) v += 0.5 * a(j, s);
      if (d > 0) v += 0.5 * a(j, d);
      a(i, j) = a(j, i) = v;
    }
    a(i, i) = 1 + (s > 0 && d > 0 ? 0.5 * a(s, d) : 0.0);
  }
  return a;
}

// Relationship matrix of a sex-linked effect by the tabular method, from
// the alleles: each X allele of a founder has variance 1/2; a female carries
// her sire's X and one of her dam's two, a male one of his dam's. So a
// female's value is u_sire + u_dam / 2 plus the sampling of the dam's allele,
// (1 - F_dam) / 4 (1/2 for an unknown parent's allele), a male's u_dam / 2
// plus the same. female[i] is the sex of animal i+1; parents come before
// their offspring.
inline Dense dense_xnrm(const std::vector<int>& sire, const std::vector<int>& dam, const std::vector<bool>& female) {
  const int n = static_cast<int>(sire.size());
  Dense a(n, n);
  for (int i = 1; i <= n; ++i) {
    const size_t x = static_cast<size_t>(i - 1);
    const int s = female[x] ? sire[x] : 0, d = dam[x];
    for (int j = 1; j < i; ++j) {
      const double v = (s > 0 ? a(j, s) : 0.0) + (d > 0 ? 0.5 * a(j, d) : 0.0);
      a(i, j) = a(j, i) = v;
    }
    double v = 0;
    if (s > 0) v += a(s, s);
    if (d > 0) v += 0.25 * a(d, d) + (s > 0 ? a(s, d) : 0.0) + (1 - (a(d, d) - 1)) / 4;
    else v += 0.5;
    if (female[x] && s == 0) v += 0.5;
    a(i, i) = v;
  }
  return a;
}

namespace dense_detail {

// Non-zero incidences of each record: (column, value), columns from 0.
struct incid {
  int col;
  double val;
};
inline std::vector<std::vector<incid>> rows_of(const Dense& z) {
  std::vector<std::vector<incid>> r(static_cast<size_t>(z.rows()));
  for (int j = 1; j <= z.cols(); ++j)
    for (int i = 1; i <= z.rows(); ++i)
      if (z(i, j) != 0) r[static_cast<size_t>(i - 1)].push_back({j - 1, z(i, j)});
  return r;
}

// out += Z_k (A (x) S) Z_k' for the symmetric t x t matrix S (full, by columns).
inline void add_zkz(const dense_effect& e, const std::vector<std::vector<incid>>& zr,
                    const std::vector<double>& s, Dense& out) {
  const int n = out.rows(), t = e.t;
  const Dense& am = e.a;
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= n; ++b) {
      double v = 0;
      for (const incid& x : zr[static_cast<size_t>(a - 1)])
        for (const incid& y : zr[static_cast<size_t>(b - 1)]) {
          const int la = x.col / t, ia = x.col % t, lb = y.col / t, ib = y.col % t;
          v += x.val * y.val * am(la + 1, lb + 1) * s[static_cast<size_t>(ib) * t + ia];
        }
      out(a, b) += v;
    }
}

// full symmetric t x t matrix from its upper triangle by rows
inline std::vector<double> full_of(const std::vector<double>& upper, int t) {
  std::vector<double> f(static_cast<size_t>(t) * t);
  int p = 0;
  for (int i = 0; i < t; ++i)
    for (int j = i; j < t; ++j) f[static_cast<size_t>(j) * t + i] = f[static_cast<size_t>(i) * t + j] = upper[p++];
  return f;
}

inline int hpos(int c, int d, int n) {  // 0-based position of (c,d) in the half-stored order
  if (c > d) std::swap(c, d);
  return c * n - c * (c - 1) / 2 + (d - c);
}

}  // namespace dense_detail

// covs[0] = R0 (q x q), covs[k] = G_k (t_k x t_k), each the upper triangle by
// rows; expected also forms ei.
inline dense_reml_t dense_reml(const dense_model& m, const std::vector<std::vector<double>>& covs,
                               bool expected = false) {
  using namespace dense_detail;
  dense_reml_t res;
  const Dense& x = m.x;
  const int n = static_cast<int>(m.y.size()), nk = static_cast<int>(m.effects.size());
  const int nc = m.ncomp();
  const auto rec = [](int i) { return static_cast<size_t>(i - 1); };
  std::vector<std::vector<std::vector<incid>>> zr;
  for (const auto& e : m.effects) zr.push_back(rows_of(e.z));
  // V
  const std::vector<double> r0 = full_of(covs[0], m.q);
  Dense v(n, n);
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= n; ++b)
      if (m.subject[rec(a)] == m.subject[rec(b)])
        v(a, b) = m.rw(a, b) * r0[static_cast<size_t>(m.trait[rec(b)] - 1) * m.q + m.trait[rec(a)] - 1];
  for (int k = 0; k < nk; ++k) add_zkz(m.effects[k], zr[k], full_of(covs[k + 1], m.effects[k].t), v);
  double logv = 0, logx = 0;
  if (!factorise(v, logv)) return res;
  const Dense vi = factor_inverse(v);
  // X'V^-1X and P
  const Dense vix = vi * x;
  Dense xvx = transpose(x) * vix;
  if (!factorise(xvx, logx)) return res;
  const Dense xvxi = factor_inverse(xvx);
  const Dense pm = vi - vix * xvxi * transpose(vix);
  std::vector<double> py(static_cast<size_t>(n));
  double ypy = 0;
  for (int i = 1; i <= n; ++i) {
    double s = 0;
    for (int k = 1; k <= n; ++k) s += pm(i, k) * m.y[rec(k)];
    py[rec(i)] = s;
    ypy += m.y[rec(i)] * s;
  }
  res.valid = true;
  res.m2logl = logv + logx + ypy;

  // V_c of every component
  std::vector<Dense> dv;
  for (int i = 1; i <= m.q; ++i)
    for (int j = i; j <= m.q; ++j) {
      Dense d(n, n);
      for (int a = 1; a <= n; ++a)
        for (int b = 1; b <= n; ++b) {
          const int ta = m.trait[rec(a)], tb = m.trait[rec(b)];
          if (m.subject[rec(a)] == m.subject[rec(b)] && ((ta == i && tb == j) || (ta == j && tb == i))) d(a, b) = m.rw(a, b);
        }
      dv.push_back(d);
    }
  for (int k = 0; k < nk; ++k) {
    const int t = m.effects[k].t;
    for (int i = 0; i < t; ++i)
      for (int j = i; j < t; ++j) {
        std::vector<double> e(static_cast<size_t>(t) * t, 0.0);
        e[static_cast<size_t>(j) * t + i] = e[static_cast<size_t>(i) * t + j] = 1;
        Dense d(n, n);
        add_zkz(m.effects[k], zr[k], e, d);
        dv.push_back(d);
      }
  }
  // gradient and AI from w_c = V_c P y
  std::vector<std::vector<double>> w(nc, std::vector<double>(n)), pw(nc, std::vector<double>(n));
  res.devl1.assign(nc, 0.0);
  for (int c = 0; c < nc; ++c) {
    double tr = 0, q = 0;
    for (int a = 1; a <= n; ++a) {
      double s = 0;
      for (int b = 1; b <= n; ++b) {
        tr += pm(a, b) * dv[c](b, a);
        s += dv[c](a, b) * py[rec(b)];
      }
      w[c][rec(a)] = s;
      q += py[rec(a)] * s;
    }
    res.devl1[c] = -0.5 * (tr - q);
    for (int a = 1; a <= n; ++a) {
      double s = 0;
      for (int b = 1; b <= n; ++b) s += pm(a, b) * w[c][rec(b)];
      pw[c][rec(a)] = s;
    }
  }
  res.devl2.assign(static_cast<size_t>(nc) * (nc + 1) / 2, 0.0);
  for (int c = 0; c < nc; ++c)
    for (int d = c; d < nc; ++d) {
      double s = 0;
      for (int a = 0; a < n; ++a) s += w[c][a] * pw[d][a];
      res.devl2[hpos(c, d, nc)] = -0.5 * s;
    }
  if (expected) {
    std::vector<Dense> pv;  // P V_c, over the non-zero elements of V_c
    for (int c = 0; c < nc; ++c) {
      Dense t(n, n);
      for (int j = 1; j <= n; ++j)
        for (int k = 1; k <= n; ++k) {
          const double z = dv[c](k, j);
          if (z == 0) continue;
          for (int i = 1; i <= n; ++i) t(i, j) += pm(i, k) * z;
        }
      pv.push_back(t);
    }
    res.ei.assign(static_cast<size_t>(nc) * (nc + 1) / 2, 0.0);
    for (int c = 0; c < nc; ++c)
      for (int d = c; d < nc; ++d) {
        double s = 0;
        for (int a = 1; a <= n; ++a)
          for (int b = 1; b <= n; ++b) s += pv[c](a, b) * pv[d](b, a);
        res.ei[hpos(c, d, nc)] = s;
      }
  }
  return res;
}

// -2 log L of the dense REML alone (no derivatives): log|V| + log|X'V^-1 X|
// + y'Py through the Cholesky factor of V, for the searches that need only
// the value.
inline dense_reml_t dense_m2logl(const dense_model& m, const std::vector<std::vector<double>>& covs) {
  using namespace dense_detail;
  dense_reml_t res;
  const int n = static_cast<int>(m.y.size()), p = m.x.cols();
  const std::vector<double> r0 = full_of(covs[0], m.q);
  Dense v(n, n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      if (m.subject[a] == m.subject[b])
        v(a + 1, b + 1) = m.rw(a + 1, b + 1) * r0[static_cast<size_t>(m.trait[b] - 1) * m.q + m.trait[a] - 1];
  for (size_t k = 0; k < m.effects.size(); ++k)
    add_zkz(m.effects[k], rows_of(m.effects[k].z), full_of(covs[k + 1], m.effects[k].t), v);
  double logv = 0, logx = 0;
  if (!factorise(v, logv)) return res;
  // W = L^-1 [X y]
  Dense w(n, p + 1);
  for (int c = 0; c <= p; ++c)
    for (int i = 0; i < n; ++i) {
      double z = c < p ? m.x(i + 1, c + 1) : m.y[i];
      for (int k = 0; k < i; ++k) z -= v(i + 1, k + 1) * w(k + 1, c + 1);
      w(i + 1, c + 1) = z / v(i + 1, i + 1);
    }
  // [X y]'V^-1[X y]; its factor gives log|X'V^-1 X| and y'Py as the last pivot squared
  Dense c(p + 1, p + 1);
  for (int a = 0; a <= p; ++a)
    for (int b = 0; b <= p; ++b) {
      double z = 0;
      for (int i = 0; i < n; ++i) z += w(i + 1, a + 1) * w(i + 1, b + 1);
      c(a + 1, b + 1) = z;
    }
  if (!factorise(c, logx)) return res;
  const double last = c(p + 1, p + 1);
  res.valid = true;
  res.m2logl = logv + logx - 2 * std::log(last) + last * last;
  return res;
}

}  // namespace tvn::test
