// A whole REML run with outlier statistics of the animal effect: the columns
// T_ii, (G^-1 u)_i and the statistic of "RnSoln_animal.dat" against the mixed
// model equations solved densely at the estimates of the run.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"

namespace {

using namespace tvn::test;
using namespace tvn::test::dense_detail;

TEST(OutlierRun, RandomEffectColumnsMatchTheDenseEquations) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "aom_animal");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<double> est = best_point(r);  // residual and animal variances
  ASSERT_EQ(est.size(), 2u);
  const dense_model m = animal_model_of(r.file("ped.dat"), r.file("data.dat"), 1, 4);
  const dense_effect& e = m.effects[0];
  const int n = static_cast<int>(m.y.size()), p = m.x.cols(), na = e.a.rows(), ne = p + na;
  // C = [X Z]'[X Z] / sigma_e^2 + diag(0, A^-1 / sigma_a^2), right-hand side [X Z]'y / sigma_e^2
  const Dense ginv = [&] {
    Dense g = spd_inverse(e.a);
    for (double& v : g.data()) v /= est[1];
    return g;
  }();
  Dense c(ne, ne);
  std::vector<double> rhs(ne);
  auto w = [&](int rec, int j) { return j < p ? m.x(rec + 1, j + 1) : e.z(rec + 1, j - p + 1); };
  for (int i = 0; i < ne; ++i) {
    for (int rec = 0; rec < n; ++rec) rhs[i] += w(rec, i) * m.y[rec] / est[0];
    for (int j = 0; j < ne; ++j) {
      double s = 0;
      for (int rec = 0; rec < n; ++rec) s += w(rec, i) * w(rec, j);
      c(i + 1, j + 1) = s / est[0] + (i >= p && j >= p ? ginv(i - p + 1, j - p + 1) : 0.0);
    }
  }
  const Dense ci = spd_inverse(c);
  std::vector<double> sol(ne);
  for (int i = 0; i < ne; ++i)
    for (int j = 0; j < ne; ++j) sol[i] += ci(i + 1, j + 1) * rhs[j];

  // the file: run no., ID, trait, solution, inbreeding, T_ii, (G^-1 u)_i, statistic
  std::istringstream in(r.file("RnSoln_animal.dat"));
  std::string line;
  std::getline(in, line);
  ASSERT_NE(line.find("AOMstat"), std::string::npos) << line;
  int rows = 0, tested = 0;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    int run = 0, id = 0, tr = 0;
    std::string f[5];
    if (!(l >> run >> id >> tr >> f[0] >> f[1] >> f[2] >> f[3] >> f[4])) continue;
    ++rows;
    const int i = id - 1;
    double gu = 0, t = ginv(i + 1, i + 1);
    for (int j = 0; j < na; ++j) gu += ginv(i + 1, j + 1) * sol[p + j];
    for (int a = 0; a < na; ++a)
      for (int b = 0; b < na; ++b) t -= ginv(i + 1, a + 1) * ci(p + a + 1, p + b + 1) * ginv(b + 1, i + 1);
    SCOPED_TRACE(line);
    EXPECT_NEAR(std::stod(f[0]), sol[p + i], 1e-6 * (1 + std::fabs(sol[p + i])));
    EXPECT_NEAR(std::stod(f[2]), t, 1e-6 * ginv(i + 1, i + 1));
    EXPECT_NEAR(std::stod(f[3]), gu, 1e-6 * (1 + std::fabs(gu)));
    // animals without records have no information: T_ii and G^-1 u vanish, no statistic
    if (t > 1e-8) {
      EXPECT_NEAR(std::stod(f[4]), gu / std::sqrt(t), 1e-4 * (1 + std::fabs(gu / std::sqrt(t))));
      ++tested;
    } else {
      EXPECT_EQ(std::stod(f[4]), 0.0);
    }
  }
  EXPECT_EQ(rows, na - 1);  // animal 5, without records or progeny, is pruned
  EXPECT_GT(tested, na / 2);
}

}  // namespace
