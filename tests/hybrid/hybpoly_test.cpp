// The hybrid marker product with the polygenic effect of the genotyped
// animals alone ("a22only") and in the principal-component scale, against
// the coefficient matrix of the model written out from its priors rather
// than from the blocks the product uses: with g = (u1, u2) the genetic
// values of the non-genotyped and genotyped animals and u2 = M2 a (+ p for
// "a22only"), the prior of u1 given u2 is e' A^11 e = g' A^-1 g -
// u2' A22^-1 u2 (times Sigma^-1), the prior of p is p' A22^-1 p (times
// Sigma_p^-1) and that of a is a' Sigma_a^-1 a.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/messages.h"
#include "common/mems.h"
#include "common/px_lnklst.h"
#include "common/solveits.h"
#include "common/sparse_rows.h"
#include "hybrid/hybrid.h"
#include "solvers/solvers.h"
#include "support/csr.h"
#include "support/dense.h"
#include "support/tvn_test.h"
#include "support/xorshift.h"

namespace tvn::test {
namespace {

Dense part(const Dense& a, int r0, int c0, int nr, int nc) {
  return Dense::of(nr, nc, [&](int i, int j) { return a(r0 + i, c0 + j); });
}

struct Case {
  int q;
  bool a22only, principal;
};

// A random hybrid system: block 1 = two equations, then (with "a22only")
// the polygenic effect of the n2 genotyped animals, animal within
// coefficient; block 2 = the n1 non-genotyped animals; the markers.
struct PolySystem {
  static constexpr int n1 = 4, n2 = 3, m = 5, nfix = 2;
  int q, k0, k, n, kpoly0 = nfix;
  bool a22only;
  Dense D, Z13, Z33, M2, Ainv, A22i, M33, M4, SG, SP, SA;
  px_lnklst_t store;
  Csr a11, a12, a21, a22, z13, z31, z33;
  std::vector<double> m2, m4, m33;
  hybrid_eqs_t E;
  Dense K;

  PolySystem(uint64_t seed, Case c, double omega = 1.7) : q(c.q), a22only(c.a22only) {
    xorshift r(seed);
    const auto rnd = [&](int rows, int cols, double p) {
      return Dense::of(rows, cols, [&](int, int) { return r.uni() < p ? r.uni() - 0.5 : 0.0; });
    };
    k0 = nfix + (a22only ? q * n2 : 0);
    k = k0 + q * n1;
    n = k + q * m;
    const int nb = q * n2;
    // the data part: blocks 1 and 2 (stored rows), 13 and 33
    const Dense R = rnd(k, k, 0.35);
    D = R + transpose(R);
    for (int i = 1; i <= k; ++i) D(i, i) = 25.0;
    Z13 = rnd(nb, k0, 0.6);
    const Dense R3 = rnd(nb, nb, 0.5);
    Z33 = R3 + transpose(R3);
    for (int i = 1; i <= nb; ++i) Z33(i, i) = 5.0;
    M2 = Dense::of(n2, m, [&](int, int) { return r.uni() - 0.5; });
    // a relationship matrix of the n1 + n2 animals and its blocks
    const Dense B = Dense::of(n1 + n2, n1 + n2, [&](int, int) { return r.uni() - 0.5; });
    Dense A = B * transpose(B);
    for (int i = 1; i <= n1 + n2; ++i) A(i, i) += 1.0;
    Ainv = spd_inverse(A);
    A22i = spd_inverse(part(A, n1, n1, n2, n2));
    const Dense A12 = part(Ainv, 0, n1, n1, n2);
    M33 = transpose(A12) * spd_inverse(part(Ainv, 0, 0, n1, n1)) * A12;
    M4 = transpose(M2) * M33 * M2;
    SG = q == 1 ? Dense{{1.6}} : Dense{{2.0, -0.5}, {-0.5, 1.5}};
    SP = q == 1 ? Dense{{0.7}} : Dense{{1.2, 0.3}, {0.3, 0.9}};
    SA = q == 1 ? Dense{{3.1}} : Dense{{3.0, 0.4}, {0.4, 2.5}};
    bind_views(A12);
    if (c.principal) s5_pc_scale(E, omega);
    E.bind();
    if (c.principal) {
      SG = SP = Dense::identity(q);
      SA = Dense::identity(q);
      for (int t = 1; t <= q; ++t) SA(t, t) = omega;
    }
    dense();
  }

