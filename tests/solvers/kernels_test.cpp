// The solver kernels on stores made by hand: the product, SSOR PCG against
// PCG with the explicit SSOR preconditioner, the block inverses against
// dense ones, the block store, the Gauss-Seidel schedule and block walks,
// zero right-hand sides and equations that are not positive definite.
#include <cmath>
#include <random>
#include <vector>

#include "common/levels.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "support/solvit_fixture.h"

namespace tvn::test {
namespace {

// A sparse symmetric positive definite matrix of order n.
Dense random_spd(int32_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Dense A(n);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j < i; ++j)
      if (g() % 3 == 0) A(i, j) = A(j, i) = u(g);
  for (int32_t i = 1; i <= n; ++i) {
    double s = 0.5 + (i % 4);
    for (int32_t j = 1; j <= n; ++j) s += i == j ? 0.0 : std::fabs(A(i, j));
    A(i, i) = s;
  }
  return A;
}

class Kernels : public TvnTest {
 protected:
  // The equation layout of one trait with random effect 1 ("IDE", q
  // equations per level, nlev levels) and nfix fixed-effect levels first.
  void layout(int32_t q, int32_t nlev, int32_t nfix = 0) {
    numbers.nq = 1;
    numbers.krand = 1;
    numbers.mfit = q;
    numbers.nfix.alloc(1);
    numbers.nfix(1) = nfix > 0 ? 1 : 0;
    numbers.ncov.alloc(1);
    numbers.ncov.fill(0);
    levels.fx_nlev.alloc(1, 1);
    levels.fx_nlev(1, 1) = nfix;
    levels.rn_nlev.alloc(2);
    levels.rn_nlev.fill(0);
    levels.rn_nlev(1) = nlev;
    model.krfit.alloc_b(Bounds{0, 2});
    model.krfit(1) = q;
    model.kovrnd.alloc(2);
    model.kovrnd(1) = "IDE";
    model.kovrnd(2) = "PEQ";
    model.mean.alloc(1);
    mmequations.original = true;
  }
  // Solver vectors for n equations, the solutions zero.
  lnk_solver_t solver(px_lnklst_t& A, int32_t n, const std::string& scheme = "x        ") {
    auto& s = solveits;
    s.diainv.alloc(n);
    s.adjold.alloc(n);
    s.adj2.alloc(n);
    s.prev.alloc(n);
    s.diaopt.alloc(n);
    s.blklim.alloc(n);
    x_.alloc_b(Bounds{0, n});
    return lnk_solver_t{A, s, x_, blocks_, scheme, nullptr};
  }
  std::vector<double> solution(int32_t n) const {
    std::vector<double> v;
    for (int32_t i = 1; i <= n; ++i) v.push_back(x_(i));
    return v;
  }
  Vec<double> x_;
  block_store blocks_;
};

TEST_F(Kernels, ProductOverTheStoredTriangleIsTheSymmetricProduct) {
  const int32_t n = 15;
  const Dense A = random_spd(n, 3u);
  px_lnklst_t L = store_of(A, std::vector<double>(n, 0.0));
  std::vector<double> v(n), y(n);
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i % 4 == 0 ? 0.0 : 1.0 / (i + 1);
  lnk_symv(n, L, v.data(), y.data());
  for (int32_t i = 1; i <= n; ++i) {
    double s = 0;
    for (int32_t j = 1; j <= n; ++j) s += A(i, j) * v[static_cast<size_t>(j - 1)];
    EXPECT_NEAR(y[static_cast<size_t>(i - 1)], s, 1e-14);
  }
}

TEST_F(Kernels, SsorIteratesEqualPcgWithTheExplicitPreconditioner) {
  const int32_t n = 12;
  const Dense A = random_spd(n, 7u);
  std::vector<double> b(n);
  for (int32_t i = 0; i < n; ++i) b[static_cast<size_t>(i)] = std::sin(1.0 + i);
  // the scaled system A^ = D A D = L + I + L', M = (I + L)(I + L')
  Dense D(n), Ah(n), IL = Dense::identity(n);
  for (int32_t i = 1; i <= n; ++i) D(i, i) = 1 / std::sqrt(A(i, i));
  Ah = D * A * D;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j < i; ++j) IL(i, j) = Ah(i, j);
  const Dense M = IL * transpose(IL);
  // Eisenstat's identity: with z = (I + L') d, d'(2z - d) = d'A^d
  {
    std::vector<double> d(n), z(n, 0.0);
    for (int32_t i = 0; i < n; ++i) d[static_cast<size_t>(i)] = std::cos(2.0 * i);
    double lhs = 0, rhs = 0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) z[static_cast<size_t>(i - 1)] += IL(j, i) * d[static_cast<size_t>(j - 1)];
    for (int32_t i = 1; i <= n; ++i) {
      lhs += d[static_cast<size_t>(i - 1)] * (2 * z[static_cast<size_t>(i - 1)] - d[static_cast<size_t>(i - 1)]);
      for (int32_t j = 1; j <= n; ++j) rhs += d[static_cast<size_t>(i - 1)] * Ah(i, j) * d[static_cast<size_t>(j - 1)];
    }
    EXPECT_NEAR(lhs, rhs, 1e-12 * std::fabs(rhs));
  }
  // PCG on A^ with M, iterate by iterate
  std::vector<double> bh(n), xh(n, 0.0), r(n), z, p(n), w(n);
  for (int32_t i = 1; i <= n; ++i) bh[static_cast<size_t>(i - 1)] = D(i, i) * b[static_cast<size_t>(i - 1)];
  r = bh;
  z = dense_solve(M, r);
  p = z;
  for (int32_t k = 1; k <= 8; ++k) {
    double rz = 0, pw = 0;
    for (int32_t i = 0; i < n; ++i) rz += r[static_cast<size_t>(i)] * z[static_cast<size_t>(i)];
    for (int32_t i = 1; i <= n; ++i) {
      double s = 0;
      for (int32_t j = 1; j <= n; ++j) s += Ah(i, j) * p[static_cast<size_t>(j - 1)];
      w[static_cast<size_t>(i - 1)] = s;
      pw += p[static_cast<size_t>(i - 1)] * s;
    }
    const double alpha = rz / pw;
    for (int32_t i = 0; i < n; ++i) {
      xh[static_cast<size_t>(i)] += alpha * p[static_cast<size_t>(i)];
      r[static_cast<size_t>(i)] -= alpha * w[static_cast<size_t>(i)];
    }
    const std::vector<double> z2 = dense_solve(M, r);
    double rz2 = 0;
    for (int32_t i = 0; i < n; ++i) rz2 += r[static_cast<size_t>(i)] * z2[static_cast<size_t>(i)];
    for (int32_t i = 0; i < n; ++i) p[static_cast<size_t>(i)] = z2[static_cast<size_t>(i)] + rz2 / rz * p[static_cast<size_t>(i)];
    z = z2;
    // the kernel stopped after k iterates gives the same solutions
    px_lnklst_t L = store_of(A, b);
    lnk_solver_t s = solver(L, n, "imprssor ");
    solveits.maxiter = k;
    solveits.c_conver = solveits.d_conver = -1.0;
    solveits.prniter = 2;
    s0pcg_ssor(n, s);
    EXPECT_EQ(solveits.iter, k + 1);
    const std::vector<double> x = solution(n);
    for (int32_t i = 1; i <= n; ++i)
      EXPECT_NEAR(x[static_cast<size_t>(i - 1)], D(i, i) * xh[static_cast<size_t>(i - 1)], 1e-12) << "iterate " << k;
  }
  // the progress line every prniter iterates, on the screen and in the log
  const std::string line = "   PCG" + fmt_i(2, 6);
  EXPECT_NE(screen_text().find(line), std::string::npos) << screen_text();
  EXPECT_NE(log_text().find(line), std::string::npos);
  EXPECT_NE(screen_text().find("S1STEP: start PCG iterations at -  cpu"), std::string::npos);
}

