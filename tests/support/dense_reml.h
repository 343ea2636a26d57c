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
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace tvn::test {

// A dense matrix, column-major, addressed from 0.
struct dense_matrix {
  int rows = 0, cols = 0;
  std::vector<double> v;
  dense_matrix() = default;
  dense_matrix(int r, int c) : rows(r), cols(c), v(static_cast<size_t>(r) * c, 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<size_t>(j) * rows + i]; }
  double operator()(int i, int j) const { return v[static_cast<size_t>(j) * rows + i]; }
};

struct dense_effect {
  dense_matrix z;  // n x (m t): incidences of the effect
  dense_matrix a;  // m x m: relationship matrix among its levels
  int t = 1;       // values per level (order of its covariance matrix)
};

struct dense_model {
  std::vector<double> y;          // n records
  dense_matrix x;                 // n x p fixed effects, full column rank
  std::vector<int> subject, trait;  // per record; traits 1..q
  int q = 1;                      // order of the residual covariance matrix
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
inline dense_matrix dense_nrm(const std::vector<int>& sire, const std::vector<int>& dam) {
  const int n = static_cast<int>(sire.size());
  dense_matrix a(n, n);
  for (int i = 0; i < n; ++i) {
    const int s = sire[i] - 1, d = dam[i] - 1;
    for (int j = 0; j < i; ++j) {
      double v = 0;
      if (s >= 0) v += 0.5 * a(j, s);
      if (d >= 0) v += 0.5 * a(j, d);
      a(i, j) = a(j, i) = v;
    }
    a(i, i) = 1 + (s >= 0 && d >= 0 ? 0.5 * a(s, d) : 0.0);
  }
  return a;
}

namespace dense_detail {

// In-place lower Cholesky factor of the n x n matrix a; false when a pivot is
// not positive. logdet receives log|a|.
inline bool cholesky(dense_matrix& a, double& logdet) {
  const int n = a.rows;
  logdet = 0;
  for (int j = 0; j < n; ++j) {
    double d = a(j, j);
    for (int k = 0; k < j; ++k) d -= a(j, k) * a(j, k);
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    a(j, j) = d;
    logdet += 2 * std::log(d);
    for (int i = j + 1; i < n; ++i) {
      double s = a(i, j);
      for (int k = 0; k < j; ++k) s -= a(i, k) * a(j, k);
      a(i, j) = s / d;
    }
  }
  return true;
}

// Inverse of a from its lower Cholesky factor l.
inline dense_matrix chol_inverse(const dense_matrix& l) {
  const int n = l.rows;
  dense_matrix inv(n, n);
  std::vector<double> x(n);
  for (int c = 0; c < n; ++c) {
    for (int i = 0; i < n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (int k = 0; k < i; ++k) s -= l(i, k) * x[k];
      x[i] = s / l(i, i);
    }
    for (int i = n - 1; i >= 0; --i) {
      double s = x[i];
      for (int k = i + 1; k < n; ++k) s -= l(k, i) * x[k];
      x[i] = s / l(i, i);
    }
    for (int i = 0; i < n; ++i) inv(i, c) = x[i];
  }
  return inv;
}

// Non-zero incidences of each record: (column, value).
struct incid {
  int col;
  double val;
};
inline std::vector<std::vector<incid>> rows_of(const dense_matrix& z) {
  std::vector<std::vector<incid>> r(z.rows);
  for (int j = 0; j < z.cols; ++j)
    for (int i = 0; i < z.rows; ++i)
      if (z(i, j) != 0) r[i].push_back({j, z(i, j)});
  return r;
}

// out += Z_k (A (x) S) Z_k' for the symmetric t x t matrix S (full, by columns).
inline void add_zkz(const dense_effect& e, const std::vector<std::vector<incid>>& zr,
                    const std::vector<double>& s, dense_matrix& out) {
  const int n = out.rows, t = e.t;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      double v = 0;
      for (const incid& x : zr[a])
        for (const incid& y : zr[b]) {
          const int la = x.col / t, ia = x.col % t, lb = y.col / t, ib = y.col % t;
          v += x.val * y.val * e.a(la, lb) * s[static_cast<size_t>(ib) * t + ia];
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
  const int n = static_cast<int>(m.y.size()), p = m.x.cols, nk = static_cast<int>(m.effects.size());
  const int nc = m.ncomp();
  std::vector<std::vector<std::vector<incid>>> zr;
  for (const auto& e : m.effects) zr.push_back(rows_of(e.z));
  // V
  const std::vector<double> r0 = full_of(covs[0], m.q);
  dense_matrix v(n, n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      if (m.subject[a] == m.subject[b]) v(a, b) = r0[static_cast<size_t>(m.trait[b] - 1) * m.q + m.trait[a] - 1];
  for (int k = 0; k < nk; ++k) add_zkz(m.effects[k], zr[k], full_of(covs[k + 1], m.effects[k].t), v);
  double logv = 0, logx = 0;
  if (!cholesky(v, logv)) return res;
  const dense_matrix vi = chol_inverse(v);
  // X'V^-1X and P
  dense_matrix vix(n, p);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += vi(i, k) * m.x(k, j);
      vix(i, j) = s;
    }
  dense_matrix xvx(p, p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += m.x(k, i) * vix(k, j);
      xvx(i, j) = s;
    }
  if (!cholesky(xvx, logx)) return res;
  const dense_matrix xvxi = chol_inverse(xvx);
  dense_matrix pm = vi;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) s += vix(i, a) * xvxi(a, b) * vix(j, b);
      pm(i, j) -= s;
    }
  std::vector<double> py(n);
  double ypy = 0;
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int k = 0; k < n; ++k) s += pm(i, k) * m.y[k];
    py[i] = s;
    ypy += m.y[i] * s;
  }
  res.valid = true;
  res.m2logl = logv + logx + ypy;

  // V_c of every component
  std::vector<dense_matrix> dv;
  for (int i = 1; i <= m.q; ++i)
    for (int j = i; j <= m.q; ++j) {
      dense_matrix d(n, n);
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
          if (m.subject[a] == m.subject[b] &&
              ((m.trait[a] == i && m.trait[b] == j) || (m.trait[a] == j && m.trait[b] == i)))
            d(a, b) = 1;
      dv.push_back(d);
    }
  for (int k = 0; k < nk; ++k) {
    const int t = m.effects[k].t;
    for (int i = 0; i < t; ++i)
      for (int j = i; j < t; ++j) {
        std::vector<double> e(static_cast<size_t>(t) * t, 0.0);
        e[static_cast<size_t>(j) * t + i] = e[static_cast<size_t>(i) * t + j] = 1;
        dense_matrix d(n, n);
        add_zkz(m.effects[k], zr[k], e, d);
        dv.push_back(d);
      }
  }
  // gradient and AI from w_c = V_c P y
  std::vector<std::vector<double>> w(nc, std::vector<double>(n)), pw(nc, std::vector<double>(n));
  res.devl1.assign(nc, 0.0);
  for (int c = 0; c < nc; ++c) {
    double tr = 0, q = 0;
    for (int a = 0; a < n; ++a) {
      double s = 0;
      for (int b = 0; b < n; ++b) {
        tr += pm(a, b) * dv[c](b, a);
        s += dv[c](a, b) * py[b];
      }
      w[c][a] = s;
      q += py[a] * s;
    }
    res.devl1[c] = -0.5 * (tr - q);
    for (int a = 0; a < n; ++a) {
      double s = 0;
      for (int b = 0; b < n; ++b) s += pm(a, b) * w[c][b];
      pw[c][a] = s;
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
    std::vector<dense_matrix> pv;
    for (int c = 0; c < nc; ++c) {
      dense_matrix t(n, n);
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
          const double z = dv[c](k, j);
          if (z == 0) continue;
          for (int i = 0; i < n; ++i) t(i, j) += pm(i, k) * z;
        }
      pv.push_back(t);
    }
    res.ei.assign(static_cast<size_t>(nc) * (nc + 1) / 2, 0.0);
    for (int c = 0; c < nc; ++c)
      for (int d = c; d < nc; ++d) {
        double s = 0;
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b) s += pv[c](a, b) * pv[d](b, a);
        res.ei[hpos(c, d, nc)] = s;
      }
  }
  return res;
}

}  // namespace tvn::test
