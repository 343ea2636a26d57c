// Jacobi eigen-decomposition and generalised inverses of half-stored
// matrices: hand-computed cases, identities (V diag(e) V' = A, A G A = A,
// G A G = G) and reference values from LAPACK.
#include "common/eigen.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "common/extlibs.h"
#include "common/packed.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;
using Mat = std::vector<double>;  // full n x n, column-major

Mat to_full(const std::vector<double>& h, int n) {
  Mat f(static_cast<size_t>(n * n));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) f[static_cast<size_t>((i - 1) + (j - 1) * n)] = h[static_cast<size_t>(ihmssf(i, j, n) - 1)];
  return f;
}
std::vector<double> to_half(const Mat& f, int n) {
  std::vector<double> h(static_cast<size_t>(n * (n + 1) / 2));
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) h[static_cast<size_t>(ihmssf(i, j, n) - 1)] = f[static_cast<size_t>((i - 1) + (j - 1) * n)];
  return h;
}
test::Dense dense(const Mat& a, int n) { return test::Dense::from_colmajor(a.data(), n, n, n); }
Mat mul(const Mat& a, const Mat& b, int n) { return (dense(a, n) * dense(b, n)).colmajor(n); }
double frobenius_diff(const Mat& a, const Mat& b) {
  const int n = static_cast<int>(std::lround(std::sqrt(static_cast<double>(a.size()))));
  return test::norm(dense(a, n) - dense(b, n));
}
double maxabs(const Mat& a) {
  double m = 0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

// Eigenvalues by LAPACK, decreasing.
std::vector<double> lapack_eigenvalues(Mat f, int n) {
  std::vector<double> w(static_cast<size_t>(n));
  int lwork = -1, info = 0;
  double q = 0;
  dsyev_("N", "L", &n, f.data(), &n, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(static_cast<size_t>(lwork));
  dsyev_("N", "L", &n, f.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  std::sort(w.begin(), w.end(), std::greater<>());
  return w;
}

// ln det of a positive definite matrix by LAPACK's Cholesky factor.
double lapack_logdet(Mat f, int n) {
  int info = 0;
  dpotrf_("L", &n, f.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  double s = 0;
  for (int i = 0; i < n; ++i) s += 2 * std::log(f[static_cast<size_t>(i + i * n)]);
  return s;
}

// Q diag(ev) Q' with a random orthogonal Q (Gram-Schmidt of random columns).
Mat with_eigenvalues(const std::vector<double>& ev, std::mt19937_64& rng) {
  const int n = static_cast<int>(ev.size());
  std::normal_distribution<double> nd;
  Mat q(static_cast<size_t>(n * n));
  for (auto& v : q) v = nd(rng);
  for (int j = 0; j < n; ++j) {
    for (int pass = 0; pass < 2; ++pass)
      for (int k = 0; k < j; ++k) {
        double d = 0;
        for (int i = 0; i < n; ++i) d += q[static_cast<size_t>(i + j * n)] * q[static_cast<size_t>(i + k * n)];
        for (int i = 0; i < n; ++i) q[static_cast<size_t>(i + j * n)] -= d * q[static_cast<size_t>(i + k * n)];
      }
    double nrm = 0;
    for (int i = 0; i < n; ++i) nrm += q[static_cast<size_t>(i + j * n)] * q[static_cast<size_t>(i + j * n)];
    for (int i = 0; i < n; ++i) q[static_cast<size_t>(i + j * n)] /= std::sqrt(nrm);
  }
  Mat a(static_cast<size_t>(n * n), 0.0);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        a[static_cast<size_t>(i + j * n)] += q[static_cast<size_t>(i + k * n)] * ev[static_cast<size_t>(k)] * q[static_cast<size_t>(j + k * n)];
  for (int j = 0; j < n; ++j)  // exactly symmetric
    for (int i = j + 1; i < n; ++i) a[static_cast<size_t>(j + i * n)] = a[static_cast<size_t>(i + j * n)];
  return a;
}

struct EigResult {
  std::vector<double> eig;
  Mat v;  // n x n
  double es = 0;
  int32_t ineg = -1;
};
EigResult run_eigem(const std::vector<double>& h, int n, double eigzer = 1e-6) {
  EigResult r;
  r.eig.assign(static_cast<size_t>(n), 0);
  r.v.assign(static_cast<size_t>(n * n), 0);
  eigem(h.data(), r.eig.data(), 1e-8, eigzer, r.es, n, r.v.data(), n, r.ineg);
  return r;
}

// ------------------------------------------------------------------ eigem

TEST(Eigem, OrderOne) {
  for (double a : {3.0, 1e-6, 9e-7, -2.0}) {
    const auto r = run_eigem({a}, 1);
    EXPECT_EQ(r.eig[0], a);
    EXPECT_EQ(r.v[0], 1.0);
    EXPECT_EQ(r.es, a);
    EXPECT_EQ(r.ineg, a < 1e-6 ? 1 : 0) << a;
  }
}

// No rotation for a diagonal matrix, or one whose off-diagonal part has
// 2*S < 1e-12: values sorted decreasingly, ties in position order, V the
// matching permutation of the identity exactly.
TEST(Eigem, DiagonalAndNearlyDiagonalNotRotated) {
  const int n = 4;
  for (double off : {0.0, 3e-7}) {  // 2*(2*9e-14) = 3.6e-13 < 1e-12
    Mat f(16, 0.0);
    const double d[] = {1, 5, 3, 5};
    for (int i = 0; i < n; ++i) f[static_cast<size_t>(i + i * n)] = d[i];
    f[1 + 2 * n] = f[2 + 1 * n] = off;
    f[0 + 3 * n] = f[3 + 0 * n] = off;
    const auto r = run_eigem(to_half(f, n), n);
    EXPECT_EQ(r.eig, (std::vector<double>{5, 5, 3, 1}));
    const int from[] = {2, 4, 3, 1};  // column t of V is unit vector e(from[t])
    for (int t = 0; t < n; ++t)
      for (int i = 0; i < n; ++i)
        EXPECT_EQ(r.v[static_cast<size_t>(i + t * n)], i + 1 == from[t] ? 1.0 : 0.0) << "off=" << off;
    EXPECT_EQ(r.es, 14.0);
  }
}

TEST(Eigem, HandComputedTwoByTwo) {
  const double h = 1 / std::sqrt(2.0);
  {  // theta = 0: t = 1, c = s = 1/sqrt(2)
    const auto r = run_eigem({2, 1, 2}, 2);
    EXPECT_NEAR(r.eig[0], 3, 1e-15);
    EXPECT_NEAR(r.eig[1], 1, 1e-15);
    EXPECT_NEAR(r.v[0], h, 1e-15);
    EXPECT_NEAR(r.v[1], h, 1e-15);
    EXPECT_NEAR(r.v[2], h, 1e-15);
    EXPECT_NEAR(r.v[3], -h, 1e-15);
    EXPECT_NEAR(r.es, 4, 1e-15);
    EXPECT_EQ(r.ineg, 0);
  }
  {  // one negative eigenvalue: last, and counted
    const auto r = run_eigem({1, 2, 1}, 2);
    EXPECT_NEAR(r.eig[0], 3, 1e-15);
    EXPECT_NEAR(r.eig[1], -1, 1e-15);
    EXPECT_EQ(r.ineg, 1);
  }
}

// Random symmetric matrices, some indefinite, some with repeated and with
// zero eigenvalues: decreasing order, orthonormal columns, reconstruction,
// sum, count and agreement with LAPACK.
TEST(Eigem, RandomMatricesAgainstLapack) {
  std::mt19937_64 rng(20240601);
  std::uniform_real_distribution<double> ud(-3, 3);
  std::vector<std::vector<double>> spectra = {
      {4, 4, 4, 1},  {2, 1, 0, 0, -1}, {1e3, 1, 1e-3, 1e-7, -1e-7}, {5, 5, -5, -5, 2, 2, 0}};
  for (int n = 2; n <= 12; ++n) {
    std::vector<double> ev(static_cast<size_t>(n));
    for (auto& e : ev) e = ud(rng);
    spectra.push_back(ev);
  }
  for (const auto& ev : spectra) {
    const int n = static_cast<int>(ev.size());
    const Mat f = with_eigenvalues(ev, rng);
    const auto h = to_half(f, n);
    const auto hcopy = h;
    // leading dimension above the order: the rows beyond n stay untouched
    const int ldv = n + 2;
    std::vector<double> eig(static_cast<size_t>(n)), v(static_cast<size_t>(ldv * n), 77.0);
    double es = 0;
    int32_t ineg = -1;
    eigem(h.data(), eig.data(), 1e-8, 1e-6, es, ldv, v.data(), n, ineg);
    EXPECT_EQ(h, hcopy) << "input changed";
    Mat vn(static_cast<size_t>(n * n));
    for (int t = 0; t < n; ++t) {
      for (int i = 0; i < n; ++i) vn[static_cast<size_t>(i + t * n)] = v[static_cast<size_t>(i + t * ldv)];
      for (int i = n; i < ldv; ++i) EXPECT_EQ(v[static_cast<size_t>(i + t * ldv)], 77.0);
    }
    const double scale = maxabs(f);
    for (int t = 1; t < n; ++t) EXPECT_GE(eig[static_cast<size_t>(t - 1)], eig[static_cast<size_t>(t)]);
    // V'V = I
    Mat vt(static_cast<size_t>(n * n));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) vt[static_cast<size_t>(i + j * n)] = vn[static_cast<size_t>(j + i * n)];
    EXPECT_TRUE(test::same_matrix(dense(mul(vt, vn, n), n), test::Dense::identity(n))) << "n=" << n;
    // V diag(e) V' = A up to the off-diagonal part left at convergence,
    // whose Frobenius norm is below 1e-6
    Mat vd = vn;
    for (int t = 0; t < n; ++t)
      for (int i = 0; i < n; ++i) vd[static_cast<size_t>(i + t * n)] *= eig[static_cast<size_t>(t)];
    EXPECT_LT(frobenius_diff(mul(vd, vt, n), f), 1e-6 + 1e-13 * scale) << "n=" << n;
    const auto ref = lapack_eigenvalues(f, n);
    double sum = 0;
    int cnt = 0;
    for (int t = 0; t < n; ++t) {
      EXPECT_NEAR(eig[static_cast<size_t>(t)], ref[static_cast<size_t>(t)], 1e-12 * std::max(scale, 1.0));
      sum += eig[static_cast<size_t>(t)];
      if (eig[static_cast<size_t>(t)] < 1e-6) ++cnt;
    }
    EXPECT_DOUBLE_EQ(es, sum);
    EXPECT_EQ(ineg, cnt);
  }
}

// To working precision at every scale: a matrix of scale 1e-8, which the
// absolute test leaves unrotated, and spectra of condition up to 1e12,
// whose small eigenvalues keep their relative precision.
TEST(Eigem, FullPrecisionAtEveryScale) {
  std::vector<double> eig(2), v(4);
  double es = 0;
  int32_t ineg = 0;
  const std::vector<double> small = {2e-8, 1e-8, 2e-8};
  eigem(small.data(), eig.data(), 1e-12, 0, es, 2, v.data(), 2, ineg);
  EXPECT_EQ(eig, (std::vector<double>{2e-8, 2e-8}));  // the absolute test: no rotation
  eigem(small.data(), eig.data(), 1e-12, 0, es, 2, v.data(), 2, ineg, true);
  EXPECT_NEAR(eig[0], 3e-8, 1e-23);
  EXPECT_NEAR(eig[1], 1e-8, 1e-23);
  std::mt19937_64 rng(20240602);
  for (const std::vector<double>& ev : {std::vector<double>{1, 1e-3, 1e-6, 1e-9, 1e-12, 0.5, 2e-5},
                                        std::vector<double>{1e4, 1e4, 3, 1e-8, 0, 0, -1e-4, 7}}) {
    const int n = static_cast<int>(ev.size());
    const Mat f = with_eigenvalues(ev, rng);
    std::vector<double> e(static_cast<size_t>(n)), w(static_cast<size_t>(n * n));
    eigem(to_half(f, n).data(), e.data(), 1e-12, 0, es, n, w.data(), n, ineg, true);
    std::vector<double> sorted = ev;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const double scale = maxabs(f);
    for (int t = 0; t < n; ++t)
      EXPECT_NEAR(e[static_cast<size_t>(t)], sorted[static_cast<size_t>(t)],
                  1e-6 * std::abs(sorted[static_cast<size_t>(t)]) + 1e-14 * scale)
          << t;
    // V diag(e) V' = A to rounding of its scale
    Mat vd = w, vt(static_cast<size_t>(n * n));
    for (int t = 0; t < n; ++t)
      for (int i = 0; i < n; ++i) {
        vd[static_cast<size_t>(i + t * n)] *= e[static_cast<size_t>(t)];
        vt[static_cast<size_t>(t + i * n)] = w[static_cast<size_t>(i + t * n)];
      }
    EXPECT_LT(frobenius_diff(mul(vd, vt, n), f), 1e-13 * scale);
  }
}

TEST_F(TvnTest, EigemOrderOutOfRangeStops) {
  std::vector<double> a(1, 1.0), e(1), v(1);
  double es;
  int32_t ineg;
  EXPECT_STOP(eigem(a.data(), e.data(), 1e-8, 1e-6, es, 1, v.data(), 0, ineg), " eigem : n =           0");
  clear_screen();
  EXPECT_STOP(eigem(a.data(), e.data(), 1e-8, 1e-6, es, 1, v.data(), 65536, ineg),
              "Routine \"EIGEM\": dimension too large for half-storedinteger*4 adressing");
  EXPECT_NE(screen_text().find("     n =        65536 limit is       65535"), std::string::npos)
      << screen_text();
  clear_screen();
  std::vector<double> a3(3, 1.0), e2(2), v3(3);
  EXPECT_STOP(eigem(a3.data(), e2.data(), 1e-8, 1e-6, es, 1, v3.data(), 2, ineg),
              "eigem: leading dimension of eigenvectors below order");
}

// A matrix that never becomes diagonal (a value that is not a number) fails
// after 500 sweeps; in details mode every 50th sweep is announced.
TEST_F(TvnTest, EigemNoConvergenceStops) {
  options.details = true;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> a = {1, nan, 2}, e(2), v(4);
  double es;
  int32_t ineg;
  EXPECT_STOP(eigem(a.data(), e.data(), 1e-8, 1e-6, es, 2, v.data(), 2, ineg), "numerical problems");
  const std::string s = screen_text();
  EXPECT_NE(s.find(" eigem -at          50\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" eigem -at         500\n"), std::string::npos) << s;
  EXPECT_EQ(s.find(" eigem -at         550"), std::string::npos);
  EXPECT_NE(s.find(" eigenvalue decomposition failed \n MAX. NO. OF SWEEPS REACHED    =         500\n"
                   " ACCURACY TOLERANCE GIVEN      ="),
            std::string::npos)
      << s;
}

TEST_F(TvnTest, AllocEigKeepsOrReplaces) {
  alloc_eig(3);
  ASSERT_EQ(eigendec.eig.size(), 3);
  ASSERT_EQ(eigendec.vv.extent(1), 3);
  ASSERT_EQ(eigendec.vv.extent(2), 3);
  eigendec.eig(2) = 7.5;
  eigendec.vv(3, 1) = 2.5;
  alloc_eig(3);
  EXPECT_EQ(eigendec.eig(2), 7.5);
  EXPECT_EQ(eigendec.vv(3, 1), 2.5);
  alloc_eig(5);
  EXPECT_EQ(eigendec.eig.size(), 5);
  EXPECT_EQ(eigendec.vv.extent(1), 5);
  EXPECT_EQ(eigendec.vv.extent(2), 5);
  alloc_eig(0);
  EXPECT_TRUE(eigendec.eig.allocated());
  EXPECT_EQ(eigendec.eig.size(), 0);
  EXPECT_EQ(eigendec.vv.size(), 0);
  // the usual call: results into the shared record
  alloc_eig(2);
  const std::vector<double> a = {2, 1, 2};
  eigem(a.data(), &eigendec.eig(1), numbers.zero, numbers.eigzer, eigendec.es,
        static_cast<int32_t>(eigendec.vv.extent(1)), &eigendec.vv(1, 1), 2, eigendec.ineg);
  EXPECT_NEAR(eigendec.eig(1), 3, 1e-15);
  EXPECT_NEAR(eigendec.es, 4, 1e-15);
}

// ----------------------------------------------------------------- djvxhf

TEST(Djvxhf, PositiveDefiniteGivesInverse) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> ud(0.1, 10);
  for (int n = 1; n <= 10; ++n) {
    std::vector<double> ev(static_cast<size_t>(n));
    for (auto& e : ev) e = ud(rng);
    const Mat f = with_eigenvalues(ev, rng);
    auto h = to_half(f, n);
    double logdet = 99;
    int32_t rank = -1;
    EXPECT_EQ(djvxhf(h.data(), logdet, 1e-8, rank, n, false), 0);
    EXPECT_EQ(rank, n);
    EXPECT_NEAR(logdet, lapack_logdet(f, n), 1e-12 * n);
    EXPECT_TRUE(test::is_inverse(dense(f, n), dense(to_full(h, n), n))) << "n=" << n;
  }
}

// A block-diagonal matrix exercises the rows skipped for zero elements.
TEST(Djvxhf, BlockDiagonal) {
  const int n = 5;
  Mat f(25, 0.0);
  auto set = [&](int i, int j, double v) { f[static_cast<size_t>(i + j * n)] = f[static_cast<size_t>(j + i * n)] = v; };
  set(0, 0, 4), set(0, 3, 1), set(3, 3, 3);    // block {1,4}
  set(1, 1, 2);                                // block {2}
  set(2, 2, 5), set(2, 4, -2), set(4, 4, 6);   // block {3,5}
  auto h = to_half(f, n);
  double logdet;
  int32_t rank;
  EXPECT_EQ(djvxhf(h.data(), logdet, 1e-8, rank, n, false), 0);
  EXPECT_EQ(rank, 5);
  EXPECT_NEAR(logdet, std::log(11.0 * 2 * 26), 1e-13);
  const Mat g = to_full(h, n);
  EXPECT_NEAR(g[0], 3.0 / 11, 1e-15);
  EXPECT_NEAR(g[0 + 3 * n], -1.0 / 11, 1e-15);
  EXPECT_NEAR(g[1 + 1 * n], 0.5, 1e-15);
  EXPECT_NEAR(g[2 + 4 * n], 2.0 / 26, 1e-15);
  EXPECT_EQ(g[0 + 1 * n], 0.0);
  EXPECT_EQ(g[0 + 2 * n], 0.0);
  EXPECT_EQ(g[1 + 4 * n], 0.0);
}

TEST(Djvxhf, EdgeTable) {
  struct Case {
    const char* what;
    std::vector<double> a;
    int n;
    std::vector<double> g;
    int32_t rank;
    double logdet;
    int32_t nneg;
  } cases[] = {
      {"all ones, rank 1", {1, 1, 1, 1, 1, 1}, 3, {1, 0, 0, 0, 0, 0}, 1, 0, 0},
      {"diag(2,-4)", {2, 0, -4}, 2, {0.5, 0, -0.25}, 2, std::log(8.0), 1},
      {"diag(-2,-3,5): even count, |det| = det", {-2, 0, 0, -3, 0, 5}, 3, {-0.5, 0, 0, -1.0 / 3, 0, 0.2}, 3, std::log(30.0), 2},
      {"n = 1 negative", {-3}, 1, {0}, 0, 0, 0},
      {"n = 1 below tol", {5e-9}, 1, {0}, 0, 0, 0},
      {"n = 1", {4}, 1, {0.25}, 1, std::log(4.0), 0},
      {"zero matrix", {0, 0, 0}, 2, {0, 0, 0}, 0, 0, 0},
  };
  for (auto& c : cases) {
    double logdet = 99;
    int32_t rank = -1;
    EXPECT_EQ(djvxhf(c.a.data(), logdet, 1e-8, rank, c.n, false), c.nneg) << c.what;
    EXPECT_EQ(rank, c.rank) << c.what;
    EXPECT_NEAR(logdet, c.logdet, 1e-14) << c.what;
    for (size_t k = 0; k < c.g.size(); ++k) EXPECT_NEAR(c.a[k], c.g[k], 1e-15) << c.what << " element " << k;
  }
  double logdet = 99;
  int32_t rank = 5;
  EXPECT_EQ(djvxhf(nullptr, logdet, 1e-8, rank, 0, false), 0);
  EXPECT_EQ(rank, 0);
  EXPECT_EQ(logdet, 0);
}

// A tolerance below zero still stops at an all-zero remainder instead of
// pivoting on nothing.
TEST(Djvxhf, NegativeToleranceAndZeroRemainder) {
  std::vector<double> a = {1, 1, 1};
  double logdet;
  int32_t rank;
  djvxhf(a.data(), logdet, -1.0, rank, 2, false);
  EXPECT_EQ(rank, 1);
  EXPECT_EQ(a, (std::vector<double>{1, 0, 0}));
}

// Rank-deficient positive semi-definite matrices: the result is a
// generalised inverse of the right rank, and logdet is ln det of the block
// of pivoted rows.
TEST(Djvxhf, SingularGivesGeneralisedInverse) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> nd;
  for (auto [n, r] : {std::pair{4, 1}, {6, 3}, {7, 6}, {8, 2}}) {
    Mat b(static_cast<size_t>(n * r));
    for (auto& v : b) v = nd(rng);
    Mat f(static_cast<size_t>(n * n), 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < r; ++k) f[static_cast<size_t>(i + j * n)] += b[static_cast<size_t>(i + k * n)] * b[static_cast<size_t>(j + k * n)];
    for (int j = 0; j < n; ++j)
      for (int i = j + 1; i < n; ++i) f[static_cast<size_t>(j + i * n)] = f[static_cast<size_t>(i + j * n)];
    auto h = to_half(f, n);
    double logdet;
    int32_t rank;
    djvxhf(h.data(), logdet, 1e-8, rank, n, false);
    EXPECT_EQ(rank, r) << "n=" << n;
    const Mat g = to_full(h, n);
    // A G A = A and G A G = G, scaled by the norms of the factors
    const test::Dense a = dense(f, n), ga = dense(g, n);
    const double na = test::norm(a), ng = test::norm(ga);
    EXPECT_TRUE(test::within_roundings(test::scaled_difference(a * ga * a, a, na * ng * na)))
        << "AGA = A, n=" << n;
    EXPECT_TRUE(test::within_roundings(test::scaled_difference(ga * a * ga, ga, ng * na * ng)))
        << "GAG = G, n=" << n;
    // pivoted rows: those with a nonzero diagonal in the result
    std::vector<int> piv;
    for (int i = 0; i < n; ++i)
      if (g[static_cast<size_t>(i + i * n)] != 0) piv.push_back(i);
    ASSERT_EQ(static_cast<int>(piv.size()), r);
    Mat sub(static_cast<size_t>(r * r));
    for (int a = 0; a < r; ++a)
      for (int c = 0; c < r; ++c) sub[static_cast<size_t>(a + c * r)] = f[static_cast<size_t>(piv[static_cast<size_t>(a)] + piv[static_cast<size_t>(c)] * n)];
    EXPECT_NEAR(logdet, lapack_logdet(sub, r), 1e-9);
  }
}

TEST_F(TvnTest, DjvxhfDiagnostics) {
  std::vector<double> a = {2, 0, -4};
  double logdet;
  int32_t rank;
  EXPECT_EQ(djvxhf(a.data(), logdet, 1e-8, rank, 2, true), 1);
  const std::string s = screen_text();
  const size_t neg = s.find(" NEGATIVE PIVOT, IGNORE SIGN FOR LOG DET           1           2");
  const size_t cnt = s.find(" NO. OF NEGATIVE PIVOTS =           1\n");
  const size_t odd = s.find(" djvxhf : uneven no. of negative pivots - log determinant not correct !\n");
  ASSERT_NE(neg, std::string::npos) << s;
  ASSERT_NE(cnt, std::string::npos) << s;
  ASSERT_NE(odd, std::string::npos) << s;
  EXPECT_LT(neg, cnt);
  EXPECT_LT(cnt, odd);
  EXPECT_EQ(s.find("GENERALISED"), std::string::npos);

  clear_screen();
  std::vector<double> b = {1, 0, 0, 5e-7, 0, 0};
  EXPECT_EQ(djvxhf(b.data(), logdet, 1e-8, rank, 3, true), 0);
  EXPECT_EQ(rank, 2);
  EXPECT_NE(screen_text().find(" djvxhf: small pivot            2"), std::string::npos) << screen_text();
  EXPECT_NE(screen_text().find(" GENERALISED INVERSE OF MATRIX WITH ORDER =    3   AND RANK =    2\n"),
            std::string::npos)
      << screen_text();
  EXPECT_EQ(screen_text().find("NEGATIVE"), std::string::npos);
}

TEST_F(TvnTest, DjvxhfOrderTooLargeStops) {
  double logdet;
  int32_t rank;
  EXPECT_STOP(djvxhf(nullptr, logdet, 1e-8, rank, 65536, false),
              "Routine \"DJVXHF\": dimension too large for integer*4 adressing");
}

// --------------------------------------------------------------- ginverse

TEST(Ginverse, EdgeTable) {
  {
    std::vector<double> a = {4, 0, 1e-9}, eig(2);
    double logdet;
    int32_t rank;
    ginverse(a.data(), eig.data(), logdet, 1e-8, rank, 2, 0);
    EXPECT_EQ(eig, (std::vector<double>{4, 1e-9}));
    EXPECT_EQ(rank, 1);
    EXPECT_NEAR(logdet, std::log(4.0), 1e-15);
    EXPECT_NEAR(a[0], 0.25, 1e-16);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(a[2], 0.0);
  }
  {  // an eigenvalue between tol and 1.01*tol is dropped; a negative one too
    std::mt19937_64 rng(3);
    const Mat f = with_eigenvalues({5, 1.005e-8, 2, -1}, rng);
    auto h = to_half(f, 4);
    std::vector<double> eig(4);
    double logdet;
    int32_t rank;
    ginverse(h.data(), eig.data(), logdet, 1e-8, rank, 4, 0);
    EXPECT_NEAR(eig[1], 2, 1e-13);
    EXPECT_NEAR(eig[2], 1.005e-8, 1e-14);
    EXPECT_NEAR(eig[3], -1, 1e-13);
    EXPECT_EQ(rank, 2);
    EXPECT_NEAR(logdet, std::log(10.0), 1e-13);
  }
  {  // a tolerance of 0 keeps no zero or negative eigenvalue
    std::vector<double> a = {2, 0, 0}, eig(2);
    double logdet;
    int32_t rank;
    ginverse(a.data(), eig.data(), logdet, 0.0, rank, 2, 0);
    EXPECT_EQ(rank, 1);
    EXPECT_EQ(a, (std::vector<double>{0.5, 0, 0}));
  }
}

// Full rank: the inverse, with logdet = ln det; rank-deficient: the
// Moore-Penrose inverse (AGA = A, GAG = G, AG symmetric) with logdet the sum
// of the logs of the nonzero eigenvalues (from LAPACK).
TEST(Ginverse, AgainstLapack) {
  std::mt19937_64 rng(5);
  const std::vector<std::vector<double>> spectra = {
      {3, 2, 1}, {9, 0.5, 0.5, 0.01}, {4, 2, 0, 0}, {7, 3, 1, 0, 0, 0}, {1, 1e-12, -1e-12}};
  for (const auto& ev : spectra) {
    const int n = static_cast<int>(ev.size());
    const Mat f = with_eigenvalues(ev, rng);
    auto h = to_half(f, n);
    std::vector<double> eig(static_cast<size_t>(n));
    double logdet;
    int32_t rank;
    ginverse(h.data(), eig.data(), logdet, 1e-8, rank, n, 0);
    const auto ref = lapack_eigenvalues(f, n);
    int r = 0;
    double ld = 0;
    for (double e : ref)
      if (e >= 1.01e-8) ++r, ld += std::log(e);
    EXPECT_EQ(rank, r);
    EXPECT_NEAR(logdet, ld, 1e-12);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(eig[static_cast<size_t>(k)], ref[static_cast<size_t>(k)], 1e-13);
    // the identities hold up to the off-diagonal part E left at convergence
    // (Frobenius norm below 1e-6): errors of order |E|, |E||G| and |E||G|^2
    const Mat g = to_full(h, n);
    const double e = 1e-6, gs = maxabs(g) * n;
    EXPECT_LT(frobenius_diff(mul(mul(f, g, n), f, n), f), 3 * e);
    EXPECT_LT(frobenius_diff(mul(mul(g, f, n), g, n), g), 3 * e * gs * gs);
    const Mat ag = mul(f, g, n);
    Mat agt(ag.size());
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) agt[static_cast<size_t>(i + j * n)] = ag[static_cast<size_t>(j + i * n)];
    EXPECT_LT(frobenius_diff(ag, agt), 2 * e * gs);
    if (rank == n) {  // the inverse
      Mat id(static_cast<size_t>(n * n), 0.0);
      for (int i = 0; i < n; ++i) id[static_cast<size_t>(i + i * n)] = 1;
      EXPECT_LT(frobenius_diff(ag, id), 2 * e * gs);
    }
  }
}

TEST_F(TvnTest, GinverseFailsAsEigem) {
  std::vector<double> a(1), e(1);
  double logdet;
  int32_t rank;
  EXPECT_STOP(ginverse(a.data(), e.data(), logdet, 1e-8, rank, 0, 0), " eigem : n =           0");
}

}  // namespace
}  // namespace tvn
