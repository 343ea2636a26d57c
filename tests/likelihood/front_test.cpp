// The tiled team Cholesky kernel of large supernodes: the same bytes at any
// team size, the dense Cholesky factor to rounding, and the first failing
// pivot reported as such, on orders spanning several column blocks and row
// tiles (diagonal blocks factorised while the trailing updates run).
#include <omp.h>

#include <cstring>
#include <vector>

#include "likelihood/front.h"
#include "likelihood/likelihood.h"
#include "support/dense.h"
#include "support/xorshift.h"

namespace tvn::test {
namespace {

// symmetric, diagonally dominant: positive definite
Dense spd(int n, uint64_t seed) {
  xorshift g(seed);
  Dense a(n);
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) a(i, j) = a(j, i) = i == j ? 0.5 * n : 2.0 * g.uni() - 1.0;
  return a;
}

// A block column of ns columns over `rows` rows of a (packed storage),
// factorised by factor_team on a team of nt threads; info returned.
int team_factor(const Dense& a, int ns, int nt, std::vector<double>& w) {
  const int rows = a.rows();
  w.assign(static_cast<size_t>(front::blocks_t::packed_size(ns, rows)), 0.0);
  front::blocks_t F;
  F.packed(w.data(), ns, rows);
  for (int j = 0; j < ns; ++j)
    for (int i = j / front::nb * front::nb; i < rows; ++i) *F.at(i, j) = a(i + 1, j + 1);
  int info = 0;
  // as the factorisation calls it: a team of the OpenMP count, so that a team
  // of one (no active parallel region) has BLAS in one thread too
  const int keep = omp_get_max_threads();
  omp_set_num_threads(nt);
#pragma omp parallel
  front::factor_team(F, info);
  omp_set_num_threads(keep);
  // back to the dense form's element order, for comparisons
  std::vector<double> out(static_cast<size_t>(rows) * ns, 0.0);
  for (int j = 0; j < ns; ++j)
    for (int i = j; i < rows; ++i) out[i + static_cast<size_t>(j) * rows] = *F.at(i, j);
  w.swap(out);
  return info;
}

struct shape {
  int ns, rows;
};

TEST(FrontTeam, SameBytesAtAnyTeamAndTheDenseFactor) {
  // several blocks of nb, a last narrow one, row tiles of one and two chunks
  for (const shape s : {shape{700, 700}, shape{600, 1000}, shape{512, 777}}) {
    SCOPED_TRACE(testing::Message() << s.ns << " columns over " << s.rows << " rows");
    const Dense a = spd(s.rows, 7 + s.ns);
    std::vector<double> w1, w4;
    ASSERT_EQ(team_factor(a, s.ns, 1, w1), 0);
    ASSERT_EQ(team_factor(a, s.ns, 4, w4), 0);
    EXPECT_EQ(std::memcmp(w1.data(), w4.data(), w1.size() * sizeof(double)), 0);
    // L11 = chol(A11), L21 = A21 L11^-T: the first ns columns of chol(A)
    const Dense l = cholesky(a);
    EXPECT_TRUE(same_elements(
        s.rows, s.ns, [&](int i, int j) { return w4[static_cast<size_t>(i - 1 + (j - 1) * s.rows)]; },
        [&](int i, int j) { return l(i, j); }, true));
  }
}

// A last column block narrower than nb over many rows: its row tiles start
// inside a chunk, and each must wait for every update of the rows it
// solves. A missed wait shows only in some runs, so each team size runs
// many times; every run must give the bytes of one thread.
TEST(FrontTeamStress, NarrowLastBlockSameBytesInEveryRun) {
  for (const shape s : {shape{300, 1100}, shape{600, 1300}}) {
    SCOPED_TRACE(testing::Message() << s.ns << " columns over " << s.rows << " rows");
    const Dense a = spd(s.rows, 5 + s.ns);
    std::vector<double> w1, w;
    ASSERT_EQ(team_factor(a, s.ns, 1, w1), 0);
    int differ = 0;
    for (const int nt : {2, 4, 8, 15})
      for (int run = 0; run < 12; ++run) {
        ASSERT_EQ(team_factor(a, s.ns, nt, w), 0);
        differ += std::memcmp(w1.data(), w.data(), w1.size() * sizeof(double)) != 0;
      }
    EXPECT_EQ(differ, 0) << "runs unlike the one-thread factor";
    const Dense l = cholesky(a);
    EXPECT_TRUE(same_elements(
        s.rows, s.ns, [&](int i, int j) { return w1[static_cast<size_t>(i - 1 + (j - 1) * s.rows)]; },
        [&](int i, int j) { return l(i, j); }, true));
  }
}

TEST(FrontTeam, DenseCholeskyAtAnyTeam) {
  const int n = 700;
  const Dense a = spd(n, 3);
  std::vector<std::vector<double>> f;
  const int keep = omp_get_max_threads();
  for (const int nt : {1, 2, 4}) {
    f.push_back(a.colmajor(n));
    omp_set_num_threads(nt);
    EXPECT_EQ(front::dense_cholesky(n, f.back().data(), n), 0);
  }
  omp_set_num_threads(keep);
  for (size_t k = 1; k < f.size(); ++k) EXPECT_EQ(f[k], f[0]) << "team " << k;
  const Dense l = cholesky(a);
  EXPECT_TRUE(same_elements(
      n, n, [&](int i, int j) { return f[0][static_cast<size_t>(i - 1 + (j - 1) * n)]; },
      [&](int i, int j) { return l(i, j); }, true));
}

// The dense factorisation works on the lower triangle only: the numbers its
// callers keep in the strict upper triangle (the data part of PX-EM) are
// there after it, in every column block, whatever the team. Once the
// trailing updates of the diagonal tiles overwrote them.
TEST(FrontTeam, DenseCholeskyLeavesTheUpperTriangle) {
  const int n = 700;
  const Dense a = spd(n, 5);
  const Dense l = cholesky(a);
  const int keep = omp_get_max_threads();
  for (const int nt : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "team " << nt);
    std::vector<double> f = a.colmajor(n);
    for (int j = 1; j < n; ++j)
      for (int i = 0; i < j; ++i) f[i + static_cast<size_t>(j) * n] = -1.0 - i - 0.001 * j;
    omp_set_num_threads(nt);
    EXPECT_EQ(front::dense_cholesky(n, f.data(), n), 0);
    omp_set_num_threads(keep);
    int changed = 0;
    for (int j = 1; j < n; ++j)
      for (int i = 0; i < j; ++i) changed += f[i + static_cast<size_t>(j) * n] != -1.0 - i - 0.001 * j;
    EXPECT_EQ(changed, 0) << "elements of the strict upper triangle changed";
    EXPECT_TRUE(same_elements(
        n, n, [&](int i, int j) { return f[static_cast<size_t>(i - 1 + (j - 1) * n)]; },
        [&](int i, int j) { return l(i, j); }, true));
  }
}

TEST(FrontTeam, FirstFailingPivotAtAnyTeam) {
  // a pivot in the first, a middle and the last column block
  for (const int bad : {3, 300, 530, 690}) {
    Dense a = spd(700, 11);
    a(bad, bad) = -1.0;  // the leading minors before it stay positive
    std::vector<double> w;
    for (const int nt : {1, 4}) EXPECT_EQ(team_factor(a, 700, nt, w), bad) << "team " << nt;
  }
}

}  // namespace
}  // namespace tvn::test
