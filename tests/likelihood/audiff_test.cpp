// Reverse-mode differentiation of the sparse Cholesky factor: the adjoints
// of a seeded function of the pivots against central differences, the
// sparse inverse for seeds 1/L (F = 1/2 log|A|), a 2 x 2 case by hand, and
// the column and supernodal forms against each other.
#include <cmath>
#include <cstring>
#include <random>

#include "common/extlibs.h"

#include "factor_fixture.h"
#include "likelihood/likelihood.h"

namespace tvn::test {
namespace {

// Each test wraps a dense matrix in a stored_t, factorises it by one of three routes and runs the
// matching reverse sweep. The sweep starts from the derivatives of a scalar F with respect to the
// pivots, placed in fdia, and leaves the derivatives with respect to the elements of A in fdia and
// foff. Those are checked against independent values or between routes and thread counts. The
// factor has to exist before seeding, since the default seeds are read from its diagonal.
class AudiffTest : public TvnTest {};

// The nodes route is given a stored_t built with true; the column routes run on either storage.
enum class route { column, column_dense, nodes };

// Factorises s by the route and differentiates it with the seeds.
void factor_and_diff(stored_t& s, route how, const std::vector<double>& seed) {
  const int32_t n = s.f.nrows;
  int32_t iflag = 0;
  // With n = 2 the limit gives 2, so the dense part covers the whole matrix.
  s.f.mmdense = how == route::column_dense ? std::min(12, n) : 0;
  if (how == route::nodes) jvgsfct_right_nodes(n, s.f);
  else ggsfct(s.f.mmdense, n, s.f, iflag, 1e-10, false);
  ASSERT_EQ(iflag, 0);
  s.f.fdia.alloc(n);
  // A 1 x 1 matrix has no off-diagonals, hence the minimum length of one.
  s.f.foff.alloc(std::max<int64_t>(s.f.maxlnz, 1));
  // F depends on the pivots alone, so the off-diagonal seeds start at zero.
  s.f.foff.fill(0.0);
  for (int32_t j = 1; j <= n; ++j) s.f.fdia(j) = seed.empty() ? 1.0 / s.f.dia(j) : seed[j - 1];
  if (how == route::nodes) autodiff_2(n, s.f);
  else autodiff_1(n, s.f);
  EXPECT_FALSE(s.f.ttt2.allocated());
  EXPECT_FALSE(s.f.fff2.allocated());
}

// The adjoints as a dense lower triangle.
Dense adjoints(const factor_t& f) {
  // The adjoints share the factor's sparsity pattern, so putting them in a copy's value arrays
  // lets from_factor unpack them.
  factor_t g = f;
  g.dia = f.fdia;
  g.xspars = f.foff;
  return from_factor(g);
}

// F(A) = sum_j w_j L(j,j) of the dense factor.
double pivots_sum(const Dense& a, const std::vector<double>& w) {
  Dense l;
  EXPECT_TRUE(try_cholesky(a, l));
  double s = 0;
  for (int32_t j = 1; j <= a.rows(); ++j) s += w[j - 1] * l(j, j);
  return s;
}

TEST_F(AudiffTest, AdjointsEqualCentralDifferencesOfTheSeededFunction) {
  const Dense a = random_spd(30, 0.15, 3);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> w(30);
  for (auto& x : w) x = u(rng);
  for (route how : {route::column, route::column_dense, route::nodes}) {
    SCOPED_TRACE(static_cast<int>(how));
    stored_t s(a, how == route::nodes);
    factor_and_diff(s, how, w);
    const Dense adj = adjoints(s.f);
    double worst = 0;
    for (int32_t j = 1; j <= a.rows(); ++j)
      for (int32_t i = j; i <= a.rows(); ++i) {
        // Positions outside the factor's pattern have no stored adjoint. Fill-in stays in the
        // test, although A is zero there.
        if (i != j && factor_pos(s.f, i, j) == 0) continue;
        const double h = 1e-6;
        Dense ap = a, am = a;
        // Both halves move together, so an off-diagonal difference counts A(i,j) and A(j,i), as
        // the stored adjoint does.
        ap.sym(i, j, a(i, j) + h);
        am.sym(i, j, a(i, j) - h);
        const double fd = (pivots_sum(ap, w) - pivots_sum(am, w)) / (2 * h);
        worst = std::max(worst, std::fabs(fd - adj(i, j)));
      }
    EXPECT_LT(worst, 1e-7);
  }
}

TEST_F(AudiffTest, WithSeedsOneOverTheDiagonalTheAdjointIsTheSparseInverse) {
  const std::vector<Dense> mats = {random_spd(80, 0.06, 11), small_nodes_spd()};
  for (size_t t = 0; t < mats.size(); ++t)
    for (route how : {route::column, route::column_dense, route::nodes}) {
      SCOPED_TRACE(::testing::Message() << "matrix " << t << " route " << static_cast<int>(how));
      stored_t s(mats[t], how == route::nodes);
      factor_and_diff(s, how, {});
      // the sparse inverse of the same factor
      stored_t inv(mats[t], how == route::nodes);
      int32_t iflag = 0;
      const int32_t n = inv.f.nrows;
      // The reference takes the plain column factorisation for every route, in its own copy
      // because the inverse overwrites the factor.
      ggsfct(0, n, inv.f, iflag, 1e-10, false);
      takaha_inverse(inv.f, n, 0, nullptr);
      Dense want = from_factor(inv.f);
      // For F = 1/2 log|A| a diagonal derivative is half the inverse element; off the diagonal,
      // symmetry doubles the half back to one.
      for (int32_t j = 1; j <= n; ++j) want(j, j) *= 0.5;
      EXPECT_LT(scaled_max_difference(adjoints(s.f), want), 200.0);
    }
}

TEST_F(AudiffTest, TwoByTwoAndOneByOneByHand) {
  Dense a(2);
  a(1, 1) = 4.0;
  a.sym(2, 1, 2.0);
  a(2, 2) = 5.0;  // L = [2 0; 1 2]
  const double s1 = 0.7, s2 = -1.3;
  for (route how : {route::column, route::column_dense, route::nodes}) {
    stored_t s(a, how == route::nodes);
    factor_and_diff(s, how, {s1, s2});
    // Worked backwards from the last pivot: a22 = -1.3 / 4 = -0.325, a21 = 0.325, a11 = (0.7 -
    // 0.325) / 4 = 0.09375.
    const double a22 = s2 / (2 * 2.0), a21 = -2 * 1.0 * a22 / 2.0, a11 = (s1 - 1.0 * a21) / (2 * 2.0);
    EXPECT_NEAR(s.f.fdia(2), a22, 1e-15);
    EXPECT_NEAR(s.f.foff(1), a21, 1e-15);
    EXPECT_NEAR(s.f.fdia(1), a11, 1e-15);
  }
  Dense b(1);
  b(1, 1) = 9.0;
  stored_t s(b);
  factor_and_diff(s, route::column, {0.6});
  // L = 3 and dL/dA = 1 / (2 * 3), so the seed 0.6 gives 0.1.
  EXPECT_NEAR(s.f.fdia(1), 0.6 * 0.5 / 3.0, 1e-15);
}

TEST_F(AudiffTest, ColumnAndSupernodalFormsAgree) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Dense a = blocks_spd({5, 9, 3, 14, 1, 7, 20}, 25, 4, 21);
  std::vector<double> w(a.rows());
  for (auto& x : w) x = u(rng);
  stored_t col(a, true), nod(a, true);
  factor_and_diff(col, route::column_dense, w);
  factor_and_diff(nod, route::nodes, w);
  // More than one supernode is required, or the nodal form would not be exercised across nodes.
  EXPECT_GT(nod.f.nnode, 1);
  EXPECT_LT(scaled_max_difference(adjoints(nod.f), adjoints(col.f)), 200.0);
}

TEST_F(AudiffTest, AdjointsDoNotDependOnTheThreadCount) {
  const Dense a = blocks_spd({12, 30, 3, 45, 9}, 40, 6, 5);
  std::vector<double> w(a.rows(), 0.0);
  for (int32_t j = 0; j < a.rows(); ++j) w[j] = 0.1 * (j % 7) - 0.3;
  for (route how : {route::column_dense, route::nodes}) {
    auto run = [&](int t) {
      stored_t s(a, true);
      const int old = openblas_get_num_threads();
      // OpenBLAS keeps its own thread count, so it is set beside that of with_threads and restored
      // afterwards.
      openblas_set_num_threads(t);
      with_threads(t, [&] { factor_and_diff(s, how, w); });
      openblas_set_num_threads(old);
      return s;
    };
    const stored_t one = run(1), four = run(4);
    // Compared byte by byte, so even a difference in the last bit fails.
    EXPECT_EQ(std::memcmp(one.f.fdia.data(), four.f.fdia.data(), a.rows() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(one.f.foff.data(), four.f.foff.data(), one.f.maxlnz * sizeof(double)), 0);
  }
}

}  // namespace
}  // namespace tvn::test
