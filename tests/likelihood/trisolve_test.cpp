// Triangular solves with a compressed factor of many small subtrees below
// two wide supernodes (a middle one with rows below it in the top one, and
// the dense top one): the forward solve of several right-hand sides is that
// of a plain solve column by column bit for bit at 1, 2, 3 and 8 threads,
// the back-solve of the bordered factor the same bit for bit at 1, 2, 4 and
// 8 threads, and both solve their equations.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "factor_fixture.h"
#include "support/cases.h"
#include "likelihood/likelihood.h"
#include "likelihood/trisolve.h"

namespace tvn::test {
namespace {

using trisolve_detail::back_columns;
using trisolve_detail::forward_columns;
using trisolve_detail::wide_runs;

// Order n: chains of `len` columns (each column's parent the next), the last
// of each below the middle block (even chains) or the top block (odd ones),
// or, within a path of `path` chains, above the first column of the next
// chain; the middle block of `mid` columns dense, its first column (and so
// every one) above every second row of the dense top block of `top`; the
// border row n below two columns of three.
struct tree_shape {
  int32_t chains, len, mid, top, path;
  constexpr int32_t m0() const { return chains * len + 1; }
  constexpr int32_t t0() const { return m0() + mid; }
  constexpr int32_t n() const { return t0() + top; }
};

factor_t tree_pattern(const tree_shape& sh) {
  const int32_t chains = sh.chains, len = sh.len, mid = sh.mid, top = sh.top;
  const int32_t m0 = sh.m0(), t0 = sh.t0(), n = sh.n();
  std::vector<std::vector<int32_t>> rows(static_cast<size_t>(n) + 1);  // 1-based, below the diagonal
  for (int32_t c = 0; c < chains; ++c) {
    for (int32_t k = 1; k < len; ++k) rows[static_cast<size_t>(c * len + k)].push_back(c * len + k + 1);
    auto& last = rows[static_cast<size_t>(c * len + len)];
    if ((c + 1) % sh.path != 0 && c + 1 < chains) {
      last.push_back((c + 1) * len + 1);
      continue;
    }
    last.push_back(c % 2 == 0 ? m0 + c % mid : t0 + c % top);
    if (c % 2 == 1 && (7 * c) % top != c % top) last.push_back(t0 + (7 * c) % top);
  }
  for (int32_t j = m0; j < t0; ++j)
    for (int32_t r = j + 1; r < t0; ++r) rows[static_cast<size_t>(j)].push_back(r);
  for (int32_t r = t0; r < n; r += 2) rows[static_cast<size_t>(m0)].push_back(r);
  for (int32_t j = t0; j < n; ++j)
    for (int32_t r = j + 1; r < n; ++r) rows[static_cast<size_t>(j)].push_back(r);
  for (int32_t j = 1; j < n; ++j)
    if (j % 3 != 0) rows[static_cast<size_t>(j)].push_back(n);
  symsparse_t a;
  a.n = n;
  a.colptr.push_back(0);
  for (int32_t j = 1; j <= n; ++j) {
    a.rowind.push_back(j - 1);
    for (const int32_t r : rows[static_cast<size_t>(j)]) a.rowind.push_back(r - 1);
    a.colptr.push_back(static_cast<int64_t>(a.rowind.size()));
  }
  factor_t f;
  symbolic_factor(a, {}, f, true);
  for (int32_t j = 1; j <= n; ++j) {
    f.dia(j) = 2.0 + std::sin(0.1 * j);
    for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) f.xspars(p) = 0.01 * std::cos(0.7 * p + j);
  }
  return f;
}

int32_t row_of(const factor_t& f, int32_t j, int64_t p) { return f.ixsub(f.ixvec2(j) + p - f.ixvec1(j)); }

// The forward solve column by column: column j divided by its diagonal,
// its multiples taken off the rows below.
std::vector<double> plain_forward(const factor_t& f, int32_t n, std::vector<double> x, int64_t ld, int32_t nrhs) {
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t k = 0; k < nrhs; ++k) {
      double* xk = &x[static_cast<size_t>(k * ld)];
      xk[j - 1] *= 1.0 / f.dia(j);
      const double w = -xk[j - 1];
      for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) xk[row_of(f, j, p) - 1] += f.xspars(p) * w;
    }
  return x;
}

