// The back-substitution of the bordered factor by subtrees: on a forest of
// chains (many tasks) below a few shared columns, some columns without the
// border row, the solutions equal those
// of a dense back-substitution and are the same bit for bit at 1 and 4
// threads, and bit for bit those of one dot product per column of the
// column's values and the solutions gathered at its rows.
#include <omp.h>

#include <set>
#include <vector>

#include "common/extlibs.h"
#include "likelihood/likelihood.h"
#include "support/dense.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

TEST(BorderedSolve, SubtreesGiveTheDenseSolutionAtAnyThreadCount) {
  // columns 1..m in chains of 40 (each column's parent the next of its
  // chain), the last of each chain under the 48 shared columns m+1..m+48,
  // which form one chain up to the border row n (their columns long enough
  // for the vector kernel of the dot product)
  const int32_t chains = 120, len = 40, top = 48, m = chains * len, n = m + top + 1;
  std::set<entry> pat;
  for (int32_t c = 0; c < chains; ++c)
    for (int32_t k = 1; k <= len; ++k) {
      const int32_t j = c * len + k;
      pat.insert({k < len ? j + 1 : m + 1 + c % top, j});
      if (k == len)
        for (int32_t t = m + 1 + c % top + 1; t <= m + top; ++t) pat.insert({t, j});
      if (c % 3 != 0) pat.insert({n, j});  // some columns without the border
    }
  for (int32_t j = m + 1; j < n; ++j)
    for (int32_t r = j + 1; r <= n; ++r) pat.insert({r, j});
  factor_t f;
  pattern_of(f, n, pat);
  uint64_t x = 99;
  const auto next = [&] { return static_cast<double>((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 40) / 16777216.0; };
  Dense L(n - 1);
  std::vector<double> b(static_cast<size_t>(n), 0.0);
  for (int32_t j = 1; j < n; ++j) {
    f.dia(j) = 1.0 + next();
    L(j, j) = f.dia(j);
  }
  for (int32_t c = 1; c < n; ++c) {
    const int64_t shift = f.ixvec2(c) - f.ixvec1(c);
    for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) {
      const int32_t r = f.ixsub(shift + p);
      f.xspars(p) = next() - 0.5;
      if (r == n) b[static_cast<size_t>(c)] = f.xspars(p);
      else L(r, c) = f.xspars(p);
    }
  }
  // dense: L' s = b from the last row up
  std::vector<double> want(static_cast<size_t>(n), 0.0);
  for (int32_t j = n - 1; j >= 1; --j) {
    double v = b[static_cast<size_t>(j)];
    for (int32_t r = j + 1; r < n; ++r) v -= L(r, j) * want[static_cast<size_t>(r)];
    want[static_cast<size_t>(j)] = v / L(j, j);
  }
  // the same order of operations column by column
  std::vector<double> exact(static_cast<size_t>(n), 0.0);
  for (int32_t j = n - 1; j >= 1; --j) {
    const int64_t shift = f.ixvec2(j) - f.ixvec1(j);
    std::vector<double> l, v;
    for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) {
      const int32_t r = f.ixsub(shift + p);
      if (r == n) continue;
      l.push_back(f.xspars(p));
      v.push_back(exact[static_cast<size_t>(r)]);
    }
    const int len = static_cast<int>(l.size()), one = 1;
    const double dot = len > 0 ? ddot_(&len, l.data(), &one, v.data(), &one) : 0.0;
    exact[static_cast<size_t>(j)] = (b[static_cast<size_t>(j)] - dot) / f.dia(j);
  }
  std::vector<std::vector<double>> got;
  for (const int threads : {1, 4}) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    Vec<double> s;
    s.alloc_b(Bounds{0, n});
    s.fill(7.0);
    bordered_solve(f, n, s);
    omp_set_num_threads(before);
    got.emplace_back(s.begin(), s.end());
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0].front(), 0.0);
  EXPECT_EQ(got[0].back(), 0.0);
  for (int32_t j = 1; j < n; ++j) EXPECT_EQ(got[0][static_cast<size_t>(j)], exact[static_cast<size_t>(j)]) << j;
  for (int32_t j = 1; j < n; ++j)
    EXPECT_NEAR(got[0][static_cast<size_t>(j)], want[static_cast<size_t>(j)], 1e-10 * (1 + std::abs(want[static_cast<size_t>(j)])))
        << j;
}

}  // namespace
}  // namespace tvn::test
