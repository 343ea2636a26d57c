// One subject block moved into the equations by the two compressed scatters
// and the dense one: the block lands at the subject's equations and the
// covariable rows at the covariables' equations (old equation cv_minus +
// position), each value once; zero entries need no element of the pattern.
#include <omp.h>

#include <cmath>
#include <cstring>
#include <map>

#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

// Subject equations (new numbers), right-hand sides, covariable rows and
// the symmetric block among the subject's equations.
const std::vector<int32_t> jv = {4, 1, 6};
const std::vector<double> rhs = {1.5, -2.0, 0.25};
const Dense cov = {{0.3, 0.0, -1.1}, {2.0, 0.4, 0.0}};
const Dense B = {{5.0, 1.0, 0.0}, {1.0, 6.0, -2.0}, {0.0, -2.0, 7.0}};
const Dense xhx = {{3.0, 0.7}, {0.0, 4.0}};  // upper triangle by position

class ScatterTest : public MmeBuildTest {
 protected:
  // Two covariables ahead of which two other equations stand; covariable
  // positions 1 and 2 at new numbers c1 and c2, old equations 1 and 2 at 7.
  void setup(int32_t c1, int32_t c2) {
    numbers.lim1 = 2;
    mmequations.cv_minus = 2;
    equations({7, 7, c1, c2});
    auto& d = datavecs;
    d.nr = d.nrgg = 3;
    d.jvec.alloc(3);
    for (int32_t p = 1; p <= 3; ++p) d.jvec(p) = jv[static_cast<size_t>(p - 1)];
    auto& q = sparse.qhq;
    q.alloc_b(Bounds{0, 5}, Bounds{1, 3});
    for (int32_t p = 1; p <= 3; ++p) {
      q(0, p) = rhs[static_cast<size_t>(p - 1)];
      for (int32_t i = 1; i <= 2; ++i) q(i, p) = cov(i, p);
      for (int32_t a = 1; a <= 3; ++a) q(2 + a, p) = B(a, p);
    }
    for (int32_t i = 1; i <= 2; ++i)
      for (int32_t j = 1; j <= 2; ++j) sparse.xhx(i, j) = xhx(i, j);
    // what the equations must hold: M(row, column), rows and columns by new number
    M.clear();
    const auto put = [&](int32_t r, int32_t c, double v) {
      if (v == 0.0) return;
      M[{std::max(r, c), std::min(r, c)}] += v;
    };
    const int32_t cv[2] = {c1, c2};
    for (int p = 1; p <= 3; ++p) {
      const int32_t jp = jv[static_cast<size_t>(p - 1)];
      put(8, jp, rhs[static_cast<size_t>(p - 1)]);
      for (int a = 1; a <= p; ++a) put(jp, jv[static_cast<size_t>(a - 1)], B(a, p));
      for (int i = 1; i <= 2; ++i) put(jp, cv[i - 1], cov(i, p));
    }
    put(c1, c1, xhx(1, 1));
    put(c2, c2, xhx(2, 2));
    put(c2, c1, xhx(1, 2));
  }
  // Exactly the elements of M in the pattern (diagonals and the last row too).
  void pattern() {
    std::set<entry> e;
    for (const auto& [rc, v] : M)
      if (rc.first != rc.second) e.insert(rc);
    pattern_of(sparse, numbers.nsrow, e);
    sparse.dia.fill(0.0);
    sparse.xspars.fill(0.0);
    sparse.xrhs.fill(0.0);
  }
  double want(int32_t r, int32_t c) const {
    const auto it = M.find({std::max(r, c), std::min(r, c)});
    return it == M.end() ? 0.0 : it->second;
  }

  std::map<entry, double> M;
};

TEST_F(ScatterTest, BlockLandsAtTheSubjectsAndCovariablesEquations) {
  struct Case {
    const char* name;
    int32_t c1, c2;
  };
  // covariables above and below the subject's equations; two covariables
  // that share one equation add both their values
  for (const Case& c : {Case{"covariables 5 and 2", 5, 2}, Case{"one equation 5 for both", 5, 5}})
    for (const char* how : {"scatter", "merged scatter", "dense"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      setup(c.c1, c.c2);
      bool redo = false;
      if (std::string(how) == "dense") {
        densemme = densemme_t{};
        densemme.zhzfull.alloc(8, 8);
        qhq2dense(true);
        xhx2dense(2);
        for (int32_t r = 1; r <= 7; ++r) {
          EXPECT_DOUBLE_EQ(sparse.xrhs(r), want(8, r)) << r;
          for (int32_t s = 1; s <= r; ++s) EXPECT_DOUBLE_EQ(get4_densemme(r, s, 8), want(r, s)) << r << "," << s;
        }
        continue;
      }
      pattern();
      if (std::string(how) == "scatter") qhq2mmm(true, redo);
      else qhq2mmm_new4(true, redo);
      ASSERT_FALSE(redo);
      xrhs2spar(c.c1 == c.c2 ? 0 : 2, redo);
      ASSERT_FALSE(redo);
      for (int32_t r = 1; r <= 8; ++r)
        for (int32_t s = 1; s <= r; ++s) {
          if ((r == c.c1 || r == c.c2) && (s == c.c1 || s == c.c2) && c.c1 == c.c2) continue;
          EXPECT_DOUBLE_EQ(stored(sparse, r, s), want(r, s)) << r << "," << s;
        }
    }
}

TEST_F(ScatterTest, WithoutLowerOnlyBothHalvesOfTheBlockAdd) {
  setup(5, 2);
  pattern();
  bool redo = false;
  qhq2mmm(false, redo);
  ASSERT_FALSE(redo);
  densemme = densemme_t{};
  densemme.zhzfull.alloc(8, 8);
  qhq2dense(false);
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= a; ++b) {
      const double w = (a == b ? 1.0 : 2.0) * B(a, b);
      const int32_t ja = jv[static_cast<size_t>(a - 1)], jb = jv[static_cast<size_t>(b - 1)];
      EXPECT_DOUBLE_EQ(stored(sparse, ja, jb), w);
      EXPECT_DOUBLE_EQ(get4_densemme(ja, jb, 8), w);
    }
}