TEST_F(Kernels, BlockInversesApplyAsTheDenseInverseOfEachBlock) {
  // three levels of four equations: fully coupled, partly coupled
  // (equations 2 and 4 of the level stand alone), and coupled through a
  // singular part; elements between levels belong to no block
  const int32_t q = 4, nl = 3, n = q * nl;
  layout(q, nl);
  Dense A(n);
  const auto at = [](int32_t l, int32_t t) { return 4 * (l - 1) + t; };
  for (int32_t t = 1; t <= q; ++t) A(at(1, t), at(1, t)) = 4.0 + t;
  for (int32_t t = 1; t <= q; ++t)
    for (int32_t s = 1; s < t; ++s) A(at(1, t), at(1, s)) = A(at(1, s), at(1, t)) = 0.5 / (t + s);
  for (int32_t t = 1; t <= q; ++t) A(at(2, t), at(2, t)) = 2.0 + t;
  A(at(2, 3), at(2, 1)) = A(at(2, 1), at(2, 3)) = 0.7;
  for (int32_t t = 1; t <= q; ++t) A(at(3, t), at(3, t)) = 1.0;
  A(at(3, 2), at(3, 1)) = A(at(3, 1), at(3, 2)) = 1.0;  // [[1 1][1 1]]: rank 1
  A(at(3, 4), at(1, 2)) = A(at(1, 2), at(3, 4)) = 0.3;
  px_lnklst_t L = store_of(A, std::vector<double>(n, 0.0));
  lnk_solver_t w = solver(L, n);
  diablox(1, 0.0, w);
  EXPECT_EQ(solveits.ncall, nl);
  EXPECT_TRUE(solveits.diaopt(1));
  EXPECT_TRUE(solveits.diaopt(2));
  // B^- of block l from its products with the unit vectors
  const auto inverse_of = [&](int32_t l) {
    Dense G(q);
    for (int32_t c = 1; c <= q; ++c) {
      solveits.adjold.fill(0.0);
      solveits.adjold(at(l, c)) = 1.0;
      diablox(2, 0.0, w);
      for (int32_t r = 1; r <= q; ++r) G(r, c) = solveits.adj2(at(l, r));
    }
    return G;
  };
  const auto block = [&](int32_t l) { return Dense::of(q, q, [&](int i, int j) { return A(at(l, i), at(l, j)); }); };
  EXPECT_TRUE(is_inverse(block(1), inverse_of(1)));
  EXPECT_TRUE(is_inverse(block(2), inverse_of(2)));
  const Dense B = block(3), G = inverse_of(3);
  EXPECT_TRUE(same_matrix(B * G * B, B));
  // the product of a whole vector, block by block
  for (int32_t i = 1; i <= n; ++i) solveits.adjold(i) = std::cos(1.0 * i);
  diablox(2, 0.0, w);
  std::vector<double> got(n);
  for (int32_t i = 1; i <= n; ++i) got[static_cast<size_t>(i - 1)] = solveits.adj2(i);
  for (int32_t l = 1; l <= 2; ++l) {
    std::vector<double> h(q);
    for (int32_t t = 1; t <= q; ++t) h[static_cast<size_t>(t - 1)] = std::cos(1.0 * at(l, t));
    const std::vector<double> y = dense_solve(block(l), h);
    for (int32_t t = 1; t <= q; ++t) EXPECT_NEAR(got[static_cast<size_t>(at(l, t) - 1)], y[static_cast<size_t>(t - 1)], 1e-13);
  }
}