  void bind_views(const Dense& A12) {
    // the strict lower triangle of the stored rows, their diagonal apart
    Dense L = D;
    store.zdia.alloc(k);
    for (int i = 1; i <= k; ++i) {
      store.zdia(i) = D(i, i);
      L(i, i) = 0.0;
    }
    const Csr s(L, true);
    store.jfirst.alloc(k + 1);
    for (int i = 1; i <= k + 1; ++i) store.jfirst(i) = s.start[static_cast<size_t>(i - 1)];
    const int64_t ne = std::max<int64_t>(static_cast<int64_t>(s.val.size()), 1);
    store.jvcol.alloc(ne);
    store.zhz.alloc(ne);
    for (size_t p = 0; p < s.val.size(); ++p) {
      store.jvcol(static_cast<int64_t>(p) + 1) = s.col[p];
      store.zhz(static_cast<int64_t>(p) + 1) = s.val[p];
    }
    const Dense A11 = part(Ainv, 0, 0, n1, n1), A21 = transpose(A12), Z31 = transpose(Z13);
    a11 = Csr(A11, true);
    a12 = Csr(A12, false);
    a21 = Csr(A21, false);
    a22 = Csr(A22i, true);
    z13 = Csr(Z13, false);
    z31 = Csr(Z31, false);
    z33 = Csr(Z33, true);
    m2 = M2.colmajor(n2);
    m4 = M4.colmajor(m);
    m33 = M33.colmajor(n2);
    E.k0 = k0;
    E.k = k;
    E.n = n;
    E.q = q;
    E.n1 = n1;
    E.n2 = n2;
    E.m = m;
    E.store = &store;
    E.a11 = a11.view(A11);
    E.a12 = a12.view(A12);
    E.a21 = a21.view(A21);
    E.z13 = z13.view(Z13);
    E.z31 = z31.view(Z31);
    E.z33 = z33.view(Z33);
    E.m2 = m2.data();
    E.m4 = m4.data();
    E.sgv = SG.colmajor(q);
    E.sav = SA.colmajor(q);
    if (a22only) {
      E.spv = SP.colmajor(q);
      E.a22only = true;
      E.kpoly0 = kpoly0;
      E.a22 = a22.view(A22i);
      E.m33 = m33.data();
    }
  }