// The largest |L' s - b| of the back-solve s of the bordered factor of order n.
double back_residual(const factor_t& f, int32_t n, const std::vector<double>& s) {
  double worst = 0;
  for (int32_t j = 1; j < n; ++j) {
    double lhs = f.dia(j) * s[static_cast<size_t>(j)], rhs = 0.0;
    for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) {
      const int32_t r = row_of(f, j, p);
      if (r == n) rhs = f.xspars(p);
      else lhs += f.xspars(p) * s[static_cast<size_t>(r)];
    }
    worst = std::max(worst, std::fabs(lhs - rhs));
  }
  return worst;
}

struct tree_factor {
  static constexpr tree_shape shape{300, 35, 240, 400, 1};
  static constexpr int32_t m0 = shape.m0(), t0 = shape.t0(), n = shape.n();
  factor_t f = tree_pattern(shape);
  int32_t row(int32_t j, int64_t p) const { return row_of(f, j, p); }
};

TEST(TriangularSolve, FixtureHasSubtreesAndTwoWideRuns) {
  const tree_factor t;
  const auto runs = wide_runs(t.f, tree_factor::n - 1, 64, int64_t{1} << 16);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_LE(runs[0].first, tree_factor::m0 + 2);
  EXPECT_EQ(runs[0].last, tree_factor::t0 - 1);
  EXPECT_LE(runs[1].first, tree_factor::t0 + 2);
  EXPECT_EQ(runs[1].last, tree_factor::n - 1);
}

TEST(TriangularSolve, ForwardSolveIsThePlainSolveAtAnyThreadCount) {
  const tree_factor t;
  const factor_t& f = t.f;
  const int32_t n = tree_factor::n - 1, nrhs = 6;
  const int64_t ld = tree_factor::n + 3;  // rows 1..n, the border row, padding
  std::vector<double> b(static_cast<size_t>(ld) * nrhs);
  for (size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.37 * static_cast<double>(i));
  // plain: column j divided by its diagonal, its multiples taken off the rows below
  std::vector<double> plain = b;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t k = 0; k < nrhs; ++k) {
      double* x = &plain[static_cast<size_t>(k * ld)];
      x[j - 1] *= 1.0 / f.dia(j);
      const double w = -x[j - 1];
      for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) x[t.row(j, p) - 1] += f.xspars(p) * w;
    }
  for (const int threads : {1, 2, 3, 8}) {
    std::vector<double> x = b;
    with_threads(threads, [&] { forward_columns(f, n, x.data(), ld, nrhs); });
    EXPECT_EQ(x, plain) << threads << " threads";
  }
  // L X = B on the first n rows
  for (int32_t k = 0; k < nrhs; ++k) {
    const double* x = &plain[static_cast<size_t>(k * ld)];
    std::vector<double> lx(static_cast<size_t>(n) + 2, 0.0);
    for (int32_t j = 1; j <= n; ++j) {
      lx[static_cast<size_t>(j)] += f.dia(j) * x[j - 1];
      for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) lx[static_cast<size_t>(t.row(j, p))] += f.xspars(p) * x[j - 1];
    }
    for (int32_t i = 1; i <= n; ++i)
      ASSERT_NEAR(lx[static_cast<size_t>(i)], b[static_cast<size_t>(k * ld + i - 1)], 1e-12) << i << " " << k;
  }
}