TEST_F(Kernels, PairBlocksApplyAsTheDenseInverse) {
  // a factor-analytic pair of effects with 1 and 2 equations per level:
  // blocks of order 3, the second equation of level 1 standing alone
  const int32_t nl = 2, n = 3 * nl;
  layout(1, nl);
  options.sweetfa = true;
  numbers.isweet = 1;
  numbers.krand = 2;
  model.kovrnd(1) = model.kovrnd(2) = "NRM";
  model.krfit(2) = 2;
  levels.rn_nlev(2) = nl;
  Dense A(n);
  for (int32_t i = 1; i <= n; ++i) A(i, i) = 3.0 + i;
  A(3, 1) = A(1, 3) = 0.9;
  A(5, 4) = A(4, 5) = 0.4;
  A(6, 5) = A(5, 6) = -0.6;
  A(6, 4) = A(4, 6) = 0.2;
  A(4, 2) = A(2, 4) = 0.25;  // between the levels
  px_lnklst_t L = store_of(A, std::vector<double>(n, 0.0));
  lnk_solver_t w = solver(L, n);
  diablox(1, 0.0, w);
  EXPECT_EQ(solveits.ncall, 2);
  for (int32_t l = 1; l <= nl; ++l) {
    Dense B = Dense::of(3, 3, [&](int i, int j) { return A(3 * (l - 1) + i, 3 * (l - 1) + j); }), G(3);
    for (int32_t c = 1; c <= 3; ++c) {
      solveits.adjold.fill(0.0);
      solveits.adjold(3 * (l - 1) + c) = 1.0;
      diablox(2, 0.0, w);
      for (int32_t r = 1; r <= 3; ++r) G(r, c) = solveits.adj2(3 * (l - 1) + r);
    }
    EXPECT_TRUE(is_inverse(B, G)) << "level " << l;
  }
}

