// The product, diagonal, preconditioner and conjugate gradients of the
// hybrid marker equations on small random blocks, against the coefficient
// matrix written out densely from its definition: K = T' C T plus the prior
// of the marker effects, with C the breeding-value equations (stored rows,
// Sigma^-1 x A^11, Sigma^-1 x A^12) and T = I x M2 for the genotyped
// animals.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/deflated.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/px_lnklst.h"
#include "common/solveits.h"
#include "common/sparse_rows.h"
#include "hybrid/hybrid.h"
#include "hybrid/hybkernels.h"
#include "solvers/solvers.h"
#include "support/csr.h"
#include "support/dense.h"
#include "support/tvn_test.h"
#include "support/xorshift.h"

namespace tvn::test {
namespace {

// A sparse random matrix: each element non-zero with probability p.
Dense sparse_random(xorshift& r, int rows, int cols, double p) {
  return Dense::of(rows, cols, [&](int, int) { return r.uni() < p ? r.uni() - 0.5 : 0.0; });
}
Dense symmetric(const Dense& a, double diag) {
  Dense s = a + transpose(a);
  for (int i = 1; i <= s.rows(); ++i) s(i, i) = diag;
  return s;
}

// The explicit genetic groups of a system: ng group equations at the end
// of block 1, Q91 in the form given.
struct Groups {
  int ng = 0;
  q91_form form = q91_form::stored;
};

// One random hybrid system and its dense matrix.
struct System {
  int k0 = 3, n1 = 4, n2 = 3, m = 5, q = 2;
  int k() const { return k0 + q * n1; }
  int n() const { return k() + q * m; }
  Dense S11, A11, A12, Z13, Z33, M2, M4, SG, SA;
  px_lnklst_t store;
  Csr a11, a12, a21, z13, z31, z33, qt, q91;
  std::vector<double> ghg, zdia3, zdia3c, dense91;
  hybrid_eqs_t E;
  Dense K;

  // local33: block 33 couples each genotyped animal with itself only
  explicit System(uint64_t seed, bool separ = true, bool local33 = false, Groups grp = {}, int traits = 2) {
    xorshift r(seed);
    q = traits;
    if (grp.ng > 0) k0 = 5 + grp.ng;
    const int nb = q * n2;
    S11 = symmetric(sparse_random(r, k(), k(), 0.3), 30.0);
    A11 = symmetric(sparse_random(r, n1, n1, 0.4), 4.0);
    A12 = sparse_random(r, n1, n2, 0.5);
    Z13 = sparse_random(r, nb, k0, 0.6);
    Z33 = symmetric(sparse_random(r, nb, nb, 0.4), 6.0);
    if (local33)
      for (int i = 1; i <= nb; ++i)
        for (int j = 1; j <= nb; ++j)
          if ((i - 1) % n2 != (j - 1) % n2) Z33(i, j) = 0.0;
    M2 = Dense::of(n2, m, [&](int, int) { return r.uni() - 0.5; });
    const Dense B = Dense::of(m, m, [&](int, int) { return r.uni() - 0.5; });
    M4 = B * transpose(B);
    SG = q == 1 ? Dense{{2.0}} : Dense{{2.0, -0.5}, {-0.5, 1.5}};
    SA = q == 1 ? Dense{{3.0}} : Dense{{3.0, 0.4}, {0.4, 2.5}};
    // the groups g1 .. k0: their block and Q91 (rows 1 .. g1 - 1) apart
    const int g1 = k0 - grp.ng + 1;
    const auto group = [&](int i) { return grp.ng > 0 && i >= g1 && i <= k0; };
    if (grp.ng > 0) groups(grp, g1);
    // the stored rows: lower triangle without the diagonal, diagonal apart
    store.jfirst.alloc(k() + 1);
    store.zdia.alloc(k());
    std::vector<int32_t> cols;
    std::vector<double> vals;
    store.jfirst(1) = 1;
    for (int i = 1; i <= k(); ++i) {
      for (int j = 1; j < i; ++j)
        if (S11(i, j) != 0.0 && !(group(i) && (group(j) || grp.form != q91_form::stored))) {
          cols.push_back(j);
          vals.push_back(S11(i, j));
        }
      store.jfirst(i + 1) = static_cast<int64_t>(cols.size()) + 1;
      store.zdia(i) = group(i) ? 0.0 : S11(i, i);
    }
    store.jvcol.alloc(std::max<int64_t>(static_cast<int64_t>(cols.size()), 1));
    store.zhz.alloc(std::max<int64_t>(static_cast<int64_t>(cols.size()), 1));
    for (size_t p = 0; p < cols.size(); ++p) {
      store.jvcol(static_cast<int64_t>(p) + 1) = cols[p];
      store.zhz(static_cast<int64_t>(p) + 1) = vals[p];
    }
    a11 = Csr(A11, true);
    a12 = Csr(A12, false);
    a21 = Csr(transpose(A12), false);
    z13 = Csr(Z13, false);
    z31 = Csr(transpose(Z13), false);
    z33 = Csr(Z33, true);
    E.k0 = k0;
    E.k = k();
    E.n = n();
    E.q = q;
    E.n1 = n1;
    E.n2 = n2;
    E.m = m;
    E.store = &store;
    if (separ) E.a11 = a11.view(n1, n1);
    E.a12 = a12.view(n1, n2);
    E.a21 = a21.view(n2, n1);
    E.z13 = z13.view(nb, k0);
    E.z31 = z31.view(k0, nb);
    E.z33 = z33.view(nb, nb);
    static std::vector<double> m2, m4;
    m2 = M2.colmajor(n2);
    m4 = M4.colmajor(m);
    E.m2 = m2.data();
    E.m4 = m4.data();
    E.sgv = SG.colmajor(q);
    E.sav = SA.colmajor(q);
    E.bind();
    dense(separ);
  }

