// The pooling likelihood against a direct dense evaluation for every design,
// its derivatives against differences of itself, and the best point it keeps.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "pool_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

const Dense kR = sym(3, {4.0, 1.0, 0.5, 3.0, 0.8, 2.5});
const Dense kG = sym(3, {2.0, 0.6, -0.3, 1.5, 0.2, 1.2});
const Dense kF = sym(3, {1.0, 0.2, 0.1, 0.8, -0.1, 0.9});

// Estimates of a part unlike the pooled blocks: each matrix scaled and
// moved off its pattern.
Dense off(const Dense& a, double f, double c) {
  return Dense::of(a.rows(), a.cols(), [&](int i, int j) { return f * a(i, j) + (i == j ? 0.1 : c); });
}

// The tables of "family7": direct additive and maternal permanent environment.
Table family7_direct() {
  Table t = Table::identity(7);
  const int half[][2] = {{1, 4}, {1, 5}, {1, 6}, {1, 7}, {2, 4}, {2, 5}, {3, 6}, {3, 7}, {4, 5}, {6, 7}};
  const int quarter[][2] = {{4, 6}, {4, 7}, {5, 6}, {5, 7}};
  for (const auto& p : half) t(p[0], p[1]) = t(p[1], p[0]) = 0.5;
  for (const auto& p : quarter) t(p[0], p[1]) = t(p[1], p[0]) = 0.25;
  return t;
}
Table family7_pe() {
  Table t = Table::identity(7);
  t(4, 5) = t(5, 4) = t(6, 7) = t(7, 6) = 1.0;
  return t;
}

struct Design {
  const char* what;
  std::vector<Dense> sig;          // pooled matrices, residual first
  std::function<void()> set;       // the design's fields (after the model)
  std::vector<int> members;        // family designs: matrices in V
  std::vector<Table> tables;       // family designs: coefficients by matrix
};

std::vector<Design> designs() {
  auto& p = plpool;
  const Table user = sym(3, {1.0, 0.5, 0.25, 1.0, 0.5, 1.0});
  return {
      {"pathalf", {kR, kG}, [&p] { p.pseudoped = "pathalf", p.igen = 1, p.lsire = 10, p.lpro = 4; }, {}, {}},
      {"fullsib with a common matrix", {kR, kG, kF},
       [&p] { p.pseudoped = "fullsib", p.igen = 1, p.icsq = 2, p.lsire = 6, p.ldam = 3, p.lpro = 4; }, {}, {}},
      {"fullsib without a common matrix", {kR, kG},
       [&p] { p.pseudoped = "fullsib", p.igen = 1, p.icsq = -1, p.lsire = 6, p.ldam = 3, p.lpro = 4; }, {}, {}},
      // the maternal environment is matrix 1, the direct additive matrix 2
      {"family7 with its roles out of matrix order", {kR, kF, kG}, [&p] {
         p.pseudoped = "family7", p.igen = 2, p.icsq = 1, p.lsire = 5;
       },
       {0, 2, 1}, {Table::identity(7), family7_pe(), family7_direct()}},
      {"userdef", {kR, kG}, [&p] { p.pseudoped = "userdef", p.lsire = 4; }, {0, 1}, {Table::identity(3), user}},
      {"nonenon", {kR}, [&p] { p.pseudoped = "nonenon", p.lsire = 1; }, {0}, {Table::identity(1)}},
  };
}

class Likelihood : public CaseTest<PoolTest, Design> {
 protected:
  // The design of the case with parts (1,2) weight 1, (2,3) weight 2 and
  // (3,1,2) weight 0.5, each unlike the pooled matrices (unless at_v).
  std::vector<double> set_up(const Design& d, bool at_v = false) {
    model_of(d.sig);
    d.set();
    if (!d.tables.empty()) {
      std::vector<int32_t> kq(d.sig.size(), 0);
      for (size_t s = 1; s < d.members.size(); ++s) kq[s] = d.members[s];
      family_tables(d.tables, kq);
    }
    std::vector<Dense> est;
    for (size_t k = 0; k < d.sig.size(); ++k) est.push_back(at_v ? d.sig[k] : off(d.sig[k], 0.9 + 0.1 * k, 0.05));
    set_parts({cut(est, {1, 2}), cut(est, {2, 3}, 2.0), cut(est, {3, 1, 2}, 0.5)});
    pool_dfs();
    return params_of(d.sig);
  }
  double f_at(std::vector<double> x) {
    double f = 0, l = 0;
    part_like(static_cast<int32_t>(x.size()), x.data(), f, l);
    return f;
  }
};

TEST_P(Likelihood, EqualsTheDenseEvaluation) {
  const Design& d = GetParam();
  std::vector<double> x = set_up(d);
  double f = 0, l = 0;
  part_like(estimates.nparm, x.data(), f, l);
  const double want = dense_m2logl(d.sig, d.members, d.tables);
  EXPECT_NEAR(f, want, 1e-11 * std::abs(want));
  EXPECT_DOUBLE_EQ(l, -0.5 * f);
  EXPECT_EQ(estimates.xbest, l);
}

