// Products with matrices in one-based compressed rows: general and
// symmetric (either triangle), vectors and column blocks, alpha and beta,
// against dense products; the same bits on any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/sparse_rows.h"
#include "support/dense.h"

namespace tvn::test {
namespace {

// Compressed rows of a dense matrix, keeping the elements keep(i, j) allows.
struct Csr {
  int32_t rows = 0, cols = 0;
  std::vector<int64_t> start;
  std::vector<int32_t> col;
  std::vector<double> val;
  csr_view view() const { return {rows, cols, start.data(), col.data(), val.data()}; }
};

template <class Keep>
Csr compress(const Dense& a, Keep keep) {
  // Element positions in start are one-based and start has rows + 1 entries, so row i holds
  // elements start[i-1] to start[i] - 1. Rows with 2, 0 and 1 elements give 1, 3, 3, 4.
  Csr c;
  c.rows = a.rows();
  c.cols = a.cols();
  c.start.push_back(1);
  for (int i = 1; i <= a.rows(); ++i) {
    for (int j = 1; j <= a.cols(); ++j)
      if (a(i, j) != 0 && keep(i, j)) {
        c.col.push_back(j);
        c.val.push_back(a(i, j));
      }
    // Pushed once per row even when the row added nothing; an empty row then shows as two equal
    // starts and later rows keep their index.
    c.start.push_back(static_cast<int64_t>(c.col.size()) + 1);
  }
  return c;
}

// The seed fixes the matrix. With symmetric set, only the lower triangle is drawn and each element
// is mirrored, so r must equal c; the diagonal is then filled whatever the value of fill.
Dense random_sparse(int r, int c, double fill, unsigned seed, bool symmetric = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1), v(-1, 1);
  Dense a(r, c);
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= (symmetric ? i : c); ++j)
      if (u(rng) < fill || (symmetric && i == j)) {
        a(i, j) = v(rng);
        if (symmetric) a(j, i) = a(i, j);
      }
  return a;
}

Dense random_dense(int r, int c, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> v(-1, 1);
  return Dense::of(r, c, [&](int, int) { return v(rng); });
}

TEST(SparseRows, GeneralProductsOfVectorsAndBlocks) {
  const Dense a = random_sparse(37, 23, 0.15, 1);
  const Csr c = compress(a, [](int, int) { return true; });
  const Dense x = random_dense(23, 5, 2), y0 = random_dense(37, 5, 3);
  // Beta 0 must drop the old y and 0.5 must keep half of it, so y starts again from y0 in each
  // pass.
  for (const double beta : {0.0, 0.5}) {
    std::vector<double> y = y0.colmajor(37);
    // The column-major copy of x is a temporary that lives until the end of this call, so its
    // pointer must not be kept for later use.
    csr_mult(c.view(), -2.0, x.colmajor(23).data(), 23, 5, beta, y.data(), 37);
    Dense want = a * x;
    for (int j = 1; j <= 5; ++j)
      for (int i = 1; i <= 37; ++i) want(i, j) = -2.0 * want(i, j) + beta * y0(i, j);
    EXPECT_TRUE(same_matrix(Dense::from_colmajor(y.data(), 37, 5, 37), want)) << beta;
  }
  // a vector, and a row without elements
  Dense b = a;
  // Row 5 loses its elements, which makes start[4] and start[5], the zero-based entries around
  // that row, equal.
  for (int j = 1; j <= 23; ++j) b(5, j) = 0;
  const Csr cb = compress(b, [](int, int) { return true; });
  EXPECT_EQ(cb.start[4], cb.start[5]);
  // The 7.0 shows whether beta 0 really overwrites y: the empty row has nothing to add, so y[4]
  // must still come out as exactly 0.
  std::vector<double> y(37, 7.0);
  csr_mult(cb.view(), 1.0, x.colmajor(23).data(), 0.0, y.data());
  EXPECT_TRUE(same_matrix(Dense::from_colmajor(y.data(), 37, 1, 37), b * Dense::from_colmajor(x.colmajor(23).data(), 23, 1, 23)));
  EXPECT_EQ(y[4], 0.0);
}

