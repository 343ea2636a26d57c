// Elements of the inverse outside the factor's pattern, by solves with the
// factor: against the dense inverse, for pairs outside and inside the
// pattern, in either order and repeated, with the border row of the
// right-hand side in the factor left out.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "pxem/mstep_fixture.h"
#include "support/dense.h"

namespace tvn::test {
namespace {

// A sparse positive definite matrix of order n: a chain of neighbours, a
// few longer links and a dominant diagonal, so that its factor has fill but
// not every pair.
Dense sparse_spd(int n) {
  Dense a(n);
  for (int i = 1; i <= n; ++i) a(i, i) = 6.0 + 0.25 * i;
  for (int i = 1; i < n; ++i) a.sym(i, i + 1, -1.0 + 0.1 * i);
  a.sym(1, 5, 0.7);
  a.sym(3, 8, -0.4);
  a.sym(2, 9, 0.3);
  return a;
}

// The factor of a in the compressed layout (its structural pattern with
// fill, row n + 1 in every column holding the border), and that pattern.
factor_t factor_of(const Dense& a, std::set<std::pair<int, int>>& pattern) {
  const int n = a.rows();
  std::vector<std::vector<bool>> nz(n + 1, std::vector<bool>(n + 1, false));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j < i; ++j) nz[i][j] = a(i, j) != 0.0;
  const std::set<entry> fill = factor_pattern(n, nz);
  const Dense l = cholesky(a);
  factor_t f;
  f.nrows = n + 1;
  f.ixvec1.alloc(n + 2);
  f.ixvec2.alloc(n + 2);
  f.dia.alloc(n + 1);
  std::vector<int32_t> sub;
  std::vector<double> val;
  for (int j = 1; j <= n + 1; ++j) {
    f.ixvec1(j) = static_cast<int64_t>(val.size()) + 1;
    f.ixvec2(j) = static_cast<int64_t>(sub.size()) + 1;
    f.dia(j) = j <= n ? l(j, j) : 1.0;
    if (j > n) continue;
    for (int i = j + 1; i <= n; ++i)
      if (fill.count({i, j})) {
        sub.push_back(i);
        val.push_back(l(i, j));
        pattern.insert({j, i});
      }
    sub.push_back(n + 1);  // the border: a value the solves must not read
    val.push_back(1e30);
  }
  f.ixvec1(n + 2) = static_cast<int64_t>(val.size()) + 1;
  f.ixvec2(n + 2) = static_cast<int64_t>(sub.size()) + 1;
  f.ixsub.alloc(static_cast<int64_t>(sub.size()));
  f.xspars.alloc(static_cast<int64_t>(val.size()));
  for (size_t p = 0; p < sub.size(); ++p) f.ixsub(static_cast<int64_t>(p) + 1) = sub[p];
  for (size_t p = 0; p < val.size(); ++p) f.xspars(static_cast<int64_t>(p) + 1) = val[p];
  f.maxlnz = static_cast<int64_t>(val.size());
  return f;
}

TEST(InverseElements, EqualTheDenseInverse) {
  const int n = 10;
  const Dense a = sparse_spd(n);
  std::set<std::pair<int, int>> pattern;
  const factor_t f = factor_of(a, pattern);
  const Dense c = spd_inverse(a);
  // every pair outside the pattern, some reversed and repeated, and some inside it
  std::vector<std::pair<int32_t, int32_t>> pairs, outside;
  for (int g = 1; g <= n; ++g)
    for (int h = g + 1; h <= n; ++h)
      if (!pattern.count({g, h})) outside.push_back({g, h});
  ASSERT_GE(outside.size(), 10u) << "the pattern should lack pairs";
  ASSERT_GE(pattern.size(), 10u);
  for (size_t k = 0; k < outside.size(); ++k) {
    const auto [g, h] = outside[k];
    pairs.push_back(k % 2 ? std::make_pair(h, g) : std::make_pair(g, h));
    if (k % 3 == 0) pairs.push_back({g, h});
  }
  pairs.push_back({1, 2});
  pairs.push_back({4, 3});
  const pxoutside_t got = inverse_elements(f, n, pairs);
  for (const auto& [g, h] : pairs) {
    SCOPED_TRACE(std::to_string(g) + "," + std::to_string(h));
    for (const auto& [x, y] : {std::make_pair(g, h), std::make_pair(h, g)}) {
      bool found = false;
      const double v = got.find(x, y, found);
      ASSERT_TRUE(found);
      EXPECT_NEAR(v, c(g, h), 1e-13 * std::fabs(c(g, g))) << "dense " << c(g, h);
    }
  }
  // a pair not asked for is not held; a pair beyond the equations is left out
  for (const auto& [g, h] : pattern) {
    if ((g == 1 && h == 2) || (g == 3 && h == 4)) continue;
    bool found = true;
    got.find(g, h, found);
    EXPECT_FALSE(found) << g << "," << h;
  }
  EXPECT_EQ(inverse_elements(f, n, {{2, n + 1}}).keys.size(), 0u);
}

}  // namespace
}  // namespace tvn::test