  // The group block (upper triangle, its diagonal apart) and Q91 in its
  // form.
  void groups(const Groups& grp, int g1) {
    const int ng = grp.ng, rest = g1 - 1;
    const Dense Q = Dense::of(rest, ng, [&](int i, int j) { return S11(i, rest + j); });
    ghg.assign(static_cast<size_t>(ng) * ng, 0.0);
    for (int j = 1; j <= ng; ++j)
      for (int i = 1; i <= j; ++i) ghg[static_cast<size_t>(i - 1 + (j - 1) * ng)] = S11(rest + i, rest + j);
    for (int j = 1; j <= ng; ++j) zdia3.push_back(S11(rest + j, rest + j));
    zdia3c = zdia3;
    dense91 = Q.colmajor(rest);
    qt = Csr(transpose(Q), false);
    q91 = Csr(Q, false);
    hybrid_groups_t& G = E.grp;
    G.g1 = g1;
    G.ng = ng;
    G.ghg = ghg.data();
    G.zdia3 = zdia3.data();
    G.zdia3c = zdia3c.data();
    G.form = grp.form;
    G.q91 = dense91.data();
    G.qt = qt.view(ng, rest);
    G.q = q91.view(rest, ng);
  }
  // The diagonal of the group block as ghg holds it now.
  std::vector<double> ghg_diagonal() const {
    std::vector<double> d;
    for (int j = 0; j < E.grp.ng; ++j) d.push_back(ghg[static_cast<size_t>(j) * (E.grp.ng + 1)]);
    return d;
  }