TEST_F(ScatterTest, SmallCovariableCrossProductsAreLeftOut) {
  setup(5, 2);
  sparse.xhx(1, 2) = 5e-9;
  sparse.xhx(2, 2) = 5e-9;
  M.erase({5, 2});
  pattern();
  bool redo = false;
  xrhs2spar(2, redo);
  EXPECT_FALSE(redo);
  EXPECT_EQ(sparse.dia(2), 5e-9);
  densemme = densemme_t{};
  densemme.zhzfull.alloc(8, 8);
  xhx2dense(2);
  EXPECT_EQ(get4_densemme(5, 2, 8), 0.0);
  EXPECT_EQ(get4_densemme(2, 2, 8), 5e-9);
}

// The right-hand sides of 140000 equations into the last row of their
// columns, the columns shared among the team in chunks: at 2, 4, 8 and 15
// threads, three runs each, every value lands at its own position as with
// one thread, byte for byte; a column that lacks the last row while its
// right-hand side is not zero asks for a new build at every thread count,
// wherever it lies (and with another lacking it after it), and one whose
// right-hand side is zero needs no such row.
class RightHandSidesStress : public MmeBuildTest {
 protected:
  static constexpr int32_t n = 140000;
  // every column holds row n except those in `without`; some also hold the
  // row below the diagonal, so that the last rows lie at uneven positions
  static void pattern(const std::set<int32_t>& without) {
    std::vector<std::vector<int32_t>> rows(static_cast<size_t>(n) + 1);
    for (int32_t c = 1; c < n; ++c) {
      auto& r = rows[static_cast<size_t>(c)];
      if (c % 3 == 0 && c + 1 < n) r.push_back(c + 1);
      if (!without.count(c)) r.push_back(n);
    }
    make_pattern(sparse, n, rows, std::vector<bool>(static_cast<size_t>(n) + 1, false));
    sparse.xspars.fill(0.0);
  }
  static bool run(int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    bool redo = false;
    xrhs2spar(0, redo);
    omp_set_num_threads(before);
    return redo;
  }
  void SetUp() override {
    MmeBuildTest::SetUp();
    numbers.lim1 = 0;
    numbers.nsrow = n;
    sparse.xrhs.alloc(n - 1);
    for (int32_t i = 1; i < n; ++i) sparse.xrhs(i) = i % 7 == 0 ? 0.0 : std::sin(0.01 * i);
  }
};

TEST_F(RightHandSidesStress, EveryColumnTakesItsRightHandSideAtAnyThreadCount) {
  pattern({});
  ASSERT_FALSE(run(1));
  // known positions: the last entry of every column
  for (int32_t i = 1; i < n; ++i) ASSERT_EQ(stored(sparse, n, i), sparse.xrhs(i)) << i;
  const std::vector<double> one = sparse.xspars.vec();
  for (const int threads : {2, 4, 8, 15})
    for (int r = 0; r < 3; ++r) {
      sparse.xspars.fill(0.0);
      ASSERT_FALSE(run(threads)) << threads;
      EXPECT_EQ(std::memcmp(sparse.xspars.data(), one.data(), one.size() * sizeof(double)), 0) << threads;
    }
}

TEST_F(RightHandSidesStress, AColumnWithoutTheLastRowAsksForANewBuild) {
  struct lack_t {
    std::set<int32_t> without;
    bool redo;
  };
  // 7 * 10000 has a zero right-hand side; the others do not
  for (const lack_t& c : {lack_t{{3}, true}, lack_t{{n - 2}, true}, lack_t{{70001, 130001}, true},
                          lack_t{{70000}, false}})
    for (const int threads : {1, 2, 4, 8, 15}) {
      pattern(c.without);
      EXPECT_EQ(run(threads), c.redo) << *c.without.begin() << ", " << threads << " threads";
    }
}

}  // namespace
}  // namespace tvn::test