TEST(TriangularSolve, BackSolveIsTheSameAtAnyThreadCountAndSolves) {
  const tree_factor t;
  const factor_t& f = t.f;
  const int32_t n = tree_factor::n;
  std::vector<std::vector<double>> got;
  for (const int threads : {1, 2, 4, 8}) {
    Vec<double> s;
    s.alloc_b(Bounds{0, n});
    s.fill(3.0);
    with_threads(threads, [&] { bordered_solve(f, n, s); });
    got.emplace_back(s.begin(), s.end());
    EXPECT_EQ(got.back(), got.front()) << threads << " threads";
  }
  const std::vector<double>& s = got.front();
  EXPECT_EQ(s.front(), 0.0);
  EXPECT_EQ(s.back(), 0.0);
  // L' s = b, b(j) the entry of column j in the border row
  for (int32_t j = 1; j < n; ++j) {
    double lhs = f.dia(j) * s[static_cast<size_t>(j)], rhs = 0.0;
    for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) {
      const int32_t r = t.row(j, p);
      if (r == n) rhs = f.xspars(p);
      else lhs += f.xspars(p) * s[static_cast<size_t>(r)];
    }
    ASSERT_NEAR(lhs, rhs, 1e-13) << j;
  }
}


// The forward solve row by row in long double: x(i) = (b(i) - the sum of
// L(i, j) x(j), j < i) / L(i, i) for rows 1..n, the rows beyond n (the
// border) b(i) less that sum; an order of operations of its own.
std::vector<double> row_forward(const factor_t& f, int32_t n, const std::vector<double>& b, int64_t ld, int32_t nrhs) {
  std::vector<std::vector<std::pair<int32_t, double>>> row(static_cast<size_t>(ld) + 1);
  for (int32_t j = 1; j <= n; ++j)
    for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) row[static_cast<size_t>(row_of(f, j, p))].push_back({j, f.xspars(p)});
  std::vector<double> x(b.size());
  for (int32_t k = 0; k < nrhs; ++k) {
    const size_t o = static_cast<size_t>(k * ld);
    std::vector<long double> y(static_cast<size_t>(ld) + 1, 0.0L);
    for (int32_t i = 1; i <= ld; ++i) {
      long double s = b[o + static_cast<size_t>(i - 1)];
      for (const auto& [j, v] : row[static_cast<size_t>(i)]) s -= static_cast<long double>(v) * y[static_cast<size_t>(j)];
      y[static_cast<size_t>(i)] = i <= n ? s / f.dia(i) : s;
      x[o + static_cast<size_t>(i - 1)] = static_cast<double>(y[static_cast<size_t>(i)]);
    }
  }
  return x;
}

// Both solves many times at 2, 4, 8 and 15 threads on shapes that move the
// pieces: long paths that the subtree cut splits by the thread count, wide
// runs of just below, at and just above a multiple of the block of 128
// columns, with just above or at a multiple of 256 rows below a block, no
// wide run at all (the columns near the roots then follow the subtrees in
// the forward solve), one right-hand side (followed at two threads too).
// Every forward solve must be the plain one, every back-solve that of one
// thread, and both must solve their equations.
struct tree_case {
  const char* name;
  tree_shape shape;
  int runs;  // at each thread count
  size_t wide;  // wide runs of the shape
  int32_t nrhs;
};

const tree_case kTrees[] = {
    {"chains below two wide runs", {300, 35, 240, 400, 1}, 6, 2, 3},
    {"long paths cut by the thread count", {1300, 35, 240, 400, 60}, 4, 2, 3},
    {"top run of 385 columns", {300, 35, 129, 385, 1}, 6, 1, 3},
    {"middle run of 256 columns over 384", {300, 35, 256, 384, 1}, 6, 2, 3},
    {"no wide run", {300, 35, 40, 50, 1}, 6, 0, 3},
    {"one right-hand side", {300, 35, 240, 400, 1}, 6, 2, 1},
};

using TrisolveStress = CaseTest<::testing::Test, tree_case>;

