// The trace sums of the first derivatives over the stored elements: a
// derivative matrix against its partner (an inverse or an adjoint), with
// and without the right-hand-side row, and the y'Py term of reduced-rank
// models, against dense sums; on long columns shared by the team, the same
// sums bit for bit as one loop over the elements in tiles of columns, also
// by the form that leaves the storage of the derivative cleared.
#include <omp.h>

#include <algorithm>
#include <array>
#include <random>

#include "factor_fixture.h"
#include "likelihood/deriv.h"

namespace tvn::test {
namespace {

class TraceTest : public TvnTest {};

// A derivative on the pattern of f (some elements exactly zero) and a
// partner, from the generator rng.
void random_pair(factor_t& f, int32_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  f.fdia.alloc(n);
  f.foff.alloc(std::max<int64_t>(f.maxlnz, 1));
  for (int32_t i = 1; i <= n; ++i) {
    f.dia(i) = i % 4 == 0 ? 0.0 : u(rng);
    f.fdia(i) = u(rng);
  }
  for (int64_t p = 1; p <= f.maxlnz; ++p) {
    f.xspars(p) = p % 3 == 0 ? 0.0 : u(rng);
    f.foff(p) = u(rng);
  }
}

TEST_F(TraceTest, LongColumnsSharedByTheTeamGiveTheSumsOfOneLoop) {
  // a dense matrix: its columns are long, its one tile of columns far above
  // the threshold of the team, in chunks that end inside columns
  const int32_t n = 160;
  const Dense a = random_spd(n, 1.0, 3);
  stored_t s(a);
  factor_t& f = s.f;
  std::mt19937 rng(11);
  random_pair(f, n, rng);
  for (const bool audiff : {false, true}) {
    // one loop: the diagonal, then the columns in order (without row n)
    std::array<double, 2> DO{};
    const int32_t last = audiff ? n : n - 1;
    for (int32_t i = 1; i <= last; ++i)
      if (f.dia(i) != 0.0) DO[0] += f.dia(i) * f.fdia(i);
    for (int32_t c = 1; c <= last; ++c)
      for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) {
        if (!audiff && f.ixsub(f.ixvec2(c) + p - f.ixvec1(c)) >= n) break;
        if (f.xspars(p) != 0.0) DO[1] += f.xspars(p) * f.foff(p);
      }
    const double want = audiff ? DO[0] + DO[1] : DO[0] + 2 * DO[1];
    for (const int threads : {1, 4})
      for (const int64_t wide : {int64_t{1} << 20, int64_t{64}, int64_t{1000}}) {
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        const double got = deriv::spar_trace(f, n, audiff, wide);
        // the clearing form: the same sum, and the storage left all zero
        factor_t g = f;
        const double cleared = deriv::spar_trace_clear(g, n, audiff, wide);
        omp_set_num_threads(before);
        EXPECT_EQ(got, want) << audiff << " " << threads << " " << wide;
        EXPECT_EQ(cleared, want) << audiff << " " << threads << " " << wide;
        EXPECT_EQ(std::count(g.xspars.begin(), g.xspars.end(), 0.0), g.xspars.size());
      }
  }
}

TEST_F(TraceTest, SumsOverThePatternEqualTheDenseSums) {
  const int32_t n = 25;
  const Dense a = random_spd(n, 0.3, 8);
  stored_t s(a);
  factor_t& f = s.f;
  std::mt19937 rng(4);
  random_pair(f, n, rng);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Dense dc = from_factor(f);
  factor_t g = f;
  g.dia = f.fdia;
  g.xspars = f.foff;
  const Dense pt = from_factor(g);
  double inw = 0, aud = 0;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i) {
      const double x = dc(i, j) * pt(i, j);
      aud += x;
      if (i < n) inw += i == j ? x : 2 * x;
    }
  EXPECT_NEAR(deriv::spar_trace(f, n, false), inw, 1e-12 * n);
  EXPECT_NEAR(deriv::spar_trace(f, n, true), aud, 1e-12 * n);
  // reduced rank: s'(dC)s - 2 s'(dr) over the equations without the last row
  Vec<double> sol(n), dr(n);
  for (int32_t i = 1; i <= n; ++i) {
    sol(i) = i % 5 == 0 ? 0.0 : u(rng);
    dr(i) = u(rng);
  }
  double q = 0, r = 0;
  for (int32_t i = 1; i < n; ++i) {
    r += sol(i) * dr(i);
    for (int32_t j = 1; j < n; ++j) q += sol(i) * (i >= j ? dc(i, j) : dc(j, i)) * sol(j);
  }
  double ypy = 0;
  EXPECT_NEAR(deriv::spar_trace2(f, n, sol, dr, ypy), inw, 1e-12 * n);
  EXPECT_NEAR(ypy, q - 2 * r, 1e-12 * n);
  // dense: the derivative below the diagonal, the partner above it
  Mat<double> z(n, n);
  Vec<double> zd(n);
  double want = 0;
  for (int32_t j = 1; j <= n; ++j) {
    zd(j) = pt(j, j);
    for (int32_t i = j; i <= n; ++i) {
      z(i, j) = dc(i, j);
      if (i > j) z(j, i) = pt(i, j);
      want += i == j ? dc(i, j) * pt(i, j) : 2 * dc(i, j) * pt(i, j);
    }
  }
  EXPECT_NEAR(deriv::dense_trace(z, zd, n), want, 1e-12 * n);
}

}  // namespace
}  // namespace tvn::test