  // K from its definition.
  void dense(bool separ) {
    const int nb = q * n2, nbv = k() + nb;
    // the breeding-value equations C (blocks 1, 2 and the genotyped animals)
    Dense C(nbv);
    for (int i = 1; i <= k(); ++i)
      for (int j = 1; j <= k(); ++j) C(i, j) = S11(i, j);
    const auto e2 = [&](int t, int i) { return k0 + (t - 1) * n1 + i; };
    const auto e3 = [&](int t, int j) { return k() + (t - 1) * n2 + j; };
    for (int t = 1; t <= q; ++t)
      for (int u = 1; u <= q; ++u)
        for (int i = 1; i <= n1; ++i) {
          if (separ)
            for (int j = 1; j <= n1; ++j) C(e2(t, i), e2(u, j)) += SG(t, u) * A11(i, j);
          for (int j = 1; j <= n2; ++j) C(e2(t, i), e3(u, j)) = C(e3(u, j), e2(t, i)) = SG(t, u) * A12(i, j);
        }
    for (int r = 1; r <= nb; ++r) {
      for (int c = 1; c <= k0; ++c) C(k() + r, c) = C(c, k() + r) = Z13(r, c);
      for (int c = 1; c <= nb; ++c) C(k() + r, k() + c) = Z33(r, c);
    }
    // T: blocks 1 and 2 unchanged, the genotyped animals from the markers
    Dense T(nbv, n());
    for (int i = 1; i <= k(); ++i) T(i, i) = 1.0;
    for (int t = 1; t <= q; ++t)
      for (int j = 1; j <= n2; ++j)
        for (int s = 1; s <= m; ++s) T(e3(t, j), k() + (t - 1) * m + s) = M2(j, s);
    K = transpose(T) * C * T;
    for (int t = 1; t <= q; ++t)
      for (int u = 1; u <= q; ++u)
        for (int s = 1; s <= m; ++s) {
          K(k() + (t - 1) * m + s, k() + (u - 1) * m + s) += SA(t, u);
          for (int v = 1; v <= m; ++v) K(k() + (t - 1) * m + s, k() + (u - 1) * m + v) += SG(t, u) * M4(s, v);
        }
  }
};

std::vector<double> random_vector(uint64_t seed, int n) { return xorshift(seed).gauss_vector(n); }

// Convergence limits near the rounding, no progress lines, the residual
// recomputed every reset iterates.
solveits_t tight_limits(int32_t reset) {
  solveits_t s;
  s.c_conver = 1e-13;
  s.d_conver = 1e-30;
  s.prniter = 0;
  s.pcg_reset = reset;
  return s;
}

TEST(HybridProduct, EqualsTheDenseMatrixOfTheModelAndDoesNotDependOnTheThreads) {
  for (const int c : {0, 1, 2}) {
    // A^11 in the product or added in; block 33 among animals or within each
    const bool separ = c != 1, local33 = c == 2;
    SCOPED_TRACE(c);
    System S(11 + c, separ, local33);
    const int n = S.n();
    const std::vector<double> x = random_vector(5, n);
    // the one pass over M2 by rows (in one tile, in tiles of one animal
    // when block 33 keeps within animals) and the two passes over M2
    EXPECT_GT(S.E.m2tile, 0);
    std::vector<int32_t> tiles{S.E.m2tile, 0};
    if (local33) tiles.push_back(1);
    for (const int32_t tile : tiles) {
      S.E.m2tile = tile;
      std::vector<std::vector<double>> ys;
      for (const int threads : {1, 8}) {
        omp_set_num_threads(threads);
        std::vector<double> y(static_cast<size_t>(n), 99.0);
        s5mult_zhz_t(S.E, 0, 0, 0, S.k() + S.q * S.n2, x.data(), y.data());
        ys.push_back(y);
      }
      omp_set_num_threads(2);
      EXPECT_TRUE(ys[0] == ys[1]) << "tile " << tile;
      double top = 0;
      for (int i = 1; i <= n; ++i) {
        double want = 0;
        for (int j = 1; j <= n; ++j) want += S.K(i, j) * x[static_cast<size_t>(j - 1)];
        top = std::max(top, std::fabs(want));
        EXPECT_NEAR(ys[0][static_cast<size_t>(i - 1)], want, 1e-12 * (1 + std::fabs(want))) << "row " << i << " tile " << tile;
      }
      EXPECT_GT(top, 1.0);
    }
    // the diagonal and the preconditioner
    std::vector<double> d(static_cast<size_t>(n)), dinv(static_cast<size_t>(n));
    s5_diagonal(S.E, d.data());
    const std::vector<double> b = random_vector(7, n);
    s5pcg_precond_xx(S.E, b.data(), dinv.data());
    for (int i = 1; i <= n; ++i) {
      EXPECT_NEAR(d[static_cast<size_t>(i - 1)], S.K(i, i), 1e-12 * std::fabs(S.K(i, i))) << "row " << i;
      EXPECT_DOUBLE_EQ(dinv[static_cast<size_t>(i - 1)], 1.0 / d[static_cast<size_t>(i - 1)]);
    }
  }
}

// y = A x for the dense A (rows x cols) and x (cols x q), all column-major.
std::vector<double> dense_times(const Dense& a, const std::vector<double>& x, int q) {
  std::vector<double> y(static_cast<size_t>(a.rows()) * q, 0.0);
  for (int t = 0; t < q; ++t)
    for (int j = 1; j <= a.cols(); ++j)
      for (int i = 1; i <= a.rows(); ++i)
        y[static_cast<size_t>(i - 1 + t * a.rows())] += a(i, j) * x[static_cast<size_t>(j - 1 + t * a.cols())];
  return y;
}
void expect_near(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-12 * (1 + std::fabs(want[i]))) << what << " element " << i;
}
// f() on 1 and 8 threads: the same bits; the result of 1 thread.
template <class F>
std::vector<double> on_threads(F f, const char* what) {
  std::vector<std::vector<double>> r;
  for (const int threads : {1, 8}) {
    omp_set_num_threads(threads);
    r.push_back(f());
  }
  omp_set_num_threads(2);
  EXPECT_TRUE(r[0] == r[1]) << what;
  return r[0];
}

TEST(HybridKernels, TiledProductsEqualDenseProductsOnAnyThreadCount) {
  // M2 of n2 x m in several tiles and partial sums; M4 in several panels
  // and chunks; A^11-like lower triangles with and without the diagonal
  const int n2 = 700, m = 300;
  for (const int q : {1, 3}) {
    SCOPED_TRACE(q);
    xorshift r(31 + q);
    const Dense M2 = Dense::of(n2, m, [&](int, int) { return r.uni() - 0.5; });
    const std::vector<double> m2 = M2.colmajor(n2), x = random_vector(41, m * q), c = random_vector(43, n2 * q),
                              y0 = random_vector(47, m * q);
    std::vector<double> m2t(static_cast<size_t>(n2) * m);
    transpose_tiled(n2, m, m2.data(), n2, m2t.data(), m);
    EXPECT_TRUE(m2t == transpose(M2).colmajor(m));
    // U = M2 X, R = 2 U + c, Y = y0 + M2' R
    const std::vector<double> u = dense_times(M2, x, q);
    std::vector<double> rr(u.size());
    for (size_t i = 0; i < u.size(); ++i) rr[i] = 2 * u[i] + c[i];
    std::vector<double> want = dense_times(transpose(M2), rr, q);
    for (size_t i = 0; i < want.size(); ++i) want[i] += y0[i];
    for (const int tile : {m2_fused_tile(m), 7}) {
      SCOPED_TRACE(tile);
      EXPECT_LT(tile, n2 / 2);
      std::vector<double> uu(u.size()), r3(u.size()), work;
      const auto rows = [&](int64_t i0, int64_t i1) {
        for (int t = 0; t < q; ++t)
          for (int64_t i = i0 + t * n2; i < i1 + t * n2; ++i) r3[i] = 2 * uu[i] + c[i];
      };
      const std::vector<double> y = on_threads(
          [&] {
            std::vector<double> y = y0;
            m2_fused(n2, m, q, m2t.data(), tile, x.data(), uu.data(), r3.data(), rows, y.data(), work);
            return y;
          },
          "m2_fused");
      expect_near(y, want, "m2_fused");
      expect_near(uu, u, "m2_fused U");
    }
    std::vector<double> uu(u.size());
    expect_near(on_threads([&] { m2_times(n2, m, q, m2.data(), x.data(), uu.data()); return uu; }, "m2_times"), u,
                "m2_times");
    const std::vector<double> y = on_threads(
        [&] {
          std::vector<double> y = y0;
          m2t_times_add(n2, m, q, m2.data(), rr.data(), y.data());
          return y;
        },
        "m2t_times_add");
    expect_near(y, want, "m2t_times_add");
    // M4: the lower triangle only is read (the upper holds NaN)
    const int m4n = 700;
    const Dense B = Dense::of(m4n, m4n, [&](int i, int j) { return i >= j ? r.uni() - 0.5 : 0.0; });
    const Dense A = B + transpose(B);
    std::vector<double> a = A.colmajor(m4n);
    for (int j = 1; j <= m4n; ++j)
      for (int i = 1; i < j; ++i) a[static_cast<size_t>(i - 1 + (j - 1) * m4n)] = std::nan("");
    const std::vector<double> x4 = random_vector(53, m4n * q), y4 = random_vector(59, m4n * q);
    std::vector<double> want4 = dense_times(A, x4, q), work;
    for (size_t i = 0; i < want4.size(); ++i) want4[i] += y4[i];
    expect_near(on_threads(
                    [&] {
                      std::vector<double> y = y4;
                      symm_lower_tiled(m4n, q, a.data(), m4n, x4.data(), m4n, y.data(), m4n, work);
                      return y;
                    },
                    "symm_lower_tiled"),
                want4, "symm_lower_tiled");
    // a sparse symmetric matrix in rows with both triangles
    for (const bool diag : {true, false}) {
      Dense L = sparse_random(r, 900, 900, 0.01);
      for (int i = 1; i <= 900; ++i)
        for (int j = i; j <= 900; ++j) L(i, j) = i == j && diag ? 3.0 + i % 5 : 0.0;
      const Csr tri = Csr(L, true);
      const sym_rows_t full(tri.view(900, 900));
      const Dense Sym = L + transpose(L) - Dense::of(900, 900, [&](int i, int j) { return i == j ? L(i, i) : 0.0; });
      const std::vector<double> xs = random_vector(61, 900 * q);
      std::vector<double> ys(xs.size());
      expect_near(on_threads(
                      [&] {
                        csr_mult(full.view(), 1.0, xs.data(), 900, q, 0.0, ys.data(), 900);
                        return ys;
                      },
                      "sym_rows_t"),
                  dense_times(Sym, xs, q), "sym_rows_t");
    }
  }
}

TEST(HybridSolve, ConjugateGradientsEqualADenseSolve) {
  System S(3);
  const int n = S.n();
  const Dense Ki = spd_inverse(S.K);  // fails the test unless K is positive definite
  const std::vector<double> b = random_vector(9, n);
  std::vector<double> dinv(static_cast<size_t>(n)), x(static_cast<size_t>(n));
  s5pcg_precond_xx(S.E, b.data(), dinv.data());
  solveits_t s = tight_limits(7);
  s5pcg_blox(S.E, b.data(), x.data(), dinv.data(), s);
  EXPECT_TRUE(s.converged);
  for (int i = 1; i <= n; ++i) {
    double want = 0;
    for (int j = 1; j <= n; ++j) want += Ki(i, j) * b[static_cast<size_t>(j - 1)];
    EXPECT_NEAR(x[static_cast<size_t>(i - 1)], want, 1e-9 * (1 + std::fabs(want))) << "equation " << i;
  }
  // a zero right-hand side: solutions 0 at once
  std::vector<double> zero(static_cast<size_t>(n), 0.0);
  x.assign(static_cast<size_t>(n), 5.0);
  EXPECT_EQ(s5pcg_blox(S.E, zero.data(), x.data(), dinv.data(), s), 0);
  EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; }));
}