TEST_P(Likelihood, FirstDerivativesAreThoseOfTheLikelihood) {
  std::vector<double> x = set_up(GetParam());
  const int32_t np = estimates.nparm;
  poolstore_t store;
  double f = 0;
  derivatives_at(x, store, f);
  for (int32_t q = 1; q <= np; ++q) {
    const double h = 1e-6 * std::max(1.0, std::abs(x[q - 1]));
    std::vector<double> up = x, dn = x;
    up[q - 1] += h;
    dn[q - 1] -= h;
    const double fd = (f_at(up) - f_at(dn)) / (2 * h);
    EXPECT_NEAR(store.der1(q), fd, 1e-6 * std::max(1.0, std::abs(f))) << q;
  }
}

TEST_P(Likelihood, AtTheirExpectationsTheGradientVanishesAndTheInformationIsTheHessian) {
  std::vector<double> x = set_up(GetParam(), true);
  const int32_t np = estimates.nparm;
  estimates.notfixed(2) = false;  // a fixed parameter keeps zero derivatives
  poolstore_t store;
  double f = 0;
  derivatives_at(x, store, f);
  const double h = 1e-3;
  for (int32_t a = 1; a <= np; ++a) {
    EXPECT_NEAR(store.der1(a), 0.0, 1e-9 * std::abs(f)) << a;
    for (int32_t b = a; b <= np; ++b) {
      const double got = store.der2(ihmssf(a, b, np));
      if (a == 2 || b == 2) {
        EXPECT_EQ(got, 0.0) << a << " " << b;
        continue;
      }
      auto at = [&](double da, double db) {
        std::vector<double> y = x;
        y[a - 1] += da;
        y[b - 1] += db;
        return f_at(y);
      };
      const double hess = (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h);
      EXPECT_NEAR(got, hess, 1e-5 * std::max(1.0, std::abs(hess))) << a << " " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Designs, Likelihood, ::testing::ValuesIn(designs()),
                         named_by([](const Design& d) { return std::string(d.what); }));

using PoolLikelihood = PoolTest;

TEST_F(PoolLikelihood, OneTraitReducesToScalars) {
  // half-sibs: W = r + 0.75 g, B = W + g lpro / 4
  const double r = 3.0, g = 1.2, mr = 2.5, mg = 1.5;
  model_of({Dense{{r}}, Dense{{g}}});
  plpool.lsire = 8;
  plpool.lpro = 5;
  set_parts({{{1}, {Dense{{mr}}, Dense{{mg}}}, 2.0}});
  pool_dfs();
  std::vector<double> x = {std::sqrt(r), std::sqrt(g)};
  double f = 0, l = 0;
  part_like(2, x.data(), f, l);
  const double w = r + 0.75 * g, b = w + 1.25 * g, mw = mr + 0.75 * mg, mb = mw + 1.25 * mg;
  const double want = 2.0 * (4 * 8 * (std::log(w) + mw / w) + 7 * (std::log(b) + mb / b));
  EXPECT_NEAR(f, want, 1e-12 * want);

  // no random effect: df w (log v + m / v)
  restart();
  model_of({Dense{{2.5}}});
  set_parts({{{1}, {Dense{{2.0}}}, 1.0}, {{1}, {Dense{{3.0}}}, 2.0}});
  pool_dfs();
  EXPECT_EQ(plpool.dfb, 1.0);
  x = {std::sqrt(2.5)};
  part_like(1, x.data(), f, l);
  EXPECT_NEAR(f, std::log(2.5) + 2.0 / 2.5 + 2.0 * (std::log(2.5) + 3.0 / 2.5), 1e-13);
}

TEST_F(PoolLikelihood, InvalidPointsAndTiesLeaveTheBestPoint) {
  model_of({kR, kG});
  set_parts({cut({kR, kG}, {1, 2, 3})});
  pool_dfs();
  std::vector<double> x = params_of({kR, kG});
  double f = 0, l = 0;
  part_like(estimates.nparm, x.data(), f, l);
  const std::vector<double> best(estimates.parbest.begin(), estimates.parbest.end());
  const double xbest = estimates.xbest;
  EXPECT_EQ(xbest, l);

  // the same matrices from a factor with a column of opposite sign
  std::vector<double> y = x;
  for (int i = 0; i < 3; ++i) y[i] = -y[i];
  part_like(estimates.nparm, y.data(), f, l);
  EXPECT_EQ(l, xbest);
  EXPECT_EQ(std::vector<double>(estimates.parbest.begin(), estimates.parbest.end()), best);

  // G singular: an invalid point, also with derivatives asked for
  std::vector<double> z = x;
  z[6 + 3] = 0.0, z[6 + 4] = 0.0, z[6 + 5] = 1e-9;
  poolstore_t store;
  derivatives_at(z, store, f);
  EXPECT_EQ(f, 1e36);
  plpool.part_derivs = false;
  part_like(estimates.nparm, z.data(), f, l);
  EXPECT_EQ(l, -1e36);
  for (double d : store.der1) EXPECT_EQ(d, 0.0);
  for (double d : store.der2) EXPECT_EQ(d, 0.0);
  EXPECT_EQ(estimates.xbest, xbest);
  EXPECT_EQ(std::vector<double>(estimates.parbest.begin(), estimates.parbest.end()), best);
}

}  // namespace
}  // namespace tvn::test