TEST_F(Kernels, BlockStoreReadsBackWhatItWrote) {
  const std::vector<int32_t> L = {1, 3, 4};
  const std::vector<double> P = {1.5, -0.25, 0.125, 2.0, 0.5, 3.0}, D = {0.1, 0.0, 0.3};
  const std::vector<bool> flags = {false, true, false, false};
  for (int walk = 0; walk < 3; ++walk) {
    if (walk == 0) {
      blocks_.start_writing();
      blocks_.put_coupled(3, L.data(), P.data());
      blocks_.put_flags(flags);
      blocks_.put_pairdiag(3, D.data());
      continue;
    }
    blocks_.rewind();
    int32_t m = 0;
    std::vector<int32_t> L2;
    std::vector<double> P2, D2;
    std::vector<bool> f2;
    blocks_.get_coupled(m, L2, P2);
    blocks_.get_flags(4, f2);
    blocks_.get_pairdiag(3, D2);
    EXPECT_EQ(m, 3);
    EXPECT_EQ(L2, L);
    EXPECT_EQ(P2, P);
    EXPECT_EQ(f2, flags);
    EXPECT_EQ(D2, D);
  }
  int32_t m = 0;
  std::vector<int32_t> L2;
  std::vector<double> P2;
  EXPECT_STOP(blocks_.get_coupled(m, L2, P2), "block store: a coupled block is missing");
}

TEST_F(Kernels, GaussSeidelRelaxationSchedule) {
  // two single-equation blocks coupled strongly: slow enough that every
  // schedule gives other values; no stopping test passes
  const double a = 0.9999, b1 = 1.0, b2 = -0.5;
  layout(1, 2);
  const Dense A = {{1.0, a}, {a, 1.0}};
  for (int32_t N : {119, 120, 121, 999, 1000, 1003}) {
    px_lnklst_t L = store_of(A, {b1, b2});
    lnk_solver_t w = solver(L, 2);
    solveits.gauss = true;
    solveits.maxiter = N;
    solveits.c_conver = -1.0;
    diablox(1, 0.0, w);
    gausseidel(2, w);
    EXPECT_EQ(solveits.iter, N + 1);
    EXPECT_FALSE(solveits.converged);
    double x1 = 0, x2 = 0;
    for (int32_t k = 1; k <= N; ++k) {
      const double om = k >= 1000 ? 1.7 : k >= 120 ? 1.5 : 1.0;
      x1 += om * ((b1 - a * x2) - x1);
      x2 += om * ((b2 - a * x1) - x2);
    }
    EXPECT_NEAR(x_(1), x1, 1e-12 * std::fabs(x1)) << N;
    EXPECT_NEAR(x_(2), x2, 1e-12 * std::fabs(x2)) << N;
  }
}

TEST_F(Kernels, GaussSeidelTestsEveryTwentiethIterate) {
  // the relative change and the squared residual relative to the squared
  // right-hand side at iterates 20 and 40 of a plain Gauss-Seidel run
  const double a = 0.9, b1 = 1000.0, b2 = 400.0;
  double x1 = 0, x2 = 0, p1 = 0, p2 = 0, conver[41] = {}, rel2[41] = {};
  for (int32_t k = 1; k <= 40; ++k) {
    p1 = x1;
    p2 = x2;
    x1 = b1 - a * x2;
    x2 = b2 - a * x1;
    conver[k] = std::sqrt(((x1 - p1) * (x1 - p1) + (x2 - p2) * (x2 - p2)) / (x1 * x1 + x2 * x2));
    const double r1 = b1 - x1 - a * x2, r2 = b2 - a * x1 - x2;
    rel2[k] = (r1 * r1 + r2 * r2) / (b1 * b1 + b2 * b2);
  }
  ASSERT_LT(rel2[20], conver[20]);
  ASSERT_LT(rel2[40], 0.1 * rel2[20]);
  layout(1, 2);
  const Dense A = {{1.0, a}, {a, 1.0}};
  // at 20 by the residual alone; at 40 by the residual when the change
  // passes at 20 with the residual within ten times its bound (it still
  // falls: it was 1 at the start) or far above it; the same criteria for
  // the model in any unit of its right-hand side
  struct Case {
    double c, d;
    int32_t stop;
  };
  for (const Case& k : {Case{-1.0, 1.01 * rel2[20], 20}, Case{1.01 * conver[20], rel2[20] / 50, 40},
                        Case{1.01 * conver[20], rel2[20] / 1000, 40}, Case{-1.0, 1.01 * rel2[40], 40}})
    for (double u : {1e-4, 1.0, 1e4}) {
      SCOPED_TRACE(u);
      px_lnklst_t L = store_of(A, {u * b1, u * b2});
      lnk_solver_t w = solver(L, 2);
      solveits.gauss = true;
      solveits.c_conver = k.c;
      solveits.d_conver = k.d;
      diablox(1, 0.0, w);
      gausseidel(2, w);
      EXPECT_EQ(solveits.iter, k.stop);
      EXPECT_TRUE(solveits.converged);
      EXPECT_NEAR(solveits.conver, conver[k.stop], 1e-9 * conver[k.stop]);
      EXPECT_NEAR(solveits.relres, std::sqrt(rel2[k.stop]), 1e-6 * std::sqrt(rel2[k.stop]));
    }
}