TEST_P(TrisolveStress, EveryRunIsThePlainSolveOrThatOfOneThread) {
  const tree_case& c = GetParam();
  const factor_t f = tree_pattern(c.shape);
  const int32_t nb = c.shape.n(), n = nb - 1, nrhs = c.nrhs;
  const int64_t ld = nb + 1;
  ASSERT_EQ(wide_runs(f, n, 64, int64_t{1} << 16).size(), c.wide);
  std::vector<double> b(static_cast<size_t>(ld) * nrhs);
  for (size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.37 * static_cast<double>(i));
  const std::vector<double> plain = plain_forward(f, n, b, ld, nrhs);
  const std::vector<double> by_rows = row_forward(f, n, b, ld, nrhs);
  for (size_t i = 0; i < plain.size(); ++i)
    ASSERT_NEAR(plain[i], by_rows[i], 1e-12 * (1.0 + std::fabs(by_rows[i]))) << i;
  const auto back = [&](int threads) {
    Vec<double> s;
    s.alloc_b(Bounds{0, nb});
    s.fill(3.0);
    with_threads(threads, [&] { bordered_solve(f, nb, s); });
    return std::vector<double>(s.begin(), s.end());
  };
  const std::vector<double> back1 = back(1);
  EXPECT_LT(back_residual(f, nb, back1), 1e-13);
  int bad_forward = 0, bad_back = 0;
  for (const int threads : {1, 2, 4, 8, 15})
    for (int run = 0; run < (threads == 1 ? 1 : c.runs); ++run) {
      std::vector<double> x = b;
      with_threads(threads, [&] { forward_columns(f, n, x.data(), ld, nrhs); });
      bad_forward += x != plain;
      bad_back += back(threads) != back1;
    }
  EXPECT_EQ(bad_forward, 0) << "forward solves unlike the plain one";
  EXPECT_EQ(bad_back, 0) << "back-solves unlike one thread's";
}

// The solves keep their plan from call to call: factors of the same order
// but other structures (another middle and top, the chains in paths), in
// turn and at other thread counts, must each be solved as by a plan of
// their own.
TEST(TriangularSolve, AKeptPlanServesItsOwnStructureOnly) {
  static constexpr tree_shape shapes[] = {{300, 35, 240, 400, 1}, {300, 35, 129, 511, 1}, {300, 35, 240, 400, 60}};
  static_assert(shapes[0].n() == shapes[1].n() && shapes[0].n() == shapes[2].n());
  const int32_t nb = shapes[0].n(), n = nb - 1, nrhs = 2;
  const int64_t ld = nb + 1;
  std::vector<double> b(static_cast<size_t>(ld) * nrhs);
  for (size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.23 * static_cast<double>(i));
  std::vector<factor_t> fs;
  std::vector<std::vector<double>> plain, back1;
  const auto back = [&](const factor_t& f, int threads) {
    Vec<double> s;
    s.alloc_b(Bounds{0, nb});
    s.fill(3.0);
    with_threads(threads, [&] { bordered_solve(f, nb, s); });
    return std::vector<double>(s.begin(), s.end());
  };
  for (const tree_shape& sh : shapes) {
    fs.push_back(tree_pattern(sh));
    plain.push_back(plain_forward(fs.back(), n, b, ld, nrhs));
    back1.push_back(back(fs.back(), 1));
    EXPECT_LT(back_residual(fs.back(), nb, back1.back()), 1e-13);
  }
  ASSERT_NE(plain[0], plain[1]);
  ASSERT_NE(plain[0], plain[2]);
  const int order[][2] = {{0, 8}, {1, 8}, {0, 8}, {2, 8}, {2, 4}, {0, 4}, {1, 2}, {1, 8}, {2, 15}, {0, 15}};
  for (const auto& [which, threads] : order) {
    const factor_t& f = fs[static_cast<size_t>(which)];
    std::vector<double> x = b;
    with_threads(threads, [&] { forward_columns(f, n, x.data(), ld, nrhs); });
    EXPECT_EQ(x, plain[static_cast<size_t>(which)]) << "forward, structure " << which << ", " << threads << " threads";
    EXPECT_EQ(back(f, threads), back1[static_cast<size_t>(which)])
        << "back, structure " << which << ", " << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, TrisolveStress, ::testing::ValuesIn(kTrees),
                         named_by([](const tree_case& c) { return c.name; }));

}  // namespace
}  // namespace tvn::test
