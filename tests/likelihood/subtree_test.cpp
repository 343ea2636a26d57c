// The supernodal factorisation and the sparse inverse on the equations of a
// pedigree animal model in a fill-reducing order: many small supernodes,
// which threads take by subtrees, below a few large ones, which the team
// takes. Factor and inverse must not depend on the thread count.
#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "common/extlibs.h"
#include "factor_fixture.h"
#include "likelihood/likelihood.h"

namespace tvn::test {
namespace {

// AMD's order of the lower triangle m (position -> equation).
std::vector<int32_t> amd_perm(const symsparse_t& m) {
  std::vector<std::vector<int32_t>> adj(static_cast<size_t>(m.n));
  for (int32_t j = 0; j < m.n; ++j)
    for (int64_t p = m.colptr[static_cast<size_t>(j)]; p < m.colptr[static_cast<size_t>(j) + 1]; ++p) {
      const int32_t i = m.rowind[static_cast<size_t>(p)];
      if (i == j) continue;
      adj[static_cast<size_t>(j)].push_back(i);
      adj[static_cast<size_t>(i)].push_back(j);
    }
  std::vector<int32_t> ap(1, 0), ai;
  for (auto& a : adj) {
    std::sort(a.begin(), a.end());
    ai.insert(ai.end(), a.begin(), a.end());
    ap.push_back(static_cast<int32_t>(ai.size()));
  }
  std::vector<int32_t> perm(static_cast<size_t>(m.n));
  EXPECT_EQ(amd_order(m.n, ap.data(), ai.data(), perm.data(), nullptr, nullptr), AMD_OK);
  return perm;
}

struct model_t {
  symsparse_t a;
  std::vector<int32_t> perm;
  factor_t f;
  value_map_t map;
  explicit model_t(int32_t nanim, int32_t nherd = 40, uint32_t seed = 5)
      : a(animal_model(nanim, nherd, seed)), perm(amd_perm(a)) {
    map = symbolic_factor(a, perm, f, true, true);
    load_values(a, map, f);
    count_nodes(f, f.nrows);
  }
};

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::vector<double> values(const factor_t& f) {
  std::vector<double> v(f.dia.data(), f.dia.data() + f.nrows);
  v.insert(v.end(), f.xspars.data(), f.xspars.data() + f.maxlnz);
  return v;
}

class SubtreeTest : public TvnTest {
 protected:
  void TearDown() override {
    jvgsfct_fail_node = 0;
    jvgsfct_replay_store = int64_t{1} << 24;
    TvnTest::TearDown();
  }
};

TEST_F(SubtreeTest, FactorAndInverseDoNotDependOnTheThreadCount) {
  model_t m(4000);
  int32_t small = 0, wide = 0;
  for (int32_t s : node_sizes(m.f)) {
    small += s < 5;
    wide += s > 40;
  }
  ASSERT_GT(small, 500);  // what the case is meant to exercise
  ASSERT_GT(wide, 0);
  std::vector<double> fac1, inv1;
  for (int t : {1, 2, 3, 4, 8}) {
    SCOPED_TRACE(t);
    load_values(m.a, m.map, m.f);
    with_threads(t, [&] { ASSERT_EQ(jvgsfct_right_nodes(m.f.nrows, m.f), 0); });
    const std::vector<double> fac = values(m.f);
    with_threads(t, [&] { takainv_nodes(m.f, m.f.nrows, 0, nullptr); });
    const std::vector<double> inv = values(m.f);
    if (t == 1) {
      fac1 = fac;
      inv1 = inv;
      continue;
    }
    EXPECT_TRUE(same(fac, fac1));
    EXPECT_TRUE(same(inv, inv1));
  }
  // the subtrees' updates beyond them formed in many runs of nodes, down to
  // one node a run
  for (int64_t room : {int64_t{1}, int64_t{3000}}) {
    SCOPED_TRACE(room);
    jvgsfct_replay_store = room;
    load_values(m.a, m.map, m.f);
    with_threads(4, [&] { ASSERT_EQ(jvgsfct_right_nodes(m.f.nrows, m.f), 0); });
    EXPECT_TRUE(same(values(m.f), fac1));
  }
}

// L L' x = P A P' x for the factor, and the inverse Z within the pattern
// gives (Z A)(i, i) = 1: a row i of Z A needs Z(i, k) only where A(i, k) is
// not zero, all of them within the pattern of the factor.
TEST_F(SubtreeTest, FactorAndInverseHoldTheirIdentities) {
  model_t m(1500, 25, 9);
  const int32_t n = m.f.nrows;
  const std::vector<int32_t> inv = inverse_perm(m.perm, n);
  std::vector<double> x(static_cast<size_t>(n)), ax(static_cast<size_t>(n), 0.0);
  for (int32_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(1.0 + i);
  // P A P' x, in the positions of the order
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = m.a.colptr[static_cast<size_t>(j)]; p < m.a.colptr[static_cast<size_t>(j) + 1]; ++p) {
      const int32_t r = inv[static_cast<size_t>(m.a.rowind[static_cast<size_t>(p)])], c = inv[static_cast<size_t>(j)];
      const double v = m.a.val[static_cast<size_t>(p)];
      ax[static_cast<size_t>(r)] += v * x[static_cast<size_t>(c)];
      if (r != c) ax[static_cast<size_t>(c)] += v * x[static_cast<size_t>(r)];
    }
  with_threads(4, [&] { ASSERT_EQ(jvgsfct_right_nodes(n, m.f), 0); });
  // y = L' x, then L y
  const factor_t& f = m.f;
  auto rows = [&](int32_t c, int64_t p) { return f.ixsub(f.ixvec2(c) + p - f.ixvec1(c)); };
  std::vector<double> y(static_cast<size_t>(n)), z(static_cast<size_t>(n), 0.0);
  double scale = 0;
  for (int32_t c = 1; c <= n; ++c) {
    double s = f.dia(c) * x[static_cast<size_t>(c) - 1];
    for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) s += f.xspars(p) * x[static_cast<size_t>(rows(c, p)) - 1];
    y[static_cast<size_t>(c) - 1] = s;
  }
  for (int32_t c = 1; c <= n; ++c) {
    const double yc = y[static_cast<size_t>(c) - 1];
    z[static_cast<size_t>(c) - 1] += f.dia(c) * yc;
    for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) z[static_cast<size_t>(rows(c, p)) - 1] += f.xspars(p) * yc;
  }
  for (int32_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(ax[static_cast<size_t>(i)]));
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(z[static_cast<size_t>(i)], ax[static_cast<size_t>(i)], 1e-12 * scale) << i;

