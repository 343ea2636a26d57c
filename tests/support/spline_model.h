// A penalised spline of one covariable in one or two traits, herd fixed
// within trait: the files of a run and the dense REML of the same records.
//
// The covariable x takes the integers 1..21; "x(n,PSPL)" fits the linear
// B-splines (hat functions) of n + 1 equally spaced knots from 1 to 21, less
// the first (the herds take the level), and their n coefficients beta_t of
// trait t are random with the penalty K between coefficients:
// Var(beta) = K^- (x) G. A difference penalty K = D'D ("DD1", "DD2", D the
// (n - k) x n matrix of k-th differences) leaves beta = N c + D' a with the
// null space N of D fixed and a random, Var(a) = (D D')^-2 (x) G, so the
// dense model fits B N as fixed and B D' as random. "CAN" penalises with the
// inverse of K(i,j) = 1 - |i - j|/n, Var(beta) = K (x) G.
//
// -2 log L of the program omits the log (pseudo-)determinant of the penalty:
// it is that of the dense model plus q (log|D D'| - log|N'N|), or minus
// q log|K| for "CAN" (offset()).
#pragma once

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense_reml.h"
#include "support/xorshift.h"

namespace tvn::test {

struct SplineModel {
  struct rec {
    int subject, trait, herd, x;
    double y;
  };
  int q, n;         // traits; coefficients of the spline
  std::string opt;  // "DD1", "DD2" or "CAN"
  std::vector<rec> recs;
  std::vector<std::vector<double>> start;  // residual, spline: upper triangles

  SplineModel(int traits, int coefficients, std::string option, int subjects = 150)
      : q(traits), n(coefficients), opt(std::move(option)) {
    xorshift g(0x9E3779B97F4A7C15ULL);
    const auto uni = [&] { return g.uni(); };
    const auto gauss = [&] { return g.gauss(); };
    for (int s = 1; s <= subjects; ++s) {
      // both ends of the range are taken
      const int x = s == 1 ? 1 : s == 2 ? 21 : 1 + static_cast<int>(21 * uni());
      const int h = 1 + s % 3;
      const double e1 = gauss(), e2 = 0.4 * e1 + 0.9 * gauss();
      recs.push_back({s, 1, h, x, 10 + h + 2 * std::sin(x / 3.0) + e1});
      if (q == 2 && s % 5 != 0) recs.push_back({s, 2, h, x, 5 - h + 1.5 * std::cos(x / 4.0) + e2});
    }
    if (q == 1) start = {{1.5}, {0.5}};
    else start = {{1.5, 0.3, 1.2}, {0.5, 0.2, 0.4}};
  }

  // Hat function j (1..n+1) at x.
  double basis(int j, int x) const {
    const double h = 20.0 / n, peak = 1 + (j - 1) * h;
    return std::max(0.0, 1 - std::fabs(x - peak) / h);
  }
  // Order of the difference penalty (0: "CAN").
  int order() const { return opt == "DD1" ? 1 : opt == "DD2" ? 2 : 0; }
  // Row i of the matrix of k-th differences, (n - k) x n.
  std::vector<double> difference_row(int i) const {
    const int k = order();
    std::vector<double> d(static_cast<size_t>(n), 0.0);
    double b = 1;
    for (int p = 0; p <= k; ++p) {
      d[static_cast<size_t>(i + p)] = (p % 2 == 0 ? 1.0 : -1.0) * b;
      b = b * (k - p) / (p + 1);
    }
    return d;
  }
  // Null space of the differences: 1, i, ... (n x k).
  double null_basis(int i, int c) const { return std::pow(static_cast<double>(i + 1), c); }