TEST(HybridSolve, AZeroDiagonalKeepsItsEquationOutUnlessItsRightHandSideIsNotZero) {
  System S(4);
  const int n = S.n();
  // equation 1 emptied: diagonal and row zero
  S.store.zdia(1) = 0.0;
  for (int64_t p = S.store.jfirst(1); p < S.store.jfirst(2); ++p) S.store.zhz(p) = 0.0;
  for (int32_t i = 2; i <= S.k(); ++i)
    for (int64_t p = S.store.jfirst(i); p < S.store.jfirst(i + 1); ++p)
      if (S.store.jvcol(p) == 1) S.store.zhz(p) = 0.0;
  for (size_t p = 0; p < S.z13.col.size(); ++p)
    if (S.z13.col[p] == 1) S.z13.val[p] = 0.0;
  for (int64_t p = S.z31.start[0]; p < S.z31.start[1]; ++p) S.z31.val[static_cast<size_t>(p - 1)] = 0.0;
  std::vector<double> b = random_vector(2, n), dinv(static_cast<size_t>(n)), x(static_cast<size_t>(n));
  b[0] = 0.0;
  s5pcg_precond_xx(S.E, b.data(), dinv.data());
  EXPECT_EQ(dinv[0], 0.0);
  solveits_t s;
  s.prniter = 0;
  s5pcg_blox(S.E, b.data(), x.data(), dinv.data(), s);
  // the kept equations solved: their residual against the dense K, rows
  // and columns 2.. (the product keeps couplings of row 1 that a zero
  // diagonal rules out in equations of a model, so its residual stays)
  double rr = 0, bb = 0;
  for (int i = 2; i <= n; ++i) {
    double y = 0;
    for (int j = 2; j <= n; ++j) y += S.K(i, j) * x[static_cast<size_t>(j - 1)];
    rr += (b[static_cast<size_t>(i - 1)] - y) * (b[static_cast<size_t>(i - 1)] - y);
    bb += b[static_cast<size_t>(i - 1)] * b[static_cast<size_t>(i - 1)];
  }
  EXPECT_LT(std::sqrt(rr / bb), 1e-10);
  EXPECT_EQ(x[0], 0.0);
  b[0] = 1.0;
  EXPECT_THROW(s5pcg_precond_xx(S.E, b.data(), dinv.data()), tavrin_exit);
}