  with_threads(4, [&] { takainv_nodes(m.f, n, 0, nullptr); });
  // Z(r, c) by position of the pattern
  auto zat = [&](int32_t r, int32_t c) {
    if (r < c) std::swap(r, c);
    if (r == c) return f.dia(c);
    for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p)
      if (rows(c, p) == r) return f.xspars(p);
    ADD_FAILURE() << "outside the pattern: " << r << ", " << c;
    return 0.0;
  };
  std::vector<double> za(static_cast<size_t>(n), 0.0);  // (Z A)(i, i)
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = m.a.colptr[static_cast<size_t>(j)]; p < m.a.colptr[static_cast<size_t>(j) + 1]; ++p) {
      const int32_t r = inv[static_cast<size_t>(m.a.rowind[static_cast<size_t>(p)])] + 1, c = inv[static_cast<size_t>(j)] + 1;
      const double v = m.a.val[static_cast<size_t>(p)];
      za[static_cast<size_t>(r) - 1] += zat(r, c) * v;
      if (r != c) za[static_cast<size_t>(c) - 1] += zat(c, r) * v;
    }
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(za[static_cast<size_t>(i)], 1.0, 1e-10) << i;
}

// A pivot that fails in a small node, which a thread takes in its subtree,
// and one in the large last node: the same column reported, the same block
// left in ttt2, at one thread and at four.
TEST_F(SubtreeTest, AFailedPivotIsTheSerialOneAtAnyThreadCount) {
  model_t m(3000);
  const int32_t n = m.f.nrows;
  for (int32_t node : {m.f.nnode - 50, m.f.nnode / 2, 1}) {
    SCOPED_TRACE(node);
    int32_t ret[2] = {0, 0};
    std::vector<double> block[2];
    for (int k = 0; k < 2; ++k) {
      load_values(m.a, m.map, m.f);
      jvgsfct_fail_node = node;
      with_threads(k == 0 ? 1 : 4, [&] { ret[k] = jvgsfct_right_nodes(n, m.f); });
      ASSERT_TRUE(m.f.ttt2.allocated());
      block[k].assign(m.f.ttt2.data(), m.f.ttt2.data() + m.f.ttt2.size());
    }
    EXPECT_GT(ret[0], 0);
    EXPECT_EQ(ret[1], ret[0]);
    EXPECT_TRUE(same(block[0], block[1]));
  }
}

}  // namespace
}  // namespace tvn::test