// Two equations coupled so strongly that Gauss-Seidel takes thousands of
// iterates: at the default criteria the change of the solutions falls
// below its criterion (1e-7) at a residual within ten times the bound of
// the second (1e-6), but the residual still falls: the iteration goes on
// to the first test with the residual below its bound.
TEST_F(Kernels, SlowGaussSeidelAtTheDefaultCriteriaEndsBelowTheResidualBound) {
  const double a = 0.999, b1 = 1.0, b2 = -0.5;
  layout(1, 2);
  const Dense A = {{1.0, a}, {a, 1.0}};
  // the same iteration by hand, tested every 20th iterate
  double x1 = 0, x2 = 0;
  int32_t passed = 0, stop = 0;
  for (int32_t k = 1; k <= 20000 && stop == 0; ++k) {
    const double om = k >= 1000 ? 1.7 : k >= 120 ? 1.5 : 1.0, p1 = x1, p2 = x2;
    x1 += om * ((b1 - a * x2) - x1);
    x2 += om * ((b2 - a * x1) - x2);
    if (k % 20) continue;
    const double r1 = b1 - x1 - a * x2, r2 = b2 - a * x1 - x2;
    const double rel = std::sqrt((r1 * r1 + r2 * r2) / (b1 * b1 + b2 * b2));
    const double conver = std::sqrt(((x1 - p1) * (x1 - p1) + (x2 - p2) * (x2 - p2)) / (x1 * x1 + x2 * x2));
    if (passed == 0 && conver < 1e-7 && rel <= 1e-5) {
      passed = k;
      ASSERT_GT(rel, 2e-6);
    }
    if (rel < 1e-6) stop = k;
  }
  ASSERT_GT(passed, 0);
  ASSERT_GT(stop, passed + 100);
  for (double u : {1e-4, 1.0, 1e4}) {
    SCOPED_TRACE(u);
    px_lnklst_t L = store_of(A, {u * b1, u * b2});
    lnk_solver_t w = solver(L, 2);
    solveits.gauss = true;
    diablox(1, 0.0, w);
    gausseidel(2, w);
    EXPECT_TRUE(solveits.converged);
    EXPECT_EQ(solveits.iter, stop);
    EXPECT_LT(solveits.relres, 1e-6);
    // against the dense solution
    const double det = 1 - a * a, y1 = (b1 - a * b2) / det, y2 = (b2 - a * b1) / det;
    EXPECT_NEAR(x_(1) / u, y1, 1e-5 * std::fabs(y1));
    EXPECT_NEAR(x_(2) / u, y2, 1e-5 * std::fabs(y1));
  }
}