// ------------------------------------------------------------ genetic groups

// Every form of Q91 (the stored rows, dense by dense products and element
// by element, the transposed rows with and without the second copy).
const q91_form kForms[] = {q91_form::stored, q91_form::dense, q91_form::dense_loop, q91_form::rows_second,
                           q91_form::rows};

// The largest deviation of the product from the dense K x, relative.
double product_error(const System& S, const std::vector<double>& y, const std::vector<double>& x) {
  double worst = 0;
  for (int i = 1; i <= S.n(); ++i) {
    double want = 0;
    for (int j = 1; j <= S.n(); ++j) want += S.K(i, j) * x[static_cast<size_t>(j - 1)];
    worst = std::max(worst, std::fabs(y[static_cast<size_t>(i - 1)] - want) / (1 + std::fabs(want)));
  }
  return worst;
}

TEST(HybridGroups, ProductEqualsTheDenseMatrixInEveryFormOfQ91ForOneAndTwoTraits) {
  for (const int traits : {1, 2})
    for (const q91_form form : kForms) {
      SCOPED_TRACE(testing::Message() << traits << " traits, form " << static_cast<int>(form));
      System S(21 + traits, true, false, Groups{3, form}, traits);
      const int n = S.n();
      const std::vector<double> x = random_vector(6, n);
      std::vector<std::vector<double>> ys;
      for (const int threads : {1, 8}) {
        omp_set_num_threads(threads);
        std::vector<double> y(static_cast<size_t>(n), 99.0);
        s5mult_zhz_t(S.E, 0, 0, 0, S.k() + S.q * S.n2, x.data(), y.data());
        ys.push_back(y);
        EXPECT_EQ(S.ghg_diagonal(), S.zdia3c);
      }
      omp_set_num_threads(2);
      EXPECT_TRUE(ys[0] == ys[1]);
      EXPECT_LT(product_error(S, ys[0], x), 1e-13);
      std::vector<double> d(static_cast<size_t>(n));
      s5_diagonal(S.E, d.data());
      for (int i = 1; i <= n; ++i) EXPECT_NEAR(d[static_cast<size_t>(i - 1)], S.K(i, i), 1e-12 * S.K(i, i)) << i;
    }
}

TEST(HybridGroups, IndicatorFormsEqualTheGeneralFormOnTheIndicatorVectors) {
  for (const q91_form form : kForms) {
    SCOPED_TRACE(static_cast<int>(form));
    System S(31, true, false, Groups{3, form});
    const int n = S.n(), kkfix = 2;
    for (const int which : {1, 2}) {
      std::vector<double> x(static_cast<size_t>(n), 0.0);
      for (int i = 1; i <= S.k(); ++i) x[static_cast<size_t>(i - 1)] = (which == 1) == (i <= kkfix) ? 1.0 : 0.0;
      std::vector<double> general(static_cast<size_t>(n), 0.0), indicator(static_cast<size_t>(n), 0.0);
      s5_group_terms(S.E.grp, 0, kkfix, x.data(), general.data());
      s5_group_terms(S.E.grp, which, kkfix, x.data(), indicator.data());
      EXPECT_EQ(S.ghg_diagonal(), S.zdia3c);
      double top = 0;
      for (int i = 0; i < n; ++i) {
        top = std::max(top, std::fabs(general[static_cast<size_t>(i)]));
        EXPECT_NEAR(indicator[static_cast<size_t>(i)], general[static_cast<size_t>(i)], 1e-13) << which << " " << i;
      }
      if (form != q91_form::stored) {
        EXPECT_GT(top, 0.1) << which;
      }
    }
  }
}

TEST(HybridGroups, WithTheBlockTheGroupEquationsAreSolvedExactlyAndTheSolveEqualsADenseSolve) {
  for (const bool block : {false, true}) {
    SCOPED_TRACE(block);
    System S(41, true, false, Groups{3, q91_form::rows_second});
    S.E.grp.block = block;
    const int n = S.n(), g0 = S.E.grp.g1 - 1, ng = S.E.grp.ng;
    const Dense Ki = spd_inverse(S.K);
    const std::vector<double> b = random_vector(8, n);
    std::vector<double> dinv(static_cast<size_t>(n)), x(static_cast<size_t>(n));
    s5pcg_precond_xx(S.E, b.data(), dinv.data());
    for (int i = 1; i <= n; ++i) {
      const bool in_block = block && i > g0 && i <= g0 + ng;
      EXPECT_NEAR(dinv[static_cast<size_t>(i - 1)], in_block ? 0.0 : 1.0 / S.K(i, i), 1e-14) << i;
    }
    // the factor's diagonal stays in ghg; the product reads the block
    EXPECT_EQ(S.ghg_diagonal(), S.zdia3c);
    if (block) {
      EXPECT_NE(S.zdia3c, S.zdia3);
    }
    std::vector<double> y(static_cast<size_t>(n));
    s5mult_zhz_t(S.E, 0, 0, 0, S.k() + S.q * S.n2, b.data(), y.data());
    EXPECT_LT(product_error(S, y, b), 1e-13);
    // z of the group equations = their block solved, nothing else touched
    std::vector<double> z(static_cast<size_t>(n), 7.0);
    EXPECT_EQ(s5_group_solve(S.E.grp, b.data(), z.data()), block);
    const Dense Bi = spd_inverse(Dense::of(ng, ng, [&](int i, int j) { return S.K(g0 + i, g0 + j); }));
    for (int i = 1; i <= n; ++i) {
      double want = 7.0;
      if (block && i > g0 && i <= g0 + ng) {
        want = 0;
        for (int j = 1; j <= ng; ++j) want += Bi(i - g0, j) * b[static_cast<size_t>(g0 + j - 1)];
      }
      EXPECT_NEAR(z[static_cast<size_t>(i - 1)], want, 1e-13 * (1 + std::fabs(want))) << i;
    }
    // again: the same factor
    const std::vector<double> first = S.zdia3c;
    s5pcg_precond_xx(S.E, b.data(), dinv.data());
    EXPECT_EQ(S.zdia3c, first);
    solveits_t s;
    s.c_conver = 1e-13;
    s.d_conver = 1e-30;
    s.prniter = 0;
    s.pcg_reset = 7;
    s5pcg_blox(S.E, b.data(), x.data(), dinv.data(), s);
    EXPECT_TRUE(s.converged);
    for (int i = 1; i <= n; ++i) {
      double want = 0;
      for (int j = 1; j <= n; ++j) want += Ki(i, j) * b[static_cast<size_t>(j - 1)];
      EXPECT_NEAR(x[static_cast<size_t>(i - 1)], want, 1e-9 * (1 + std::fabs(want))) << "equation " << i;
    }
  }
}