  std::string par_file() const {
    std::ostringstream p;
    p << "# a penalised spline\n";
    if (q == 1) {
      p << "ANALYSIS UNI\nDATA data.dat\n  y\n  x\n  herd 3\nEND\n"
        << "MODEL\n  FIX herd\n  COV x(" << n << ",PSPL) " << opt << "\n  TR y\nEND\n"
        << "VAR residual 1\n  " << start[0][0] << "\nVAR x 1\n  " << start[1][0] << "\n";
    } else {
      p << "ANALYSIS MUV 2\nDATA data.dat\n"
        << "  TR1 trait\n  TR1 y1\n  TR1 x\n  TR1 herd 3\n  TR1 id\n"
        << "  TR2 trait\n  TR2 y2\n  TR2 x\n  TR2 herd 3\n  TR2 id\nEND\n"
        << "MODEL\n  FIX herd\n  COV x(" << n << ",PSPL) 1 2 " << opt << "\n  SUBJ id\n"
        << "  TR y1 1 -9\n  TR y2 2 -9\nEND\n"
        << "VAR residual 2\n  " << start[0][0] << ' ' << start[0][1] << "\n  " << start[0][2] << '\n'
        << "VAR x 2\n  " << start[1][0] << ' ' << start[1][1] << "\n  " << start[1][2] << '\n';
    }
    return p.str();
  }
  std::string data_file() const {
    std::ostringstream d;
    d.precision(12);
    for (const auto& r : recs) {
      if (q == 2) d << r.trait << ' ';
      d << r.y << ' ' << r.x << ' ' << r.herd;
      if (q == 2) d << ' ' << r.subject;
      d << '\n';
    }
    return d.str();
  }

  dense_model dense() const {
    const int nr = static_cast<int>(recs.size()), k = order(), m = n - k;
    dense_model d;
    d.q = q;
    d.x = Dense(nr, q * (3 + k));
    dense_effect e{Dense(nr, m * q), Dense(m, m), q};
    // the coefficients' design: hat functions 2..n+1
    std::vector<std::vector<double>> b(static_cast<size_t>(nr), std::vector<double>(static_cast<size_t>(n)));
    for (int r = 0; r < nr; ++r)
      for (int i = 0; i < n; ++i) b[r][i] = basis(i + 2, recs[r].x);
    for (int r = 0; r < nr; ++r) {
      const rec& g = recs[static_cast<size_t>(r)];
      d.y.push_back(g.y);
      d.subject.push_back(g.subject);
      d.trait.push_back(g.trait);
      const int t = g.trait - 1;
      d.x(r + 1, t * (3 + k) + g.herd) = 1;
      for (int c = 0; c < k; ++c) {
        double s = 0;
        for (int i = 0; i < n; ++i) s += b[r][i] * null_basis(i, c);
        d.x(r + 1, t * (3 + k) + 3 + c + 1) = s;
      }
      for (int l = 0; l < m; ++l) {
        double s = 0;
        if (k == 0) {
          s = b[r][l];
        } else {
          const std::vector<double> dl = difference_row(l);
          for (int i = 0; i < n; ++i) s += b[r][i] * dl[i];
        }
        e.z(r + 1, l * q + t + 1) = s;
      }
    }
    if (k == 0) {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) e.a(i + 1, j + 1) = 1 - std::fabs(i - j) / static_cast<double>(n);
    } else {
      // ((D D')^2)^-1
      const Dense dd = gram();
      Dense dd2(m, m);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
          for (int l = 0; l < m; ++l) dd2(i + 1, j + 1) += dd(i + 1, l + 1) * dd(l + 1, j + 1);
      double ld = 0;
      factorise(dd2, ld);
      e.a = factor_inverse(dd2);
    }
    d.effects.push_back(e);
    return d;
  }
  // D D' ((n - k) x (n - k)).
  Dense gram() const {
    const int m = n - order();
    Dense g(m, m);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) {
        const std::vector<double> a = difference_row(i), b = difference_row(j);
        for (int l = 0; l < n; ++l) g(i + 1, j + 1) += a[l] * b[l];
      }
    return g;
  }
  // -2 log L of the program less that of the dense model.
  double offset() const {
    const int k = order();
    double ld = 0;
    if (k == 0) {
      Dense kk(n, n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) kk(i + 1, j + 1) = 1 - std::fabs(i - j) / static_cast<double>(n);
      factorise(kk, ld);
      return -q * ld;
    }
    Dense g = gram(), nn(k, k);
    factorise(g, ld);
    for (int a = 0; a < k; ++a)
      for (int c = 0; c < k; ++c)
        for (int i = 0; i < n; ++i) nn(a + 1, c + 1) += null_basis(i, a) * null_basis(i, c);
    double ln = 0;
    factorise(nn, ln);
    return q * (ld - ln);
  }
};

}  // namespace tvn::test