// A criterion below the rounding floor of the fresh residual, the floor
// within ten times its bound: Gauss-Seidel and SSOR PCG end there as
// converged, long before their limit of iterates. With the floor more than
// ten times the bound Gauss-Seidel runs to its limit; SSOR PCG ends where
// its recurrence underflows, and the end report judges its residual far
// above the criterion (not the equations "not positive definite").
TEST_F(Kernels, AnUnreachableCriterionEndsAtTheRoundingFloor) {
  const int32_t n = 30;
  const Dense A = random_spd(n, 5u);
  std::vector<double> b(n);
  for (int32_t i = 0; i < n; ++i) b[static_cast<size_t>(i)] = std::cos(0.7 * i) * (1 + i % 3);
  const int32_t limit = 3000;
  const auto solve = [&](bool gauss, double c, double d) {
    layout(1, n);
    px_lnklst_t L = store_of(A, b);
    lnk_solver_t w = solver(L, n, "imprssor ");
    solveits.gauss = gauss;
    solveits.maxiter = limit;
    solveits.prniter = 0;
    solveits.c_conver = c;
    solveits.d_conver = d;
    diablox(1, 0.0, w);
    if (gauss) gausseidel(n, w);
    else s0pcg_ssor(n, w);
    return solveits;
  };
  for (bool gauss : {true, false}) {
    SCOPED_TRACE(gauss ? "Gauss-Seidel" : "SSOR PCG");
    // the floor: where the fresh residual ends with no test that can pass
    const double floor = solve(gauss, -1.0, 0.0).relres;
    ASSERT_GT(floor, 0.0);
    ASSERT_LT(floor, 1e-13);
    struct Case {
      double bound;  // of the relative residual
      bool converged;
      int32_t most;  // iterates at most
    };
    for (const Case& k : {Case{floor / 3, true, limit / 10}, Case{floor / 30, !gauss, gauss ? limit + 1 : limit / 10}}) {
      SCOPED_TRACE(k.bound);
      const solveits_t s = solve(gauss, 1e-7, k.bound * k.bound);
      EXPECT_EQ(s.converged, k.converged);
      EXPECT_LE(s.iter, k.most);
      EXPECT_GT(s.relres, k.bound);
      EXPECT_LT(s.relres, 3 * floor);
      const std::vector<double> x = solution(n), want = dense_solve(A, b);
      for (int32_t i = 0; i < n; ++i)
        EXPECT_NEAR(x[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 1e-12) << i;
      clear_screen();
      EXPECT_EQ(report_solution("TEST", s, s.iter, k.bound), k.bound > floor / 10) << screen_text();
    }
  }
}

TEST_F(Kernels, FixedEffectOf500LevelsIsWalkedLevelByLevel) {
  for (const auto& [levels_, blocks] : std::vector<std::pair<int32_t, int32_t>>{{499, 1}, {500, 500}}) {
    layout(1, 0, levels_);
    Dense A = Dense::identity(levels_);
    px_lnklst_t L = store_of(A, std::vector<double>(levels_, 1.0));
    lnk_solver_t w = solver(L, levels_);
    diablox(1, 0.0, w);
    EXPECT_EQ(solveits.ncall, blocks) << levels_;
  }
}

TEST_F(Kernels, ZeroRightHandSideGivesZeroSolutions) {
  const int32_t n = 8;
  layout(2, 4);
  const Dense A = random_spd(n, 11u);
  for (const char* scheme : {"imprssor ", "x        "}) {
    px_lnklst_t L = store_of(A, std::vector<double>(n, 0.0));
    lnk_solver_t w = solver(L, n, scheme);
    diablox(1, 0.0, w);
    if (scheme[0] == 'i') s0pcg_ssor(n, w);
    else precongrad(n, w);
    EXPECT_EQ(solveits.iter, 1) << scheme;
    EXPECT_TRUE(solveits.converged);
    for (int32_t i = 1; i <= n; ++i) EXPECT_EQ(x_(i), 0.0) << scheme;
  }
}

TEST_F(Kernels, EquationsNotPositiveDefiniteStopNamingTheIterate) {
  layout(1, 2);
  const Dense A = {{1.0, 2.0}, {2.0, 1.0}};
  for (const char* scheme : {"imprssor ", "x        "}) {
    clear_screen();
    px_lnklst_t L = store_of(A, {1.0, -1.0});
    lnk_solver_t w = solver(L, 2, scheme);
    diablox(1, 0.0, w);
    if (scheme[0] == 'i') {
      EXPECT_STOP(s0pcg_ssor(2, w), "SSOR PCG: at iterate 1 the search direction gives d'Ad =");
    } else {
      EXPECT_STOP(precongrad(2, w), "PCG: at iterate 1 the search direction gives d'Ad =");
    }
  }
}

}  // namespace
}  // namespace tvn::test
