// The factor of the mixed model matrix augmented by the right-hand side and
// y'R^-1y: its last pivot squared is y'Py = y'R^-1y - r'C^-1r, the other
// pivots give log det C.
#include <random>

#include "factor_fixture.h"
#include "likelihood/likelihood.h"

namespace tvn::test {
namespace {

class AugmentedTest : public TvnTest {};

// Records with a fixed effect (4 levels) and a random effect (40 levels,
// variance ratio 2) on 120 records with residual variance 1.5: C = W'R^-1W
// + G^-1, r = W'R^-1y, bordered by r and y'R^-1y.
struct model_t {
  Dense c, aug;
  std::vector<double> r;
  double yry = 0;
};

model_t mixed_model() {
  const int32_t nf = 4, nr = 40, neq = nf + nr, nrec = 120;
  const double rinv = 1 / 1.5, ginv = 1 / 2.0;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> fl(1, nf), rl(1, nr);
  std::normal_distribution<double> y(10.0, 2.0);
  model_t m;
  m.c = Dense(neq);
  m.r.assign(neq + 1, 0.0);
  for (int32_t k = 0; k < nrec; ++k) {
    const int32_t e[2] = {fl(rng), nf + rl(rng)};
    const double yk = y(rng);
    for (int32_t a : e) {
      for (int32_t b : e) m.c(a, b) += rinv;
      m.r[a] += rinv * yk;
    }
    m.yry += rinv * yk * yk;
  }
  for (int32_t i = nf + 1; i <= neq; ++i) m.c(i, i) += ginv;
  m.aug = Dense(neq + 1);
  for (int32_t j = 1; j <= neq; ++j) {
    for (int32_t i = 1; i <= neq; ++i) m.aug(i, j) = m.c(i, j);
    m.aug.sym(neq + 1, j, m.r[j]);
  }
  m.aug(neq + 1, neq + 1) = m.yry;
  return m;
}

TEST_F(AugmentedTest, LastPivotSquaredIsYPyAndTheOthersGiveLogDetC) {
  const model_t m = mixed_model();
  const int32_t neq = m.c.rows(), n = neq + 1;
  // densely: r'C^-1r by the factor of C, and log det C
  Dense l;
  ASSERT_TRUE(try_cholesky(m.c, l));
  std::vector<double> z(neq + 1, 0.0);  // L z = r
  double rcr = 0, ldc = 0;
  for (int32_t i = 1; i <= neq; ++i) {
    double s = m.r[i];
    for (int32_t k = 1; k < i; ++k) s -= l(i, k) * z[k];
    z[i] = s / l(i, i);
    rcr += z[i] * z[i];
    ldc += 2 * std::log(l(i, i));
  }
  const double ypy = m.yry - rcr;
  ASSERT_GT(ypy, 0.0);
  for (int32_t route = 0; route < 3; ++route) {
    SCOPED_TRACE(route);
    stored_t s(m.aug, route == 2);
    int32_t iflag = 0;
    if (route == 0) ggsfct(0, n, s.f, iflag, 1e-8, false);
    if (route == 1) ggsfct(10, n, s.f, iflag, 1e-8, false);
    if (route == 2) jvgsfct_right_nodes(n, s.f);
    ASSERT_EQ(iflag, 0);
    const double last = s.f.dia(n) * s.f.dia(n);
    EXPECT_LT(roundings(std::fabs(last - ypy), m.yry, n), 10.0);
    double lds = 0;
    for (int32_t j = 1; j < n; ++j) lds += 2 * std::log(s.f.dia(j));
    EXPECT_LT(roundings(std::fabs(lds - ldc), std::fabs(ldc), n), 10.0);
  }
}

}  // namespace
}  // namespace tvn::test