class HybridGroupBlock : public TvnTest {};

TEST_F(HybridGroupBlock, AGroupBlockThatIsNotPositiveDefiniteStops) {
  System S(51, true, false, Groups{3, q91_form::dense});
  S.E.grp.block = true;
  S.zdia3[1] = -1.0;
  const std::vector<double> b = random_vector(8, S.n());
  std::vector<double> dinv(static_cast<size_t>(S.n()));
  EXPECT_STOP(s5pcg_precond_xx(S.E, b.data(), dinv.data()), "\"S3STEP\": Routine DPOTRF returned error code");
}

// ------------------------------------------------------------ deflation

// The indicator vector of a subdomain of D (0-based j).
std::vector<double> indicator(const s5_deflation_t& D, int j) {
  std::vector<double> z(D.dom.size());
  for (size_t e = 0; e < z.size(); ++e) z[e] = D.dom[e] == j ? 1.0 : 0.0;
  return z;
}

// The deflation of System S: equation 1 the fixed effect, equations 2 and 3
// "groups" (the stored rows hold their coefficients), then the
// non-genotyped animals and the markers.
s5_deflation_t deflation_of(const System& S, deflated_t& coarse, int nchunk, int nchunk_gg, int nchunk_nrm,
                            bool other = true) {
  s5_deflation_t D;
  D.n = S.n();
  D.k = S.k();
  D.m = S.m;
  D.q = S.q;
  D.kkfix = 1;
  if (nchunk_gg > 0) {
    D.kghg1 = 2;
    D.kghg2 = 3;
  }
  if (nchunk_nrm > 0) {
    D.knrm1 = S.k0 + 1;
    D.knrm2 = S.k();
  }
  D.nchunk = nchunk;
  D.nchunk_gg = nchunk_gg;
  D.nchunk_nrm = nchunk_nrm;
  D.other = other;
  D.coarse = &coarse;
  s5deflate_layout(D);
  return D;
}

TEST(HybridProduct, TheIndicatorModesEqualTheGeneralProductOnTheirVectors) {
  for (const int c : {0, 1, 2}) {
    SCOPED_TRACE(c);
    System S(21 + c, c != 1, c == 2);
    const int n = S.n(), nbv = S.k() + S.q * S.n2;
    // every class in chunks, so that every mode is called
    deflated_t coarse;
    const s5_deflation_t D = deflation_of(S, coarse, 2, 1, 3);
    std::vector<std::vector<double>> ys;
    for (const int threads : {1, 8}) {
      omp_set_num_threads(threads);
      for (size_t j = 0; j < D.sub.size(); ++j) {
        const s5_subdomain_t& d = D.sub[j];
        const std::vector<double> z = indicator(D, static_cast<int>(j));
        std::vector<double> y(static_cast<size_t>(n), 99.0), want(static_cast<size_t>(n));
        s5mult_zhz_t(S.E, 0, 0, 0, nbv, z.data(), want.data());
        const int which = d.type == 1 ? 1 : d.type == 3 ? 3 : 0;
        s5mult_zhz_t(S.E, which, d.k1, d.k2, nbv, which == 3 ? nullptr : z.data(), y.data());
        for (int i = 0; i < n; ++i)
          EXPECT_NEAR(y[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 1e-12 * (1 + std::fabs(want[static_cast<size_t>(i)])))
              << "subdomain " << j << " row " << i + 1;
        ys.push_back(y);
      }
      // which 2: the indicator of every equation after the fixed effects
      // up to the markers
      std::vector<double> z(static_cast<size_t>(n), 0.0), y(static_cast<size_t>(n)), want(static_cast<size_t>(n));
      for (int e = 2; e <= S.k(); ++e) z[static_cast<size_t>(e - 1)] = 1.0;
      s5mult_zhz_t(S.E, 0, 0, 0, nbv, z.data(), want.data());
      s5mult_zhz_t(S.E, 2, 0, 0, nbv, z.data(), y.data());
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(y[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 1e-12 * (1 + std::fabs(want[static_cast<size_t>(i)])));
      ys.push_back(y);
    }
    omp_set_num_threads(2);
    const size_t half = ys.size() / 2;
    for (size_t j = 0; j < half; ++j) EXPECT_TRUE(ys[j] == ys[j + half]) << "threads, vector " << j;
  }
  // a chunk of one marker: its column of K (the mode 0 product of e_j)
  System S(5);
  const int n = S.n(), nbv = S.k() + S.q * S.n2;
  std::vector<double> y(static_cast<size_t>(n)), x(static_cast<size_t>(n), 0.0), want(static_cast<size_t>(n));
  for (int t = 0; t < S.q; ++t) x[static_cast<size_t>(S.k() + t * S.m + 3)] = 1.0;
  s5mult_zhz_t(S.E, 3, 4, 4, nbv, nullptr, y.data());
  for (int i = 1; i <= n; ++i) {
    double w = 0;
    for (int j = 1; j <= n; ++j) w += S.K(i, j) * x[static_cast<size_t>(j - 1)];
    EXPECT_NEAR(y[static_cast<size_t>(i - 1)], w, 1e-12 * (1 + std::fabs(w))) << "row " << i;
  }
  // an unknown mode gives zero
  s5mult_zhz_t(S.E, 7, 0, 0, nbv, x.data(), y.data());
  EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](double v) { return v == 0.0; }));
}

