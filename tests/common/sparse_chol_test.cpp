// The CHOLMOD layer: solves in place, the forward substitution, the log
// determinant, for a simplicial and a supernodal factor; the same bits on
// any thread count; the stops of a bad matrix.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/sparse_chol.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

// The upper triangle of a in one-based compressed rows.
struct Upper {
  // Entries of row i sit at one-based positions start[i-1] to start[i]-1, so n rows need n+1
  // values and the last is the entry count plus one.
  std::vector<int64_t> start{1};
  std::vector<int32_t> col;
  std::vector<double> val;
  int32_t n = 0;
  explicit Upper(const Dense& a) : n(a.rows()) {
    for (int i = 1; i <= n; ++i) {
      for (int j = i; j <= n; ++j)
        if (a(i, j) != 0) {
          col.push_back(j);
          val.push_back(a(i, j));
        }
      // For band(10), row 1 holds columns 1, 2 and 8, so start goes from {1} to {1, 4}.
      start.push_back(static_cast<int64_t>(col.size()) + 1);
    }
  }
  // The view points into these vectors, so the Upper must outlive it and must not grow meanwhile.
  csr_view view() const { return {n, n, start.data(), col.data(), val.data()}; }
};

Dense random_dense(int r, int c, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> v(-1, 1);
  return Dense::of(r, c, [&](int, int) { return v(rng); });
}

// A banded matrix (a simplicial factor) and a dense one (supernodal).
Dense band(int n) {
  // Off the diagonal a row sums to at most 1 + 1 + 0.5 + 0.5 = 3 in size, below the 4 on it, so
  // the matrix is positive definite for every n.
  return Dense::of(n, n, [](int i, int j) { return i == j ? 4.0 : std::abs(i - j) == 1 ? -1.0 : std::abs(i - j) == 7 ? 0.5 : 0.0; });
}
Dense full(int n) {
  const Dense b = random_dense(n, n, 11);
  Dense a = b * transpose(b);
  // b * b' has no negative eigenvalue, and adding n to the diagonal lifts each one to at least n.
  for (int i = 1; i <= n; ++i) a(i, i) += n;
  return a;
}

class SparseCholTest : public TvnTest {};

TEST_F(SparseCholTest, SolvesForwardSubstitutionAndLogDeterminant) {
  struct Case {
    const char* name;
    Dense a;
    bool supernodal;
  };
  const Case cases[] = {{"band", band(50), false}, {"full", full(60), true}};
  for (const Case& c : cases) {
    const int n = c.a.rows(), m = 37;  // more right-hand sides than a panel holds
    const Upper u(c.a);
    sparse_cholesky f;
    f.analyse(u.view(), "the test matrix");
    f.factorise(u.view());
    EXPECT_EQ(f.supernodal(), c.supernodal) << c.name;
    EXPECT_EQ(f.order(), n);
    const Dense b = random_dense(n, m, 3);
    std::vector<double> x = b.colmajor(n);
    f.solve(x.data(), m);
    const Dense inv = spd_inverse(c.a);
    EXPECT_TRUE(same_matrix(Dense::from_colmajor(x.data(), n, m, n), inv * b)) << c.name;
    std::vector<double> w = b.colmajor(n);
    f.forward(w.data(), m);
    const Dense wd = Dense::from_colmajor(w.data(), n, m, n);
    // The forward solve may work in a permuted order, so w is not compared directly. With A = LL',
    // w'w equals b' inv(A) b whatever the ordering.
    EXPECT_TRUE(same_matrix(transpose(wd) * wd, transpose(b) * inv * b)) << c.name;
    EXPECT_NEAR(f.logdet(), logdet(c.a), 1e-11 * std::abs(logdet(c.a))) << c.name;
    EXPECT_GT(f.factor_nnz(), n - 1);
    // a new factorisation of other values on the same pattern
    Upper u2 = u;
    // Doubling every value multiplies the determinant by 2^n, so the log determinant grows by n
    // log 2, about 34.66 for n = 50. The earlier analysis is reused.
    for (double& v : u2.val) v *= 2.0;
    f.factorise(u2.view());
    EXPECT_NEAR(f.logdet(), logdet(c.a) + n * std::log(2.0), 1e-10 * std::abs(logdet(c.a))) << c.name;
    f.release();
    EXPECT_FALSE(f.analysed());
  }
}

TEST_F(SparseCholTest, SolutionsDoNotDependOnTheThreadCount) {
  const Dense a = full(80);
  const Upper u(a);
  const Dense b = random_dense(80, 70, 5);
  const int old = omp_get_max_threads();
  std::vector<std::vector<double>> out;
  for (int threads : {1, 8}) {
    omp_set_num_threads(threads);
    sparse_cholesky f;
    f.analyse(u.view(), "A");
    f.factorise(u.view());
    std::vector<double> x = b.colmajor(80), w = b.colmajor(80);
    f.solve(x.data(), 70);
    f.forward(w.data(), 70);
    // Joining both results lets one comparison cover the solve and the forward substitution.
    x.insert(x.end(), w.begin(), w.end());
    out.push_back(x);
  }
  // Restored before the check, so that later tests run with the previous setting.
  omp_set_num_threads(old);
  // Exact equality, with no tolerance: a sum taken in another order could differ in its last bit
  // and fail here.
  EXPECT_TRUE(out[0] == out[1]);
}

TEST_F(SparseCholTest, AMatrixThatIsNotPositiveDefiniteStopsNamingTheStatus) {
  Dense a = band(30);
  // One negative diagonal entry is enough to lose definiteness. It stays nonzero, so the pattern
  // is unchanged and the analysis still passes; the stop comes from the factorisation.
  a(12, 12) = -4.0;  // a damaged diagonal
  const Upper u(a);
  sparse_cholesky f;
  f.analyse(u.view(), "A^11 (non-genotyped animals)");
  EXPECT_STOP(f.factorise(u.view()), "Sparse Cholesky factorisation (CHOLMOD) of A^11 (non-genotyped animals): the factorisation failed");
  EXPECT_NE(screen_text().find("CHOLMOD status =           1 (matrix not positive definite)"), std::string::npos)
      << screen_text();
  EXPECT_NE(screen_text().find("is not positive definite: pivot"), std::string::npos);
}

TEST_F(SparseCholTest, ALowerTriangleIsRefused) {
  const Dense a = band(10);
  Upper low(a);
  // row 2 of the upper triangle given column 1 in front
  low.col.insert(low.col.begin() + (low.start[1] - 1), 1);
  low.val.insert(low.val.begin() + (low.start[1] - 1), -1.0);
  // Row 2 still begins at start[1], so only the starts after it, and the end, move up by one.
  for (size_t k = 2; k < low.start.size(); ++k) ++low.start[k];
  sparse_cholesky f;
  EXPECT_STOP(f.analyse(low.view(), "B"), "Sparse Cholesky factorisation of B: row           2 holds column           1 below the diagonal");
}

}  // namespace
}  // namespace tvn::test