TEST(SparseRows, SymmetricProductFromEitherTriangle) {
  const int n = 41;
  Dense a = random_sparse(n, n, 0.1, 4, true);
  const Dense x = random_dense(n, 3, 5), y0 = random_dense(n, 3, 6);
  for (const bool lower : {true, false}) {
    // The diagonal belongs to both triangles, so each stored half describes the whole symmetric
    // matrix.
    Csr t = compress(a, [&](int i, int j) { return lower ? j <= i : j >= i; });
    // The plan is built from the pattern, while mult is handed the view again and takes the values
    // from there. That is why the scaled values further down can reuse it.
    const symcsr_plan plan(t.view());
    EXPECT_EQ(plan.order(), n);
    std::vector<double> y = y0.colmajor(n);
    plan.mult(t.view(), 1.5, x.colmajor(n).data(), n, 3, -1.0, y.data(), n);
    Dense want = a * x;
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= n; ++i) want(i, j) = 1.5 * want(i, j) - y0(i, j);
    EXPECT_TRUE(same_matrix(Dense::from_colmajor(y.data(), n, 3, n), want)) << lower;
    // new values on the same pattern need no new plan
    for (double& v : t.val) v *= -3.0;
    std::vector<double> z(n);
    plan.mult(t.view(), 1.0, x.colmajor(n).data(), 0.0, z.data());
    Dense x1 = Dense::from_colmajor(x.colmajor(n).data(), n, 1, n), a3 = a;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) a3(i, j) *= -3.0;
    EXPECT_TRUE(same_matrix(Dense::from_colmajor(z.data(), n, 1, n), a3 * x1)) << lower;
  }
}

TEST(SparseRows, TheSameBitsOnAnyThreadCount) {
  const int n = 3000;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(1, n);
  std::uniform_real_distribution<double> v(-1, 1);
  // a lower triangle with a few long rows and columns
  std::vector<std::vector<std::pair<int32_t, double>>> rows(n + 1);
  // Picks beyond the diagonal are pulled back onto it by the minimum, which keeps the pattern
  // lower triangular. In row 1 all seven entries become column 1 and collapse to one.
  for (int i = 1; i <= n; ++i) {
    std::vector<int32_t> cs = {i};
    for (int k = 0; k < 6; ++k) cs.push_back(std::min(i, pick(rng)));
    // Every 500th row takes columns 1, 4, 7 and so on; row 3000 gets 1000 of them, which makes the
    // work per row very uneven.
    if (i % 500 == 0)
      for (int k = 1; k < i; k += 3) cs.push_back(k);
    // Sorting must come first, since unique removes only neighbouring duplicates; it also leaves
    // the columns in ascending order.
    std::sort(cs.begin(), cs.end());
    cs.erase(std::unique(cs.begin(), cs.end()), cs.end());
    for (int32_t c : cs) rows[i].push_back({c, v(rng)});
  }
  Csr t;
  t.rows = t.cols = n;
  t.start.push_back(1);
  for (int i = 1; i <= n; ++i) {
    for (auto [c, x] : rows[i]) {
      t.col.push_back(c);
      t.val.push_back(x);
    }
    t.start.push_back(static_cast<int64_t>(t.col.size()) + 1);
  }
  std::vector<double> x(static_cast<size_t>(n) * 4);
  for (double& e : x) e = v(rng);
  // The thread count is a setting of the whole process, so it is put back after the loop for the
  // tests that follow.
  const int old = omp_get_max_threads();
  std::vector<std::vector<double>> out;
  for (int threads : {1, 8}) {
    omp_set_num_threads(threads);
    // Built anew under each thread count, so a plan that depended on the number of threads would
    // show up as well.
    const symcsr_plan plan(t.view());
    std::vector<double> y(x.size()), z(x.size());
    plan.mult(t.view(), 1.0, x.data(), n, 4, 0.0, y.data(), n);
    csr_mult(t.view(), 1.0, x.data(), n, 4, 0.0, z.data(), n);
    // Both products are joined into one vector of 24000 values per thread count, so a single
    // comparison covers the plan and the general routine.
    y.insert(y.end(), z.begin(), z.end());
    out.push_back(y);
  }
  omp_set_num_threads(old);
  // Compared without a tolerance: partial sums added in another order would round differently and
  // fail here.
  EXPECT_TRUE(out[0] == out[1]);
}

}  // namespace
}  // namespace tvn::test