TEST(HybridDeflation, SubdomainsCoverTheirClassesWithoutOverlap) {
  System S(6);
  deflated_t coarse;
  // groups in chunks of 1 (2), animals in one chunk, markers 5 in chunks of
  // 2 (3): fixed, other, 2 + 1 + 3
  const s5_deflation_t D = deflation_of(S, coarse, 2, 1, S.q * S.n1);
  ASSERT_EQ(D.sub.size(), 8u);
  const int types[8] = {1, 2, 4, 4, 5, 3, 3, 3};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(D.sub[static_cast<size_t>(j)].type, types[j]) << j;
  EXPECT_EQ(D.sub[7].k1, 5);
  EXPECT_EQ(D.sub[7].k2, 5);
  // block 1 and 2 hold nothing but the fixed effect, the groups and the
  // animals here, so the other effects' support is empty
  std::vector<int> size(8, 0);
  for (int e = 1; e <= S.n(); ++e)
    if (const int j = D.dom[static_cast<size_t>(e - 1)]; j >= 0) ++size[static_cast<size_t>(j)];
  EXPECT_EQ(size[0], 1);
  EXPECT_EQ(size[1], 0);
  EXPECT_EQ(size[4], S.q * S.n1);
  EXPECT_EQ(size[5], 2 * S.q);  // a marker chunk takes its markers in every coefficient
  EXPECT_EQ(size[7], S.q);
  // markers not in chunks stay outside; without classes apart the other
  // effects take everything after the fixed effects up to the markers
  const s5_deflation_t D2 = deflation_of(S, coarse, 0, 0, 0);
  ASSERT_EQ(D2.sub.size(), 2u);
  for (int e = 1; e <= S.n(); ++e) EXPECT_EQ(D2.dom[static_cast<size_t>(e - 1)], e == 1 ? 0 : e <= S.k() ? 1 : -1) << e;
  // set_deflvec: the next chunk after the last, then none
  int32_t i = 0, k1 = 0, k2 = 4;
  std::vector<double> z(static_cast<size_t>(S.n()));
  ASSERT_TRUE(set_deflvec(D, 3, i, k1, k2, z.data()));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(k1, 5);
  EXPECT_EQ(z[static_cast<size_t>(S.k() + 4)], 1.0);
  EXPECT_EQ(z[static_cast<size_t>(S.k() + S.m + 4)], 1.0);
  EXPECT_FALSE(set_deflvec(D, 3, i, k1, k2, z.data()));
  EXPECT_EQ(i, 1);
}