  // K = T' C T + U' P U + a' Sigma_a^-1 a: C the data part over (block 1,
  // u1, u2) with u2 = M2 a (T; its records see the polygenic equations
  // apart, in block 1), P the priors over (block 1, u1, u2) with u2 = M2 a
  // + p (U).
  void dense() {
    const int nb = q * n2, nc = k + nb;
    Dense C(nc), P(nc);
    for (int i = 1; i <= k; ++i)
      for (int j = 1; j <= k; ++j) C(i, j) = D(i, j);
    for (int r = 1; r <= nb; ++r) {
      for (int c = 1; c <= k0; ++c) C(k + r, c) = C(c, k + r) = Z13(r, c);
      for (int c = 1; c <= nb; ++c) C(k + r, k + c) = Z33(r, c);
    }
    // g (animal a, coefficient t): block 2 for a <= n1, then the genotyped
    const auto g = [&](int t, int a) { return a <= n1 ? k0 + (t - 1) * n1 + a : k + (t - 1) * n2 + a - n1; };
    const auto u2 = [&](int t, int j) { return k + (t - 1) * n2 + j; };
    const auto p = [&](int t, int j) { return kpoly0 + (t - 1) * n2 + j; };
    for (int t = 1; t <= q; ++t)
      for (int s = 1; s <= q; ++s) {
        for (int a = 1; a <= n1 + n2; ++a)
          for (int b = 1; b <= n1 + n2; ++b) P(g(t, a), g(s, b)) += SG(t, s) * Ainv(a, b);
        for (int i = 1; i <= n2; ++i)
          for (int j = 1; j <= n2; ++j) {
            P(u2(t, i), u2(s, j)) -= SG(t, s) * A22i(i, j);
            if (a22only) P(p(t, i), p(s, j)) += SP(t, s) * A22i(i, j);
          }
      }
    Dense T(nc, n), U(nc, n);
    for (int i = 1; i <= k; ++i) T(i, i) = U(i, i) = 1.0;
    for (int t = 1; t <= q; ++t)
      for (int j = 1; j <= n2; ++j) {
        for (int s = 1; s <= m; ++s) T(u2(t, j), k + (t - 1) * m + s) = U(u2(t, j), k + (t - 1) * m + s) = M2(j, s);
        if (a22only) U(u2(t, j), p(t, j)) = 1.0;
      }
    K = transpose(T) * C * T + transpose(U) * P * U;
    for (int t = 1; t <= q; ++t)
      for (int s = 1; s <= q; ++s)
        for (int j = 1; j <= m; ++j) K(k + (t - 1) * m + j, k + (s - 1) * m + j) += SA(t, s);
  }
};

TEST(HybridPolyProduct, EqualsTheDenseMatrixOfTheModelForEveryCaseAndThreadCount) {
  for (const Case c : {Case{1, true, false}, Case{2, true, false}, Case{1, false, true}, Case{2, false, true},
                       Case{2, true, true}, Case{2, false, false}}) {
    SCOPED_TRACE(testing::Message() << "q " << c.q << " a22only " << c.a22only << " principal " << c.principal);
    PolySystem S(21 + 3 * c.q, c);
    const int n = S.n;
    const std::vector<double> x = xorshift(8).gauss_vector(n);
    std::vector<std::vector<double>> ys;
    for (const int threads : {1, 8}) {
      omp_set_num_threads(threads);
      std::vector<double> y(static_cast<size_t>(n), -3.0);
      s5mult_zhz_t(S.E, 0, 0, 0, S.k + S.q * S.n2, x.data(), y.data());
      ys.push_back(y);
    }
    omp_set_num_threads(2);
    EXPECT_TRUE(ys[0] == ys[1]);
    for (int i = 1; i <= n; ++i) {
      double want = 0, size = 0;
      for (int j = 1; j <= n; ++j) {
        want += S.K(i, j) * x[static_cast<size_t>(j - 1)];
        size += std::fabs(S.K(i, j) * x[static_cast<size_t>(j - 1)]);
      }
      EXPECT_NEAR(ys[0][static_cast<size_t>(i - 1)], want, 1e-12 * (1 + size)) << "row " << i;
    }
    // the indicator modes of the deflation: K times the indicator of the
    // fixed effects (1), of the rest up to the markers (2) and of the
    // markers 2..4 of every coefficient (3), from the dense matrix
    for (const int which : {1, 2, 3}) {
      std::vector<double> z(static_cast<size_t>(n), 0.0), y(static_cast<size_t>(n), -3.0);
      for (int e = 1; e <= n; ++e) {
        const bool in = which == 1 ? e <= S.nfix
                        : which == 2 ? e > S.nfix && e <= S.k
                                     : e > S.k && (e - S.k - 1) % S.m + 1 >= 2 && (e - S.k - 1) % S.m + 1 <= 4;
        if (in) z[static_cast<size_t>(e - 1)] = 1.0;
      }
      s5mult_zhz_t(S.E, which, 2, 4, S.k + S.q * S.n2, which == 3 ? nullptr : z.data(), y.data());
      for (int i = 1; i <= n; ++i) {
        double want = 0;
        for (int j = 1; j <= n; ++j) want += S.K(i, j) * z[static_cast<size_t>(j - 1)];
        EXPECT_NEAR(y[static_cast<size_t>(i - 1)], want, 1e-12 * (1 + std::fabs(want))) << "which " << which << " row " << i;
      }
    }
    // the preconditioner: 1 / diag(K), every diagonal positive
    std::vector<double> dinv(static_cast<size_t>(n));
    const std::vector<double> b = xorshift(9).gauss_vector(n);
    s5pcg_precond_xx(S.E, b.data(), dinv.data());
    for (int i = 1; i <= n; ++i) {
      ASSERT_GT(S.K(i, i), 0.0) << "row " << i;
      EXPECT_NEAR(dinv[static_cast<size_t>(i - 1)] * S.K(i, i), 1.0, 1e-12) << "row " << i;
    }
  }
}

TEST(HybridPolySolve, ConjugateGradientsEqualADenseSolve) {
  for (const Case c : {Case{2, true, false}, Case{2, true, true}}) {
    SCOPED_TRACE(c.principal);
    PolySystem S(31, c);
    const std::vector<double> b = xorshift(4).gauss_vector(S.n);
    const Dense want = spd_inverse(S.K) * Dense::from_colmajor(b.data(), S.n, 1, S.n);
    std::vector<double> dinv(b.size()), x(b.size());
    s5pcg_precond_xx(S.E, b.data(), dinv.data());
    solveits_t its;
    its.prniter = 0;
    its.pcg_reset = 9;
    its.c_conver = 1e-14;
    its.d_conver = 1e-30;
    s5pcg_blox(S.E, b.data(), x.data(), dinv.data(), its);
    EXPECT_TRUE(its.converged);
    const Dense got = Dense::from_colmajor(x.data(), S.n, 1, S.n);
    EXPECT_LT(norm(got - want), 1e-9 * norm(want));
  }
}

// Why the marker-polygenic cross term belongs to "a22only": the prior
// e' A^11 e Sigma^-1 of the non-genotyped animals given u2 = M2 a + p,
// e = u1 + (A^11)^-1 A^12 u2, with those of p and a, is a positive definite
// precision over (u1, a, p); without the cross term M2' A^21 (A^11)^-1
// A^12 p (and its transpose) it is no precision at all: a polygenic variance
// large against the genetic one (Sigma_p^-1 small; here 1e-4 against
// Sigma^-1 = 1.6, the relationships of the system being weak) makes it
// indefinite.
TEST(HybridPolyModel, TheCrossTermOfMarkersAndPolygenicEffectIsPartOfAPositiveDefinitePrior) {
  PolySystem S(21 + 3, Case{1, true, false});
  const int n1 = S.n1, n2 = S.n2, m = S.m, nn = n1 + m + n2;
  const double sg = S.SG(1, 1), sa = S.SA(1, 1), sp = 1e-4;
  const Dense A11 = part(S.Ainv, 0, 0, n1, n1), A12 = part(S.Ainv, 0, n1, n1, n2);
  const Dense W = spd_inverse(A11) * A12;  // e = u1 + W u2
  // L maps (u1, a, p) to e = u1 + W M2 a + W p
  Dense L(n1, nn);
  const Dense WM = W * S.M2;
  for (int i = 1; i <= n1; ++i) {
    L(i, i) = 1.0;
    for (int j = 1; j <= m; ++j) L(i, n1 + j) = WM(i, j);
    for (int j = 1; j <= n2; ++j) L(i, n1 + m + j) = W(i, j);
  }
  Dense Q = transpose(L) * A11 * L;
  for (int i = 1; i <= nn; ++i)
    for (int j = 1; j <= nn; ++j) Q(i, j) *= sg;
  for (int j = 1; j <= m; ++j) Q(n1 + j, n1 + j) += sa;
  for (int i = 1; i <= n2; ++i)
    for (int j = 1; j <= n2; ++j) Q(n1 + m + i, n1 + m + j) += sp * S.A22i(i, j);
  // the cross block is M2' M33 Sigma^-1, M33 = A^21 (A^11)^-1 A^12
  const Dense cross = transpose(S.M2) * S.M33;
  Dense without = Q;
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= n2; ++i) {
      EXPECT_NEAR(Q(n1 + j, n1 + m + i), sg * cross(j, i), 1e-12);
      without(n1 + j, n1 + m + i) = without(n1 + m + i, n1 + j) = 0.0;
    }
  Dense l;
  EXPECT_TRUE(try_cholesky(Q, l));
  EXPECT_FALSE(try_cholesky(without, l));
}

class HybridPolyOptions : public TvnTest {};

TEST_F(HybridPolyOptions, UntestedInverseAndThetaFormsStopWithLinesInTheLog) {
  hybrid_eqs_t E;
  mems.how_a22inv = "a22+thet";
  EXPECT_STOP(s5_a22only_eqs(E), "how_a22inv not tested");
  EXPECT_NE(log_text().find("how_a22inv not tested (\"a22+thet\")"), std::string::npos) << log_text();
  restart();
  mems.how_theta = "ondisk";
  EXPECT_STOP(s5_a22only_eqs(E), "theta not yet \"ondisk\"");
  EXPECT_NE(log_text().find("theta not yet \"ondisk\""), std::string::npos) << log_text();
}

}  // namespace
}  // namespace tvn::test