TEST(HybridDeflation, TheProjectionAnnihilatesTheCoarseSpaceAndTheSolutionIsTheUndeflatedOne) {
  System S(8);
  const int n = S.n();
  deflated_t coarse;
  s5_deflation_t D = deflation_of(S, coarse, 2, 0, 3);
  const int s = static_cast<int>(D.sub.size());
  std::vector<std::vector<double>> solutions;
  for (const int threads : {1, 8}) {
    omp_set_num_threads(threads);
    deflate_setscs(S.E, S.k() + S.q * S.n2, D);
    ASSERT_EQ(coarse.nsubdom, s);
    // Z and P densely
    Dense Z(n, s), P(n);
    for (int e = 1; e <= n; ++e)
      if (const int j = D.dom[static_cast<size_t>(e - 1)]; j >= 0) Z(e, j + 1) = 1.0;
    for (int c = 1; c <= n; ++c) {
      std::vector<double> x(static_cast<size_t>(n), 0.0), y(static_cast<size_t>(n));
      x[static_cast<size_t>(c - 1)] = 1.0;
      mult_deflpsi(D, x.data(), y.data());
      for (int r = 1; r <= n; ++r) P(r, c) = y[static_cast<size_t>(r - 1)];
    }
    const Dense ZP = transpose(Z) * P, PKZ = P * S.K * Z, KZ = S.K * Z;
    double top = 0;
    for (double v : KZ.data()) top = std::max(top, std::fabs(v));
    for (double v : ZP.data()) EXPECT_NEAR(v, 0.0, 1e-12);
    for (double v : PKZ.data()) EXPECT_NEAR(v, 0.0, 1e-12 * top);
    // CS = K Z and SCS (Z'KZ) = I
    const Dense Ei = spd_inverse(transpose(Z) * KZ);
    for (int e = 1; e <= n; ++e)
      for (int j = 1; j <= s; ++j) EXPECT_NEAR(coarse.cs(e, j), KZ(e, j), 1e-12 * top);
    for (int i = 1; i <= s; ++i)
      for (int j = 1; j <= s; ++j) EXPECT_NEAR(coarse.scs(i, j), Ei(i, j), 1e-9 * std::fabs(Ei(i, i)));
    // restriction and expansion
    std::vector<double> u(static_cast<size_t>(s)), w(static_cast<size_t>(n)), v = random_vector(3, n);
    mult_deflsp(D, v.data(), u.data());
    mult_deflsn(D, u.data(), w.data());
    for (int e = 1; e <= n; ++e) {
      const int j = D.dom[static_cast<size_t>(e - 1)];
      double sum = 0;
      for (int f = 1; f <= n; ++f) sum += j >= 0 && D.dom[static_cast<size_t>(f - 1)] == j ? v[static_cast<size_t>(f - 1)] : 0.0;
      EXPECT_NEAR(w[static_cast<size_t>(e - 1)], sum, 1e-14) << e;
    }
    // the deflated conjugate gradients reach the undeflated solution
    const std::vector<double> b = random_vector(9, n);
    std::vector<double> dinv(static_cast<size_t>(n)), x(static_cast<size_t>(n)), x0(static_cast<size_t>(n));
    s5pcg_precond_xx(S.E, b.data(), dinv.data());
    solveits_t st = tight_limits(5);
    s5pcg_blox(S.E, b.data(), x0.data(), dinv.data(), st);
    const int32_t plain = st.iter;
    s5pcg_blox(S.E, b.data(), x.data(), dinv.data(), st, &D);
    EXPECT_TRUE(st.converged);
    EXPECT_LE(st.iter, plain);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(x[static_cast<size_t>(i)], x0[static_cast<size_t>(i)], 1e-9 * (1 + std::fabs(x0[static_cast<size_t>(i)]))) << i;
    solutions.push_back(x);
  }
  omp_set_num_threads(2);
  EXPECT_TRUE(solutions[0] == solutions[1]);
}

TEST(HybridDeflation, WithGroupsTheIndicatorModesHoldAndTheDeflatedSolveWithTheGroupBlockIsTheDenseOne) {
  for (const q91_form form : kForms) {
    SCOPED_TRACE(static_cast<int>(form));
    System S(61, true, false, Groups{3, form});
    S.E.grp.block = true;
    const int n = S.n(), nbv = S.k() + S.q * S.n2, g1 = S.E.grp.g1;
    // two fixed equations, the groups in chunks of two, animals and markers
    deflated_t coarse;
    s5_deflation_t D = deflation_of(S, coarse, 2, 0, 3);
    D.kkfix = mems.kkfix = 2;
    D.kghg1 = g1;
    D.kghg2 = g1 + 2;
    D.nchunk_gg = 2;
    s5deflate_layout(D);
    for (size_t j = 0; j < D.sub.size(); ++j) {
      if (D.sub[j].type != 1) continue;
      const std::vector<double> z = indicator(D, static_cast<int>(j));
      std::vector<double> y(static_cast<size_t>(n)), want(static_cast<size_t>(n));
      s5mult_zhz_t(S.E, 0, 0, 0, nbv, z.data(), want.data());
      s5mult_zhz_t(S.E, 1, 0, 0, nbv, z.data(), y.data());
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(y[static_cast<size_t>(i)], want[static_cast<size_t>(i)],
                    1e-12 * (1 + std::fabs(want[static_cast<size_t>(i)])));
    }
    std::vector<double> z(static_cast<size_t>(n), 0.0), y(static_cast<size_t>(n)), want(static_cast<size_t>(n));
    for (int e = 3; e <= S.k(); ++e) z[static_cast<size_t>(e - 1)] = 1.0;
    s5mult_zhz_t(S.E, 0, 0, 0, nbv, z.data(), want.data());
    s5mult_zhz_t(S.E, 2, 0, 0, nbv, z.data(), y.data());
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(y[static_cast<size_t>(i)], want[static_cast<size_t>(i)],
                  1e-12 * (1 + std::fabs(want[static_cast<size_t>(i)])));
    // the group block solved exactly at the start and in every iterate
    deflate_setscs(S.E, nbv, D);
    const std::vector<double> b = random_vector(9, n);
    std::vector<double> dinv(static_cast<size_t>(n)), x(static_cast<size_t>(n));
    s5pcg_precond_xx(S.E, b.data(), dinv.data());
    solveits_t st = tight_limits(5);
    s5pcg_blox(S.E, b.data(), x.data(), dinv.data(), st, &D);
    EXPECT_TRUE(st.converged);
    const Dense Ki = spd_inverse(S.K);
    for (int i = 1; i <= n; ++i) {
      double w = 0;
      for (int j = 1; j <= n; ++j) w += Ki(i, j) * b[static_cast<size_t>(j - 1)];
      EXPECT_NEAR(x[static_cast<size_t>(i - 1)], w, 1e-9 * (1 + std::fabs(w))) << i;
    }
  }
  mems.kkfix = 0;
}

}  // namespace
}  // namespace tvn::test
